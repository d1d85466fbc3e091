// The settings window: the account's settings (record mode, the apps it listens for, the app
// language) beside this computer's own (microphone, appearance, start at sign-in), the
// processing section, and a footer with the save-failure line, the update line, the version line
// and two buttons. Every edit shows at once and goes back, with "Could not save. Try again.",
// when the native side refuses it (and what went wrong, when it was this computer's own files).
import { fireAndForget, invokeCommand } from "../../bridge.js";
import { t } from "../../catalogue.js";
import { Button, Icon, Isolated, MarkBox, Switch, ToneChip, WindowFrame, useEscapeCloses } from "../../components.js";
import { useAppearanceContext, useCss, useTheme } from "../../context.js";
import { isolate } from "../../format.js";
import { html, useCallback, useEffect, useRef, useState } from "../../preact.js";
import { space } from "../../theme.js";
import { BUILD_LABEL } from "../../build_label.js";
import { ProcessingSection } from "./processing/index.js";
import { saveFailedText } from "./save_failed.js";
import { SettingsSection } from "./section.js";

const RECORD_MODES = [
  { value: "auto", key: "settings.record.auto", hint: "settings.record.autoHint", recommended: true },
  { value: "ask", key: "settings.record.ask", hint: "settings.record.askHint" },
  { value: "manual", key: "settings.record.manual" },
];
const KNOWN_APPS = ["teams", "zoom", "webex", "slack", "browser"];
const APPEARANCES = ["system", "light", "dark"];

// Text key and the Check for updates button's state for each update state.
const UPDATE_LINES = {
  up_to_date: { key: "settings.update.upToDate", button: "enabled" },
  checking: { key: "settings.update.checking", button: "busy" },
  check_failed: { key: "settings.update.checkFailed", button: "enabled" },
  downloading: { key: "settings.update.downloading", button: "disabled" },
  ready_after_call: { key: "settings.update.readyAfterCall", button: "enabled" },
  installing: { key: "settings.update.installing", button: "disabled" },
  failed: { key: "settings.update.failed", button: "enabled" },
  updates_off: { key: "settings.update.updatesOff", button: "disabled" },
};

export function updateLine(snapshot) {
  const update = snapshot?.update ?? { state: "up_to_date", version: null };
  const entry = UPDATE_LINES[update.state] ?? UPDATE_LINES.up_to_date;
  const hasVersion = update.version !== null && update.version !== undefined;
  const text =
    update.state === "up_to_date" && hasVersion
      ? t("settings.update.upToDateVersion", { version: isolate(update.version) })
      : t(entry.key);
  return { text, button: snapshot ? entry.button : "disabled" };
}

export const microphoneGone = (microphone) =>
  microphone.selected !== null && !microphone.devices.some((device) => device.id === microphone.selected);

function RecordModes({ value, disabled, onChange }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  return html`<div role="radiogroup" aria-label=${t("settings.recordCalls")} class=${css({ display: "flex", flexDirection: "column", gap: space(2) })}>
    ${RECORD_MODES.map(
      (mode) => html`<label
        key=${mode.value}
        class=${css({
          display: "flex",
          alignItems: "flex-start",
          gap: space(2),
          cursor: disabled ? "default" : "pointer",
          color: disabled ? p.inkMuted : p.ink,
        })}
      >
        <${MarkBox} type=${theme.typography.subtitle2}>
          <input
            type="radio"
            name="record-mode"
            value=${mode.value}
            checked=${value === mode.value}
            disabled=${disabled}
            class=${css({ margin: 0, ...theme.components.checkable })}
            onChange=${() => onChange(mode.value)}
          />
        </${MarkBox}>
        <span class=${css({ display: "flex", flexDirection: "column", gap: "2px" })}>
          <span class=${css({ display: "inline-flex", alignItems: "center", gap: space(2), ...theme.typography.subtitle2 })}>
            ${t(mode.key)}${mode.recommended ? html`<${ToneChip} tone="info">${t("settings.record.recommended")}</${ToneChip}>` : null}
          </span>
          ${mode.hint ? html`<span class=${css({ ...theme.typography.caption, color: p.inkSecondary })}>${t(mode.hint)}</span>` : null}
        </span>
      </label>`,
    )}
  </div>`;
}

// Nothing starts by itself until the account's settings are known and the first run is finished:
// until then the mode in force is "only when I press Record", whatever the account chose, and
// the card says so and why (the not-loaded line above, or the unfinished first run).
function ModeInForce({ firstRunPending }) {
  const css = useCss();
  const theme = useTheme();
  const tone = theme.palette.tone.info;
  return html`<div
    role="status"
    data-testid="mode-in-force"
    class=${css({ display: "flex", flexDirection: "column", gap: space(1), padding: `${space(2)} ${space(3)}`, borderRadius: "8px", border: `1px solid ${tone.border}`, backgroundColor: tone.fill, color: tone.text, ...theme.typography.caption })}
  >
    <span>${t("tray.status.readyManual")}</span>
    ${firstRunPending
      ? html`<span class=${css({ display: "flex", alignItems: "center", justifyContent: "space-between", gap: space(2) })}>
          <span>${t("tray.attention.first_run_pending")}</span>
          <${Button} variant="outlined" onClick=${() => fireAndForget("open_first_run")}>${t("tray.actions.open")}</${Button}>
        </span>`
      : null}
  </div>`;
}

function AppToggle({ label, on, disabled, secondary = false, onChange }) {
  const css = useCss();
  const theme = useTheme();
  return html`<div class=${css({ display: "flex", alignItems: "center", justifyContent: "space-between", gap: space(2), minWidth: 0 })}>
    <span class=${css({ ...theme.typography.body2, color: secondary ? theme.palette.inkSecondary : theme.palette.ink, minWidth: 0, overflowWrap: "anywhere" })}><${Isolated} text=${label} /></span>
    <${Switch} checked=${on} label=${label} disabled=${disabled} onChange=${onChange} />
  </div>`;
}

// Exclusive toggle buttons; a press on the selected one chooses nothing.
function Choices({ label, value, options, disabled = false, onChoose }) {
  const css = useCss();
  const styles = useTheme().components.toggleButton;
  return html`<div role="group" aria-label=${label} class=${css({ ...styles.group, flexShrink: 0 })}>
    ${options.map((option, index) => {
      const style = {
        ...styles.root,
        ...(index === 0 ? styles.first : styles.notFirst),
        ...(index === options.length - 1 ? styles.last : {}),
        "&:disabled": { cursor: "default", opacity: 0.5 },
      };
      return html`<button
        type="button"
        key=${option.value}
        lang=${option.lang}
        disabled=${disabled}
        aria-pressed=${option.value === value ? "true" : "false"}
        class=${css(style)}
        onClick=${() => {
          if (option.value !== value) onChoose(option.value);
        }}
      >${option.label}</button>`;
    })}
  </div>`;
}

function Microphone({ microphone, onChoose }) {
  const css = useCss();
  const theme = useTheme();
  const gone = microphoneGone(microphone);
  return html`<select
    aria-label=${t("settings.microphone")}
    class=${css({ ...theme.components.textField.root, width: "50%", flexShrink: 0, cursor: "pointer" })}
    value=${microphone.selected ?? ""}
    onChange=${(event) => onChoose(event.currentTarget.value === "" ? null : event.currentTarget.value)}
  >
    <option value="" selected=${microphone.selected === null}>${t("settings.systemDefault")}</option>
    ${gone ? html`<option value=${microphone.selected} selected>${t("settings.microphoneGone")}</option>` : null}
    ${microphone.devices.map(
      (device) => html`<option key=${device.id} value=${device.id} selected=${device.id === microphone.selected}>${device.name}</option>`,
    )}
  </select>`;
}

function Footer({ snapshot, saveFailed }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const update = updateLine(snapshot);
  const busy = update.button === "busy";
  const disabled = update.button === "disabled";
  const caption = { margin: 0, ...theme.typography.caption };
  return html`<footer
    class=${css({
      ...theme.layers.bar,
      border: "none",
      borderTop: `1px solid ${theme.layers.parts.bar.edge}`,
      padding: `${space(3)} ${space(4)}`,
      display: "flex",
      flexDirection: "column",
      gap: space(1),
      flexShrink: 0,
    })}
  >
    ${saveFailed ? html`<p role="alert" data-testid="save-failed" class=${css({ ...caption, color: p.statusText.error })}>${saveFailedText(saveFailed.reason)}</p>` : null}
    <p id="settings-update-line" role="status" aria-live="polite" data-testid="update-line" class=${css({ ...caption, color: p.inkSecondary })}>${update.text}</p>
    ${snapshot?.appVersion
      ? html`<p data-testid="version-line" class=${css({ ...caption, color: p.inkMuted })}>${t("settings.version", { version: isolate(snapshot.appVersion), build: isolate(BUILD_LABEL) })}</p>`
      : null}
    <div class=${css({ display: "flex", gap: space(2), flexWrap: "wrap", marginInlineStart: `-${space(3)}` })}>
      <${Button}
        variant="text"
        aria-describedby="settings-update-line"
        aria-busy=${busy ? "true" : undefined}
        aria-disabled=${busy ? "true" : undefined}
        disabled=${disabled}
        data-testid="check-updates"
        className=${busy ? css({ color: `${p.inkMuted} !important`, cursor: "default", "&:hover": { backgroundColor: "transparent !important" }, "&:active": { backgroundColor: "transparent !important" } }) : undefined}
        onClick=${() => {
          if (!busy && !disabled) fireAndForget("check_for_updates");
        }}
      ><${Icon} name="retry" size="sm" />${t("settings.checkUpdates")}</${Button}>
      <${Button} variant="text" onClick=${() => fireAndForget("open_website", { path: "/settings" })}>
        <${Icon} name="ext" size="sm" />${t("settings.websiteSettings")}
      </${Button}>
    </div>
  </footer>`;
}

const isView = (answer) => answer !== null && typeof answer === "object" && "recordMode" in answer;

// The view state: the last settings view, the save-failure flag and the pending appearance.
function useSettingsView() {
  const [view, setView] = useState(null);
  const latest = useRef(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const replace = useCallback((next) => {
    latest.current = next;
    setView(next);
  }, []);
  const change = useCallback((edit) => {
    if (!latest.current) return;
    replace(edit(latest.current));
  }, [replace]);
  useEffect(() => {
    const load = (command) =>
      invokeCommand(command).then(
        (answer) => {
          if (isView(answer)) replace(answer);
        },
        (failure) => console.error(`${command} failed`, failure),
      );
    load("get_settings_view");
    load("refresh_settings");
    const focused = () => load("refresh_settings");
    window.addEventListener("focus", focused);
    return () => window.removeEventListener("focus", focused);
  }, [replace]);
  // An optimistic edit: shown at once, its answer's view replaces it, a refusal puts back only
  // the edited field.
  const edit = useCallback(
    (apply, restore, command, args) => {
      setSaveFailed(false);
      change(apply);
      invokeCommand(command, args).then(
        (answer) => {
          if (isView(answer)) replace(answer);
        },
        (failure) => {
          console.error("a setting was not saved", failure);
          change(restore);
          setSaveFailed({ reason: failure });
        },
      );
    },
    [change, replace],
  );
  return { view, latest, edit, saveFailed, setSaveFailed };
}

export function SettingsWindow({ snapshot }) {
  const css = useCss();
  const theme = useTheme();
  const appearance = useAppearanceContext();
  const { view, latest, edit, saveFailed, setSaveFailed } = useSettingsView();
  const [pendingAppearance, setPendingAppearance] = useState(null);
  useEscapeCloses();
  useEffect(() => {
    if (pendingAppearance !== null && appearance.choice === pendingAppearance) setPendingAppearance(null);
  }, [appearance.choice, pendingAppearance]);

  const footer = html`<${Footer} snapshot=${snapshot} saveFailed=${saveFailed} />`;
  if (!view) return html`<${WindowFrame} label="settings" titleKey="windows.settings.title" hiddenTitle />`;

  const known = view.known;
  const shownAppearance = pendingAppearance ?? appearance.choice;
  const chooseAppearance = (choice) => {
    if (!choice || choice === shownAppearance) return;
    setSaveFailed(false);
    setPendingAppearance(choice);
    invokeCommand("set_appearance", { appearance: choice }).catch((failure) => {
      console.error("the appearance was not saved", failure);
      setPendingAppearance(null);
      setSaveFailed({ reason: failure });
    });
  };
  const chooseMode = (mode) => {
    if (mode === latest.current.recordMode) return;
    const before = latest.current.recordMode;
    edit((v) => ({ ...v, recordMode: mode }), (v) => ({ ...v, recordMode: before }), "change_setting", {
      change: { kind: "record_mode", mode },
    });
  };
  const switchKnown = (app, on) =>
    edit(
      (v) => ({ ...v, knownApps: { ...v.knownApps, [app]: on } }),
      (v) => ({ ...v, knownApps: { ...v.knownApps, [app]: !on } }),
      "change_setting",
      { change: { kind: "known_app", app, on } },
    );
  const setOther = (v, appId, on) => ({ ...v, otherApps: v.otherApps.map((a) => (a.appId === appId ? { ...a, on } : a)) });
  const switchOther = (app, on) =>
    edit((v) => setOther(v, app.appId, on), (v) => setOther(v, app.appId, !on), "change_setting", {
      change: { kind: "other_app", appId: app.appId, name: app.name, on },
    });
  const chooseLanguage = (language) => {
    if (language === latest.current.language) return;
    const before = latest.current.language;
    edit((v) => ({ ...v, language }), (v) => ({ ...v, language: before }), "change_setting", {
      change: { kind: "language", language },
    });
  };
  const chooseMicrophone = (deviceId) => {
    const before = latest.current.microphone.selected;
    const withSelected = (v, selected) => ({ ...v, microphone: { ...v.microphone, selected } });
    edit((v) => withSelected(v, deviceId), (v) => withSelected(v, before), "set_mic_device", { deviceId });
  };
  const switchStart = (on) =>
    edit((v) => ({ ...v, startAtSignIn: on }), (v) => ({ ...v, startAtSignIn: !on }), "set_start_at_sign_in", { on });

  const gone = microphoneGone(view.microphone);
  const firstRunPending = (snapshot?.attention ?? []).includes("first_run_pending");
  const accessibilityMissing = snapshot?.platform === "mac" && (snapshot?.attention ?? []).includes("accessibility_missing");
  return html`<${WindowFrame} label="settings" titleKey="windows.settings.title" hiddenTitle footer=${footer}>
    <div class=${css({ display: "flex", flexDirection: "column", gap: space(3) })}>
      ${known
        ? null
        : html`<p role="status" data-testid="not-loaded" class=${css({ margin: 0, ...theme.typography.body2, color: theme.palette.inkSecondary })}>${t("settings.notLoaded")}</p>`}
      <${SettingsSection} titleKey="settings.recordCalls" stacked testId="record-calls">
        <${RecordModes} value=${view.recordMode} disabled=${!known} onChange=${chooseMode} />
        ${view.recordMode !== "manual" && (!known || firstRunPending) ? html`<${ModeInForce} firstRunPending=${firstRunPending} />` : null}
      </${SettingsSection}>
      <${SettingsSection} titleKey="settings.apps.title" stacked testId="apps">
        <div class=${css({ display: "grid", gridTemplateColumns: "1fr 1fr", columnGap: space(6), rowGap: space(3) })}>
          ${KNOWN_APPS.map(
            (app) => html`<${AppToggle} key=${app} label=${t(`settings.apps.${app}`)} on=${view.knownApps[app]} disabled=${!known} onChange=${(on) => switchKnown(app, on)} />`,
          )}
          ${view.otherApps.map(
            (app) => html`<${AppToggle} key=${app.appId} label=${t("settings.apps.other", { app: isolate(app.name) })} on=${app.on} secondary disabled=${!known} onChange=${(on) => switchOther(app, on)} />`,
          )}
        </div>
      </${SettingsSection}>
      ${accessibilityMissing
        ? html`<${SettingsSection} titleKey="settings.accessibility.title" hint=${t("windows.firstRun.permissions.accessibility.hint")}>
            <${Button} variant="outlined" onClick=${() => fireAndForget("open_permission_settings", { kind: "accessibility" })}>${t("tray.actions.fix")}</${Button}>
          </${SettingsSection}>`
        : null}
      <${SettingsSection} titleKey="settings.microphone" hint=${gone ? t("settings.microphoneGoneHint") : undefined} testId="microphone">
        <${Microphone} microphone=${view.microphone} onChoose=${chooseMicrophone} />
      </${SettingsSection}>
      <${SettingsSection} titleKey="settings.appearance.title" hint=${t("settings.appearance.hint")} testId="appearance">
        <${Choices}
          label=${t("settings.appearance.title")}
          value=${shownAppearance}
          options=${APPEARANCES.map((value) => ({ value, label: t(`settings.appearance.${value}`) }))}
          onChoose=${chooseAppearance}
        />
      </${SettingsSection}>
      <${SettingsSection} titleKey="settings.language" testId="language">
        <${Choices}
          label=${t("settings.language")}
          value=${view.language}
          disabled=${!known}
          options=${[
            { value: "en", label: t("settings.languageEn") },
            { value: "ar", label: t("settings.languageAr"), lang: "ar" },
          ]}
          onChoose=${chooseLanguage}
        />
      </${SettingsSection}>
      <${SettingsSection} titleKey="settings.startAtSignIn" hint=${t("settings.startAtSignInHint")} testId="start-at-sign-in">
        <${Switch} checked=${view.startAtSignIn} label=${t("settings.startAtSignIn")} onChange=${switchStart} />
      </${SettingsSection}>
      <div id="processing-section"><${ProcessingSection} /></div>
    </div>
  </${WindowFrame}>`;
}
