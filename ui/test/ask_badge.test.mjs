// The ask and badge windows in Chromium with the stand-in bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openWindow, startHarness, until } from "./lib/harness.mjs";
import { commandsOf, recording, snapshot } from "./lib/snapshots.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const open = (label, snap, options = {}) =>
  openWindow(harness, label, { ...options, commands: { get_snapshot: { value: snap }, fit_ask: { value: null }, fit_badge: { value: null }, ...(options.commands ?? {}) } });
const frames = (w) => w.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test("ask: nothing and no fit_ask without a question; Record and Skip send one answer each", async () => {
  const w = await open("ask", snapshot({ ask: null }));
  await w.page.locator("[data-window=ask]").waitFor({ state: "attached" });
  await frames(w);
  assert.deepEqual(await commandsOf(w, "fit_ask"), []);
  for (const title of [null, ""]) {
    await w.bridge.emit("snapshot", snapshot({ ask: { app: "zoom", appLabel: "Zoom", title } }));
    await w.page.getByTestId("ask-question").waitFor();
    assert.equal(await w.page.getByTestId("ask-question").innerText(), "Zoom call started. Record it?");
    assert.equal(await w.page.getByTestId("ask-question").locator("bdi[dir=auto]").innerText(), "Zoom");
    assert.equal(await w.page.getByTestId("ask-title").count(), 0, `title ${JSON.stringify(title)}`);
  }
  await w.bridge.emit("snapshot", snapshot({ ask: { app: "teams", appLabel: "Teams", title: "Planning" } }));
  await w.page.getByTestId("ask-title").waitFor();
  await w.page.getByRole("button", { name: "Record" }).click();
  assert.deepEqual(await commandsOf(w, "answer_ask"), [{ record: true }]);
  await w.page.getByRole("button", { name: "Skip" }).click();
  assert.deepEqual(await commandsOf(w, "answer_ask"), [{ record: true }, { record: false }]);
  const fits = await commandsOf(w, "fit_ask");
  assert.ok(fits.length >= 1 && fits.every((f) => f.height > 0), JSON.stringify(fits));
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("badge: empty and no fit_badge outside a recording; the end of the recording closes the menu", async () => {
  const w = await open("badge", snapshot({ status: { kind: "ready", recordMode: "auto" } }));
  await w.page.locator("[data-window=badge]").waitFor({ state: "attached" });
  await frames(w);
  assert.deepEqual(await commandsOf(w, "fit_badge"), []);
  assert.equal(await w.page.getByTestId("badge-content").evaluate((c) => c.children.length), 0);
  await w.bridge.emit("snapshot", snapshot({ status: recording() }));
  await w.page.getByRole("button", { name: "More" }).click();
  await w.page.getByTestId("badge-menu").waitFor();
  await until(() => commandsOf(w, "fit_badge"), (f) => f.length >= 2);
  await w.bridge.emit("snapshot", snapshot({ status: { kind: "ready", recordMode: "auto" } }));
  await until(() => w.page.getByTestId("pill").count(), (n) => n === 0);
  await w.bridge.emit("snapshot", snapshot({ status: recording() }));
  await w.page.getByTestId("pill").waitFor();
  assert.equal(await w.page.getByTestId("badge-menu").count(), 0);
  assert.equal(await w.page.getByRole("button", { name: "More" }).getAttribute("aria-expanded"), "false");
  await w.close();
});

test("badge: each recording reports its height anew, as the native side sets the badge small between recordings", async () => {
  const w = await open("badge", snapshot({ status: recording() }));
  await w.page.getByTestId("pill").waitFor();
  const first = await until(() => commandsOf(w, "fit_badge"), (f) => f.length >= 1);
  await w.bridge.emit("snapshot", snapshot({ status: { kind: "ready", recordMode: "auto" } }));
  await until(() => w.page.getByTestId("pill").count(), (n) => n === 0);
  await frames(w);
  assert.equal((await commandsOf(w, "fit_badge")).length, first.length);
  await w.bridge.emit("snapshot", snapshot({ status: recording() }));
  const again = await until(() => commandsOf(w, "fit_badge"), (f) => f.length > first.length);
  assert.ok(again.length > first.length, "the next recording's pill was never measured");
  assert.deepEqual(again.at(-1), first.at(-1));
  await w.close();
});

test("badge: the empty part and the time start a drag, a button never does", async () => {
  const w = await open("badge", snapshot({ status: recording() }));
  const drags = async () => (await w.bridge.calls()).filter((c) => c.service === "startDragging").length;
  await w.page.getByTestId("pill").waitFor();
  for (const name of ["Pause", "Stop", "More"]) await w.page.getByRole("button", { name }).click();
  assert.equal(await drags(), 0);
  await w.page.getByTestId("elapsed").click();
  assert.equal(await drags(), 1);
  const pill = await w.page.getByTestId("pill").boundingBox();
  await w.page.mouse.click(pill.x + 3, pill.y + pill.height / 2);
  assert.equal(await drags(), 2);
  assert.deepEqual(await commandsOf(w, "pause_recording"), [null]);
  assert.deepEqual(await commandsOf(w, "stop_recording"), [null]);
  await w.close();
});

test("badge: the discard question hides private and consent; Esc closes menu and question; More cancels it", async () => {
  const w = await open("badge", snapshot({ privateAllowed: true, status: recording() }));
  const more = w.page.getByRole("button", { name: "More" });
  await more.click();
  assert.equal(await more.getAttribute("aria-expanded"), "true");
  const menu = w.page.getByTestId("badge-menu");
  assert.ok((await menu.innerText()).includes("Mark private"));
  await w.page.getByRole("button", { name: "Don't keep this one" }).click();
  const asking = await menu.innerText();
  assert.ok(!asking.includes("Mark private") && !asking.includes("Copy consent line") && asking.includes("Throw this recording away?"), asking);
  await w.page.keyboard.press("Escape");
  assert.equal(await menu.count(), 0);
  await more.click();
  assert.equal(await w.page.getByTestId("discard-question").count(), 0, "Esc cancelled the question too");
  await w.page.getByRole("button", { name: "Don't keep this one" }).click();
  await more.click();
  await more.click();
  assert.equal(await w.page.getByTestId("discard-question").count(), 0, "More cancels the question");
  await w.page.getByRole("button", { name: "Don't keep this one" }).click();
  await w.page.getByRole("button", { name: "Throw away" }).click();
  assert.deepEqual(await commandsOf(w, "discard_recording"), [null]);
  await w.close();
});

test("badge: paused shows the pause mark and Resume; the time reads m:ss below an hour, h:mm:ss from it", async () => {
  const w = await open("badge", snapshot({ status: recording({ paused: true, elapsedSec: 3599 }) }));
  await w.page.getByTestId("mark-paused").waitFor();
  assert.equal(await w.page.getByTestId("elapsed").innerText(), "59:59");
  await w.page.getByRole("button", { name: "Resume" }).click();
  assert.deepEqual(await commandsOf(w, "resume_recording"), [null]);
  await w.bridge.emit("snapshot", snapshot({ status: recording({ paused: false, elapsedSec: 3600 }) }));
  await w.page.getByTestId("mark-dot").waitFor();
  assert.equal(await w.page.getByTestId("elapsed").innerText(), "1:00:00");
  assert.equal(await w.page.getByRole("button", { name: "Pause" }).getAttribute("title"), "Pause");
  await w.close();
});

test("badge: the discard question fits the badge's tallest size in both languages, with the pill in view", async () => {
  for (const locale of ["en", "ar"]) {
    const w = await open("badge", snapshot({ locale, privateAllowed: true, status: recording() }), { language: locale });
    // The native side follows fit_badge within 40 to 220 px.
    await w.page.setViewportSize({ width: 184, height: 220 });
    await w.page.getByTestId("pill").waitFor();
    await w.page.getByTestId("pill").locator("button").last().click();
    await w.page.getByTestId("badge-menu").locator("button").last().click();
    await w.page.getByTestId("discard-question").waitFor();
    await w.page.evaluate(() => document.fonts.ready);
    await frames(w);
    const height = await w.page.getByTestId("badge-content").evaluate((c) => Math.ceil(c.getBoundingClientRect().height));
    assert.ok(height <= 220, `${locale}: ${height} px`);
    assert.equal((await commandsOf(w, "fit_badge")).at(-1).height, height, locale);
    const pill = await w.page.getByTestId("pill").boundingBox();
    assert.ok(pill.y >= 0, `${locale}: the pill at ${pill.y}`);
    await w.close();
  }
});
