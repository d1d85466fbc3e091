// The shared building blocks of the views: the window frame, texts, icons, buttons, toggle
// groups, switches and tone chips, all styled from the theme.
import { closeWindow } from "./bridge.js";
import { useCss, useTheme } from "./context.js";
import { t } from "./catalogue.js";
import { FILLED_ICONS, ICON_PATHS } from "./icons.js";
import { html, useEffect, useLayoutEffect, useRef, useState } from "./preact.js";
import { iconSizes, space } from "./theme.js";

// Kept for assistive technology, shown as nothing.
export const visuallyHidden = {
  position: "absolute",
  top: 0,
  insetInlineStart: 0,
  width: "1em",
  height: "1em",
  overflow: "hidden",
  clipPath: "inset(50%)",
  whiteSpace: "nowrap",
  pointerEvents: "none",
};

const join = (...names) => names.filter(Boolean).join(" ");

export function Icon({ name, size = "md" }) {
  const css = useCss();
  const d = ICON_PATHS[name];
  if (!d) return null;
  const box = typeof size === "number" ? size : (iconSizes[size] ?? iconSizes.md);
  const filled = FILLED_ICONS.has(name);
  return html`<svg
    class=${css({ flexShrink: 0, display: "inline-block" })}
    width=${box}
    height=${box}
    viewBox="0 0 24 24"
    aria-hidden="true"
    focusable="false"
    fill=${filled ? "currentColor" : "none"}
    stroke=${filled ? "none" : "currentColor"}
    stroke-width=${filled ? undefined : 2}
    stroke-linecap=${filled ? undefined : "round"}
    stroke-linejoin=${filled ? undefined : "round"}
  ><path d=${d} /></svg>`;
}

// A text in one of the theme's variants; `as` replaces the variant's element.
export function Text({ variant = "body", as, className, children, ...rest }) {
  const css = useCss();
  const theme = useTheme();
  const { element, ...style } = theme.typography.variants[variant] ?? theme.typography.variants.body;
  const Tag = as ?? element;
  return html`<${Tag} class=${join(css({ margin: 0, ...style }), className)} ...${rest}>${children}</${Tag}>`;
}

export function Button({ variant = "contained", color = "primary", className, children, ...rest }) {
  const css = useCss();
  const styles = useTheme().components.button;
  const kind =
    variant === "contained"
      ? styles.contained[color] ?? styles.contained.primary
      : { ...(styles[variant]?.base ?? {}), ...(styles[variant]?.[color] ?? {}) };
  return html`<button type="button" class=${join(css({ ...styles.root, ...kind }), className)} ...${rest}>${children}</button>`;
}

export function IconButton({ label, icon, size, className, ...rest }) {
  const css = useCss();
  const theme = useTheme();
  return html`<button type="button" aria-label=${label} class=${join(css(theme.components.iconButton), className)} ...${rest}>
    <${Icon} name=${icon} size=${size} />
  </button>`;
}

// A row of buttons of which one is selected; only the outer corners of the row are rounded.
export function ToggleButtonGroup({ value, options, onChange, label, className }) {
  const css = useCss();
  const styles = useTheme().components.toggleButton;
  return html`<div role="group" aria-label=${label} class=${join(css(styles.group), className)}>
    ${options.map((option, index) => {
      const style = {
        ...styles.root,
        ...(index === 0 ? styles.first : styles.notFirst),
        ...(index === options.length - 1 ? styles.last : {}),
      };
      return html`<button
        type="button"
        key=${option.value}
        aria-pressed=${option.value === value ? "true" : "false"}
        class=${css(style)}
        onClick=${() => onChange && onChange(option.value)}
      >${option.label}</button>`;
    })}
  </div>`;
}

export function Switch({ checked, onChange, label, disabled = false }) {
  const css = useCss();
  const styles = useTheme().components.switch;
  return html`<button
    type="button"
    role="switch"
    aria-checked=${checked ? "true" : "false"}
    aria-label=${label}
    disabled=${disabled}
    class=${css(styles.root)}
    onClick=${() => onChange && onChange(!checked)}
  ><span class=${css({ ...styles.knob, ...(checked ? styles.knobOn : {}) })}></span></button>`;
}

// The box a radio button or check box sits in beside a label: one line of the label's type high
// (`type`, else the text around it), so the mark stays centred on the label's first line at every
// text size and in every engine's own drawing of the mark.
export function MarkBox({ type, children }) {
  const css = useCss();
  return html`<span class=${css({ ...(type ?? {}), display: "inline-flex", alignItems: "center", flexShrink: 0, height: "1lh" })}>${children}</span>`;
}

// A catalogue text whose values were isolated (U+2068 … U+2069) as it is shown: each value in an
// element of its own direction that moves to the next line whole when it fits there. Broken across
// lines inside the sentence, a mixed-script name splits its brackets between the lines ("منصة
// (Edition" for "منصة (Edition)"), each line being reordered on its own.
export function Isolated({ text }) {
  const css = useCss();
  const value = String(text ?? "");
  if (!value.includes("\u2068")) return value;
  const name = css({ display: "inline-block", maxWidth: "100%", overflowWrap: "anywhere", textIndent: 0 });
  const parts = [];
  let rest = value;
  while (rest.length > 0) {
    const open = rest.indexOf("\u2068");
    const close = open < 0 ? -1 : rest.indexOf("\u2069", open + 1);
    if (open < 0 || close < 0) {
      parts.push(rest);
      break;
    }
    if (open > 0) parts.push(rest.slice(0, open));
    const inner = rest.slice(open + 1, close);
    if (inner.length > 0) parts.push(html`<bdi dir="auto" class=${name}>${inner}</bdi>`);
    rest = rest.slice(close + 1);
  }
  return parts;
}

// One line of a title in its own direction, at the start of the page's lines, cut when too long
// at the end of its last whole word with "…" right after it (a cut inside a word leaves half a
// word, in Arabic its letters in the wrong joining forms, and a gap before the "…"). The full
// title stays in the element's tooltip. The text is the effect's own (set before the first paint),
// so the view library never meets a text node it did not make.
export function TitleLine({ text, className, testId }) {
  const css = useCss();
  const ref = useRef(null);
  const full = String(text ?? "");
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return undefined;
    const fit = () => {
      element.textContent = full;
      if (element.scrollWidth <= element.clientWidth + 1 || element.clientWidth === 0) return;
      element.textContent = cutToWidth(full, (candidate) => {
        element.textContent = candidate;
        return element.scrollWidth <= element.clientWidth + 1;
      });
    };
    fit();
    if (typeof ResizeObserver !== "function") return undefined;
    const observer = new ResizeObserver(fit);
    observer.observe(element);
    return () => observer.disconnect();
  }, [full]);
  return html`<span
    ref=${ref}
    dir="auto"
    title=${full}
    data-testid=${testId}
    class=${[css({ display: "block", minWidth: 0, overflow: "hidden", whiteSpace: "nowrap", textOverflow: "ellipsis", textAlign: "left" }), className].filter(Boolean).join(" ")}
  ></span>`;
}

// The longest start of `text` that `fits` with "…" after it: whole words while one fits, else
// whole characters (a title of one long word).
export function cutToWidth(text, fits) {
  const words = text.trim().split(/(\s+)/u);
  const wordStarts = [];
  for (let i = 0; i < words.length; i += 2) wordStarts.push(words.slice(0, i + 1).join(""));
  let best = null;
  let low = 0;
  let high = wordStarts.length - 2; // the whole text does not fit
  while (low <= high) {
    const mid = (low + high) >> 1;
    const candidate = `${wordStarts[mid]}…`;
    if (fits(candidate)) {
      best = candidate;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (best) return best;
  const characters = [...text.trim()];
  low = 1;
  high = characters.length - 1;
  best = "…";
  while (low <= high) {
    const mid = (low + high) >> 1;
    const candidate = `${characters.slice(0, mid).join("").trimEnd()}…`;
    if (fits(candidate)) {
      best = candidate;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return best;
}

// A small inline label in one of the theme's tones.
export function ToneChip({ tone = "neutral", children }) {
  const css = useCss();
  const theme = useTheme();
  const colours = theme.palette.tone[tone] ?? theme.palette.tone.neutral;
  return html`<span
    class=${css({
      display: "inline-flex",
      alignItems: "center",
      height: "20px",
      paddingInline: "8px",
      borderRadius: "6px",
      border: `1px solid ${colours.border}`,
      backgroundColor: colours.fill,
      color: colours.text,
      ...theme.typography.caption,
      fontWeight: 600,
      whiteSpace: "nowrap",
    })}
  >${children}</span>`;
}

// The main landmark of every window: its title and its content, in one of three forms.
// A footer stays in place only while it takes at most this share of the window's height; a taller
// one (large text in a window the screen keeps short) scrolls with the page, which would otherwise
// be left a slit to read through.
export const FIXED_FOOTER_SHARE = 1 / 3;

// Whether the footer of `main` (its last child) scrolls with the page: measured at every change
// of either's size.
function useFooterFlows(enabled) {
  const ref = useRef(null);
  const [flows, setFlows] = useState(false);
  useLayoutEffect(() => {
    const main = ref.current;
    if (!enabled || !main) return undefined;
    const measure = () => {
      const footer = main.lastElementChild;
      const height = main.clientHeight;
      if (!footer || height === 0) return;
      setFlows(footer.getBoundingClientRect().height > height * FIXED_FOOTER_SHARE);
    };
    measure();
    if (typeof ResizeObserver !== "function") return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(main);
    if (main.lastElementChild) observer.observe(main.lastElementChild);
    return () => observer.disconnect();
  }, [enabled]);
  return { ref, flows: enabled && flows };
}

export function WindowFrame({ label, titleKey, children, hiddenTitle = false, fill = false, centered = false, mark, footer }) {
  const css = useCss();
  const theme = useTheme();
  const footerLayout = useFooterFlows(Boolean(footer));
  const title = html`<h1 class=${css({ margin: 0, ...theme.typography.h5, ...(hiddenTitle ? visuallyHidden : {}) })}>
    ${t(titleKey)}
  </h1>`;
  const common = { "data-window": label, "data-direction": theme.direction };
  if (footer) {
    const flows = footerLayout.flows;
    return html`<main
      ref=${footerLayout.ref}
      ...${common}
      data-footer=${flows ? "scrolls" : "fixed"}
      class=${css({ position: "relative", height: "100dvh", display: "flex", flexDirection: "column", overflowY: flows ? "auto" : "visible" })}
    >
      <div
        data-testid="window-scroll"
        class=${css({ flex: flows ? "0 0 auto" : "1 1 auto", minHeight: 0, overflowY: flows ? "visible" : "auto", padding: space(4) })}
      >
        ${title}${children}
      </div>
      ${footer}
    </main>`;
  }
  if (centered) {
    return html`<main
      ...${common}
      class=${css({
        position: "relative",
        minHeight: "100dvh",
        padding: space(6),
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        textAlign: "center",
      })}
    >${mark}${title}${children}</main>`;
  }
  return html`<main ...${common} class=${css({ position: "relative", padding: fill ? 0 : space(4) })}>${title}${children}</main>`;
}

// A linear progress bar: determinate with `percent` (0 to 100), else an indeterminate bar that
// slides, or stands still under reduced motion. With `label` it is a progress bar for assistive
// technology; without, it is hidden from it.
export function LinearProgress({ percent, label, className, testId }) {
  const css = useCss();
  const styles = useTheme().components.linearProgress;
  const determinate = percent !== undefined && percent !== null;
  const bar = determinate
    ? { ...styles.bar, width: `${percent}%` }
    : {
        ...styles.bar,
        position: "absolute",
        insetBlock: 0,
        width: "40%",
        animation: "vl-slide 1.2s ease-in-out infinite",
        "@media (prefers-reduced-motion: reduce)": { animation: "none", width: "100%", opacity: 0.5 },
      };
  return html`<div
    role=${label ? "progressbar" : undefined}
    aria-hidden=${label ? undefined : "true"}
    aria-label=${label}
    aria-valuemin=${label && determinate ? 0 : undefined}
    aria-valuemax=${label && determinate ? 100 : undefined}
    aria-valuenow=${label && determinate ? percent : undefined}
    data-testid=${testId}
    class=${join(css({ ...styles.root, position: "relative" }), className)}
  ><div data-indeterminate=${determinate ? undefined : "true"} class=${css(bar)}></div></div>`;
}

// Esc closes a framed window (settings, first run, an idle sign-in), as it hides the tray.
// `enabled` false leaves Esc to the view; a key another handler took is left alone. The listener
// reads `enabled` as last drawn: effects run a frame after the page changes, and a key pressed in
// between must be taken as what the page shows.
export function useEscapeCloses(enabled = true) {
  const drawn = useRef(enabled);
  drawn.current = enabled;
  useEffect(() => {
    const key = (event) => {
      if (drawn.current && event.key === "Escape" && !event.defaultPrevented) closeWindow();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, []);
}
