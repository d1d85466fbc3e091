// The settings window in Chromium with the stand-in bridge.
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

export const settingsView = (fields = {}) => ({
  known: true,
  recordMode: "auto",
  knownApps: { teams: true, zoom: true, webex: true, slack: true, browser: true },
  otherApps: [{ appId: "call.exe", name: "CallApp", on: false }],
  microphone: {
    selected: null,
    devices: [
      { id: "usb-mic", name: "USB Mic", isDefault: false },
      { id: "built-in", name: "Built-in", isDefault: true },
    ],
  },
  startAtSignIn: true,
  language: "en",
  ...fields,
});

const answering = (view) => ({
  get_settings_view: { value: view },
  refresh_settings: { value: view },
  change_setting: { value: view },
  set_mic_device: { value: null },
  set_start_at_sign_in: { value: null },
  set_appearance: { value: null },
  check_for_updates: { value: null },
  open_website: { value: null },
});
const open = (options = {}) =>
  openWindow(harness, "settings", {
    ...options,
    commands: { get_snapshot: { value: snapshot() }, ...answering(settingsView()), ...(options.commands ?? {}) },
  });
const text = (w) => w.page.locator("[data-window=settings]").innerText();

test("the cached view, then the server's, arrive unasked; a focus reads again", async () => {
  const w = await open({
    commands: {
      get_settings_view: { value: settingsView({ recordMode: "ask" }) },
      refresh_settings: { hold: true },
    },
  });
  const ask = w.page.getByRole("radio", { name: /Ask me first/ });
  await ask.waitFor();
  assert.equal(await ask.isChecked(), true);
  await w.bridge.answer("refresh_settings", { value: settingsView({ recordMode: "manual" }) });
  await until(() => w.page.getByRole("radio", { name: /Only when I press Record/ }).isChecked(), Boolean);
  assert.equal((await commandsOf(w, "refresh_settings")).length, 1);
  await w.bridge.setAnswer("refresh_settings", { value: settingsView() });
  await w.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await until(() => commandsOf(w, "refresh_settings"), (calls) => calls.length === 2);
  await until(() => w.page.getByRole("radio", { name: /Automatically/ }).isChecked(), Boolean);
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("settings not known: the account's controls are off, the computer's still send", async () => {
  const w = await open({ commands: answering(settingsView({ known: false })) });
  await w.page.getByTestId("not-loaded").waitFor();
  assert.match(await w.page.getByTestId("not-loaded").innerText(), /could not be loaded yet/);
  for (const name of [/Automatically/, /Ask me first/, /Only when I press Record/]) {
    assert.equal(await w.page.getByRole("radio", { name }).isDisabled(), true);
  }
  for (const name of ["Microsoft Teams", "Zoom", "Other: \u2068CallApp\u2069"]) {
    assert.equal(await w.page.getByRole("switch", { name, exact: true }).isDisabled(), true, name);
  }
  assert.equal(await w.page.getByRole("button", { name: "English" }).isDisabled(), true);
  assert.equal(await w.page.getByRole("button", { name: "العربية" }).getAttribute("lang"), "ar");
  await w.page.getByRole("combobox", { name: "Microphone" }).selectOption("usb-mic");
  await w.page.getByRole("button", { name: "Dark" }).click();
  await w.page.getByRole("switch", { name: "Start at sign-in" }).click();
  assert.deepEqual(await commandsOf(w, "set_mic_device"), [{ deviceId: "usb-mic" }]);
  assert.deepEqual(await commandsOf(w, "set_appearance"), [{ appearance: "dark" }]);
  assert.deepEqual(await commandsOf(w, "set_start_at_sign_in"), [{ on: false }]);
  assert.deepEqual(await commandsOf(w, "change_setting"), []);
  assert.equal(await w.page.locator("#processing-section").count(), 1);
  await w.close();
});

test("a vanished microphone shows Not connected with its hint; System default sends null", async () => {
  const view = settingsView({ microphone: { selected: "old-mic", devices: [{ id: "usb-mic", name: "USB Mic", isDefault: true }] } });
  const w = await open({ commands: answering(view) });
  const select = w.page.getByRole("combobox", { name: "Microphone" });
  await select.waitFor();
  assert.equal(await select.evaluate((s) => s.options[s.selectedIndex].text), "Not connected");
  assert.match(await w.page.getByTestId("microphone").innerText(), /not connected\. The system default records/);
  await select.selectOption("");
  assert.deepEqual(await commandsOf(w, "set_mic_device"), [{ deviceId: null }]);
  await until(() => w.page.getByTestId("microphone").innerText(), (s) => !s.includes("is not connected"));
  await w.close();
});

test("a refused app switch turns back with the save-failure line; the next edit clears it", async () => {
  const w = await open({ commands: { change_setting: { hold: true } } });
  const zoom = w.page.getByRole("switch", { name: "Zoom", exact: true });
  await zoom.waitFor();
  await zoom.click();
  assert.equal(await zoom.getAttribute("aria-checked"), "false", "shown at once");
  assert.deepEqual(await commandsOf(w, "change_setting"), [{ change: { kind: "known_app", app: "zoom", on: false } }]);
  await w.bridge.answer("change_setting", { error: "network" });
  await until(() => zoom.getAttribute("aria-checked"), (v) => v === "true");
  assert.equal(await w.page.getByTestId("save-failed").innerText(), "Could not save. Try again.");
  assert.ok(w.console.some((m) => m.text.includes("a setting was not saved")));
  await w.page.getByRole("switch", { name: "Other: \u2068CallApp\u2069" }).click();
  assert.equal(await w.page.getByTestId("save-failed").count(), 0);
  assert.deepEqual((await commandsOf(w, "change_setting"))[1], { change: { kind: "other_app", appId: "call.exe", name: "CallApp", on: true } });
  // Choosing the record mode that is shown sends nothing.
  await w.page.getByRole("radio", { name: /Automatically/ }).click();
  assert.equal((await commandsOf(w, "change_setting")).length, 2);
  await w.close();
});

test("a refusal for this computer's own files says what went wrong, in both languages", async () => {
  const cases = [
    {
      language: "en",
      command: "set_start_at_sign_in",
      error: "login_item_failed",
      act: (page) => page.getByRole("switch", { name: "Start at sign-in" }).click(),
      want: "Could not save. Try again. Start at sign-in could not be changed on this computer.",
    },
    {
      language: "en",
      command: "set_mic_device",
      error: "prefs_unavailable",
      act: (page) => page.getByRole("combobox", { name: "Microphone" }).selectOption("usb-mic"),
      want: "Could not save. Try again. Velmor could not read or write its settings file on this computer. Check that its data folder can be written to.",
    },
    {
      language: "ar",
      command: "set_appearance",
      error: "prefs_unavailable",
      act: (page) => page.getByRole("button", { name: "داكن" }).click(),
      want: "تعذّر الحفظ. حاول مرة أخرى. تعذّر على Velmor قراءة ملف إعداداته على هذا الكمبيوتر أو الكتابة فيه. تأكّد من إمكان الكتابة في مجلد بياناته.",
    },
    {
      language: "ar",
      command: "set_start_at_sign_in",
      error: "login_item_failed",
      act: (page) => page.getByRole("switch", { name: "التشغيل عند تسجيل الدخول" }).click(),
      want: "تعذّر الحفظ. حاول مرة أخرى. تعذّر تغيير التشغيل عند تسجيل الدخول على هذا الكمبيوتر.",
    },
    // A text that is no code of this computer's gets the first sentence alone.
    {
      language: "en",
      command: "set_mic_device",
      error: "EROFS: read-only file system",
      act: (page) => page.getByRole("combobox", { name: "Microphone" }).selectOption("usb-mic"),
      want: "Could not save. Try again.",
    },
  ];
  for (const c of cases) {
    const w = await open({
      language: c.language,
      commands: { get_snapshot: { value: snapshot({ locale: c.language }) }, get_appearance: { value: "light" }, [c.command]: { error: c.error } },
    });
    await w.page.getByRole("switch").first().waitFor();
    await c.act(w.page);
    await w.page.getByTestId("save-failed").waitFor();
    assert.equal(await w.page.getByTestId("save-failed").innerText(), c.want, `${c.language} ${c.command} ${c.error}`);
    await w.close();
  }
});

test("appearance: the shown choice sends nothing; a refusal falls back to the shared choice", async () => {
  const w = await open({ commands: { get_appearance: { value: "light" }, set_appearance: { error: "disk full" } } });
  const light = w.page.getByRole("button", { name: "Light" });
  await until(() => light.getAttribute("aria-pressed"), (v) => v === "true");
  await light.click();
  assert.deepEqual(await commandsOf(w, "set_appearance"), []);
  await w.page.getByRole("button", { name: "Dark" }).click();
  await w.page.getByTestId("save-failed").waitFor();
  assert.equal(await light.getAttribute("aria-pressed"), "true");
  // A choice the native side takes shows until its "appearance" event says the same.
  await w.bridge.setAnswer("set_appearance", { value: null });
  await w.page.getByRole("button", { name: "System" }).click();
  assert.equal(await w.page.getByTestId("save-failed").count(), 0);
  assert.equal(await w.page.getByRole("button", { name: "System" }).getAttribute("aria-pressed"), "true");
  await w.bridge.emit("appearance", { appearance: "system" });
  await until(() => w.page.getByRole("button", { name: "System" }).getAttribute("aria-pressed"), (v) => v === "true");
  await w.close();
});

test("the update line and button follow the snapshot; no appVersion, no version line", async () => {
  const cases = [
    { state: "checking", line: "Checking for updates…", button: "busy" },
    { state: "downloading", line: "Downloading the update. It installs by itself.", button: "disabled" },
    { state: "installing", line: "Installing the update. The app restarts by itself.", button: "disabled" },
    { state: "updates_off", line: "Updates are off in this build.", button: "disabled" },
    { state: "up_to_date", version: "1.0.8", line: "Up to date (\u20681.0.8\u2069). Updates install by themselves.", button: "enabled" },
  ];
  const w = await open({ commands: { get_snapshot: { hold: true } } });
  const line = w.page.getByTestId("update-line");
  const button = w.page.getByTestId("check-updates");
  await line.waitFor();
  assert.equal(await line.innerText(), "Up to date. Updates install by themselves.");
  assert.equal(await button.evaluate((b) => b.disabled), true, "no snapshot yet");
  assert.equal(await w.page.getByTestId("version-line").count(), 0);
  for (const c of cases) {
    await w.bridge.emit("snapshot", snapshot({ update: { state: c.state, version: c.version ?? null } }));
    await until(() => line.innerText(), (s) => s === c.line);
    assert.equal(await line.innerText(), c.line, c.state);
    assert.equal(await button.evaluate((b) => b.disabled), c.button === "disabled", c.state);
    assert.equal(await button.getAttribute("aria-busy"), c.button === "busy" ? "true" : null, c.state);
    await button.click({ force: true });
  }
  assert.deepEqual(await commandsOf(w, "check_for_updates"), [null], "only the enabled button sends");
  assert.match(await w.page.getByTestId("version-line").innerText(), /^Version \u20681\.0\.8\u2069 \(\u2068[0-9a-f]{7}\u2069\)$/);
  await w.bridge.emit("snapshot", snapshot({ appVersion: null }));
  await until(() => w.page.getByTestId("version-line").count(), (n) => n === 0);
  await w.page.getByRole("button", { name: "Website settings" }).click();
  assert.deepEqual(await commandsOf(w, "open_website"), [{ path: "/settings" }]);
  assert.deepEqual(w.errors, []);
  await w.close();
});

test("in Arabic a catalogue label takes the page's direction; an app's own name is isolated", async () => {
  const w = await open({ language: "ar", commands: { get_snapshot: { value: snapshot({ locale: "ar" }) } } });
  const browser = w.page.getByRole("switch", { name: "Meet وTeams وZoom في المتصفح" });
  await browser.waitFor();
  const label = w.page.locator("[data-testid=apps] span", { hasText: "Meet وTeams" });
  assert.equal(await label.evaluate((s) => getComputedStyle(s).direction), "rtl");
  const other = await w.page.getByRole("switch", { name: /CallApp/ }).getAttribute("aria-label");
  assert.ok(other.includes("\u2068CallApp\u2069"), other);
  await w.close();
});

test("before the first run is finished the record card says which mode is in force and why", async () => {
  const w = await open({ commands: { get_snapshot: { value: snapshot({ status: { kind: "ready", recordMode: "manual" }, attention: ["first_run_pending"] }) }, open_first_run: { value: null } } });
  const note = w.page.getByTestId("mode-in-force");
  await note.waitFor();
  assert.equal(await w.page.getByRole("radio", { name: /Automatically/ }).isChecked(), true, "the account's choice stays shown");
  assert.match(await note.innerText(), /^Records only when you press Record\s+Finish setting up Velmor\s+Open$/);
  await note.getByRole("button", { name: "Open" }).click();
  assert.deepEqual(await commandsOf(w, "open_first_run"), [null]);
  await w.bridge.emit("snapshot", snapshot({ attention: [] }));
  await until(() => note.count(), (n) => n === 0);
  await w.close();
});
