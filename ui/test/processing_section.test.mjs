// The processing section of the settings window in Chromium with the stand-in bridge, mounted
// the way the settings view mounts it; its screenshots join the UI artifacts.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { TEXT_SIZES, viewportFor } from "../tools/screenshots.mjs";
import { clippedTexts, openWindow, startHarness, until } from "./lib/harness.mjs";

const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/ui-artifacts");

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const own = { kind: "model", model: "Whisper large-v3", own: true, source: null };
const ownRow = (over = {}) => ({
  path: "/m/ggml-large-v3-q5_0.bin",
  model: "Whisper large-v3",
  serves: "arabic_and_english",
  provider: "whisper_cpp",
  bytes: 1081140203,
  source: null,
  own: true,
  english: true,
  arabic: true,
  check: "passed",
  ...over,
});
const processingView = (over = {}) => ({
  choice: "device",
  state: { kind: "ready" },
  work: { kind: "idle" },
  problem: null,
  modelBytes: 1081140203,
  modelPresent: true,
  found: null,
  problemModel: null,
  search: { kind: "never" },
  asksFirst: false,
  checking: null,
  models: [ownRow()],
  routes: { english: own, arabic: own },
  coreMl: false,
  ...over,
});

// Opens the settings page and mounts the section in it. `view` answers get_processing_view
// (`hold` keeps it back); every command the section sends answers the same view.
async function openSection({ view = processingView(), language = "en", mode = "light", hold = false, reducedMotion, scale = 1 } = {}) {
  const answer = hold ? { hold: true } : { value: view };
  const locale = language === "ar" ? "ar" : "en-US";
  // At a larger text size the page is zoomed as the desktop zooms it, in a window grown as far as
  // the screen allows.
  const zoomed = scale === 1 ? null : await harness.browser.newContext({ locale, colorScheme: mode, deviceScaleFactor: scale });
  const w = await openWindow(harness, "settings", {
    language: locale,
    colorScheme: mode,
    reducedMotion,
    ...(zoomed ? { context: zoomed, viewport: viewportFor(harness.windows.settings, scale) } : {}),
    commands: {
      get_snapshot: { value: { locale: language } },
      get_processing_view: answer,
      look_for_models: { value: view },
      choose_processing: { value: view },
      pick_english_model: { value: view },
      remove_model: { value: view },
      cancel_model_search: { value: null },
      cancel_model_download: { value: null },
    },
  });
  await w.page.evaluate(
    async ([m]) => {
      const { mountProcessingSection } = await import("/src/views/settings/processing/index.js");
      const { createTheme } = await import("/src/theme.js");
      const { styleCacheFor } = await import("/src/style.js");
      const dir = document.documentElement.dir || "ltr";
      const el = document.createElement("div");
      el.id = "processing-section";
      document.getElementById("root").append(el);
      mountProcessingSection(el, undefined, { theme: createTheme(m, dir), styleCache: styleCacheFor(dir) });
    },
    [mode],
  );
  const section = w.page.locator("#processing-section");
  const close = async () => {
    await w.close();
    await zoomed?.close();
  };
  return { ...w, section, close, text: () => section.innerText() };
}

const sent = async (w, command) => (await w.bridge.calls()).filter((c) => c.command === command).map((c) => c.args);
const shown = (w) => until(() => w.section.getByTestId("processing").count(), (n) => n === 1);

test("without a view there is no section", async () => {
  const w = await openSection({ hold: true });
  await until(() => w.bridge.heldCalls("get_processing_view"), (n) => n === 1);
  assert.equal(await w.section.innerHTML(), "");
  await w.bridge.emit("processing", processingView());
  assert.equal(await shown(w), 1);
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("choosing the selected option sends nothing, the other one sends it", async () => {
  const w = await openSection();
  await shown(w);
  await w.section.getByRole("radio", { name: /^This computer/ }).check();
  assert.deepEqual(await sent(w, "choose_processing"), []);
  await w.section.getByRole("radio", { name: /^Velmor.s server/ }).click();
  assert.deepEqual(await until(() => sent(w, "choose_processing"), (s) => s.length === 1), [{ choice: "server" }]);
  await w.close();
});

test("the download's percent is 0 without a total and at most 100", async () => {
  const w = await openSection();
  await shown(w);
  for (const [received, total, want] of [
    [5, 0, "0%"],
    [20, 10, "100%"],
    [1, 3, "33%"],
  ]) {
    await w.bridge.emit("processing", processingView({ state: { kind: "downloading", received, total }, models: [], modelPresent: false }));
    const line = await until(() => w.section.getByTestId("download").innerText(), (s) => s.includes(want));
    assert.ok(line.includes(`Downloading the speech model (${want})`), `${received}/${total}: ${line}`);
  }
  await w.close();
});

test("the hidden live status changes only at each quarter", async () => {
  const w = await openSection();
  await shown(w);
  const spoken = [];
  for (const received of [0, 10, 24, 25, 49, 50, 74, 75, 99, 100]) {
    await w.bridge.emit("processing", processingView({ state: { kind: "downloading", received, total: 100 }, models: [], modelPresent: false }));
    await until(() => w.section.getByTestId("download").innerText(), (s) => s.includes(`(${received}%)`));
    spoken.push(await w.section.getByTestId("download-live").textContent());
  }
  const distinct = [...new Set(spoken)];
  assert.deepEqual(distinct, [0, 25, 50, 75, 100].map((p) => `Downloading the speech model (${p}%)`));
  await w.close();
});

test("the status card: one sentence for one own model on both routes, phrases otherwise", async () => {
  const w = await openSection();
  await shown(w);
  assert.equal(await w.section.getByTestId("status-card").innerText(), "Ready for English and Arabic, with Velmor's model.");
  await w.bridge.emit(
    "processing",
    processingView({ routes: { english: { kind: "server" }, arabic: { kind: "downloading", received: 1, total: 4 } } }),
  );
  const card = await until(() => w.section.getByTestId("status-card").innerText(), (s) => s.startsWith("Getting ready."));
  assert.equal(
    card,
    "Getting ready. English calls go to Velmor's server. Arabic calls use Velmor's model once it is downloaded (25%). Until then they go to Velmor's server.",
  );
  await w.close();
});

test("model sizes: 999,999,999 bytes are 1000 MB, 1,000,000,000 are 1.0 GB, 100 bytes 1 MB", async () => {
  const w = await openSection({
    view: processingView({
      models: [ownRow({ bytes: 999999999 }), ownRow({ path: "/a", own: false, arabic: false, english: false, bytes: 1e9, serves: "english", source: { app: "MacWhisper", folder: "~/a" } }), ownRow({ path: "/b", own: false, english: false, arabic: false, bytes: 100, serves: "english", source: { app: null, folder: "~/b" } })],
    }),
  });
  await shown(w);
  const rows = await w.section.getByTestId("model-row").allInnerTexts();
  assert.ok(rows[0].includes("1000 MB · Velmor"), rows[0]);
  assert.ok(rows[1].includes("1.0 GB · from \u2068MacWhisper\u2069"), rows[1]);
  assert.ok(rows[2].includes("1 MB · found in \u2068~/b\u2069"), rows[2]);
  // An English-only row sends its path.
  await w.section.getByRole("radio", { name: /MacWhisper/ }).click();
  assert.deepEqual(await until(() => sent(w, "pick_english_model"), (s) => s.length === 1), [{ path: "/a" }]);
  await w.close();
});

test("each showing sends a quick default search, except while unable or turned off", async () => {
  for (const [state, want] of [
    [{ kind: "ready" }, 1],
    [{ kind: "unable", reason: "needs_memory" }, 0],
    [{ kind: "workspace_off" }, 0],
  ]) {
    const w = await openSection({ view: processingView({ state }) });
    await shown(w);
    assert.deepEqual(await sent(w, "look_for_models"), [], "hidden at first");
    for (const times of [1, 2]) {
      await w.bridge.emit("window-visibility", { label: "settings", visible: false });
      await w.bridge.emit("window-visibility", { label: "settings", visible: true });
      const searches = await until(() => sent(w, "look_for_models"), (s) => s.length === want * times, 20);
      assert.deepEqual(searches, Array(want * times).fill({ everywhere: false }), state.kind);
    }
    await w.close();
  }
});

test("the section is a settings card; its indeterminate bar slides unless motion is reduced", async () => {
  for (const reducedMotion of ["no-preference", "reduce"]) {
    const w = await openSection({ view: processingView({ state: { kind: "testing" } }), reducedMotion });
    await shown(w);
    const card = await w.section.getByTestId("processing").evaluate((s) => {
      const style = getComputedStyle(s);
      return [style.borderTopWidth, style.borderTopLeftRadius, style.paddingTop, s.querySelector("h2").textContent];
    });
    assert.deepEqual(card, ["1px", "12px", "16px", "Processing"]);
    const bar = w.section.locator("[data-indeterminate]");
    const motion = await bar.evaluate((b) => ({ name: getComputedStyle(b).animationName, running: b.getAnimations().length }));
    assert.deepEqual(motion, reducedMotion === "reduce" ? { name: "none", running: 0 } : { name: "vl-slide", running: 1 }, reducedMotion);
    await w.close();
  }
});

test("after a failed download the own copy can be downloaded again", async () => {
  const w = await openSection({ view: processingView({ choice: "server", problem: "download_failed", modelPresent: false, models: [] }) });
  await shown(w);
  const again = w.section.getByTestId("own-copy");
  assert.equal(await again.innerText(), "Download Velmor's own copy (1.1 GB)");
  await again.click();
  assert.deepEqual(await sent(w, "choose_processing"), [{ choice: "device" }]);
  await w.close();
});

test("a start after the run that ended while the model worked says why, in English and Arabic", async () => {
  for (const [language, text] of [
    ["en", "Velmor closed unexpectedly while the model was working. The model runs its short check again before it transcribes; calls are recorded as usual."],
    ["ar", "أُغلق Velmor فجأة أثناء عمل النموذج. يُجري النموذج فحصه القصير مرة أخرى قبل أن ينسخ؛ وتُسجَّل المكالمات كالمعتاد."],
  ]) {
    const w = await openSection({ view: processingView({ choice: "device", problem: "engine_crashed" }), language });
    await shown(w);
    assert.equal(await w.section.getByTestId("alert").innerText(), text, language);
    assert.deepEqual(w.errors, [], language);
    await w.close();
  }
});

test("a model that was refused says why, in English and Arabic", async () => {
  for (const [language, text] of [
    ["en", "The model could not be started on this computer. The model's sizes are not those of a model this computer can run."],
    ["ar", null],
  ]) {
    const w = await openSection({ view: processingView({ choice: "server", problem: "load_failed", problemReason: "dimensions" }), language });
    await shown(w);
    const shownText = await w.section.getByTestId("alert").innerText();
    if (text) assert.equal(shownText, text, language);
    else assert.ok(shownText.includes("أحجام النموذج ليست أحجام نموذج يمكن لهذا الكمبيوتر تشغيله."), shownText);
    assert.deepEqual(w.errors, [], language);
    await w.close();
  }
});

test("the own model that could not be deleted says so, in English and Arabic", async () => {
  for (const [language, text] of [
    ["en", "Could not save. Try again. The model file could not be deleted from this computer."],
    ["ar", "تعذّر الحفظ. حاول مرة أخرى. تعذّر حذف ملف النموذج من هذا الكمبيوتر."],
  ]) {
    const w = await openSection({ language });
    await shown(w);
    await w.bridge.setAnswer("remove_model", { error: "model_not_removed" });
    await w.section.getByTestId("remove").click();
    await w.section.getByTestId("alert").waitFor();
    assert.equal(await w.section.getByTestId("alert").innerText(), text, language);
    await w.close();
  }
});

test("the section in English and Arabic, light and dark, at the normal and the large text size", async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const view = processingView({
    routes: { english: { kind: "checking", model: "Whisper large-v3", own: false, source: { app: "MacWhisper", folder: "~/m" } }, arabic: own },
    work: { kind: "transcribing", percent: 42, waiting: 2 },
    search: {
      kind: "done",
      everywhere: true,
      usable: [],
      unusable: [{ path: "/x", model: "Whisper small", format: "whisper_cpp", variant: "f16", source: { app: null, folder: "~/x" }, bytes: 1, reason: "too_small", serves: null, provider: "whisper_cpp" }],
      denied: ["~/Downloads"],
      stopped: false,
    },
  });
  for (const size of TEXT_SIZES) {
    for (const language of ["en", "ar"]) {
      for (const mode of ["light", "dark"]) {
        const w = await openSection({ view, language, mode, scale: size.scale });
        await shown(w);
        assert.equal(await w.page.evaluate(() => document.documentElement.dir), language === "ar" ? "rtl" : "ltr");
        await w.section.screenshot({ path: path.join(ARTIFACTS, `processing-${language}-${mode}${size.suffix}.png`) });
        assert.deepEqual(w.errors, [], `${language} ${mode} ${size.name}`);
        assert.deepEqual(await clippedTexts(w.page), [], `${language} ${mode} ${size.name}`);
        await w.close();
      }
    }
  }
});

test("one line for a model the search and the check read at once; the own model is named, not found in an empty folder", async () => {
  const source = { app: null, folder: "/home/u/models" };
  const check = { model: "Whisper large-v3", variant: "q5_0", source, received: 60, total: 100 };
  const same = processingView({ checking: { ...check, received: 50 }, search: { kind: "looking", everywhere: false, checking: check } });
  const w = await openSection({ view: same });
  await shown(w);
  await until(() => w.section.getByTestId("model-check").count(), (n) => n > 0);
  assert.equal(await w.section.getByTestId("model-check").count(), 1, await w.text());
  assert.ok((await w.text()).includes("Checking \u2068Whisper large-v3\u2069 (\u2068q5_0\u2069, found in \u2068/home/u/models\u2069): 60%"), await w.text());
  await w.close();
  // The program's own model, checked before its load: it has no folder to be found in.
  const ownCheck = { model: "Whisper large-v3", variant: "q5_0", source: { app: null, folder: "" }, received: 1, total: 4 };
  const o = await openSection({ view: processingView({ checking: ownCheck }) });
  await shown(o);
  await until(() => o.section.getByTestId("model-check").count(), (n) => n === 1);
  const text = await o.text();
  assert.ok(text.includes("(\u2068q5_0\u2069, Velmor): 25%"), text);
  assert.ok(!text.includes("found in"), text);
  await o.close();
});
