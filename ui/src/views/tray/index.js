// The tray popover: the program's state from the snapshot, the controls of a recording, the pause
// of automatic recording, the last meetings, the update row, website and quit.
import { fireAndForget, onWindowVisibility } from "../../bridge.js";
import { currentLanguage, t } from "../../catalogue.js";
import { Button, Icon, IconButton, Isolated, TitleLine, ToneChip, visuallyHidden } from "../../components.js";
import { PERMISSION_PAGES, meetingPath } from "../../constants.js";
import { useCss, useTheme } from "../../context.js";
import { formatList, isolate } from "../../format.js";
import { html, useEffect, useRef, useState } from "../../preact.js";
import { formatDateTime, formatDuration, formatElapsed, formatSize, meetingTitle } from "./format.js";
import {
  ConfirmBox,
  ConsentRow,
  DiscardRow,
  FLASH_MS,
  dropFocus,
  MenuRow,
  PrivateRow,
  RecordingMark,
  oneLine,
  useFocusLoss,
  useHeightReporter,
  useQuestionsEndWithRecording,
  useTrayActionState,
} from "./parts.js";

const FIX = { call_audio_denied: "system_audio", mic_denied: "microphone", mute_needs_accessibility: "accessibility", accessibility_missing: "accessibility" };

function attentionButton(code) {
  if (FIX[code] && PERMISSION_PAGES) return { label: t("tray.actions.fix"), press: () => fireAndForget("open_permission_settings", { kind: FIX[code] }) };
  if (code === "first_run_pending") return { label: t("tray.actions.open"), press: () => fireAndForget("open_first_run") };
  if (code === "mic_fallback") return { label: t("tray.actions.open"), press: () => fireAndForget("open_settings") };
  return null;
}

const midSentence = (text, index) => (index === 0 ? text : text.charAt(0).toLocaleLowerCase(currentLanguage()) + text.slice(1));

function SmallOutlined({ children, ...rest }) {
  const css = useCss();
  const styles = useTheme().components.button;
  return html`<button type="button" class=${css({ ...styles.root, ...styles.outlined.base, height: "28px", minHeight: "28px", paddingInline: "10px", flexShrink: 0 })} ...${rest}>${children}</button>`;
}

function AttentionLine({ text, button }) {
  const css = useCss();
  const theme = useTheme();
  const tone = theme.palette.tone.warn;
  return html`<div
    role="status"
    data-testid="attention"
    class=${css({ display: "flex", alignItems: "center", gap: "8px", marginBlock: "6px", padding: "8px 12px", borderRadius: "12px", backgroundColor: tone.fill, border: `1px solid ${tone.border}`, color: tone.text, ...theme.typography.caption })}
  >
    <${Icon} name="alert" size=${16} />
    <span class=${css({ flex: "1 1 auto", minWidth: 0 })}>${text}</span>
    ${button}
  </div>`;
}

function AttentionLines({ snapshot }) {
  const [retrying, setRetrying] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const detail = snapshot.attentionDetail ?? {};
  const values = {
    email: detail.otherAccount ? isolate(detail.otherAccount) : "",
    size: formatSize(snapshot.queue?.bytes ?? 0),
    // A track's name starts the sentence only in first place: "Your microphone and the call sound".
    track: formatList((detail.gaveUp ?? []).map((track, index) => midSentence(t(`tray.track.${track}`), index))),
  };
  // Held work shows why it waits; Try again only where a retry can lift the hold.
  const retryable = (snapshot.queue?.retryableHeld ?? 0) > 0;
  const held = retryable || (snapshot.queue?.held ?? 0) > 0;
  const reason = snapshot.queue?.heldReason;
  const why = reason ? t(`tray.heldReasons.${reason}`, {}, "") || t("tray.heldReasons.other", { code: isolate(reason) }) : null;
  return html`${(snapshot.attention ?? []).map((code) => {
      const button = attentionButton(code);
      return html`<${AttentionLine}
        key=${code}
        text=${t(`tray.attention.${code}`, values)}
        button=${button ? html`<${SmallOutlined} onClick=${button.press}>${button.label}</${SmallOutlined}>` : null}
      />`;
    })}
    ${held
      ? html`<${AttentionLine}
          text=${why ? `${t("tray.attention.held_items", values)} ${why}` : t("tray.attention.held_items", values)}
          button=${retryable ? html`<${SmallOutlined}
            data-testid="retry-held"
            disabled=${retrying}
            onClick=${() => {
              if (retrying) return;
              setRetrying(true);
              timer.current = setTimeout(() => setRetrying(false), FLASH_MS);
              fireAndForget("retry_held");
            }}
          >${retrying ? t("tray.actions.retrying") : t("tray.actions.retryHeld")}</${SmallOutlined}>` : null}
        />`
      : null}`;
}

function CallNotRecordedLine({ callDetected }) {
  const css = useCss();
  const p = useTheme().palette;
  if (!callDetected) return null;
  return html`<p data-testid="call-not-recorded" class=${css({ margin: 0, display: "flex", gap: "6px", alignItems: "center", color: p.statusText.warning })}>
    <${Icon} name="alert" size=${14} /><span><${Isolated} text=${t("tray.status.callNotRecorded", { app: isolate(callDetected.appLabel) })} /></span>
  </p>`;
}

function StatusLine({ snapshot }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const status = snapshot.status ?? {};
  const title = (text, extra = {}) =>
    html`<p data-testid="status-title" class=${css({ margin: 0, ...theme.typography.subtitle1, fontWeight: 700, ...extra })}>${text}</p>`;
  const line = (text, extra = {}) =>
    html`<p class=${css({ margin: 0, ...theme.typography.caption, color: p.inkSecondary, ...extra })} ...${extra.attrs ?? {}}>${text}</p>`;
  // A title keeps its own direction but sits at the start of the page's lines.
  const own = (text) => html`<${TitleLine} text=${text} className=${css({ margin: 0, ...theme.typography.caption, color: p.inkSecondary })} />`;
  const wide = { width: "100%", marginTop: "4px" };
  let body = null;
  switch (status.kind) {
    case "signed_out":
      body = html`${title(t("tray.status.signedOut"))}${line(t("tray.status.signedOutHint"))}
        <${Button} className=${css(wide)} onClick=${() => fireAndForget("open_sign_in")}>${t("tray.actions.signIn")}</${Button}>`;
      break;
    case "ready": {
      // Nothing records while the program would ignore Record now: the card says so, not Ready.
      if (snapshot.recordBlocked) {
        body = html`${title(t("tray.status.cannotRecord"))}${line(t(`tray.blocked.${snapshot.recordBlocked}`), { attrs: { "data-testid": "record-blocked" } })}<${CallNotRecordedLine} callDetected=${snapshot.callDetected} />`;
        break;
      }
      const mode = { auto: "tray.status.readyAuto", ask: "tray.status.readyAsk", manual: "tray.status.readyManual" }[status.recordMode];
      body = html`${title(t("tray.status.ready"))}${mode ? line(t(mode)) : null}<${CallNotRecordedLine} callDetected=${snapshot.callDetected} />`;
      break;
    }
    case "auto_paused":
      body = html`${title(status.until ? t("tray.status.autoPausedUntil", { time: formatDateTime(status.until) }) : t("tray.status.autoPausedIndef"))}
        <${CallNotRecordedLine} callDetected=${snapshot.callDetected} />
        <${Button} variant="outlined" className=${css(wide)} onClick=${() => fireAndForget("resume_auto")}><${Icon} name="play" />${t("tray.actions.resumeAuto")}</${Button}>`;
      break;
    case "recording": {
      const time = formatElapsed(status.elapsedSec);
      const where = [status.appLabel ? status.appLabel : t("tray.status.inPerson"), status.title ? status.title : null].filter(Boolean).join(" · ");
      body = html`<div class=${css({ display: "flex", alignItems: "center", gap: "8px" })}>
          <${RecordingMark} paused=${status.paused} />
          ${title(status.paused ? t("tray.status.recordingPaused", { time }) : t("tray.status.recording", { time }))}
        </div>
        <p data-testid="recording-where" dir="auto" class=${css({ margin: 0, ...theme.typography.caption, color: p.inkSecondary, textAlign: "left" })}>${where}</p>
        ${status.paused ? line(t("tray.status.pausedHint")) : null}
        ${typeof status.muted === "boolean"
          ? // While the mute state is read, the line keeps its room when it does not show: the rows
            // below stay where they are under the pointer as the user mutes and unmutes.
            html`<p
              data-testid="muted"
              aria-hidden=${status.muted ? undefined : "true"}
              class=${css({ margin: 0, display: "flex", gap: "6px", alignItems: "center", ...theme.typography.caption, color: p.statusText.warning, visibility: status.muted ? "visible" : "hidden" })}
            >
              <${Icon} name="micoff" size=${14} /><span><${Isolated} text=${t("tray.status.muted", { app: isolate(status.appLabel) })} /></span>
            </p>`
          : null}
        <div class=${css({ display: "flex", gap: "8px", marginTop: "4px" })}>
          <${Button} className=${css({ flex: "1 1 0" })} onClick=${() => fireAndForget("stop_recording")}><${Icon} name="stop" />${t("tray.actions.stop")}</${Button}>
          ${status.paused
            ? html`<${Button} variant="outlined" className=${css({ flex: "1 1 0" })} onClick=${() => fireAndForget("resume_recording")}><${Icon} name="play" />${t("tray.actions.resume")}</${Button}>`
            : html`<${Button} variant="outlined" className=${css({ flex: "1 1 0" })} onClick=${() => fireAndForget("pause_recording")}><${Icon} name="pause" />${t("tray.actions.pause")}</${Button}>`}
        </div>`;
      break;
    }
    case "sending": {
      const percent = status.total > 0 ? Math.round((100 * status.sent) / status.total) : 0;
      // The note says only what happened: the keyring is locked, the queue waits out a failed try,
      // or the pieces waited through a lost connection and go up now; nothing while they simply go up.
      const noteKey = status.keychainUnreadable
        ? "tray.status.sendingKeychainNote"
        : status.waiting
          ? "tray.status.sendingWaitNote"
          : status.connectionDropped
            ? "tray.status.sendingNote"
            : null;
      body = html`${title(t("tray.status.sending", { sent: status.sent, total: status.total, count: status.total }))}${own(meetingTitle(status.title))}
        <div role="progressbar" aria-valuenow=${percent} aria-valuemin="0" aria-valuemax="100" class=${css({ height: "4px", borderRadius: "3px", backgroundColor: p.soft, overflow: "hidden" })}>
          <div class=${css({ height: "100%", width: `${percent}%`, backgroundColor: p.ink })}></div>
        </div>
        ${noteKey ? line(t(noteKey), { attrs: { "data-testid": "sending-note" } }) : null}`;
      break;
    }
    case "notes_ready": {
      const duration = formatDuration(status.durationMin);
      const to = (status.sentTo ?? []).map((entry) => t(`tray.destinations.${entry.type}`, {}, entry.name));
      const meta = to.length === 0 ? duration : t("tray.status.notesMeta", { duration, to: formatList(to) });
      body = html`<p class=${css({ margin: 0, display: "flex", gap: "6px", alignItems: "center", ...theme.typography.subtitle1, fontWeight: 700, color: p.statusText.success })}>
          <${Icon} name="check" /><span>${t("tray.status.notesReady")}</span>
        </p>
        ${own(meetingTitle(status.title))}
        ${line(status.review ? t("tray.status.reviewNeeded") : meta, { attrs: { "data-testid": "notes-meta" } })}
        <${Button} className=${css(wide)} onClick=${() => fireAndForget("open_website", { path: meetingPath(status.meetingId) })}><${Icon} name="ext" />${t("tray.actions.openNotes")}</${Button}>`;
      break;
    }
    default:
      return null;
  }
  return html`<section data-testid="status" class=${css({ display: "flex", flexDirection: "column", gap: "4px", padding: "12px", borderRadius: "12px", ...theme.layers.card })}>${body}</section>`;
}

function RecordNowButton({ snapshot }) {
  const css = useCss();
  const theme = useTheme();
  // A press the program would ignore is not offered: the button is disabled and says why.
  const blocked = snapshot.recordBlocked ? t(`tray.blocked.${snapshot.recordBlocked}`) : null;
  const caption = blocked ?? (snapshot.callDetected ? t("tray.actions.thisCall", { app: isolate(snapshot.callDetected.appLabel) }) : t("tray.actions.inTheRoom"));
  return html`<${Button}
    variant=${snapshot.status?.kind === "notes_ready" ? "outlined" : "contained"}
    data-testid="record-now"
    disabled=${blocked ? true : undefined}
    className=${css({ width: "100%", marginTop: "6px" })}
    onClick=${blocked ? undefined : () => fireAndForget("record_now")}
  >
    <${Icon} name="record" />
    <span class=${css({ flex: "1 1 auto", textAlign: "start" })}>${t("tray.actions.recordNow")}</span>
    <span class=${css({ ...theme.typography.caption, opacity: 0.8, maxWidth: "50%", ...oneLine })}>${caption}</span>
  </${Button}>`;
}

function AutoPauseRow({ snapshot, actions, height }) {
  if (snapshot.autoPaused) {
    return html`<${MenuRow} icon="play" label=${t("tray.actions.resumeAuto")} height=${height} onClick=${() => fireAndForget("resume_auto")} />`;
  }
  const choose = (until) => () => {
    actions.closePauseMenu();
    fireAndForget("pause_auto", { until });
  };
  return html`<${MenuRow}
      icon="pause"
      label=${t("tray.actions.pauseAuto")}
      trailing=${actions.pauseMenu ? "down" : "right"}
      expanded=${actions.pauseMenu}
      height=${height}
      onClick=${actions.togglePauseMenu}
      testId="pause-auto"
    />
    ${actions.pauseMenu
      ? ["hour", "tomorrow", "indefinite"].map(
          (until) => html`<${MenuRow} key=${until} label=${t(`tray.actions.${until}`)} indent=${24} height=${height} onClick=${choose(until)} />`,
        )
      : null}`;
}

function BadgeRow({ status, height }) {
  const visible = status.badgeVisible === true;
  return html`<${MenuRow}
    icon="record"
    label=${visible ? t("tray.actions.hideBadge") : t("tray.actions.showBadge")}
    height=${height}
    onClick=${() => fireAndForget("set_badge_visible", { visible: !visible })}
  />`;
}

const CHIPS = {
  recording: ["info", "tray.chips.recording"],
  uploading: ["info", "tray.chips.uploading"],
  uploading_local: ["info", "tray.chips.uploading"],
  processing: ["info", "tray.chips.processing"],
  ready: ["ok", "tray.chips.ready"],
  needs_review: ["warn", "tray.chips.needsReview"],
  failed: ["bad", "tray.chips.failed"],
  waiting_for_call: ["neutral", "tray.chips.waitingForCall"],
};

function MeetingChip({ entry }) {
  const css = useCss();
  const chip = CHIPS[entry.status];
  if (!chip) return null;
  let text = t(chip[1]);
  if (entry.status === "processing" && typeof entry.waitingAhead === "number") {
    text = entry.waitingAhead > 0 ? t("tray.chips.waiting", { count: entry.waitingAhead }) : t("tray.chips.waitingNext");
  }
  // The short chip says the meeting waits; the hint says for what, and what follows.
  if (entry.status === "waiting_for_call") {
    const hint = t("tray.chips.waitingForCallHint");
    return html`<span title=${hint} data-testid="chip-waiting-for-call" class=${css({ display: "inline-flex" })}><${ToneChip} tone=${chip[0]}>${text}</${ToneChip}><span class=${css(visuallyHidden)}>${hint}</span></span>`;
  }
  return html`<${ToneChip} tone=${chip[0]}>${text}</${ToneChip}>`;
}

function RecentMeetings({ recent }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const row = { display: "flex", alignItems: "center", gap: "8px", width: "100%", minHeight: "32px", paddingInline: "8px", borderRadius: "8px", border: "none", background: "transparent", color: p.ink, fontFamily: "inherit", ...theme.typography.body1, textAlign: "start" };
  return html`<section aria-label=${t("tray.lastMeetings")}>
    <h2 class=${css({ margin: 0, padding: "4px 8px", ...theme.typography.overline, color: p.inkSecondary })}>${t("tray.lastMeetings")}</h2>
    ${recent.map((entry) => {
      const content = html`<${TitleLine} text=${meetingTitle(entry.title)} className=${css({ flex: "1 1 auto" })} /><${MeetingChip} entry=${entry} />`;
      return entry.url
        ? html`<button key=${entry.id} type="button" data-testid="recent" class=${css({ ...row, cursor: "pointer", "&:hover": { backgroundColor: p.action.hover } })} onClick=${() => fireAndForget("open_website", { path: meetingPath(entry.id) })}>${content}</button>`
        : html`<div key=${entry.id} data-testid="recent" class=${css(row)}>${content}</div>`;
    })}
  </section>`;
}

const UPDATE_HINTS = {
  checking: ["tray.update.checking", false],
  up_to_date: ["tray.update.upToDate", true],
  downloading: ["tray.update.downloading", true],
  ready_after_call: ["tray.update.readyAfterCall", true],
  installing: ["tray.update.installing", true],
  failed: ["tray.update.failed", true],
  check_failed: ["tray.update.checkFailed", false],
  updates_off: ["tray.update.updatesOff", false],
};

function UpdateRow({ update, height }) {
  const css = useCss();
  const state = update?.state;
  const entry = UPDATE_HINTS[state];
  let hint;
  if (entry) {
    const [key, takesVersion] = entry;
    if (!takesVersion) hint = t(key);
    else if (update.version !== null && update.version !== undefined) hint = t(key, { version: isolate(update.version) });
  }
  return html`<${MenuRow}
      icon="retry"
      label=${t("tray.actions.checkUpdates")}
      hint=${hint}
      hintBelow
      height=${height}
      busy=${state === "checking"}
      disabled=${state === "downloading" || state === "installing" || state === "updates_off"}
      onClick=${() => fireAndForget("check_for_updates")}
      testId="update"
    />
    <span role="status" class=${css(visuallyHidden)}>${hint ?? ""}</span>`;
}

function Divider() {
  const css = useCss();
  const theme = useTheme();
  return html`<hr class=${css({ margin: "6px 0", border: "none", borderTop: `1px solid ${theme.palette.divider}` })} />`;
}

function QuitControl({ recording, signedIn, actions, compact }) {
  const css = useCss();
  const theme = useTheme();
  const press = () => {
    if (!recording) {
      fireAndForget("quit");
      return;
    }
    actions.openQuit();
  };
  if (actions.quit) {
    return html`<${ConfirmBox}
      testId="quit-question"
      question=${t("tray.actions.quitConfirm")}
      yes=${t("tray.actions.quitAnyway")}
      no=${t("tray.actions.keepRecording")}
      onYes=${() => {
        actions.cancelQuestions();
        fireAndForget("quit");
      }}
      onNo=${actions.cancelQuestions}
    />`;
  }
  if (compact) return html`<${MenuRow} icon="signout" label=${t("tray.actions.quit")} onClick=${press} testId="quit" />`;
  return html`<div class=${css({ display: "flex", alignItems: "center" })}>
    ${signedIn
      ? html`<${Button} variant="text" onClick=${() => fireAndForget("open_website", { path: "/" })}><${Icon} name="globe" />${t("tray.actions.openWebsite")}</${Button}>`
      : null}
    <${Button} variant="text" data-testid="quit" className=${css({ marginInlineStart: "auto", color: theme.palette.ink })} onClick=${press}><${Icon} name="signout" />${t("tray.actions.quit")}</${Button}>
  </div>`;
}

function WindowsLayout({ snapshot, actions }) {
  const css = useCss();
  const theme = useTheme();
  const status = snapshot.status ?? {};
  const signedIn = status.kind !== undefined && status.kind !== "signed_out";
  const recording = status.kind === "recording";
  const rows = signedIn && (recording || status.kind !== "auto_paused");
  const h = 34;
  return html`<div class=${css({ display: "flex", alignItems: "center", marginBottom: "6px" })}>
      <h1 class=${css({ margin: 0, flex: "1 1 auto", ...theme.typography.h5 })}>${t("windows.tray.title")}</h1>
      <${IconButton} icon="sliders" label=${t("tray.actions.settings")} title=${t("tray.actions.settings")} onClick=${() => fireAndForget("open_settings")} />
    </div>
    <${StatusLine} snapshot=${snapshot} />
    <${AttentionLines} snapshot=${snapshot} />
    ${signedIn && !recording ? html`<${RecordNowButton} snapshot=${snapshot} />` : null}
    ${rows
      ? html`<div data-testid="rows" class=${css({ marginTop: "6px" })}>
          ${recording
            ? html`<${PrivateRow} status=${status} privateAllowed=${snapshot.privateAllowed} withHint height=${h} />
                <${ConsentRow} consentLine=${snapshot.consentLine} actions=${actions} height=${h} />`
            : null}
          <${AutoPauseRow} snapshot=${snapshot} actions=${actions} height=${h} />
          ${recording ? html`<${BadgeRow} status=${status} height=${h} /><${DiscardRow} actions=${actions} height=${h} />` : null}
        </div>`
      : null}
    ${snapshot.recent?.length ? html`<${Divider} /><${RecentMeetings} recent=${snapshot.recent} />` : null}
    ${recording ? null : html`<${Divider} /><${UpdateRow} update=${snapshot.update} height=${h} />`}
    <${Divider} />
    <${QuitControl} recording=${recording} signedIn=${signedIn} actions=${actions} />`;
}

function CompactLayout({ snapshot, actions }) {
  const status = snapshot.status ?? {};
  const signedIn = status.kind !== undefined && status.kind !== "signed_out";
  const recording = status.kind === "recording";
  return html`<${StatusLine} snapshot=${snapshot} />
    <${AttentionLines} snapshot=${snapshot} />
    ${signedIn && !recording ? html`<${RecordNowButton} snapshot=${snapshot} />` : null}
    ${recording
      ? html`<${PrivateRow} status=${status} privateAllowed=${snapshot.privateAllowed} withHint />
          <${ConsentRow} consentLine=${snapshot.consentLine} actions=${actions} />
          <${BadgeRow} status=${status} />
          <${DiscardRow} actions=${actions} />`
      : null}
    ${signedIn && !recording && status.kind !== "auto_paused" ? html`<${AutoPauseRow} snapshot=${snapshot} actions=${actions} />` : null}
    ${snapshot.recent?.length ? html`<${Divider} /><${RecentMeetings} recent=${snapshot.recent} />` : null}
    <${Divider} />
    ${signedIn ? html`<${MenuRow} icon="globe" label=${t("tray.actions.openWebsite")} onClick=${() => fireAndForget("open_website", { path: "/" })} />` : null}
    ${recording ? null : html`<${UpdateRow} update=${snapshot.update} />`}
    <${MenuRow} icon="sliders" label=${t("tray.actions.settings")} onClick=${() => fireAndForget("open_settings")} />
    <${Divider} />
    <${QuitControl} recording=${recording} signedIn=${signedIn} actions=${actions} compact />`;
}

// Arrow keys, Home and End walk the enabled buttons of the window, wrapping at both ends.
function moveFocus(event, root) {
  if (event.altKey || event.ctrlKey || event.metaKey || !root) return;
  if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
  const buttons = [...root.querySelectorAll("button")].filter((b) => !b.disabled);
  if (buttons.length === 0) return;
  event.preventDefault();
  const at = buttons.indexOf(document.activeElement);
  let next;
  if (event.key === "Home") next = 0;
  else if (event.key === "End") next = buttons.length - 1;
  else if (event.key === "ArrowDown") next = at < 0 || at === buttons.length - 1 ? 0 : at + 1;
  else next = at <= 0 ? buttons.length - 1 : at - 1;
  buttons[next].focus();
}

export function TrayWindow({ snapshot }) {
  const css = useCss();
  const theme = useTheme();
  const actions = useTrayActionState();
  const content = useHeightReporter("fit_tray");
  const kind = snapshot?.status?.kind;
  useQuestionsEndWithRecording(kind, actions.cancelQuestions);
  useFocusLoss(actions.reset);
  // Hidden by any way (Esc, the icon, another window): no old focus mark when it opens again, and
  // it opens at the top. Left where it was scrolled to (it scrolls at a large text size), a click
  // meant for a row at the top would land on whatever had moved under the pointer.
  const root = useRef(null);
  useEffect(() => {
    const toTop = () => {
      if (root.current) root.current.scrollTop = 0;
    };
    const hidden = () => document.visibilityState === "hidden" && toTop();
    document.addEventListener("visibilitychange", hidden);
    const stop = onWindowVisibility("tray", (visible) => {
      toTop();
      if (!visible) dropFocus();
    });
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      stop();
    };
  }, []);
  const reset = actions.reset;
  // Esc hides the popover once it is let go. Hidden while the key was still down, the window never
  // saw its release, and WebKit then lost the first key pressed in it after it opened again: every
  // other Esc did not close it, and the first Tab went nowhere.
  useEffect(() => {
    let escapeDown = false;
    const down = (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        escapeDown = true;
        return;
      }
      moveFocus(event, document.querySelector("main[data-window=tray]"));
    };
    const up = (event) => {
      if (event.key !== "Escape" || !escapeDown) return;
      escapeDown = false;
      dropFocus();
      reset();
      fireAndForget("hide_tray");
    };
    const hidden = () => {
      if (document.visibilityState === "hidden") escapeDown = false;
    };
    document.addEventListener("keydown", down);
    document.addEventListener("keyup", up);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      document.removeEventListener("keydown", down);
      document.removeEventListener("keyup", up);
      document.removeEventListener("visibilitychange", hidden);
    };
  }, [reset]);
  const windows = snapshot?.platform === "windows";
  let body = null;
  if (snapshot) {
    body = windows
      ? html`<${WindowsLayout} snapshot=${snapshot} actions=${actions} />`
      : html`<h1 class=${css(visuallyHidden)}>${t("windows.tray.title")}</h1><${CompactLayout} snapshot=${snapshot} actions=${actions} />`;
  } else {
    body = html`<h1 class=${css(visuallyHidden)}>${t("windows.tray.title")}</h1>`;
  }
  return html`<main
    ref=${root}
    data-window="tray"
    data-direction=${theme.direction}
    class=${css({ position: "relative", maxHeight: "100dvh", overflowY: "auto" })}
  >
    <div ref=${content} data-testid="tray-content" class=${css({ position: "relative", padding: "6px" })}>${body}</div>
  </main>`;
}
