// The screenshot job: every window's page in English and Arabic, light and dark, at the window's
// size, as PNG files for people to look at. Each shot is checked for its direction and palette
// first. Usage: node tools/screenshots.mjs <staged folder> <out folder>
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { LABELS, clippedTexts, openWindow, rgb, snapshotFor, startHarness, until } from "../test/lib/harness.mjs";
import { recording, snapshot } from "../test/lib/snapshots.mjs";

// The windows whose views are built show a state worth looking at; the others their frame.
const SCENES = {
  tray: (locale) =>
    snapshot({
      locale,
      privateAllowed: true,
      status: recording({ elapsedSec: 754, title: "Weekly planning" }),
      recent: [
        { id: "m1", title: "Design review", status: "ready", url: "https://example.com/m1" },
        { id: "m2", title: "مراجعة الميزانية", status: "processing", url: null, waitingAhead: 0 },
      ],
    }),
  ask: (locale) => snapshot({ locale, ask: { app: "zoom", appLabel: "Zoom", title: "Weekly planning" } }),
  badge: (locale) => snapshot({ locale, status: recording({ elapsedSec: 754 }) }),
  "first-run": (locale) => snapshot({ locale, account: { name: "Mona", email: "mona@example.com", workspaceName: "Acme" } }),
  // Before the first run is finished: the record card says which mode is in force.
  settings: (locale) => snapshot({ locale, attention: ["first_run_pending"] }),
};

// What a window does after it is drawn, before its picture: the badge opens its discard question
// and takes the height it reports, as the native side sizes it.
const ACTS = {
  badge: async (w) => {
    await w.page.getByTestId("pill").locator("button").last().click();
    await w.page.getByTestId("badge-menu").locator("button").last().click();
    await w.page.getByTestId("discard-question").waitFor();
    const fits = await until(w.bridge.calls, (calls) => calls.some((c) => c.command === "fit_badge"));
    const height = fits.filter((c) => c.command === "fit_badge").at(-1).args.height;
    await w.page.setViewportSize({ width: 184, height: Math.min(220, Math.max(40, height)) });
  },
};

// The processing section after a failed download of the speech model.
const PROCESSING_VIEW = {
  choice: "server",
  state: { kind: "available" },
  work: { kind: "idle" },
  problem: "download_failed",
  modelBytes: 1081140203,
  modelPresent: false,
  found: null,
  problemModel: null,
  search: { kind: "never" },
  asksFirst: false,
  checking: null,
  models: [],
  routes: { english: { kind: "server" }, arabic: { kind: "server" } },
  coreMl: false,
};

// What the settings window's commands answer in the pictures.
const SETTINGS_VIEW = {
  known: true,
  recordMode: "auto",
  knownApps: { teams: true, zoom: true, webex: false, slack: true, browser: true },
  otherApps: [{ appId: "jitsi.exe", name: "Jitsi", on: true }],
  microphone: { selected: null, devices: [{ id: "usb-mic", name: "USB Mic", isDefault: true }] },
  startAtSignIn: true,
  language: "en",
};

const CANVAS = { light: "#FFFFFF", dark: "#10131F" };
export const LANGUAGES = ["en", "ar"];
export const MODES = ["light", "dark"];
// The normal text size, and the large one a desktop sets (GDK_DPI_SCALE=1.5): WebKitGTK then
// zooms the page by 1.5 and the program grows its windows by as much, as far as the screen (the
// scenarios' 1280 x 800) allows; what does not fit scrolls inside the window.
export const TEXT_SIZES = [
  { name: "normal", scale: 1, suffix: "" },
  { name: "large", scale: 1.5, suffix: "-large" },
];
const SCREEN = { width: 1280, height: 800 };
export const viewportFor = (size, scale) => ({
  width: Math.min(size.width, Math.floor(SCREEN.width / scale)),
  height: Math.min(size.height, Math.floor(SCREEN.height / scale)),
});

export async function takeScreenshots(out) {
  fs.mkdirSync(out, { recursive: true });
  const harness = await startHarness();
  const shots = [];
  try {
    for (const textSize of TEXT_SIZES) {
    for (const lang of LANGUAGES) {
      for (const mode of MODES) {
        const context = await harness.browser.newContext({ locale: lang === "ar" ? "ar" : "en-US", deviceScaleFactor: textSize.scale });
        for (const label of LABELS) {
          const w = await openWindow(harness, label, {
            context,
            viewport: viewportFor(harness.windows[label] ?? { width: 400, height: 400 }, textSize.scale),
            commands: {
              get_snapshot: { value: SCENES[label] ? SCENES[label](lang) : snapshotFor(lang) },
              get_appearance: { value: mode },
              fit_tray: { value: null },
              fit_ask: { value: null },
              fit_badge: { value: null },
              // The first run after its test: a silent microphone and no call sound.
              permission_states: { value: [{ permission: "microphone", state: "granted" }] },
              first_run_test: { value: { mic: "zeros_from_start", call: "silent" } },
              get_processing_view: { value: PROCESSING_VIEW },
              get_settings_view: { value: { ...SETTINGS_VIEW, language: lang } },
              refresh_settings: { value: { ...SETTINGS_VIEW, language: lang } },
            },
            visible: true,
          });
          const want = { dir: lang === "ar" ? "rtl" : "ltr", background: rgb(CANVAS[mode]) };
          const state = await until(w.documentState, (s) => s.dir === want.dir && s.background === want.background && s.text);
          await w.page.evaluate(() => document.fonts.ready.then(() => true));
          if (ACTS[label]) await ACTS[label](w, textSize.scale);
          const file = path.join(out, `${label}-${lang}-${mode}${textSize.suffix}.png`);
          await w.page.screenshot({ path: file });
          const clipped = await clippedTexts(w.page);
          const ok = state.dir === want.dir && state.background === want.background && w.errors.length === 0 && clipped.length === 0;
          shots.push({ label, lang, mode, size: textSize.name, file, dir: state.dir, background: state.background, errors: w.errors, clipped, ok });
          await w.close();
        }
        await context.close();
      }
    }
    }
  } finally {
    await harness.close();
  }
  return shots;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = path.resolve(process.argv[3] ?? "../build/ui-artifacts");
  const shots = await takeScreenshots(out);
  for (const shot of shots) {
    console.log(`${shot.ok ? "ok" : "WRONG"} ${shot.file} (${shot.dir}, ${shot.background})${shot.clipped.length ? ` clipped: ${shot.clipped.join(" | ")}` : ""}`);
  }
  if (shots.some((shot) => !shot.ok)) process.exit(1);
}
