// The ask window: a call started and the account's record mode asks first. Record or Skip; the
// native side ends the question and hides the window.
import { fireAndForget } from "../../bridge.js";
import { t } from "../../catalogue.js";
import { Button, Icon, Isolated, TitleLine, WindowFrame } from "../../components.js";
import { APP_ICON_URL } from "../../constants.js";
import { isolate } from "../../format.js";
import { useCss, useTheme } from "../../context.js";
import { html } from "../../preact.js";
import { useHeightReporter } from "../tray/parts.js";

function Question({ ask }) {
  const css = useCss();
  const theme = useTheme();
  const p = theme.palette;
  const strong = { margin: 0, ...theme.typography.body1, fontWeight: 600 };
  const caption = { margin: 0, ...theme.typography.caption, color: p.inkSecondary };
  return html`<div class=${css({ display: "flex", alignItems: "flex-start", gap: "12px", padding: "12px" })}>
    <img src=${APP_ICON_URL} alt="" width="26" height="26" class=${css({ width: "26px", height: "26px", borderRadius: "8px", flexShrink: 0 })} />
    <div class=${css({ flex: "1 1 auto", minWidth: 0, display: "flex", flexDirection: "column", gap: "4px" })}>
      <div class=${css({ display: "flex", alignItems: "baseline", justifyContent: "space-between", gap: "8px" })}>
        <span class=${css(strong)}>${t("ask.header")}</span><span class=${css(caption)}>${t("ask.now")}</span>
      </div>
      <p data-testid="ask-question" class=${css(strong)}><${Isolated} text=${t("ask.question", { app: isolate(ask.appLabel) })} /></p>
      ${ask.title ? html`<${TitleLine} testId="ask-title" text=${ask.title} className=${css(caption)} />` : null}
      <div class=${css({ display: "flex", gap: "8px", marginTop: "4px" })}>
        <${Button} onClick=${() => fireAndForget("answer_ask", { record: true })}><${Icon} name="record" />${t("ask.record")}</${Button}>
        <${Button} variant="outlined" onClick=${() => fireAndForget("answer_ask", { record: false })}>${t("ask.skip")}</${Button}>
      </div>
    </div>
  </div>`;
}

export function AskWindow({ snapshot }) {
  const content = useHeightReporter("fit_ask");
  const ask = snapshot?.ask ?? null;
  return html`<${WindowFrame} label="ask" titleKey="windows.ask.title" hiddenTitle fill>
    <div ref=${content} data-testid="ask-content">${ask ? html`<${Question} ask=${ask} />` : null}</div>
  </${WindowFrame}>`;
}
