// The sign-in window: starts the browser sign-in, shows that it checks the server and then waits
// for the browser, and turns a failed sign-in's outcome code into a text.
import { fireAndForget, invokeCommand, onSignInNotice } from "../../bridge.js";
import { currentLanguage, t } from "../../catalogue.js";
import { Button, LinearProgress, WindowFrame, useEscapeCloses } from "../../components.js";
import { APP_ICON_URL } from "../../constants.js";
import { useCss, useTheme } from "../../context.js";
import { html, useCallback, useEffect, useRef, useState } from "../../preact.js";
import { radiiCss } from "../../theme.js";

// The outcome codes of a refused `sign_in_start`; anything else reads as "failed". "cancelled"
// shows nothing.
const ERROR_KEYS = {
  unreachable: "windows.signIn.error.unreachable",
  finish_unreachable: "windows.signIn.error.finishUnreachable",
  denied: "windows.signIn.error.denied",
  timed_out: "windows.signIn.error.timedOut",
  listener: "windows.signIn.error.listener",
  failed: "windows.signIn.error.failed",
};

export function errorKeyFor(refusal) {
  if (refusal === "cancelled") return null;
  return (typeof refusal === "string" && Object.hasOwn(ERROR_KEYS, refusal) && ERROR_KEYS[refusal]) || ERROR_KEYS.failed;
}

const IDLE = { phase: "idle", error: null, notice: null, tried: false };

// The sign-in's state: phase, error and notice keys, and whether an attempt was made.
export function useSignIn() {
  const [state, setState] = useState(IDLE);
  const attempt = useRef(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    const stop = onSignInNotice((kind) => {
      if (kind === "browser_opened") setState((s) => (s.phase === "checking" ? { ...s, phase: "waiting" } : s));
      else if (kind === "wrong_state") setState((s) => ({ ...s, notice: "windows.signIn.notice.wrongState" }));
    });
    return () => {
      live.current = false;
      stop();
    };
  }, []);
  const start = useCallback(() => {
    const mine = ++attempt.current;
    setState({ phase: "checking", error: null, notice: null, tried: true });
    invokeCommand("sign_in_start", { locale: currentLanguage() }).then(
      () => {
        if (live.current && mine === attempt.current) setState((s) => ({ ...s, phase: "idle", tried: false }));
      },
      (refusal) => {
        if (!live.current || mine !== attempt.current) return;
        const error = errorKeyFor(refusal);
        setState((s) => ({ ...s, phase: "idle", notice: null, error, tried: error ? s.tried : false }));
      },
    );
  }, []);
  const cancel = useCallback(() => fireAndForget("sign_in_cancel"), []);
  const reopen = useCallback(() => fireAndForget("sign_in_reopen"), []);
  return { ...state, busy: state.phase !== "idle", start, cancel, reopen };
}

function Progress() {
  const css = useCss();
  return html`<${LinearProgress} testId="sign-in-progress" className=${css({ width: "50%" })} />`;
}

export function SignInWindow() {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const s = useSignIn();
  const { busy, start, cancel } = s;
  // While busy, Esc cancels the sign-in instead.
  useEscapeCloses(!busy);
  // Keys are read against the phase as last drawn, not as of the last effect (see useEscapeCloses).
  const busyNow = useRef(busy);
  busyNow.current = busy;

  useEffect(() => {
    const onKey = (event) => {
      if (event.key === "Escape" && busyNow.current) {
        cancel();
      } else if (event.key === "Enter" && !busyNow.current) {
        // Only with the focus on the page itself: a focused button acts on Enter by itself.
        const focused = document.activeElement;
        if (!focused || focused === document.body || focused === document.documentElement) {
          event.preventDefault();
          start();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [start, cancel]);

  const column = css({ display: "flex", flexDirection: "column", alignItems: "center", gap: "12px", marginTop: "12px", width: "100%", maxWidth: "360px" });
  const secondary = css({ margin: 0, ...theme.typography.body2, color: p.inkSecondary });
  const mark = html`<img src=${APP_ICON_URL} alt="" width="48" height="48"
    class=${css({ width: "48px", height: "48px", borderRadius: radiiCss.card, marginBottom: "16px" })} />`;

  let content;
  if (s.phase === "idle") {
    content = html`<p class=${secondary}>${t("windows.signIn.hint")}</p>
      ${s.error ? html`<p role="alert" data-testid="sign-in-error" class=${css({ margin: 0, ...theme.typography.body2, color: p.statusText.error })}>${t(s.error)}</p>` : null}
      <${Button} data-testid="sign-in-start" onClick=${start}>${t(s.tried && s.error ? "windows.signIn.tryAgain" : "windows.signIn.action")}</${Button}>`;
  } else if (s.phase === "checking") {
    content = html`<p role="status" class=${css({ margin: 0, ...theme.typography.body1 })}>${t("windows.signIn.checking")}</p>
      <${Progress} />
      <${Button} variant="text" data-testid="sign-in-cancel" onClick=${cancel}>${t("windows.signIn.cancel")}</${Button}>`;
  } else {
    content = html`<p role="status" class=${css({ margin: 0, ...theme.typography.body1 })}>${t("windows.signIn.waiting")}</p>
      <${Progress} />
      <p class=${secondary}>${t("windows.signIn.inTheBrowser")}</p>
      ${s.notice ? html`<p role="alert" data-testid="sign-in-notice" class=${css({ margin: 0, ...theme.typography.body2, color: p.statusText.warning })}>${t(s.notice)}</p>` : null}
      <div class=${css({ display: "flex", gap: "8px", flexWrap: "wrap", justifyContent: "center" })}>
        <${Button} variant="outlined" data-testid="sign-in-reopen" onClick=${s.reopen}>${t("windows.signIn.openAgain")}</${Button}>
        <${Button} variant="text" data-testid="sign-in-cancel" onClick=${cancel}>${t("windows.signIn.cancel")}</${Button}>
      </div>`;
  }
  return html`<${WindowFrame} label="sign-in" titleKey="windows.signIn.title" centered mark=${mark}>
    <div class=${column} data-phase=${s.phase}>${content}</div>
  </${WindowFrame}>`;
}

