// The shell in Chromium, one page per behaviour, with the stand-in bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openWindow, rgb, snapshotFor, startHarness, until } from "./lib/harness.mjs";

const { palettes } = await import(new URL("../dist/src/theme.js", import.meta.url));

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const STATE_ERROR = "The app's state could not be read.";

test("an Arabic browser starts right to left before the first paint, then follows the snapshot's locale", async () => {
  const w = await openWindow(harness, "tray", { language: "ar-EG", commands: { get_snapshot: { hold: true } } });
  await w.page.waitForFunction(() => window.__firstFrame);
  assert.deepEqual(await w.page.evaluate(() => window.__firstFrame), { dir: "rtl", lang: "ar" });
  assert.equal((await w.documentState()).dir, "rtl");
  await until(() => w.bridge.heldCalls("get_snapshot"), (n) => n === 2);
  await w.bridge.answer("get_snapshot", { value: snapshotFor("en") });
  const state = await until(w.documentState, (s) => s.dir === "ltr");
  assert.deepEqual([state.dir, state.lang], ["ltr", "en"]);
  assert.equal(await w.page.locator("[data-window=tray]").getAttribute("data-direction"), "ltr");
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("an early snapshot event wins over a slower get_snapshot answer, and later answers are ignored", async () => {
  const w = await openWindow(harness, "settings", { commands: { get_snapshot: { hold: true } } });
  await until(() => w.bridge.heldCalls("get_snapshot"), (n) => n === 2);
  await w.bridge.emit("snapshot", snapshotFor("ar"));
  await until(w.documentState, (s) => s.dir === "rtl");
  await w.bridge.answer("get_snapshot", { value: snapshotFor("en") });
  await w.bridge.answer("get_snapshot", { error: "the app is still starting" });
  await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  const state = await w.documentState();
  assert.deepEqual([state.dir, state.lang], ["rtl", "ar"]);
  assert.notEqual(state.text, STATE_ERROR);
  assert.equal((await w.bridge.calls()).filter((c) => c.command === "get_snapshot").length, 2);
  await w.close();
});

test("a failed get_snapshot with no event shows the failed page until the second request succeeds", async () => {
  const w = await openWindow(harness, "tray", {
    holdRegistration: ["snapshot"],
    commands: { get_snapshot: { error: "the app is still starting" } },
  });
  const failed = await until(w.documentState, (s) => s.text === STATE_ERROR);
  assert.equal(failed.text, STATE_ERROR);
  assert.ok(w.console.some((m) => m.type === "error" && m.text.startsWith("get_snapshot failed")), JSON.stringify(w.console));
  // The listener comes into place and its own request is answered: the view replaces the frame.
  await w.bridge.setAnswer("get_snapshot", { value: snapshotFor("en") });
  assert.equal(await w.bridge.register("snapshot"), 1);
  const shown = await until(w.documentState, (s) => s.text.startsWith("Velmor") && s.text !== STATE_ERROR);
  assert.ok(shown.text.startsWith("Velmor"), shown.text);
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("an appearance event before the get_appearance answer wins; the system scheme is followed at once", async () => {
  const w = await openWindow(harness, "badge", { clock: true, commands: { get_appearance: { value: "light", delayMs: 1000 } } });
  const light = await until(w.documentState, (s) => s.text !== "");
  assert.equal(light.background, rgb("#FFFFFF"));
  await w.bridge.emit("appearance", { appearance: "dark" });
  await until(w.documentState, (s) => s.background === rgb("#10131F"));
  await w.page.clock.runFor(1000);
  assert.ok((await w.bridge.calls()).some((c) => c.command === "get_appearance"));
  assert.equal((await w.documentState()).background, rgb("#10131F"), "the later answer does not undo the event");
  // Back to "system": the system's scheme decides, and a change of it needs no command.
  await w.bridge.emit("appearance", { appearance: "system" });
  await until(w.documentState, (s) => s.background === rgb("#FFFFFF"));
  await w.page.emulateMedia({ colorScheme: "dark" });
  const dark = await until(w.documentState, (s) => s.background === rgb("#10131F"));
  assert.equal(dark.background, rgb("#10131F"));
  assert.equal(await w.page.evaluate(() => document.documentElement.style.colorScheme), "dark");
  await w.bridge.emit("appearance", { appearance: "sepia" });
  assert.equal((await w.documentState()).background, rgb("#10131F"), "unknown values are ignored");
  await w.close();
});

test("subscriptions: visibility by label, onRegistered once for a late listener, early unsubscribe", async () => {
  const w = await openWindow(harness, "ask", { holdRegistration: ["snapshot", "first-run-levels", "processing"] });
  const result = await w.page.evaluate(async () => {
    const bridge = await import("/src/bridge.js");
    const seen = { ask: [], badge: [], levels: [], registered: 0, processing: [] };
    bridge.onWindowVisibility("ask", (visible) => seen.ask.push(visible));
    bridge.onWindowVisibility("badge", (visible) => seen.badge.push(visible));
    window.__standIn.emit("window-visibility", { label: "ask", visible: true });
    window.__standIn.emit("window-visibility", { label: "tray", visible: false });
    window.__standIn.emit("window-visibility", { label: "ask", visible: false });
    bridge.onFirstRunLevels((levels) => seen.levels.push(levels));
    const stop = bridge.onProcessing((view) => seen.processing.push(view));
    stop(); // before the registration completes
    window.__seen = seen;
    return seen;
  });
  assert.deepEqual(result.ask, [true, false]);
  assert.deepEqual(result.badge, []);
  // A late snapshot listener: onRegistered runs once, when the registration completes.
  await w.page.evaluate(async () => {
    const bridge = await import("/src/bridge.js");
    window.__late = { registered: 0, snapshots: 0 };
    bridge.subscribeSnapshot(() => window.__late.snapshots++, () => window.__late.registered++);
  });
  assert.deepEqual(await w.page.evaluate(() => window.__late), { registered: 0, snapshots: 0 });
  assert.equal(await w.bridge.register("snapshot"), 2, "the shell's listener and this one");
  await w.bridge.emit("snapshot", snapshotFor("en"));
  await w.bridge.emit("snapshot", snapshotFor("en"));
  assert.deepEqual(await w.page.evaluate(() => window.__late), { registered: 1, snapshots: 2 });
  assert.equal(await w.bridge.register("first-run-levels"), 1);
  assert.equal(await w.bridge.register("processing"), 1);
  await w.bridge.emit("first-run-levels", { mic: 0.5, call: null });
  await w.bridge.emit("processing", { state: "idle" });
  const seen = await w.page.evaluate(() => window.__seen);
  assert.deepEqual(seen.levels, [{ mic: 0.5, call: null }]);
  assert.deepEqual(seen.processing, [], "an unsubscription before the registration still removes the listener");
  assert.equal(await w.bridge.listenerCount("processing"), 0);
  // A command sent without waiting only logs its failure.
  await w.page.evaluate(async () => (await import("/src/bridge.js")).fireAndForget("hide_tray"));
  await until(() => Promise.resolve(w.console), (c) => c.some((m) => m.text.startsWith("hide_tray failed")));
  assert.ok(w.console.some((m) => m.type === "error" && m.text.startsWith("hide_tray failed")));
  await w.close();
});

// A page whose document says it is hidden, as a window never shown (or hidden again) does;
// `__setVisibility` flips it and fires "visibilitychange" as the browser would.
const hiddenPage = (page) =>
  page.addInitScript(() => {
    let state = "hidden";
    Object.defineProperty(Document.prototype, "visibilityState", { get: () => state, configurable: true });
    Object.defineProperty(Document.prototype, "hidden", { get: () => state === "hidden", configurable: true });
    window.__setVisibility = (next) => {
      state = next;
      document.dispatchEvent(new Event("visibilitychange"));
    };
  });

test("a hidden window draws its first snapshot, then keeps the latest unseen and draws it when shown", async () => {
  const { snapshot, recording } = await import("./lib/snapshots.mjs");
  const at = (elapsedSec) => snapshot({ status: recording({ elapsedSec }) });
  const w = await openWindow(harness, "tray", { before: hiddenPage, commands: { get_snapshot: { value: at(1) } } });
  const title = () => w.page.getByTestId("status-title").innerText();
  await until(title, (text) => text === "Recording 0:01");
  assert.equal(await title(), "Recording 0:01", "the first snapshot is drawn while hidden");
  // Nothing in the page changes while it is hidden, although every event reaches it.
  await w.page.evaluate(() => {
    window.__changes = 0;
    new MutationObserver(() => window.__changes++).observe(document.getElementById("root"), {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
    window.__seen = 0;
    window.velmor.listen("snapshot", () => window.__seen++);
  });
  for (const second of [2, 3, 4]) await w.bridge.emit("snapshot", at(second));
  await w.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
  assert.equal(await w.page.evaluate(() => window.__changes), 0, "a hidden page redraws nothing");
  assert.equal(await w.page.evaluate(() => window.__seen), 3);
  assert.equal(await title(), "Recording 0:01");
  // Shown, it draws the latest snapshot it kept, and follows each one while it stays shown.
  await w.page.evaluate(() => window.__setVisibility("visible"));
  assert.equal(await until(title, (text) => text === "Recording 0:04"), "Recording 0:04");
  await w.bridge.emit("snapshot", at(5));
  assert.equal(await until(title, (text) => text === "Recording 0:05"), "Recording 0:05");
  // Hidden again: it keeps still, and shows the newest once more when shown.
  await w.page.evaluate(() => window.__setVisibility("hidden"));
  await w.bridge.emit("snapshot", at(6));
  await w.bridge.emit("snapshot", snapshot({ locale: "ar", status: recording({ elapsedSec: 7 }) }));
  await w.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  assert.equal(await title(), "Recording 0:05");
  assert.equal((await w.documentState()).dir, "ltr");
  await w.page.evaluate(() => window.__setVisibility("visible"));
  const state = await until(w.documentState, (s) => s.dir === "rtl");
  assert.deepEqual([state.dir, state.lang], ["rtl", "ar"]);
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("the shell asks get_snapshot again once its listener is in place, and only then", async () => {
  const w = await openWindow(harness, "tray", { holdRegistration: ["snapshot"] });
  await until(w.documentState, (s) => s.text.startsWith("Velmor"));
  const first = (await w.bridge.calls()).filter((c) => c.command === "get_snapshot").length;
  assert.equal(first, 1, "only the request at once until the listener is in place");
  await w.bridge.register("snapshot");
  await until(w.bridge.calls, (calls) => calls.filter((c) => c.command === "get_snapshot").length === 2);
  await w.bridge.emit("snapshot", snapshotFor("en"));
  await w.bridge.emit("snapshot", snapshotFor("ar"));
  await until(w.documentState, (s) => s.dir === "rtl");
  assert.equal((await w.bridge.calls()).filter((c) => c.command === "get_snapshot").length, 2);
  await w.close();
});

test("with reduced motion buttons change without a transition; a right-to-left toggle group starts on the right", async () => {
  const motion = await openWindow(harness, "settings");
  await motion.page.evaluate(async () => (await import("/__test__/components.js")).mountSample());
  const normal = await motion.page.locator("[data-testid=button]").evaluate((b) => getComputedStyle(b).transitionDuration);
  assert.match(normal, /^0\.12s/);
  await motion.close();

  const reduced = await openWindow(harness, "settings", { reducedMotion: "reduce" });
  await reduced.page.evaluate(async () => (await import("/__test__/components.js")).mountSample());
  for (const selector of ["[data-testid=button]", "[role=switch]", "[role=switch] > span"]) {
    const duration = await reduced.page.locator(selector).evaluate((e) => getComputedStyle(e).transitionDuration);
    assert.match(duration, /^0s(, 0s)*$/, selector);
  }
  await reduced.close();

  for (const [language, first, rounded, square] of [
    ["ar", "rtl", "borderTopRightRadius", "borderTopLeftRadius"],
    ["en", "ltr", "borderTopLeftRadius", "borderTopRightRadius"],
  ]) {
    const w = await openWindow(harness, "settings", { commands: { get_snapshot: { value: snapshotFor(language) } } });
    await until(w.documentState, (s) => s.dir === first);
    await w.page.evaluate(async () => (await import("/__test__/components.js")).mountSample());
    const corners = await w.page.locator("[role=group] button").first().evaluate((b) => {
      const style = getComputedStyle(b);
      return { borderTopRightRadius: style.borderTopRightRadius, borderTopLeftRadius: style.borderTopLeftRadius };
    });
    assert.equal(corners[rounded], "8px", language);
    assert.equal(corners[square], "0px", language);
    const className = await w.page.locator("[role=group] button").first().getAttribute("class");
    assert.match(className, first === "rtl" ? /^vlrtl-/ : /^vl-/);
    await w.close();
  }
});

test("a disabled button of every variant shows the disabled ink, no pointer and no hover, in both modes", async () => {
  const w = await openWindow(harness, "settings");
  await until(w.documentState, (s) => s.text !== "");
  for (const mode of ["light", "dark"]) {
    await w.page.evaluate(async (m) => {
      document.getElementById("disabled")?.remove();
      (await import("/__test__/components.js")).mountDisabled(m);
    }, mode);
    const p = palettes[mode];
    for (const id of ["contained-primary", "contained-error", "outlined-primary", "outlined-error", "text-primary", "text-error"]) {
      const button = w.page.getByTestId(id);
      const look = () => button.evaluate((b) => {
        const s = getComputedStyle(b);
        return { color: s.color, background: s.backgroundColor, border: s.borderTopColor, cursor: s.cursor };
      });
      const still = await look();
      const name = `${mode} ${id}`;
      assert.equal(still.color, rgb(p.inkMuted), name);
      assert.equal(still.cursor, "default", name);
      if (id.startsWith("contained")) assert.equal(still.background, rgb(p.soft), name);
      else assert.equal(still.background, "rgba(0, 0, 0, 0)", name);
      if (id.startsWith("outlined")) assert.equal(still.border, rgb(p.rule), name);
      await button.hover({ force: true });
      assert.deepEqual(await look(), still, `${name} under the pointer`);
    }
  }
  await w.close();
});

test("window frames: a hidden title stays a heading for assistive technology; footer and centred forms", async () => {
  const w = await openWindow(harness, "first-run");
  await until(w.documentState, (s) => s.text !== "");
  await w.page.evaluate(async () => (await import("/__test__/components.js")).mountFrames());
  const hidden = w.page.locator("#hidden").getByRole("heading", { level: 1, name: "Record this call?" });
  assert.equal(await hidden.count(), 1);
  const box = await hidden.boundingBox();
  assert.ok(box.width <= 20 && box.height <= 20, JSON.stringify(box));
  assert.equal(await w.page.locator("#hidden main").getAttribute("data-window"), "ask");
  assert.equal(await w.page.locator("#footer [data-testid=window-scroll] h1").innerText(), "Velmor");
  assert.equal(await w.page.locator("#footer main > footer").innerText(), "end");
  const centered = await w.page.locator("#centered main").evaluate((m) => {
    const style = getComputedStyle(m);
    return [style.alignItems, style.textAlign, m.firstElementChild.innerText];
  });
  assert.deepEqual(centered, ["center", "center", "mark"]);
  await w.close();
});

test("a dark system shows #10131f before the script runs", async () => {
  const w = await openWindow(harness, "tray", {
    colorScheme: "dark",
    before: (page) => page.route("**/src/main.js", (route) => route.abort()),
  });
  const root = await w.page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.equal(root, rgb("#10131F"));
  assert.equal(await w.page.evaluate(() => document.getElementById("root").childElementCount), 0);
  await w.close();
});

test("a label outside the table shows nothing; the page cannot fetch its own origin", async () => {
  const w = await openWindow(harness, "elsewhere");
  await until(w.bridge.calls, (calls) => calls.some((c) => c.command === "get_snapshot"));
  assert.equal(await w.page.evaluate(() => document.getElementById("root").innerHTML), "");
  const fetched = await w.page.evaluate(() => fetch("/index.html").then(() => "allowed", () => "refused"));
  assert.equal(fetched, "refused");
  await w.close();
});
