// The tray popover in Chromium with the stand-in bridge; timers run on page.clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openWindow, startHarness, until } from "./lib/harness.mjs";
import { snapshot, recording, commandsOf } from "./lib/snapshots.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const open = (snap, options = {}) =>
  openWindow(harness, "tray", { ...options, commands: { get_snapshot: { value: snap }, ...(options.commands ?? {}) } });
const text = (w) => w.page.locator("[data-window=tray]").innerText();

test("before the first snapshot nothing shows and the reported height is the 12 px padding", async () => {
  const w = await openWindow(harness, "tray", { commands: { get_snapshot: { hold: true }, fit_tray: { value: null } } });
  const fits = await until(() => commandsOf(w, "fit_tray"), (c) => c.length > 0);
  assert.deepEqual(fits, [{ height: 12 }]);
  // Only the heading for assistive technology, clipped to nothing.
  assert.equal(await w.page.getByTestId("tray-content").evaluate((c) => c.children.length), 1);
  const heading = w.page.getByRole("heading", { level: 1, name: "Velmor" });
  assert.equal(await heading.evaluate((h) => getComputedStyle(h).clipPath), "inset(50%)");
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("signed out: Sign in, no Record now and no website, the update row and Quit stay", async () => {
  const w = await open(snapshot({ status: { kind: "signed_out" } }));
  await w.page.getByRole("button", { name: "Sign in" }).click();
  const body = await text(w);
  assert.ok(!body.includes("Record now"), body);
  assert.ok(!body.includes("Open website"), body);
  assert.ok(body.includes("Check for updates") && body.includes("Quit"), body);
  assert.deepEqual(await commandsOf(w, "open_sign_in"), [null]);
  // The compact layout keeps a Settings row and has no header.
  await w.bridge.emit("snapshot", snapshot({ platform: "mac", status: { kind: "signed_out" } }));
  await until(() => w.page.getByRole("button", { name: "Settings" }).innerText(), (s) => s.includes("Settings"));
  assert.equal(await w.page.getByRole("heading", { level: 1 }).evaluate((h) => getComputedStyle(h).clipPath), "inset(50%)");
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("recording: Stop and Pause, no Record now or update row; the private row only when allowed or private", async () => {
  const cases = [
    { privateAllowed: false, private: false, want: null },
    { privateAllowed: true, private: false, want: "Mark private" },
    { privateAllowed: false, private: true, want: "Private meeting" },
  ];
  const w = await open(snapshot({ status: recording() }));
  await w.page.getByRole("button", { name: "Stop" }).waitFor();
  for (const c of cases) {
    await w.bridge.emit("snapshot", snapshot({ privateAllowed: c.privateAllowed, status: recording({ private: c.private }) }));
    const body = await until(() => text(w), (s) => (c.want ? s.includes(c.want) : !/Mark private|Private meeting/.test(s)));
    for (const other of ["Mark private", "Private meeting"]) assert.equal(body.includes(other), other === c.want, `${JSON.stringify(c)}: ${body}`);
    assert.ok(!body.includes("Record now") && !body.includes("Check for updates"), body);
    for (const row of ["Copy consent line", "Pause automatic recording", "Hide floating badge", "Don't keep this one", "Pause"]) assert.ok(body.includes(row), row);
  }
  await w.page.getByRole("button", { name: "Pause", exact: true }).click();
  await w.page.getByRole("button", { name: "Hide floating badge" }).click();
  assert.deepEqual(await commandsOf(w, "pause_recording"), [null]);
  assert.deepEqual(await commandsOf(w, "set_badge_visible"), [{ visible: false }]);
  await w.close();
});

test("the recording line: an empty app and no title read In person; muted only when true, its room kept while unmuted", async () => {
  const w = await open(snapshot({ status: recording({ appLabel: "", title: null, muted: null }) }));
  assert.equal(await w.page.getByTestId("recording-where").innerText(), "In person");
  assert.equal(await w.page.getByTestId("muted").count(), 0);
  await w.bridge.emit("snapshot", snapshot({ status: recording({ appLabel: "Zoom", title: "Weekly", muted: true, badgeVisible: false }) }));
  await until(() => w.page.getByTestId("muted").count(), (n) => n === 1);
  assert.equal(await w.page.getByTestId("recording-where").innerText(), "Zoom · Weekly");
  assert.ok(await w.page.getByTestId("muted").isVisible());
  // Unmuted, the line goes from sight and from assistive technology, but the rows under the
  // pointer stay where they were: a click meant for the badge row still lands on it.
  const badgeRow = w.page.getByRole("button", { name: "Show floating badge" });
  const before = await badgeRow.boundingBox();
  await w.bridge.emit("snapshot", snapshot({ status: recording({ appLabel: "Zoom", title: "Weekly", muted: false, badgeVisible: false }) }));
  await until(() => w.page.getByTestId("muted").isVisible(), (shown) => !shown);
  assert.equal(await w.page.getByTestId("muted").isVisible(), false);
  assert.equal(await w.page.getByTestId("muted").getAttribute("aria-hidden"), "true");
  assert.deepEqual(await badgeRow.boundingBox(), before);
  assert.ok(!(await text(w)).includes("You are muted"));
  await w.close();
});

test("notes meta, sizes and chips", async () => {
  const GIB = 1073741824;
  const w = await open(
    snapshot({
      status: { kind: "notes_ready", meetingId: "m1", title: "", durationMin: 65, url: "u", review: false, sentTo: [] },
      attention: ["queue_near_cap"],
      queue: { pieces: 0, bytes: 0, meetings: 0, retryableHeld: 0 },
      recent: [
        { id: "a", title: "A", status: "processing", url: null, waitingAhead: 0 },
        { id: "b", title: "B", status: "processing", url: "x" },
        { id: "c", title: "C", status: "processing", url: "x", waitingAhead: 3 },
      ],
    }),
  );
  assert.equal(await w.page.getByTestId("notes-meta").innerText(), "1 h 05 min");
  const rows = await w.page.getByTestId("recent").allInnerTexts();
  assert.deepEqual(rows.map((r) => r.replace(/\s+/g, " ").trim()), ["A Next in line", "B Processing", "C Waiting, 3 ahead"]);
  assert.equal(await w.page.getByTestId("recent").nth(0).evaluate((r) => r.tagName), "DIV");
  await w.page.getByTestId("recent").nth(1).click();
  assert.deepEqual(await commandsOf(w, "open_website"), [{ path: "/meetings/b" }]);
  const sizes = [
    [0, "1 MB"],
    [GIB, "1 GB"],
    [1.5 * GIB, "1.5 GB"],
  ];
  for (const [bytes, want] of sizes) {
    await w.bridge.emit("snapshot", snapshot({ attention: ["queue_near_cap"], queue: { pieces: 0, bytes, meetings: 0, retryableHeld: 0 }, status: { kind: "notes_ready", meetingId: "m1", title: "", durationMin: 0, url: "u", review: false, sentTo: [{ type: "qzd", name: "Q" }, { type: "fax", name: "Desk" }] } }));
    const line = await until(() => w.page.getByTestId("attention").innerText(), (s) => s.includes(want));
    assert.ok(line.includes(`use ${want}.`), `${bytes}: ${line}`);
  }
  assert.equal(await w.page.getByTestId("notes-meta").innerText(), "0 min · sent to QZD and Desk");
  await w.close();
});

test("Quit asks only while recording; the quit and discard questions close each other", async () => {
  const w = await open(snapshot({ status: { kind: "ready", recordMode: "auto" } }));
  await w.page.getByTestId("quit").click();
  assert.deepEqual(await commandsOf(w, "quit"), [null]);
  await w.bridge.emit("snapshot", snapshot({ status: recording() }));
  await w.page.getByRole("button", { name: "Stop" }).waitFor();
  await w.page.getByTestId("quit").click();
  assert.equal(await w.page.getByTestId("quit-question").count(), 1);
  // The no takes the focus once the question has been drawn, a frame after it is in the page.
  const focused = () => w.page.evaluate(() => document.activeElement.innerText);
  assert.equal(await until(focused, (text) => text === "Keep recording"), "Keep recording");
  assert.equal((await commandsOf(w, "quit")).length, 1, "the question sends nothing");
  await w.page.getByRole("button", { name: "Don't keep this one" }).click();
  assert.equal(await w.page.getByTestId("quit-question").count(), 0);
  assert.equal(await w.page.getByTestId("discard-question").count(), 1);
  await w.page.getByTestId("quit").click();
  assert.equal(await w.page.getByTestId("discard-question").count(), 0);
  await w.page.getByRole("button", { name: "Keep recording" }).click();
  assert.equal(await w.page.getByTestId("quit-question").count(), 0);
  await w.page.getByTestId("quit").click();
  await w.page.getByRole("button", { name: "Stop and quit" }).click();
  assert.equal((await commandsOf(w, "quit")).length, 2);
  // The end of the recording cancels an open question.
  await w.page.getByRole("button", { name: "Don't keep this one" }).click();
  await w.bridge.emit("snapshot", snapshot({ status: { kind: "ready", recordMode: "auto" } }));
  await w.bridge.emit("snapshot", snapshot({ status: recording() }));
  assert.equal(await w.page.getByTestId("discard-question").count(), 0);
  await w.close();
});

test("Try again disables itself for 2 s and sends retry_held once per press", async () => {
  const w = await open(snapshot({ queue: { pieces: 1, bytes: 1, meetings: 1, retryableHeld: 2 } }), { clock: true });
  await w.page.clock.pauseAt(Date.now() + 1000);
  const button = w.page.getByTestId("retry-held");
  await button.click();
  assert.equal(await button.innerText(), "Trying…");
  assert.equal(await button.isDisabled(), true);
  await button.click({ force: true });
  await w.page.clock.runFor(1999);
  assert.equal(await button.isDisabled(), true);
  await w.page.clock.runFor(1);
  assert.equal(await until(() => button.innerText(), (s) => s === "Try again"), "Try again");
  await button.click();
  assert.equal((await commandsOf(w, "retry_held")).length, 2);
  await w.close();
});

test("held work says why it waits, and offers Try again only where a retry can lift it", async () => {
  const cases = [
    { queue: { held: 1, heldReason: "too_large", retryableHeld: 0 }, why: /A piece is larger than our server takes\./, retry: false },
    { queue: { held: 2, heldReason: "file_missing", retryableHeld: 1 }, why: /A piece's file is no longer on this computer\./, retry: true },
    { queue: { held: 1, heldReason: "teapot", retryableHeld: 0 }, why: /Our server refused it \(\u2068?teapot\u2069?\)\./, retry: false },
  ];
  for (const { queue, why, retry } of cases) {
    const w = await open(snapshot({ queue: { pieces: 1, bytes: 1, meetings: 1, ...queue } }));
    await w.page.getByTestId("quit").waitFor();
    const text = await w.page.locator("main").innerText();
    assert.match(text, /Some recordings could not be sent yet\./, queue.heldReason);
    assert.match(text, why, queue.heldReason);
    assert.equal(await w.page.getByTestId("retry-held").count(), retry ? 1 : 0, queue.heldReason);
    await w.close();
  }
  const w = await open(snapshot({ queue: { pieces: 1, bytes: 1, meetings: 1, retryableHeld: 0, held: 0, heldReason: null } }));
  await w.page.getByTestId("quit").waitFor();
  assert.doesNotMatch(await w.page.locator("main").innerText(), /could not be sent yet/);
  await w.close();
});

test("consent flashes for 2 s; the pause menu sends its choice; Esc hides and resets", async () => {
  const w = await open(snapshot({ consentLine: null, status: recording() }), { clock: true });
  const consent = w.page.getByTestId("consent");
  await consent.click();
  assert.equal(await consent.innerText(), "Not available yet");
  await w.page.clock.runFor(2000);
  assert.equal(await consent.innerText(), "Copy consent line");
  await w.bridge.emit("snapshot", snapshot({ consentLine: "This call is recorded.", status: recording() }));
  await w.page.evaluate(() => {
    navigator.clipboard.writeText = (text) => {
      window.__copied = text;
      return Promise.resolve();
    };
  });
  await consent.click();
  await until(() => consent.innerText(), (s) => s === "Copied");
  assert.equal(await w.page.evaluate(() => window.__copied), "This call is recorded.");
  await w.page.getByTestId("pause-auto").click();
  assert.equal(await w.page.getByTestId("pause-auto").getAttribute("aria-expanded"), "true");
  await w.page.getByRole("button", { name: "Until tomorrow" }).click();
  assert.deepEqual(await commandsOf(w, "pause_auto"), [{ until: "tomorrow" }]);
  assert.equal(await w.page.getByRole("button", { name: "Until tomorrow" }).count(), 0);
  await w.page.getByTestId("pause-auto").click();
  await w.page.keyboard.press("Escape");
  assert.equal(await w.page.getByRole("button", { name: "For 1 hour" }).count(), 0);
  assert.deepEqual(await commandsOf(w, "hide_tray"), [null]);
  await w.close();
});

test("arrow keys walk the enabled buttons and wrap; rows without a url are skipped", async () => {
  const w = await open(
    snapshot({
      status: { kind: "ready", recordMode: "manual" },
      update: { state: "downloading", version: "2.0.0" },
      recent: [{ id: "a", title: "No link", status: "ready", url: null }],
    }),
  );
  await w.page.getByTestId("quit").waitFor();
  const focused = () => w.page.evaluate(() => document.activeElement.innerText || document.activeElement.getAttribute("aria-label"));
  await w.page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Settings");
  await w.page.keyboard.press("End");
  assert.equal(await focused(), "Quit");
  await w.page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Settings");
  await w.page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Quit");
  await w.page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "Open website");
  await w.page.keyboard.press("ArrowUp");
  assert.notEqual(await focused(), "No link");
  assert.ok(!(await focused()).includes("Check for updates"), "the disabled update row is skipped");
  await w.close();
});

test("the same content height is never sent twice in a row", async () => {
  const w = await open(snapshot({ status: { kind: "ready", recordMode: "auto" } }), { commands: { fit_tray: { value: null } } });
  const settled = async () => {
    await w.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return (await commandsOf(w, "fit_tray")).map((a) => a.height);
  };
  await w.page.getByText("Calls are recorded automatically").waitFor();
  const first = await settled();
  assert.ok(first.at(-1) > 12 && Number.isInteger(first.at(-1)), JSON.stringify(first));
  // A text of the same height: nothing new goes out. A taller content: its height, once.
  await w.bridge.emit("snapshot", snapshot({ status: { kind: "ready", recordMode: "ask" } }));
  await w.page.getByText("Asks before each call").waitFor();
  assert.deepEqual(await settled(), first);
  await w.bridge.emit("snapshot", snapshot({ status: { kind: "ready", recordMode: "ask" }, attention: ["low_disk"] }));
  await w.page.getByTestId("attention").waitFor();
  const grown = await settled();
  assert.equal(grown.length, first.length + 1);
  assert.ok(grown.at(-1) > first.at(-1));
  await w.close();
});

test("in Arabic a meeting's own title sits at the start of its row, and names inside texts are isolated", async () => {
  const w = await open(
    snapshot({
      locale: "ar",
      callDetected: { app: "zoom", appLabel: "Zoom" },
      attention: ["held_for_other_account"],
      attentionDetail: { otherAccount: "sam@example.com", gaveUp: [] },
      recent: [{ id: "a", title: "Weekly sync", status: "ready", url: "x" }],
    }),
    { language: "ar" },
  );
  const row = w.page.getByTestId("recent");
  await row.waitFor();
  const edges = await row.evaluate((r) => {
    const title = [...r.querySelectorAll("span")].find((s) => s.textContent === "Weekly sync");
    const range = document.createRange();
    range.selectNodeContents(title);
    const text = range.getBoundingClientRect();
    return { rowRight: r.getBoundingClientRect().right, textRight: text.right, padding: parseFloat(getComputedStyle(r).paddingRight) };
  });
  assert.ok(Math.abs(edges.rowRight - edges.padding - edges.textRight) < 2, JSON.stringify(edges));
  // A name inside a sentence is an element of its own direction, kept whole on one line.
  const name = w.page.getByTestId("call-not-recorded").locator("bdi");
  assert.equal(await name.innerText(), "Zoom");
  assert.deepEqual(await name.evaluate((b) => [b.dir, getComputedStyle(b).display]), ["auto", "inline-block"]);
  assert.ok((await w.page.getByTestId("attention").innerText()).includes("\u2068sam@example.com\u2069"));
  await w.close();
});

test("texts that join or count: two tracks read as one sentence, one piece is singular", async () => {
  const w = await open(
    snapshot({
      status: { kind: "sending", title: "Weekly", sent: 0, total: 1 },
      attention: ["channel_gave_up"],
      attentionDetail: { otherAccount: null, gaveUp: ["mic", "call"] },
    }),
  );
  await w.page.getByTestId("attention").waitFor();
  assert.equal(await w.page.getByTestId("attention").innerText(), "Your microphone and the call sound stopped recording. Switch the sound output or reconnect the headset.");
  assert.equal(await w.page.getByTestId("status-title").innerText(), "Sending 0 of 1 piece");
  await w.close();
});

test("the sending card says the pieces waited through a lost connection only when they did, and that the queue waits while it waits", async () => {
  const cases = [
    { waiting: undefined, connectionDropped: undefined, want: null },
    { waiting: false, connectionDropped: false, want: null },
    { waiting: false, connectionDropped: true, want: /^The connection dropped during the call\. The pieces waited safely on this computer and go up now/ },
    { waiting: true, connectionDropped: false, want: /^Our server can't take the pieces right now\. They wait safely on this computer/ },
    { waiting: true, connectionDropped: true, want: /^Our server can't take the pieces right now\. They wait safely on this computer/ },
    // A locked keyring is why they wait, not the server.
    { waiting: true, connectionDropped: false, keychainUnreadable: true, want: /^Your keyring is locked, so Velmor can't send the pieces\. They wait safely on this computer and go up once it is unlocked\./ },
  ];
  for (const { waiting, connectionDropped, keychainUnreadable, want } of cases) {
    const w = await open(snapshot({ status: { kind: "sending", title: "Weekly", sent: 0, total: 3, waiting, connectionDropped, keychainUnreadable } }));
    await w.page.getByRole("progressbar").waitFor();
    const note = w.page.getByTestId("sending-note");
    const label = `waiting ${waiting}, dropped ${connectionDropped}, keyring ${keychainUnreadable}`;
    if (want === null) {
      assert.equal(await note.count(), 0, label);
    } else {
      const text = await note.innerText();
      assert.match(text, want, label);
      if (waiting) assert.doesNotMatch(text, /go up now/, label);
      if (keychainUnreadable) assert.doesNotMatch(text, /server/, label);
    }
    await w.close();
  }
});

test("a Record now the program would ignore is disabled and says why, and the card does not say Ready", async () => {
  const cases = [
    { recordBlocked: "low_disk", reason: "Not enough free disk space" },
    { recordBlocked: "recorder_down", reason: "Recording stopped working" },
  ];
  for (const { recordBlocked, reason } of cases) {
    const w = await open(snapshot({ status: { kind: "ready", recordMode: "manual" }, attention: [recordBlocked], recordBlocked }));
    const button = w.page.getByTestId("record-now");
    await button.waitFor();
    assert.equal(await button.isDisabled(), true, recordBlocked);
    assert.ok((await button.innerText()).includes(reason), recordBlocked);
    assert.equal(await w.page.getByTestId("status-title").innerText(), "Can't record right now", recordBlocked);
    assert.equal(await w.page.getByTestId("record-blocked").innerText(), reason, recordBlocked);
    await button.click({ force: true });
    assert.deepEqual(await commandsOf(w, "record_now"), [], recordBlocked);
    // Once the program can record again, so can the button.
    await w.bridge.emit("snapshot", snapshot({ status: { kind: "ready", recordMode: "manual" } }));
    await until(() => button.isDisabled(), (d) => d === false);
    assert.equal(await w.page.getByTestId("status-title").innerText(), "Ready");
    await button.click();
    assert.deepEqual(await commandsOf(w, "record_now"), [null]);
    await w.close();
  }
});

test("a meeting held open for its call says it waits for the call, and what follows, in both languages", async () => {
  const recent = [{ id: "m1", title: "Weekly", status: "waiting_for_call", url: null }];
  const w = await open(snapshot({ recent }));
  const chip = w.page.getByTestId("chip-waiting-for-call");
  await chip.waitFor();
  assert.match(await chip.innerText(), /^Waiting for the call/);
  assert.equal(await chip.getAttribute("title"), "The call ended. If it comes back within two minutes, the recording goes on; otherwise it is sent then.");
  assert.ok(!(await text(w)).includes("Uploading"));
  await w.bridge.emit("snapshot", snapshot({ locale: "ar", recent }));
  await until(() => chip.innerText(), (s) => s.startsWith("بانتظار عودة المكالمة"));
  assert.match(await chip.getAttribute("title"), /^انتهت المكالمة/);
  await w.close();
});

test("the server that cannot be reached is told in an attention line", async () => {
  const w = await open(snapshot({ status: { kind: "ready", recordMode: "auto" }, attention: ["server_unreachable"] }));
  const line = await until(() => w.page.getByTestId("attention").innerText(), (s) => s.length > 0);
  assert.match(line, /^Our server can't be reached right now, so the statuses shown may be out of date\./);
  await w.close();
});

test("Esc and hiding take the focus off, so reopening shows no old focus mark; arrows show one", async () => {
  const w = await open(snapshot({ status: { kind: "ready", recordMode: "manual" } }), { commands: { hide_tray: { value: null } } });
  await w.page.getByTestId("quit").waitFor();
  const rings = () => w.page.evaluate(() => document.querySelectorAll(":focus-visible").length);
  const focusedTag = () => w.page.evaluate(() => document.activeElement.tagName);
  await w.page.keyboard.press("ArrowDown");
  assert.equal(await rings(), 1);
  await w.page.keyboard.press("Escape");
  assert.equal(await focusedTag(), "BODY");
  assert.equal(await rings(), 0);
  await w.page.keyboard.press("ArrowDown");
  await w.page.keyboard.press("ArrowDown");
  assert.equal(await rings(), 1);
  await w.bridge.emit("window-visibility", { label: "tray", visible: false });
  assert.equal(await focusedTag(), "BODY");
  await w.close();
});

test("permission lines offer no Fix that would open nothing on this system", async () => {
  const codes = ["call_audio_denied", "mic_denied", "mute_needs_accessibility", "accessibility_missing"];
  const w = await open(snapshot({ attention: codes }));
  const lines = w.page.getByTestId("attention");
  await until(() => lines.count(), (n) => n === codes.length);
  for (let i = 0; i < codes.length; i++) assert.equal(await lines.nth(i).getByRole("button").count(), 0, codes[i]);
  await w.close();
});

test("the popover opens at the top every time, wherever it was left scrolled", async () => {
  const many = Array.from({ length: 5 }, (_, i) => ({ id: `m${i}`, title: `Meeting number ${i}`, status: "ready", url: "x" }));
  const w = await open(snapshot({ recent: many, status: recording() }), { commands: { fit_tray: { value: null } } });
  await w.page.setViewportSize({ width: 340, height: 200 });
  const main = w.page.locator("main[data-window=tray]");
  await w.page.getByTestId("recent").first().waitFor();
  for (const hide of [() => w.bridge.emit("window-visibility", { label: "tray", visible: false }), () => null]) {
    const left = await main.evaluate((m) => {
      m.scrollTop = m.scrollHeight;
      return m.scrollTop;
    });
    assert.ok(left > 100, `scrolled to ${left}`);
    await hide();
    await w.bridge.emit("window-visibility", { label: "tray", visible: true });
    assert.equal(await main.evaluate((m) => m.scrollTop), 0);
  }
  await w.close();
});

test("titles: cut after their last whole word with the … right after it; the server's untitled ones in the UI language", async () => {
  const long = "Quarterly budget review with the regional finance team";
  const w = await open(
    snapshot({
      locale: "ar",
      recent: [
        { id: "a", title: long, status: "ready", url: "x" },
        { id: "b", title: "Meeting", status: "ready", url: "x" },
        { id: "c", title: "  ", status: "failed", url: null },
        { id: "d", title: "مراجعة الميزانية الفصلية مع فريق المالية في المنطقة الشرقية والغربية", status: "ready", url: "x" },
      ],
    }),
    { language: "ar" },
  );
  const rows = w.page.getByTestId("recent");
  await rows.nth(3).waitFor();
  const titles = await rows.evaluateAll((list) => list.map((r) => r.querySelector("span[title]").textContent));
  for (const [i, full] of [[0, long], [3, "مراجعة الميزانية الفصلية مع فريق المالية في المنطقة الشرقية والغربية"]]) {
    const shown = titles[i];
    assert.ok(shown.endsWith("…") && !shown.endsWith(" …"), shown);
    const kept = shown.slice(0, -1);
    assert.ok(full.startsWith(kept) && full[kept.length] === " ", `cut inside a word: ${shown}`);
  }
  assert.equal(titles[1], "اجتماع بلا عنوان");
  assert.equal(titles[2], "اجتماع بلا عنوان");
  await w.close();
});

test("a long mixed-script app name moves to its own line whole instead of splitting its brackets", async () => {
  const name = "منصة الاجتماعات (Enterprise Edition)";
  const w = await open(snapshot({ locale: "ar", callDetected: { app: "other", appLabel: name } }), { language: "ar" });
  await w.page.setViewportSize({ width: 240, height: 560 });
  const bdi = w.page.getByTestId("call-not-recorded").locator("bdi");
  await bdi.waitFor();
  const box = await bdi.evaluate((b) => ({ text: b.textContent, lines: b.getClientRects().length }));
  assert.deepEqual(box, { text: name, lines: 1 });
  await w.close();
});

test("Esc hides the popover when it is let go, never while it is still down", async () => {
  const w = await open(snapshot({}), { commands: { hide_tray: { value: null } } });
  await w.page.getByTestId("record-now").waitFor();
  await w.page.keyboard.down("Escape");
  assert.deepEqual(await commandsOf(w, "hide_tray"), []);
  await w.page.keyboard.up("Escape");
  assert.deepEqual(await until(() => commandsOf(w, "hide_tray"), (c) => c.length === 1), [null]);
  // A release whose press the page never saw (it began in another window) hides nothing.
  await w.page.keyboard.up("Escape");
  assert.equal((await commandsOf(w, "hide_tray")).length, 1);
  await w.close();
});
