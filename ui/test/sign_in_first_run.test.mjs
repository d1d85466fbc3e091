// The sign-in and first-run windows in Chromium with the stand-in bridge; timers run on page.clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openWindow, startHarness, until } from "./lib/harness.mjs";
import { commandsOf, snapshot } from "./lib/snapshots.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const held = { hold: true };
const phaseOf = (w) => w.page.locator("[data-phase]").getAttribute("data-phase");

test("sign-in: a cancel while checking returns to idle without an error", async () => {
  const w = await openWindow(harness, "sign-in", { commands: { sign_in_start: held, sign_in_cancel: { value: null } } });
  const start = w.page.getByRole("button", { name: "Sign in with your browser" });
  await start.click();
  assert.equal(await until(() => phaseOf(w), (p) => p === "checking"), "checking");
  assert.deepEqual(await commandsOf(w, "sign_in_start"), [{ locale: "en" }]);
  // "browser_opened" while idle changes nothing; while checking it moves on to waiting.
  await w.page.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await commandsOf(w, "sign_in_cancel")).length, 1);
  assert.equal(await phaseOf(w), "checking", "cancel alone does not change the phase");
  await w.bridge.answer("sign_in_start", { error: "cancelled" });
  assert.equal(await until(() => phaseOf(w), (p) => p === "idle"), "idle");
  assert.equal(await w.page.getByTestId("sign-in-error").count(), 0);
  await w.page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("sign-in: waiting, the wrong-state notice, denied and Try again", async () => {
  const w = await openWindow(harness, "sign-in", { commands: { sign_in_start: held, sign_in_reopen: { value: null } } });
  await w.bridge.emit("sign-in-notice", { kind: "browser_opened" });
  assert.equal(await phaseOf(w), "idle");
  await w.page.getByRole("button", { name: "Sign in with your browser" }).click();
  await w.bridge.emit("sign-in-notice", { kind: "browser_opened" });
  assert.equal(await until(() => phaseOf(w), (p) => p === "waiting"), "waiting");
  await w.bridge.emit("sign-in-notice", { kind: "wrong_state" });
  await w.page.getByTestId("sign-in-notice").waitFor();
  assert.match(await w.page.getByTestId("sign-in-notice").innerText(), /earlier sign-in/);
  await w.page.getByRole("button", { name: "Open the page again" }).click();
  assert.equal((await commandsOf(w, "sign_in_reopen")).length, 1);
  await w.bridge.answer("sign_in_start", { error: "denied" });
  await w.page.getByTestId("sign-in-error").waitFor();
  assert.equal(await w.page.getByTestId("sign-in-error").innerText(), "Sign-in was cancelled.");
  assert.equal(await w.page.getByTestId("sign-in-notice").count(), 0);
  await w.page.getByRole("button", { name: "Try again" }).click();
  assert.equal(await until(() => phaseOf(w), (p) => p === "checking"), "checking");
  assert.equal(await w.page.getByTestId("sign-in-error").count(), 0, "a new attempt clears the error");
  for (const [code, text] of [["timed_out", /10 minutes/], ["bad_code", /did not finish/], ["unreachable", /cannot be reached/]]) {
    await w.bridge.answer("sign_in_start", { error: code });
    await w.page.getByTestId("sign-in-error").waitFor();
    assert.match(await w.page.getByTestId("sign-in-error").innerText(), text, code);
    await w.page.getByRole("button", { name: "Try again" }).click();
  }
  await w.close();
});

test("sign-in: Enter starts from the page, never a second time through a focused button; Escape cancels", async () => {
  const w = await openWindow(harness, "sign-in", { commands: { sign_in_start: held, sign_in_cancel: { value: null } } });
  await w.page.locator("[data-phase=idle]").waitFor();
  await w.page.keyboard.press("Enter");
  assert.equal(await until(() => phaseOf(w), (p) => p === "checking"), "checking");
  await w.page.keyboard.press("Escape");
  // The page sends the cancel as the key is handled, not before the press returns.
  const cancels = await until(async () => (await commandsOf(w, "sign_in_cancel")).length, (n) => n >= 1);
  assert.equal(cancels, 1);
  await w.bridge.answer("sign_in_start", { error: "cancelled" });
  await until(() => phaseOf(w), (p) => p === "idle");
  await w.page.getByTestId("sign-in-start").focus();
  await w.page.keyboard.press("Enter");
  await until(() => phaseOf(w), (p) => p === "checking");
  assert.equal((await commandsOf(w, "sign_in_start")).length, 2, "one attempt for one Enter on the button");
  await w.close();
});

test("sign-in: an Escape in the moment the start is drawn cancels it and leaves the window open", async () => {
  const w = await openWindow(harness, "sign-in", {
    commands: { sign_in_start: held, sign_in_cancel: { value: null } },
    before: (page) => page.addInitScript(() => {
      window.__closed = 0;
      window.close = () => window.__closed++;
    }),
  });
  await w.page.locator("[data-phase=idle]").waitFor();
  // The press comes before the page's effects of the new phase have run (they wait for a frame).
  const phase = await w.page.evaluate(async () => {
    document.querySelector("[data-testid=sign-in-start]").click();
    await new Promise((r) => queueMicrotask(r));
    const drawn = document.querySelector("[data-phase]").getAttribute("data-phase");
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    return drawn;
  });
  assert.equal(phase, "checking");
  assert.equal(await until(async () => (await commandsOf(w, "sign_in_cancel")).length, (n) => n >= 1), 1);
  assert.equal(await w.page.evaluate(() => window.__closed), 0, "a busy sign-in is cancelled, not closed");
  await w.close();
});

const granted = [{ permission: "microphone", state: "granted" }];
const openFirstRun = (snap, commands = {}, options = {}) =>
  openWindow(harness, "first-run", {
    clock: true,
    visible: true,
    ...options,
    commands: { get_snapshot: { value: snap }, permission_states: { value: granted }, first_run_test: held, finish_first_run: { value: null }, ...commands },
  });

test("Esc closes the settings, the first run and an idle sign-in window; a busy sign-in cancels instead", async () => {
  const spy = (page) => page.addInitScript(() => {
    window.__closed = 0;
    window.close = () => window.__closed++;
  });
  const closed = (w) => w.page.evaluate(() => window.__closed);
  for (const label of ["settings", "first-run"]) {
    const w = await openWindow(harness, label, { before: spy, commands: { get_snapshot: { value: snapshot({}) }, get_settings_view: { hold: true }, refresh_settings: { hold: true }, get_processing_view: { hold: true }, permission_states: { value: [] } } });
    await w.page.locator(`[data-window=${label}]`).waitFor();
    await w.page.keyboard.press("Escape");
    assert.equal(await closed(w), 1, label);
    await w.close();
  }
  const w = await openWindow(harness, "sign-in", { before: spy, commands: { sign_in_start: { hold: true }, sign_in_cancel: { value: null } } });
  await w.page.getByTestId("sign-in-start").waitFor();
  await w.page.keyboard.press("Escape");
  assert.equal(await closed(w), 1, "idle");
  await w.page.getByTestId("sign-in-start").click();
  await w.page.getByTestId("sign-in-cancel").waitFor();
  await w.page.keyboard.press("Escape");
  assert.equal(await closed(w), 1, "busy: no close");
  assert.deepEqual(await commandsOf(w, "sign_in_cancel"), [null]);
  await w.close();
});

test("first run: the first granted poll starts the test once; levels, progress and the result", async () => {
  const w = await openFirstRun(snapshot({}));
  await w.page.getByTestId("test-progress").waitFor();
  await w.page.clock.runFor(3000);
  assert.ok((await commandsOf(w, "permission_states")).length >= 3, "polled every second");
  assert.equal((await commandsOf(w, "first_run_test")).length, 1, "later grants do not start it again");
  // Fewer than 13 levels: zero-level bars in front at the 12 percent minimum.
  await w.bridge.emit("first-run-levels", { mic: 0.5, call: 0.01 });
  const bars = w.page.getByTestId("track-mic").getByTestId("meter-bar");
  await until(() => bars.last().getAttribute("data-lit"), (v) => v === "true");
  assert.equal(await bars.count(), 13);
  const height = (bar) => bar.evaluate((e) => e.style.height);
  assert.equal(await height(bars.first()), "12%");
  assert.equal(await height(bars.last()), "50%");
  assert.equal(await w.page.getByTestId("track-call").getByTestId("meter-bar").last().getAttribute("data-lit"), "false");
  assert.equal(await w.page.getByRole("meter", { name: "Your microphone" }).getAttribute("aria-valuenow"), "50");
  await w.page.clock.runFor(8000);
  assert.equal(await w.page.getByTestId("test-progress").getAttribute("data-progress"), "100");
  await w.bridge.answer("first_run_test", { value: { mic: "working", call: "working" } });
  await w.page.getByText("Both tracks work").waitFor();
  assert.equal(await w.page.getByTestId("next-step").innerText(), "Everything is set.");
  assert.equal(await w.page.getByTestId("problem").count(), 0);
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("first run: zeros from the call make Finish send callFailed, also after a new test starts", async () => {
  const w = await openFirstRun(snapshot({}));
  await until(() => commandsOf(w, "first_run_test"), (c) => c.length === 1);
  await w.bridge.answer("first_run_test", { value: { mic: "silent", call: "zeros_from_start" } });
  await w.page.getByTestId("problem").first().waitFor();
  const keys = await w.page.getByTestId("problem").evaluateAll((els) => els.map((e) => e.dataset.key));
  assert.deepEqual(keys, ["windows.firstRun.test.micSilent", "windows.firstRun.test.callSilent"]);
  await w.page.getByTestId("test-again").click();
  await until(() => w.page.getByTestId("problem").count(), (n) => n === 0);
  await w.page.getByTestId("finish").click();
  assert.deepEqual(await commandsOf(w, "finish_first_run"), [{ callFailed: true }]);
  await w.bridge.answer("first_run_test", { error: "recording" });
  await w.page.getByTestId("test-error").waitFor();
  assert.equal(await w.page.getByTestId("test-error").innerText(), "A recording is on. Test again when it ends.");
  await w.close();
});

test("first run: advice fits this system, with no button to a settings page it does not have", async () => {
  const w = await openFirstRun(snapshot({}));
  assert.equal(await w.page.getByText("Each one has a reason.", { exact: true }).count(), 1);
  await until(() => commandsOf(w, "first_run_test"), (c) => c.length === 1);
  await w.bridge.answer("first_run_test", { value: { mic: "zeros_from_start", call: "working" } });
  const problem = w.page.getByTestId("problem");
  await problem.waitFor();
  assert.equal(await problem.innerText(), "Your microphone is silent. Check that it is not muted in Sound settings, then test again.");
  assert.equal(await problem.getByRole("button").count(), 0);
  assert.ok(!(await w.page.locator("[data-window=first-run]").innerText()).includes("System Settings"));
  await w.close();
});

test("first run: an old Windows replaces the call row and passes on the microphone alone", async () => {
  const w = await openFirstRun(snapshot({ attention: ["windows_too_old"] }));
  await w.page.getByTestId("too-old").waitFor();
  assert.equal(await w.page.getByTestId("track-call").count(), 0);
  await until(() => commandsOf(w, "first_run_test"), (c) => c.length === 1);
  await w.bridge.answer("first_run_test", { value: { mic: "working", call: "no_buffers" } });
  await w.page.getByTestId("step-2").and(w.page.locator("[data-done=true]")).waitFor();
  assert.equal(await w.page.getByTestId("problem").count(), 0);
  assert.equal(await w.page.getByText("Both tracks work").count(), 0);
  await w.close();
});

test("first run: a denied microphone opens its settings; nothing is polled while hidden", async () => {
  const denied = [{ permission: "microphone", state: "denied" }];
  const w = await openFirstRun(snapshot({}), { permission_states: { value: denied }, open_permission_settings: { value: null } }, { visible: false });
  await w.page.locator("[data-window=first-run]").waitFor();
  await w.page.clock.runFor(2000);
  assert.equal((await commandsOf(w, "permission_states")).length, 0);
  await w.bridge.emit("window-visibility", { label: "first-run", visible: true });
  await w.page.getByTestId("allow-microphone").waitFor();
  await until(() => commandsOf(w, "permission_states"), (c) => c.length >= 1);
  await w.page.getByTestId("allow-microphone").click();
  assert.deepEqual(await commandsOf(w, "open_permission_settings"), [{ kind: "microphone" }]);
  assert.equal((await commandsOf(w, "request_permission")).length, 0);
  assert.equal(await w.page.getByTestId("finish").isDisabled(), true);
  assert.equal(await w.page.getByTestId("next-step").innerText(), "Finish is available once Microphone is allowed.");
  assert.equal((await commandsOf(w, "first_run_test")).length, 0);
  await w.close();
});

test("first run: the first paint shows the microphone allowed and Finish enabled, before any answer", async () => {
  const w = await openFirstRun(snapshot({}), { permission_states: held });
  await w.page.locator("[data-window=first-run]").waitFor();
  // The first paint already: nothing of the native side has answered.
  assert.equal(await w.page.getByTestId("allow-microphone").count(), 0);
  assert.ok((await w.page.getByTestId("permission-microphone").innerText()).includes("Allowed"));
  assert.equal(await w.page.getByTestId("finish").isDisabled(), false);
  // The test records only on the native side's own word.
  assert.equal((await commandsOf(w, "first_run_test")).length, 0);
  await until(() => w.bridge.heldCalls("permission_states"), (n) => n >= 1);
  await w.bridge.answer("permission_states", { value: granted });
  await until(() => commandsOf(w, "first_run_test"), (c) => c.length === 1);
  await w.close();
});

test("first run: it says the browser signed the user in only after this run opened it", async () => {
  const w = await openFirstRun(snapshot({}));
  const chip = () => w.page.locator("[data-window=first-run] span", { hasText: /^Signed in/ }).first().innerText();
  assert.equal(await chip(), "Signed in");
  await w.bridge.emit("sign-in-notice", { kind: "wrong_state" });
  assert.equal(await chip(), "Signed in");
  await w.bridge.emit("sign-in-notice", { kind: "browser_opened" });
  assert.equal(await until(chip, (s) => s !== "Signed in"), "Signed in through your browser");
  await w.close();
});

test("a footer taller than a third of the window scrolls with the page; a shorter one stays in place", async () => {
  const w = await openFirstRun(snapshot({}));
  const main = w.page.locator("main[data-window=first-run]");
  await main.waitFor();
  assert.equal(await until(() => main.getAttribute("data-footer"), (v) => v === "fixed"), "fixed");
  // The window the large text size leaves when the screen stops its growth.
  await w.page.setViewportSize({ width: 373, height: 533 });
  assert.equal(await until(() => main.getAttribute("data-footer"), (v) => v === "scrolls"), "scrolls");
  const reach = await main.evaluate((m) => {
    m.scrollTop = m.scrollHeight;
    const finish = m.querySelector("[data-testid=finish]").getBoundingClientRect();
    return { scrolls: m.scrollHeight > m.clientHeight, finishInside: finish.bottom <= innerHeight + 1 };
  });
  assert.deepEqual(reach, { scrolls: true, finishInside: true });
  await w.page.setViewportSize({ width: 560, height: 720 });
  assert.equal(await until(() => main.getAttribute("data-footer"), (v) => v === "fixed"), "fixed");
  await w.close();
});
