// The floating badge of a running recording: the elapsed time, pause or resume, stop, and a menu
// with private, the consent line and discard. Its empty parts and the time move the window.
import { fireAndForget, startWindowDrag } from "../../bridge.js";
import { t } from "../../catalogue.js";
import { IconButton, WindowFrame } from "../../components.js";
import { useCss, useTheme } from "../../context.js";
import { html, useCallback, useEffect, useState } from "../../preact.js";
import { formatElapsed } from "../tray/format.js";
import {
  ConsentRow,
  DiscardRow,
  PrivateRow,
  RecordingMark,
  useFocusLoss,
  useHeightReporter,
  useQuestionsEndWithRecording,
  useTrayActionState,
} from "../tray/parts.js";

// A press on a button (or inside one) is the button's, never the start of a move.
function dragFrom(event) {
  if (event.button !== 0 || event.target.closest("button")) return;
  event.preventDefault();
  startWindowDrag().catch((error) => console.error("the badge could not be dragged", error));
}

function Pill({ status, menuOpen, onMore }) {
  const css = useCss();
  const theme = useTheme();
  const small = { width: "28px", height: "28px" };
  return html`<div
    data-testid="pill"
    onMouseDown=${dragFrom}
    class=${css({ display: "flex", alignItems: "center", gap: "4px", padding: "4px 6px", borderRadius: "999px", ...theme.layers.overlay, cursor: "grab", userSelect: "none" })}
  >
    <${RecordingMark} paused=${status.paused} />
    <span data-testid="elapsed" class=${css({ flex: "1 1 auto", marginInlineStart: "2px", ...theme.typography.body1, fontWeight: 600, fontVariantNumeric: "tabular-nums" })}>${formatElapsed(status.elapsedSec)}</span>
    ${status.paused
      ? html`<${IconButton} icon="play" label=${t("tray.actions.resume")} title=${t("tray.actions.resume")} className=${css(small)} onClick=${() => fireAndForget("resume_recording")} />`
      : html`<${IconButton} icon="pause" label=${t("tray.actions.pause")} title=${t("tray.actions.pause")} className=${css(small)} onClick=${() => fireAndForget("pause_recording")} />`}
    <${IconButton} icon="stop" label=${t("tray.actions.stop")} title=${t("tray.actions.stop")} className=${css(small)} onClick=${() => fireAndForget("stop_recording")} />
    <${IconButton} icon="down" label=${t("badge.more")} title=${t("badge.more")} aria-expanded=${menuOpen ? "true" : "false"} className=${css(small)} onClick=${onMore} />
  </div>`;
}

export function BadgeWindow({ snapshot }) {
  const css = useCss();
  const theme = useTheme();
  const actions = useTrayActionState();
  const [menuOpen, setMenuOpen] = useState(false);
  const content = useHeightReporter("fit_badge");
  const status = snapshot?.status;
  const recording = status?.kind === "recording";
  useQuestionsEndWithRecording(status?.kind, actions.cancelQuestions);
  useFocusLoss(actions.cancelQuestions);
  useEffect(() => {
    if (!recording) setMenuOpen(false);
  }, [recording]);
  const cancel = actions.cancelQuestions;
  useEffect(() => {
    const key = (event) => {
      if (event.key !== "Escape") return;
      setMenuOpen(false);
      cancel();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [cancel]);
  const more = useCallback(() => {
    cancel();
    setMenuOpen((open) => !open);
  }, [cancel]);
  return html`<${WindowFrame} label="badge" titleKey="windows.badge.title" hiddenTitle fill>
    <div ref=${content} data-testid="badge-content">
      ${recording
        ? html`<${Pill} status=${status} menuOpen=${menuOpen} onMore=${more} />
            ${menuOpen
              ? html`<div role="group" aria-label=${t("badge.more")} data-testid="badge-menu" class=${css({ marginTop: "4px", padding: "4px", borderRadius: "10px", ...theme.layers.overlay })}>
                  ${actions.discard
                    ? null
                    : html`<${PrivateRow} status=${status} privateAllowed=${snapshot.privateAllowed} />
                        <${ConsentRow} consentLine=${snapshot.consentLine} actions=${actions} />`}
                  <${DiscardRow} actions=${actions} compact />
                </div>`
              : null}`
        : null}
    </div>
  </${WindowFrame}>`;
}
