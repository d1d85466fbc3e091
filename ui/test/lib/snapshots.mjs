// Snapshots as the program sends them, for the view tests and the screenshot job.
export const snapshot = (fields = {}) => ({
  platform: "windows",
  locale: "en",
  appVersion: "1.0.8",
  privateAllowed: false,
  consentLine: null,
  account: { name: "Mona", email: "mona@example.com", workspaceName: "Acme" },
  status: { kind: "ready", recordMode: "auto" },
  attention: [],
  attentionDetail: { otherAccount: null, gaveUp: [] },
  recordBlocked: null,
  autoPaused: null,
  callDetected: null,
  ask: null,
  recent: [],
  queue: { pieces: 0, bytes: 0, meetings: 0, retryableHeld: 0 },
  update: { state: "up_to_date", version: "1.0.8" },
  ...fields,
});

export const recording = (fields = {}) => ({
  kind: "recording",
  elapsedSec: 65,
  app: "zoom",
  appLabel: "Zoom",
  title: null,
  muted: false,
  paused: false,
  private: false,
  badgeVisible: true,
  ...fields,
});

// The arguments of every call of `command` so far.
export async function commandsOf(w, command) {
  return (await w.bridge.calls()).filter((c) => c.command === command).map((c) => c.args);
}
