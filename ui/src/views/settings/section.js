// One card of the settings window: a title, an optional hint under it, and the control beside
// the title (plain) or under it (stacked).
import { t } from "../../catalogue.js";
import { useCss, useTheme } from "../../context.js";
import { html } from "../../preact.js";
import { space } from "../../theme.js";

export function SettingsSection({ titleKey, title, hint, stacked = false, testId, children }) {
  const css = useCss();
  const theme = useTheme();
  const heading = html`<div class=${css({ display: "flex", flexDirection: "column", gap: space(1), minWidth: 0, flex: "1 1 auto" })}>
    <h2 class=${css({ margin: 0, ...theme.typography.variants.itemTitle, element: undefined })}>${title ?? t(titleKey)}</h2>
    ${hint ? html`<p class=${css({ margin: 0, ...theme.typography.caption, color: theme.palette.inkSecondary })}>${hint}</p>` : null}
  </div>`;
  return html`<section
    data-testid=${testId}
    class=${css({
      ...theme.layers.card,
      borderRadius: "12px",
      padding: space(4),
      display: "flex",
      flexDirection: stacked ? "column" : "row",
      alignItems: stacked ? "stretch" : "center",
      gap: space(3),
    })}
  >${heading}${children}</section>`;
}
