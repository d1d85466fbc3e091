// The processing section of the settings window: where recordings are transcribed, the state of
// this computer's speech models, the search for models other programs put here, and the models
// for English and Arabic calls. Everything comes from the processing view, which the native side
// answers and sends as the "processing" event.
import * as nativeBridge from "../../../bridge.js";
import { t } from "../../../catalogue.js";
import { Button, LinearProgress, MarkBox, ToneChip, visuallyHidden } from "../../../components.js";
import { StyleCacheContext, ThemeContext, useCss, useTheme } from "../../../context.js";
import { formatList, formatNumber, isolate } from "../../../format.js";
import { html, render, useEffect, useRef, useState } from "../../../preact.js";
import { SettingsSection } from "../section.js";
import { saveFailedText } from "../save_failed.js";

// A text variant of the theme as plain declarations (without the element it renders as).
function typeOf(theme, name) {
  const { element: _element, ...style } = theme.typography.variants[name];
  return style;
}

const REFUSALS = new Set(["busy", "not_found", "too_slow", "could_not_run", "unable", "workspace_off"]);

// ---- derived values ----------------------------------------------------------------------------

export const percentOf = (received, total) => (total > 0 ? Math.min(100, Math.floor((received * 100) / total)) : 0);
// What the hidden live status says: only each quarter, so a screen reader is not flooded.
export const spokenPercent = (percent) => Math.floor(percent / 25) * 25;
const oneDecimal = (value) => formatNumber(value, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
export const ownSize = (bytes) => t("settings.processing.size", { size: oneDecimal(bytes / 1e9) });
export function modelSize(bytes) {
  if (bytes >= 1e9) return t("settings.processing.models.gb", { size: oneDecimal(bytes / 1e9) });
  return t("settings.processing.models.mb", { size: formatNumber(Math.max(1, Math.round(bytes / 1e6)), { maximumFractionDigits: 0, useGrouping: false }) });
}
const deviceOff = (view) => view.state.kind === "unable" || view.state.kind === "workspace_off";
const busyOf = (view) => view.state.kind === "downloading" || view.state.kind === "testing";
// The own copy is offered beside a found model's problem, and after a failed download, whose text
// says it can be tried again: choosing the computer again starts the download anew.
const ownCopyOffer = (view) =>
  view.problem === "download_failed" ||
  (typeof view.problem === "string" && view.problem.startsWith("found_") && view.problem !== "found_not_allowed");
// A source without an app and without a folder is the program's own model, which was found
// nowhere: it is named as the model list names it.
export const originText = (source) =>
  source?.app
    ? t("settings.processing.found.from", { app: isolate(source.app) })
    : source?.folder
      ? t("settings.processing.found.foundIn", { folder: isolate(source.folder) })
      : t("settings.processing.models.own");
// The search and the check of the model in use may read the same file at once: one line for it.
export const sameCheck = (a, b) =>
  Boolean(a && b) &&
  a.model === b.model &&
  (a.variant ?? null) === (b.variant ?? null) &&
  (a.source?.app ?? null) === (b.source?.app ?? null) &&
  (a.source?.folder ?? "") === (b.source?.folder ?? "");
const bilingualRow = (row) => row.serves === "arabic_and_english" && (row.own || row.arabic);
const englishCapable = (row) => row.serves === "english" || bilingualRow(row);

const sameRoute = (a, b) =>
  a.kind === b.kind && (a.kind !== "model" && a.kind !== "checking" ? true : a.model === b.model && a.own === b.own);
function routeModelText(route) {
  if (route.own) return t("settings.processing.card.own");
  if (route.source?.app) return t("settings.processing.card.fromApp", { model: isolate(route.model), app: isolate(route.source.app) });
  return isolate(route.model);
}
const PHRASE = { model: "Model", checking: "Checking", downloading: "Downloading", server: "Server" };
function phrase(prefix, route) {
  const kind = PHRASE[route.kind];
  if (!kind) return null;
  const values =
    route.kind === "downloading" ? { percent: percentOf(route.received, route.total) } : route.kind === "server" ? {} : { model: routeModelText(route) };
  return t(`settings.processing.card.${prefix}${kind}`, values);
}
export function cardSentence({ english, arabic }) {
  if (english.kind === "model" && sameRoute(english, arabic)) return t("settings.processing.card.both", { model: routeModelText(english) });
  const parts = [english.kind === "model" || arabic.kind === "model" ? t("settings.processing.card.ready") : t("settings.processing.card.gettingReady")];
  if (sameRoute(english, arabic)) parts.push(phrase("both", english));
  else parts.push(phrase("english", english), phrase("arabic", arabic));
  return parts.filter(Boolean).join(" ");
}

// ---- parts -------------------------------------------------------------------------------------

function Progress({ percent, label }) {
  const css = useCss();
  return html`<${LinearProgress} percent=${percent} label=${label} className=${css({ marginBlock: "6px" })} />`;
}

function Line({ children, color, testId, role }) {
  const css = useCss();
  const theme = useTheme();
  return html`<p data-testid=${testId} role=${role} class=${css({ margin: "6px 0", ...typeOf(theme, "meta"), color: color ?? theme.palette.text.primary })}>${children}</p>`;
}

function Hidden({ text, testId }) {
  const css = useCss();
  return html`<span role="status" aria-live="polite" data-testid=${testId} class=${css(visuallyHidden)}>${text}</span>`;
}

function TextButton({ children, onClick, testId }) {
  return html`<${Button} variant="text" onClick=${onClick} data-testid=${testId}>${children}<//>`;
}

function ModelCheckLine({ check, onStop }) {
  const percent = percentOf(check.received, check.total);
  const text = (p) =>
    t("settings.processing.found.checking", { model: isolate(check.model), detail: isolate(check.variant ?? ""), from: originText(check.source), percent: p });
  return html`<div data-testid="model-check">
    <${Line}>${text(percent)}<//>
    ${onStop && html`<${TextButton} onClick=${onStop}>${t("settings.processing.found.stop")}<//>`}
    <${Hidden} text=${text(spokenPercent(percent))} />
    <${Progress} percent=${percent} label=${t("settings.processing.found.checkProgress")} />
  </div>`;
}

function Option({ value, checked, disabled, label, note, onChoose }) {
  const css = useCss();
  const theme = useTheme();
  return html`<label class=${css({ display: "flex", gap: "8px", alignItems: "flex-start", marginBlock: "6px", cursor: disabled ? "default" : "pointer" })}>
    <${MarkBox}><input type="radio" name="processing-choice" value=${value} checked=${checked} disabled=${disabled} onChange=${() => onChoose(value)} class=${css({ margin: 0, ...theme.components.checkable })} /></${MarkBox}>
    <span>
      <span class=${css({ display: "block", fontWeight: 600, color: disabled ? theme.palette.text.disabled : theme.palette.text.primary })}>${label}</span>
      <span class=${css({ display: "block", ...typeOf(theme, "meta"), color: disabled ? theme.palette.text.disabled : theme.palette.text.secondary })}>${note}</span>
    </span>
  </label>`;
}

function ModelRow({ row, busy, send }) {
  const css = useCss();
  const theme = useTheme();
  const origin = row.own || !row.source ? t("settings.processing.models.own") : originText(row.source);
  const showChecking = row.check === "running" || (row.check === "owed" && (row.english || row.arabic));
  const block = html`<span class=${css({ display: "block", minWidth: 0 })}>
    <span class=${css({ display: "block", fontWeight: 600, overflowWrap: "anywhere" })}>${isolate(row.model)}</span>
    <span class=${css({ display: "flex", flexWrap: "wrap", gap: "6px", alignItems: "center", marginTop: "2px" })}>
      <${ToneChip} tone="info">${t(`settings.processing.models.serves.${row.serves}`)}<//>
      ${row.arabic && html`<${ToneChip} tone="ok">${t("settings.processing.models.arabic")}<//>`}
      <span class=${css({ ...typeOf(theme, "meta"), color: theme.palette.text.secondary })}>${[modelSize(row.bytes), origin].join(" · ")}</span>
      ${showChecking && html`<span class=${css({ ...typeOf(theme, "meta"), color: theme.palette.text.secondary })}>${t("settings.processing.models.checking")}</span>`}
    </span>
  </span>`;
  return html`<div data-testid="model-row" class=${css({ display: "flex", justifyContent: "space-between", alignItems: "center", gap: "8px", marginBlock: "6px" })}>
    ${englishCapable(row)
      ? html`<label class=${css({ display: "flex", gap: "8px", alignItems: "flex-start", minWidth: 0, cursor: "pointer" })}>
          <${MarkBox}><input type="radio" name="english-model" value=${row.path} checked=${row.english} onChange=${() => send.pickEnglish(row.path)} class=${css({ margin: 0, ...theme.components.checkable })} /></${MarkBox}>
          ${block}
        </label>`
      : block}
    ${row.own && !busy && html`<${TextButton} testId="remove" onClick=${() => send.command("remove_model")}>${t("settings.processing.remove")}<//>`}
  </div>`;
}

function FoundModels({ view, send }) {
  const css = useCss();
  const theme = useTheme();
  const [open, setOpen] = useState(false);
  const search = view.search;
  const stop = () => send.fire("cancel_model_search");
  const caption = (text, testId) => html`<p data-testid=${testId} class=${css({ margin: "6px 0", ...typeOf(theme, "meta"), color: theme.palette.text.secondary })}>${text}</p>`;
  const done = search.kind === "done";
  return html`<div data-testid="found-models">
    ${search.kind === "looking" &&
    (search.checking
      ? html`<${ModelCheckLine} check=${search.checking} onStop=${stop} />`
      : html`<div>
          <${Line} role="status">${t("settings.processing.found.looking")}<//>
          <${TextButton} onClick=${stop}>${t("settings.processing.found.stop")}<//>
          <${Progress} label=${t("settings.processing.found.looking")} />
        </div>`)}
    ${done &&
    search.unusable.length > 0 &&
    html`<div>
      <${TextButton} testId="others" aria-expanded=${open ? "true" : "false"} aria-controls="processing-others" onClick=${() => setOpen(!open)}>
        ${t("settings.processing.found.others", { count: search.unusable.length })}
      <//>
      ${open &&
      html`<ul id="processing-others" class=${css({ margin: 0, paddingInlineStart: "16px" })}>
        ${search.unusable.map(
          (m) => html`<li key=${m.path} class=${css({ display: "flex", gap: "6px", alignItems: "center", marginBlock: "4px" })}>
            <span class=${css(theme.typography.variants.meta)}>${isolate(m.model)}</span>
            <${ToneChip}>${t(`settings.processing.found.reason.${m.reason ?? "unreadable"}`)}<//>
          </li>`,
        )}
      </ul>`}
    </div>`}
    ${done &&
    search.denied.length > 0 &&
    caption(
      view.asksFirst
        ? t("settings.processing.found.denied", { folders: formatList(search.denied.map(isolate)) })
        : t("settings.processing.found.deniedOther", { folders: formatList(search.denied.map(isolate)) }),
      "denied",
    )}
    ${done && search.stopped && caption(t("settings.processing.found.stopped"), "stopped")}
    ${done && search.everywhere && view.models.length === 0 && search.unusable.length === 0 && !search.stopped && caption(t("settings.processing.found.none"), "none")}
    <${Button} variant="outlined" disabled=${search.kind === "looking"} onClick=${() => send.command("look_for_models", { everywhere: true })}>
      ${t("settings.processing.found.look")}
    <//>
    ${view.asksFirst && caption(t("settings.processing.found.asksFirst"))}
  </div>`;
}

function alertText(view, failed, refused) {
  if (refused) return t(`settings.processing.found.refused.${refused}`);
  const from = view.problemModel ? originText(view.problemModel.source) : "";
  if (view.problem === "found_not_allowed" && !view.asksFirst) return t("settings.processing.found.notAllowedOther", { from });
  if (view.problem) {
    const text = t(`settings.processing.problem.${view.problem}`, {from});
    // What is wrong with the model itself, when the program knows it.
    return view.problemReason ? `${text} ${t(`settings.processing.problemReason.${view.problemReason}`)}` :
                                text;
  }
  if (failed) return saveFailedText(failed.reason);
  return null;
}

// ---- the section -------------------------------------------------------------------------------

export function ProcessingSection({ bridge = nativeBridge }) {
  const css = useCss();
  const theme = useTheme();
  const [view, setView] = useState(null);
  const [failed, setFailed] = useState(false);
  const [refused, setRefused] = useState(null);
  const latest = useRef(null);
  const shown = useRef(false);
  const alive = useRef(true);

  const replace = (next) => {
    if (!alive.current || !next || typeof next !== "object") return;
    latest.current = next;
    setView(next);
  };
  const quickSearch = () => {
    const v = latest.current;
    if (!shown.current || !v || deviceOff(v)) return;
    bridge.invokeCommand("look_for_models", { everywhere: false }).then(replace, (error) => console.error("look_for_models failed", error));
  };
  const send = {
    command(command, args) {
      setFailed(false);
      setRefused(null);
      bridge.invokeCommand(command, args).then(replace, (reason) => {
        console.error(`${command} failed`, reason);
        if (!alive.current) return;
        if (command === "pick_english_model" && REFUSALS.has(reason)) setRefused(reason);
        else setFailed({ reason });
      });
    },
    fire(command) {
      setFailed(false);
      setRefused(null);
      bridge.invokeCommand(command).catch((reason) => {
        console.error(`${command} failed`, reason);
        if (alive.current) setFailed({ reason });
      });
    },
    pickEnglish(path) {
      const row = latest.current?.models.find((r) => r.path === path);
      if (!row || row.english || !englishCapable(row)) return;
      send.command("pick_english_model", { path: bilingualRow(row) ? null : row.path });
    },
  };

  useEffect(() => {
    alive.current = true;
    const stopProcessing = bridge.onProcessing(replace);
    const stopVisibility = bridge.onWindowVisibility("settings", (visible) => {
      shown.current = Boolean(visible);
      quickSearch();
    });
    bridge.invokeCommand("get_processing_view").then(
      (answer) => {
        replace(answer);
        if (!alive.current) return;
        bridge.isWindowVisible().then(
          (visible) => {
            shown.current = shown.current || Boolean(visible);
            quickSearch();
          },
          () => quickSearch(),
        );
      },
      (reason) => console.error("get_processing_view failed", reason),
    );
    return () => {
      alive.current = false;
      stopProcessing();
      stopVisibility();
    };
  }, []);

  if (!view) return null;
  const off = deviceOff(view);
  const busy = busyOf(view);
  const choose = (value) => {
    if (value !== view.choice) send.command("choose_processing", { choice: value });
  };
  const deviceNote =
    view.state.kind === "unable"
      ? t(`settings.processing.unable.${view.state.reason}`)
      : view.state.kind === "workspace_off"
        ? t("settings.processing.workspaceOff")
        : view.found || view.models.some((r) => !r.own)
          ? t("settings.processing.deviceHintFound")
          : t("settings.processing.deviceHint", { size: ownSize(view.modelBytes) });
  const downloadPercent = view.state.kind === "downloading" ? percentOf(view.state.received, view.state.total) : 0;
  const alert = alertText(view, failed, refused);
  const englishValue = view.models.find((r) => r.english)?.path ?? "";
  const work = view.work;

  return html`<${SettingsSection} titleKey="settings.processing.title" hint=${t("settings.processing.hint")} stacked testId="processing">
    <div class=${css({ display: "flex", flexDirection: "column", gap: "4px" })}>
    <div role="radiogroup" aria-label=${t("settings.processing.title")}>
      <${Option} value="server" checked=${view.choice === "server"} label=${t("settings.processing.server")} note=${t("settings.processing.serverHint")} onChoose=${choose} />
      <${Option} value="device" checked=${view.choice === "device"} disabled=${off} label=${t("settings.processing.device")} note=${deviceNote} onChoose=${choose} />
    </div>
    ${view.choice === "device" &&
    !off &&
    html`<div role="status" aria-live="polite" aria-label=${t("settings.processing.card.label")} data-testid="status-card"
      class=${css({ backgroundColor: theme.layers.well, borderRadius: "12px", padding: "10px 12px", ...typeOf(theme, "body"), fontWeight: 500 })}>${cardSentence(view.routes)}</div>`}
    ${view.state.kind === "downloading" &&
    html`<div data-testid="download">
      <${Line}>${t("settings.processing.downloading", { percent: downloadPercent })}<//>
      <${TextButton} onClick=${() => send.fire("cancel_model_download")}>${t("settings.processing.cancel")}<//>
      <${Hidden} testId="download-live" text=${t("settings.processing.downloading", { percent: spokenPercent(downloadPercent) })} />
      <${Progress} percent=${downloadPercent} label=${t("settings.processing.downloadProgress")} />
    </div>`}
    ${view.state.kind === "testing" &&
    html`<div><${Line} role="status">${t("settings.processing.testing")}<//><${Progress} label=${t("settings.processing.downloadProgress")} /></div>`}
    ${view.checking &&
    !(!off && !busy && view.search.kind === "looking" && sameCheck(view.checking, view.search.checking)) &&
    html`<${ModelCheckLine} check=${view.checking} />`}
    ${work.kind !== "idle" &&
    html`<${Line} testId="work" color=${theme.palette.text.secondary}>
      ${work.kind === "transcribing"
        ? t("settings.processing.work.transcribing", { percent: work.percent })
        : work.kind === "paused_for_recording"
          ? t("settings.processing.work.paused")
          : t("settings.processing.work.sending")}
    <//>`}
    ${!off &&
    view.models.length > 0 &&
    html`<div data-testid="model-list">
      <h3 class=${css({ margin: "8px 0 2px", ...theme.typography.h3 })}>${t("settings.processing.models.title")}</h3>
      <div role="radiogroup" aria-label=${t("settings.processing.models.english")} data-value=${englishValue}>
        ${view.models.map((row) => html`<${ModelRow} key=${row.path} row=${row} busy=${busy} send=${send} />`)}
      </div>
    </div>`}
    ${!off && !busy && html`<${FoundModels} view=${view} send=${send} />`}
    ${alert && html`<p role="alert" data-testid="alert" class=${css({ margin: "6px 0", ...typeOf(theme, "meta"), color: theme.palette.statusText.error })}>${alert}</p>`}
    ${ownCopyOffer(view) &&
    !off &&
    !busy &&
    html`<${TextButton} testId="own-copy" onClick=${() => send.command("choose_processing", { choice: "device" })}>
      ${view.modelPresent ? t("settings.processing.found.useOwn") : t("settings.processing.found.downloadOwn", { size: ownSize(view.modelBytes) })}
    <//>`}
    </div>
  </${SettingsSection}>`;
}

// Mounts the section into `container` (the settings view's "processing-section" element). The
// theme and style cache of the page are passed where the section renders outside the view tree.
export function mountProcessingSection(container, bridge = nativeBridge, contexts = {}) {
  let tree = html`<${ProcessingSection} bridge=${bridge} />`;
  if (contexts.theme) tree = html`<${ThemeContext.Provider} value=${contexts.theme}>${tree}<//>`;
  if (contexts.styleCache) tree = html`<${StyleCacheContext.Provider} value=${contexts.styleCache}>${tree}<//>`;
  render(tree, container);
  return () => render(null, container);
}
