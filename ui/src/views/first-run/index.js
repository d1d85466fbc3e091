// The first-run window: the microphone permission, a 10-second test of both tracks with live
// level meters, and the consent notice before Finish.
import { fireAndForget, invokeCommand, isWindowVisible, onFirstRunLevels, onSignInNotice, onWindowVisibility } from "../../bridge.js";
import { t } from "../../catalogue.js";
import { Button, Icon, ToneChip, WindowFrame, useEscapeCloses } from "../../components.js";
import { useCss, useTheme } from "../../context.js";
import { ALWAYS_GRANTED, PERMISSION_PAGES } from "../../constants.js";
import { formatList, isolate } from "../../format.js";
import { html, useCallback, useEffect, useRef, useState } from "../../preact.js";

export const METER_BARS = 13;
export const POLL_MS = 1000;
export const PROGRESS_TICK_MS = 250;
export const TEST_MS = 10_000;

const PERMISSIONS = { windows: ["microphone"], mac: ["microphone", "system_audio", "accessibility"] };
const KEYS = { microphone: "microphone", system_audio: "systemAudio", accessibility: "accessibility" };

// The problem line of a failing track on this system, or none.
export function problemOf(track, outcome) {
  if (track === "mic") {
    if (outcome === "silent") return { key: "windows.firstRun.test.micSilent" };
    if (outcome === "zeros_from_start") return { key: "windows.firstRun.test.micZeros", settings: PERMISSION_PAGES ? "microphone" : undefined };
    if (outcome === "no_buffers") return { key: "windows.firstRun.test.micNone" };
    return null;
  }
  if (outcome === "silent" || outcome === "zeros_from_start") return { key: "windows.firstRun.test.callSilent" };
  if (outcome === "no_buffers") return { key: "windows.firstRun.test.callNoneWindows" };
  return null;
}

// The last `METER_BARS` levels, oldest first, with zero levels in front when there are fewer.
export function meterBars(levels) {
  const last = levels.slice(-METER_BARS);
  return [...Array(METER_BARS - last.length).fill(0), ...last];
}

const append = (list, value) => [...list, Number.isFinite(value) ? value : 0].slice(-METER_BARS);

// Whether the window is shown: the latest "window-visibility" event, else the query's answer
// (a failed query counts as shown).
function useWindowShown() {
  const [shown, setShown] = useState(null);
  const eventSeen = useRef(false);
  useEffect(() => {
    let live = true;
    const stop = onWindowVisibility("first-run", (visible) => {
      eventSeen.current = true;
      if (live) setShown(Boolean(visible));
    });
    isWindowVisible().then(
      (visible) => live && !eventSeen.current && setShown(Boolean(visible)),
      () => live && !eventSeen.current && setShown(true),
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return shown;
}

// Whether this run of the program opened the browser for a sign-in: the page lives as long as the
// program, so it hears that notice. Otherwise the account was signed in before (a stored sign-in,
// or the development sign-in of `make run`), and the page does not claim a browser did it.
function useSignedInThroughBrowser() {
  const [through, setThrough] = useState(false);
  useEffect(() => onSignInNotice((kind) => kind === "browser_opened" && setThrough(true)), []);
  return through;
}

function usePageVisible() {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const changed = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  }, []);
  return visible;
}

// The permission states, polled every second while the window is shown and the page visible,
// and again each time the window gains the focus.
function usePermissionStates(active) {
  const [states, setStates] = useState(ALWAYS_GRANTED);
  // Whether `states` holds an answer of the native side rather than what is known beforehand.
  const [answered, setAnswered] = useState(false);
  const live = useRef(true);
  useEffect(() => () => (live.current = false), []);
  const poll = useCallback(() => {
    invokeCommand("permission_states").then(
      (list) => {
        if (!live.current || !Array.isArray(list)) return;
        const next = {};
        for (const item of list) if (item && typeof item.permission === "string") next[item.permission] = item.state;
        setStates(next);
        setAnswered(true);
      },
      (reason) => console.error("permission_states failed", reason),
    );
  }, []);
  useEffect(() => {
    if (!active) return undefined;
    poll();
    const timer = setInterval(poll, POLL_MS);
    window.addEventListener("focus", poll);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", poll);
    };
  }, [active, poll]);
  return { states, answered, poll };
}

// The test recording: its phase, the current and last results, the levels and the time bar.
function useLevelTest() {
  const [test, setTest] = useState({ phase: "idle", errorKind: "failed", current: null, last: null, mic: [], call: [], progress: 0 });
  const live = useRef(true);
  const startedAt = useRef(0);
  useEffect(() => {
    live.current = true;
    const stop = onFirstRunLevels((levels) => {
      if (!live.current || !levels) return;
      setTest((s) => ({ ...s, mic: append(s.mic, levels.mic), call: append(s.call, levels.call) }));
    });
    return () => {
      live.current = false;
      stop();
    };
  }, []);
  useEffect(() => {
    if (test.phase !== "running") return undefined;
    const timer = setInterval(() => {
      const progress = Math.min(100, ((Date.now() - startedAt.current) * 100) / TEST_MS);
      setTest((s) => (s.phase === "running" ? { ...s, progress } : s));
    }, PROGRESS_TICK_MS);
    return () => clearInterval(timer);
  }, [test.phase]);
  const start = useCallback(() => {
    startedAt.current = Date.now();
    setTest((s) => ({ ...s, phase: "running", current: null, mic: [], call: [], progress: 0 }));
    invokeCommand("first_run_test").then(
      (result) => {
        if (live.current) setTest((s) => ({ ...s, phase: "done", current: result, last: result }));
      },
      (refusal) => {
        if (live.current) setTest((s) => ({ ...s, phase: "error", errorKind: refusal === "recording" ? "recording" : "failed" }));
      },
    );
  }, []);
  return { ...test, start };
}

function StepMark({ step, done, tone = "neutral" }) {
  const css = useCss();
  const theme = useTheme();
  const colours = theme.palette.tone[done ? "ok" : tone] ?? theme.palette.tone.neutral;
  return html`<span
    data-testid=${`step-${step}`}
    data-done=${done ? "true" : "false"}
    class=${css({
      display: "inline-flex",
      alignItems: "center",
      justifyContent: "center",
      flexShrink: 0,
      width: "24px",
      height: "24px",
      borderRadius: "50%",
      border: `1px solid ${colours.border}`,
      backgroundColor: colours.fill,
      color: colours.text,
      ...theme.typography.caption,
      fontWeight: 600,
    })}
  >${done ? html`<${Icon} name="check" size=${14} />` : step}</span>`;
}

function LevelMeter({ label, levels }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const newest = levels.length ? levels[levels.length - 1] : 0;
  return html`<div
    role="meter"
    aria-label=${label}
    aria-valuemin="0"
    aria-valuemax="100"
    aria-valuenow=${Math.round(newest * 100)}
    class=${css({ display: "flex", alignItems: "flex-end", gap: "3px", height: "24px" })}
  >
    ${meterBars(levels).map(
      (level, index) => html`<span
        key=${index}
        data-testid="meter-bar"
        data-lit=${level > 0.05 ? "true" : "false"}
        style=${`height:${Math.round(Math.max(0.12, level) * 100)}%`}
        class=${css({ flex: "1 1 0", minWidth: "3px", borderRadius: "2px", backgroundColor: p.lineDecor, "&[data-lit='true']": { backgroundColor: p.accent } })}
      ></span>`,
    )}
  </div>`;
}

function TrackTestRow({ track, labelKey, levels, outcome }) {
  const css = useCss();
  const theme = useTheme();
  const label = t(labelKey);
  return html`<div data-testid=${`track-${track}`} class=${css({ display: "grid", gridTemplateColumns: "1fr 2fr auto", alignItems: "center", gap: "12px" })}>
    <span class=${css({ ...theme.typography.caption, color: theme.palette.inkSecondary })}>${label}</span>
    <${LevelMeter} label=${label} levels=${levels} />
    <span class=${css({ minWidth: "72px", display: "flex", justifyContent: "flex-end" })}>
      ${outcome === "working" ? html`<${ToneChip} tone="ok">${t("windows.firstRun.test.working")}</${ToneChip}>` : null}
    </span>
  </div>`;
}

function Card({ name, children }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  return html`<section aria-label=${name} class=${css({
    border: `1px solid ${p.rule}`,
    borderRadius: "12px",
    backgroundColor: p.surface,
    padding: "16px",
    display: "flex",
    flexDirection: "column",
    gap: "12px",
  })}>${children}</section>`;
}

export function FirstRunWindow({ snapshot }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const shown = useWindowShown();
  const pageVisible = usePageVisible();
  const active = shown !== false && shown !== null && pageVisible;
  const { states, answered, poll } = usePermissionStates(active);
  const test = useLevelTest();
  const throughBrowser = useSignedInThroughBrowser();
  const autoStarted = useRef(false);
  useEscapeCloses();

  const platform = snapshot?.platform ?? "mac";
  const permissions = PERMISSIONS[platform] ?? PERMISSIONS.windows;
  const micAllowed = states.microphone === "granted";
  const missing = permissions.filter((kind) => states[kind] !== "granted");
  const tooOld = (snapshot?.attention ?? []).includes("windows_too_old");
  const current = test.current;
  const passed = Boolean(current && current.mic === "working" && (current.call === "working" || tooOld));
  const bothWork = Boolean(current && current.mic === "working" && current.call === "working");
  const running = test.phase === "running";
  const { start } = test;

  // The test records, so it starts by itself only on the native side's own word that the
  // microphone is allowed, which comes only while the window is shown.
  useEffect(() => {
    if (micAllowed && answered && !autoStarted.current) {
      autoStarted.current = true;
      start();
    }
  }, [micAllowed, answered, start]);

  const allow = (kind) => {
    if (states[kind] === "denied") {
      fireAndForget("open_permission_settings", { kind });
      return;
    }
    invokeCommand("request_permission", { kind }).then(poll, poll);
  };

  const problems = [];
  if (current) {
    const mic = problemOf("mic", current.mic);
    if (mic) problems.push(mic);
    if (!tooOld) {
      const call = problemOf("call", current.call);
      if (call) problems.push(call);
    }
  }

  let next = null;
  if (!micAllowed) next = t("windows.firstRun.next.needMic");
  else if (missing.length) next = t("windows.firstRun.next.notAllowed", { list: formatList(missing.map((k) => t(`windows.firstRun.permissions.${KEYS[k]}.name`))) });
  else if (passed) next = t("windows.firstRun.next.allSet");
  else if (!running) next = t("windows.firstRun.next.testPending");

  const secondary = css({ margin: 0, ...theme.typography.body2, color: p.inkSecondary });
  const alert = css({ margin: 0, ...theme.typography.body2, color: p.statusText.error, display: "flex", alignItems: "center", gap: "8px", flexWrap: "wrap" });
  const heading = css({ display: "flex", alignItems: "center", gap: "8px" });
  const title = css({ margin: 0, ...theme.typography.subtitle2, fontWeight: 600, flex: "1 1 auto" });
  const progressStyles = theme.components.linearProgress;
  const account = snapshot?.account;

  const footer = html`<footer class=${css({ borderTop: `1px solid ${p.rule}`, padding: "12px 16px", display: "flex", flexDirection: "column", gap: "12px", backgroundColor: p.canvas })}>
    <div data-testid="consent" class=${css({ display: "flex", gap: "12px", padding: "12px", borderRadius: "10px", border: `1px solid ${p.tone.info.border}`, backgroundColor: p.tone.info.fill, color: p.tone.info.text })}>
      <${StepMark} step=${3} tone="info" />
      <div class=${css({ display: "flex", flexDirection: "column", gap: "4px" })}>
        <p class=${css({ margin: 0, ...theme.typography.subtitle2, fontWeight: 600 })}>${t("windows.firstRun.consent.title")}</p>
        <p class=${css({ margin: 0, ...theme.typography.body2 })}>${t("windows.firstRun.consent.body")}</p>
      </div>
    </div>
    <div class=${css({ display: "flex", alignItems: "center", justifyContent: "space-between", gap: "12px" })}>
      <span role="status" data-testid="next-step" class=${css({ ...theme.typography.caption, color: p.inkSecondary })}>${next}</span>
      <${Button}
        data-testid="finish"
        disabled=${!micAllowed}
        onClick=${() => fireAndForget("finish_first_run", { callFailed: test.last?.call === "zeros_from_start" })}
      >${t("windows.firstRun.finish")}</${Button}>
    </div>
  </footer>`;

  return html`<${WindowFrame} label="first-run" titleKey="windows.firstRun.title" footer=${footer}>
    <div class=${css({ display: "flex", flexDirection: "column", gap: "16px", marginTop: "8px" })}>
      <p class=${secondary}>${t("windows.firstRun.intro")}</p>
      <div class=${css({ display: "flex", alignItems: "center", gap: "8px", flexWrap: "wrap" })}>
        <${ToneChip} tone="ok">${t(throughBrowser ? "windows.firstRun.signedIn" : "windows.firstRun.signedInBefore")}</${ToneChip}>
        ${account ? html`<span class=${css({ ...theme.typography.caption, color: p.inkSecondary })}>${t("windows.firstRun.who", { name: isolate(account.name), workspace: isolate(account.workspaceName) })}</span>` : null}
      </div>

      <${Card} name=${t("windows.firstRun.permissions.title")}>
        <div class=${heading}><${StepMark} step=${1} done=${missing.length === 0} /><h2 class=${title}>${t("windows.firstRun.permissions.title")}</h2></div>
        <p class=${secondary}>${t("windows.firstRun.permissions.hint")}</p>
        ${permissions.map(
          (kind, index) => html`<div key=${kind} data-testid=${`permission-${kind}`} class=${css({ display: "flex", alignItems: "center", gap: "12px", paddingTop: index ? "12px" : 0, borderTop: index ? `1px solid ${p.rule}` : "none" })}>
            <${Icon} name=${kind === "microphone" ? "mic" : kind === "system_audio" ? "sound" : "user"} />
            <div class=${css({ flex: "1 1 auto", display: "flex", flexDirection: "column" })}>
              <span class=${css({ ...theme.typography.body2, fontWeight: 600 })}>${t(`windows.firstRun.permissions.${KEYS[kind]}.name`)}</span>
              <span class=${css({ ...theme.typography.caption, color: p.inkSecondary })}>${t(`windows.firstRun.permissions.${KEYS[kind]}.reason`)}</span>
            </div>
            ${states[kind] === "granted"
              ? html`<${ToneChip} tone="ok">${t("windows.firstRun.permissions.allowed")}</${ToneChip}>`
              : html`<${Button} variant="outlined" data-testid=${`allow-${kind}`} onClick=${() => allow(kind)}>${t("windows.firstRun.permissions.allow")}</${Button}>`}
          </div>`,
        )}
      </${Card}>

      <${Card} name=${t("windows.firstRun.test.title")}>
        <div class=${heading}>
          <${StepMark} step=${2} done=${passed} />
          <h2 class=${title}>${t("windows.firstRun.test.title")}</h2>
          ${bothWork ? html`<${ToneChip} tone="ok">${t("windows.firstRun.test.bothWork")}</${ToneChip}>` : null}
        </div>
        <${TrackTestRow} track="mic" labelKey="windows.firstRun.test.mic" levels=${test.mic} outcome=${current?.mic} />
        ${tooOld
          ? html`<p role="alert" data-testid="too-old" class=${alert}>${t("tray.attention.windows_too_old")}</p>`
          : html`<${TrackTestRow} track="call" labelKey="windows.firstRun.test.call" levels=${test.call} outcome=${current?.call} />`}
        <p class=${secondary}>${t("windows.firstRun.test.hint")}</p>
        ${running
          ? html`<p role="status" class=${css({ margin: 0, ...theme.typography.body2 })}>${t("windows.firstRun.test.running")}</p>
              <div aria-hidden="true" data-testid="test-progress" data-progress=${Math.round(test.progress)} class=${css(progressStyles.root)}>
                <div class=${css(progressStyles.bar)} style=${`width:${test.progress}%`}></div>
              </div>`
          : null}
        ${test.phase === "idle" && !micAllowed ? html`<p class=${secondary}>${t("windows.firstRun.test.notYet")}</p>` : null}
        ${test.phase === "error"
          ? html`<p role="alert" data-testid="test-error" class=${alert}>${t(test.errorKind === "recording" ? "windows.firstRun.test.recording" : "windows.firstRun.test.failed")}</p>`
          : null}
        ${problems.map(
          (problem) => html`<p role="alert" data-testid="problem" data-key=${problem.key} class=${alert}>
            ${t(problem.key)}
            ${problem.settings
              ? html`<${Button} variant="outlined" onClick=${() => fireAndForget("open_permission_settings", { kind: problem.settings })}>${t("windows.firstRun.openSettings")}</${Button}>`
              : null}
          </p>`,
        )}
        <div class=${css({ display: "flex", gap: "8px", flexWrap: "wrap" })}>
          <${Button} variant="outlined" data-testid="play-sound" onClick=${() => fireAndForget("play_test_sound")}>${t("windows.firstRun.test.play")}</${Button}>
          <${Button} variant="outlined" data-testid="test-again" disabled=${running || !micAllowed} onClick=${start}>${t("windows.firstRun.test.again")}</${Button}>
        </div>
      </${Card}>
    </div>
  </${WindowFrame}>`;
}
