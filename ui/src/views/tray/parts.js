// The pieces the tray popover and the badge share: rows, the confirm box, the recording mark,
// the private, consent and discard rows, the small local state and the height report.
import { fireAndForget } from "../../bridge.js";
import { t } from "../../catalogue.js";
import { Icon } from "../../components.js";
import { useCss, useTheme } from "../../context.js";
import { html, useCallback, useEffect, useLayoutEffect, useRef, useState } from "../../preact.js";

export const FLASH_MS = 2000;

const CLOSED = { pauseMenu: false, discard: false, quit: false };

// Pause menu and the two questions, plus the two consent flashes, each ending 2 s after its
// latest start.
export function useTrayActionState() {
  const [state, setState] = useState(CLOSED);
  const [flash, setFlash] = useState(null); // null, "copied" or "unavailable"
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const startFlash = useCallback((kind) => {
    clearTimeout(timer.current);
    setFlash(kind);
    timer.current = setTimeout(() => setFlash(null), FLASH_MS);
  }, []);
  return {
    ...state,
    flash,
    startFlash,
    reset: useCallback(() => setState(CLOSED), []),
    cancelQuestions: useCallback(() => setState((s) => ({ ...s, discard: false, quit: false })), []),
    openDiscard: useCallback(() => setState((s) => ({ ...s, discard: true, quit: false })), []),
    openQuit: useCallback(() => setState((s) => ({ ...s, quit: true, discard: false })), []),
    togglePauseMenu: useCallback(() => setState((s) => ({ ...s, pauseMenu: !s.pauseMenu })), []),
    closePauseMenu: useCallback(() => setState((s) => ({ ...s, pauseMenu: false })), []),
  };
}

// A status kind that leaves "recording" cancels both questions.
export function useQuestionsEndWithRecording(kind, cancel) {
  const previous = useRef(kind);
  useEffect(() => {
    if (previous.current !== kind && kind !== "recording") cancel();
    previous.current = kind;
  }, [kind, cancel]);
}

// Takes the focus off the focused element, so no focus mark is left to show when the window is
// shown again.
export function dropFocus() {
  if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
}

// When the window loses focus no focus mark stays and `onLoss` runs.
export function useFocusLoss(onLoss) {
  useEffect(() => {
    const lost = () => {
      dropFocus();
      onLoss();
    };
    window.addEventListener("blur", lost);
    return () => window.removeEventListener("blur", lost);
  }, [onLoss]);
}

// Sends `command` with the content's full height (whole pixels, rounded up) at first display and
// on every change, never 0 and never the same height twice in a row.
export function useHeightReporter(command) {
  const ref = useRef(null);
  const last = useRef(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return undefined;
    const report = () => {
      const height = Math.ceil(element.getBoundingClientRect().height);
      // Empty content is never sent, but the native side may set the window small meanwhile (the
      // badge between recordings): the next content is sent anew.
      if (height === 0) last.current = null;
      if (height > 0 && height !== last.current) {
        last.current = height;
        fireAndForget(command, { height });
      }
    };
    report();
    if (typeof ResizeObserver !== "function") return undefined;
    const observer = new ResizeObserver(report);
    observer.observe(element);
    return () => observer.disconnect();
  }, [command]);
  return ref;
}

const ellipsis = { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", minWidth: 0 };
export const oneLine = ellipsis;

// A full-width row button. `busy` keeps the focus but takes no press; `disabled` is out of reach.
export function MenuRow({ icon, label, hint, hintBelow = false, trailing, danger, disabled, busy, expanded, onClick, height = 32, indent = 0, testId }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const colour = disabled ? p.inkMuted : danger ? p.statusText.error : p.ink;
  // Labels and hints wrap rather than lose their end: at a large text size "Pause automatic
  // recording" no longer fits the popover's width on one line.
  const hintNode = hint
    ? html`<span class=${css({ ...theme.typography.caption, color: p.inkSecondary, minWidth: 0, overflowWrap: "anywhere" })}>${hint}</span>`
    : null;
  return html`<button
    type="button"
    data-testid=${testId}
    disabled=${disabled || undefined}
    aria-disabled=${busy ? "true" : undefined}
    aria-busy=${busy ? "true" : undefined}
    aria-expanded=${expanded === undefined ? undefined : expanded ? "true" : "false"}
    onClick=${busy || disabled ? undefined : onClick}
    class=${css({
      display: "flex",
      alignItems: "center",
      gap: "8px",
      width: "100%",
      minHeight: `${height}px`,
      paddingInline: "8px",
      paddingInlineStart: `${8 + indent}px`,
      border: "none",
      borderRadius: "8px",
      background: "transparent",
      color: colour,
      textAlign: "start",
      fontFamily: "inherit",
      ...theme.typography.body1,
      cursor: busy || disabled ? "default" : "pointer",
      ...(busy || disabled ? {} : { "&:hover": { backgroundColor: p.action.hover } }),
    })}
  >
    ${icon ? html`<${Icon} name=${icon} size=${16} />` : null}
    <span class=${css({ flex: "1 1 auto", minWidth: 0, display: "flex", flexDirection: hintBelow ? "column" : "row", flexWrap: hintBelow ? "nowrap" : "wrap", alignItems: hintBelow ? "flex-start" : "baseline", columnGap: hintBelow ? 0 : "6px", paddingBlock: "2px" })}>
      <span class=${css({ minWidth: 0, overflowWrap: "anywhere" })}>${label}</span>
      ${hintNode}
    </span>
    ${trailing ? html`<${Icon} name=${trailing} size=${14} />` : null}
  </button>`;
}

// A question with a red yes and an outlined no; shown, it scrolls itself into view and the no
// takes the focus. The compact form (the badge) sets the question small and the buttons low, so
// the question fits the badge's tallest size.
export function ConfirmBox({ question, yes, no, onYes, onNo, testId, compact = false }) {
  const css = useCss();
  const theme = useTheme();
  const box = useRef(null);
  const noButton = useRef(null);
  useEffect(() => {
    box.current?.scrollIntoView?.({ block: "nearest" });
    noButton.current?.focus();
  }, []);
  const styles = theme.components.button;
  const low = compact ? { height: "28px", minHeight: "28px", paddingInline: "10px" } : {};
  return html`<div ref=${box} role="group" aria-label=${question} data-testid=${testId} class=${css({ padding: compact ? "4px" : "8px" })}>
    <p class=${css({ margin: compact ? "0 0 6px" : "0 0 8px", ...(compact ? theme.typography.caption : theme.typography.body1) })}>${question}</p>
    <div class=${css({ display: "flex", flexWrap: "wrap", gap: compact ? "6px" : "8px" })}>
      <button type="button" class=${css({ ...styles.root, ...styles.contained.error, ...low })} onClick=${onYes}>${yes}</button>
      <button ref=${noButton} type="button" class=${css({ ...styles.root, ...styles.outlined.base, ...low })} onClick=${onNo}>${no}</button>
    </div>
  </div>`;
}

// A dot while recording, the pause mark while paused.
export function RecordingMark({ paused }) {
  const css = useCss();
  const p = useTheme().palette;
  if (paused) {
    return html`<span data-testid="mark-paused" class=${css({ display: "inline-flex", color: p.statusText.warning })}><${Icon} name="pause" size=${14} /></span>`;
  }
  return html`<span data-testid="mark-dot" class=${css({ display: "inline-block", flexShrink: 0, width: "14px", height: "14px", borderRadius: "50%", backgroundColor: p.tone.recording.dot })}></span>`;
}

export function PrivateRow({ status, privateAllowed, withHint, height }) {
  const hint = withHint ? t("tray.actions.privateHint") : undefined;
  if (status.private) return html`<${MenuRow} icon="lock" label=${t("tray.actions.isPrivate")} hint=${hint} disabled height=${height} />`;
  if (privateAllowed === true) {
    return html`<${MenuRow} icon="lock" label=${t("tray.actions.markPrivate")} hint=${hint} height=${height} onClick=${() => fireAndForget("mark_private")} />`;
  }
  return null;
}

export function ConsentRow({ consentLine, actions, height }) {
  const press = () => {
    if (!consentLine) {
      actions.startFlash("unavailable");
      return;
    }
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(consentLine))
      .then(
        () => actions.startFlash("copied"),
        (error) => console.error("the consent line could not be copied", error),
      );
  };
  const label =
    actions.flash === "copied"
      ? t("tray.actions.copied")
      : actions.flash === "unavailable"
        ? t("tray.actions.consentUnavailable")
        : t("tray.actions.copyConsent");
  return html`<${MenuRow} icon=${actions.flash === "copied" ? "check" : "copy"} label=${label} height=${height} onClick=${press} testId="consent" />`;
}

export function DiscardRow({ actions, height, compact = false }) {
  const css = useCss();
  return html`<div class=${css({ marginTop: "4px" })}>
    ${actions.discard
      ? html`<${ConfirmBox}
          testId="discard-question"
          compact=${compact}
          question=${t("tray.actions.discardConfirm")}
          yes=${t("tray.actions.throwAway")}
          no=${t("tray.actions.keep")}
          onYes=${() => {
            actions.cancelQuestions();
            fireAndForget("discard_recording");
          }}
          onNo=${actions.cancelQuestions}
        />`
      : html`<${MenuRow} icon="trash" danger label=${t("tray.actions.discard")} height=${height} onClick=${actions.openDiscard} />`}
  </div>`;
}
