// The design tokens of all six windows and the theme factory that turns them, a mode and a text
// direction into the theme the components and views read. Views take every colour and size from
// here, never literal values of their own.

export const spacing = { unit: 4, 1: 4, 2: 8, 3: 12, 4: 16, 5: 20, 6: 24 };
export const space = (n) => `${n * spacing.unit}px`;

export const stroke = { hairline: 1, strong: 2 };

const px = (n) => `${n}px`;
export const radii = {
  bar: 3, tag: 4, small: 6, control: 8, menu: 10, card: 12, dialog: 16, toast: 12, panel: 12, pill: 999, round: "50%",
};
export const radiiCss = Object.fromEntries(
  Object.entries(radii).map(([key, value]) => [key, typeof value === "number" ? px(value) : value]),
);

export const controls = {
  height: 36, paddingX: 14, fieldPaddingX: 12, gap: 6, chip: 22, chipSmall: 20, navItem: 34, menuItem: 32,
  toggle: { width: 34, height: 20, knob: 16 }, progress: 4,
};

export const iconSizes = { xs: 12, sm: 14, md: 16, lg: 20, xl: 26, brand: 22 };

export const fontWeights = { regular: 400, medium: 500, semibold: 600, bold: 700 };

const systemFonts = "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif";
const arabicFallback = "'Geeza Pro', 'Noto Naskh Arabic', Tahoma";
export const fontStacks = {
  ltr: `'Inter', ${systemFonts}`,
  rtl: `'IBM Plex Sans Arabic', 'Inter', ${arabicFallback}, ${systemFonts}`,
};

const type = (fontSize, fontWeight, lineHeight, other = {}) => ({
  fontSize: px(fontSize), fontWeight, lineHeight, letterSpacing: "normal", textTransform: "none", ...other,
});
export const typeScale = {
  overline: type(11, 600, 1.45, { letterSpacing: "0.06em", textTransform: "uppercase" }),
  caption: type(12, 400, 1.45),
  small: type(12, 400, 1.45),
  control: type(14, 500, 1.4),
  body: type(13, 400, 1.45),
  reading: type(14, 400, 1.55),
  secondary: type(13, 400, 1.5),
  notes: type(15, 400, 1.65),
  item: type(15, 600, 1.4),
  lead: type(14, 600, 1.45),
  title: type(16, 600, 1.4),
  section: type(18, 600, 1.35, { letterSpacing: "-0.005em" }),
  heading: type(18, 600, 1.35),
  headline: type(22, 600, 1.25, { letterSpacing: "-0.01em" }),
  page: type(24, 600, 1.25, { letterSpacing: "-0.015em" }),
};

// Text variants: type style, colour key (null: inherited) and the element they render as.
export const textVariants = {
  pageTitle: { style: "page", color: null, element: "h1" },
  sectionTitle: { style: "section", color: null, element: "h2" },
  itemTitle: { style: "item", color: null, element: "p" },
  body: { style: "reading", color: null, element: "p" },
  prose: { style: "notes", color: null, element: "p" },
  meta: { style: "secondary", color: "inkSecondary", element: "p" },
  label: { style: "overline", color: "inkMuted", element: "span" },
  figure: { style: "headline", color: null, element: "p" },
  controlText: { style: "control", color: null, element: "span" },
  chipText: { style: "caption", weight: 500, color: null, element: "span" },
};

// The component library's own variants on the scale.
export const libraryVariants = {
  h1: "page", h2: "section", h3: "heading", h4: "heading", h5: "title", h6: "title", subtitle1: "lead",
  subtitle2: "control", body1: "body", body2: "small", button: "control", caption: "caption", overline: "overline",
};

export const motion = { quick: "120ms", curve: "cubic-bezier(0.2, 0, 0, 1)" };
export const zIndex = { appBar: 1100, drawer: 1200, dialog: 1300, toast: 1400, tooltip: 1500 };

const tone = (fill, text, border, dot) => ({ fill, text, border, dot });
const badLight = tone("#FDECEC", "#B01C1C", "#F3C4C4", "#EF4444");
const badDark = tone("#3B171D", "#FCA5A5", "#6B2A33", "#EF4444");
const pair = (fill, text) => ({ fill, text });

export const palettes = {
  light: {
    ink: "#11163A", inkHover: "#262C55", inkSecondary: "#4A5068", inkMuted: "#5E6377", paper: "#FAF6F1",
    canvas: "#FFFFFF", surface: "#FFFFFF", raised: "#FFFFFF", rail: "#F6F7F9", rule: "#E4E6EB", edge: "#D6D9E0",
    line: "#E8E1D8", lineStrong: "#80859A", lineDecor: "#D6CDC1", soft: "#F0F1F4", accent: "#E8603C",
    accentInk: "#B5432A", accentSoft: "#FBEAE3", accentHover: "#DB5A33",
    statusFill: { success: "#10B981", warning: "#F59E0B", error: "#EF4444", info: "#2A2F57" },
    statusText: { success: "#05684A", warning: "#93460A", error: "#B01C1C", info: "#2A2F57" },
    scrim: "rgba(17, 22, 58, 0.4)", shade: "#11163A",
    tone: {
      info: tone("#EEF0F6", "#2A2F57", "#D9DCE8", "#2A2F57"),
      ok: tone("#E6F6EF", "#05684A", "#A7E3CB", "#10B981"),
      warn: tone("#FEF3E2", "#93460A", "#F7D49A", "#F59E0B"),
      bad: badLight,
      neutral: tone("#F0F1F4", "#4A5068", "#D6D9E0", "#8A8FA3"),
      recording: badLight,
    },
    avatarTones: [
      pair("#E0F2FE", "#075985"), pair("#EDE9FE", "#5B21B6"), pair("#FEF3C7", "#92400E"),
      pair("#DCFCE7", "#166534"), pair("#FBEAE3", "#A23821"),
    ],
    searchHit: pair("#FDE7B0", "#11163A"),
  },
  dark: {
    ink: "#EDEEF3", inkHover: "#D5D8E3", inkSecondary: "#B2B7C9", inkMuted: "#9AA0B5", paper: "#0E1230",
    canvas: "#10131F", surface: "#151827", raised: "#1C2032", rail: "#0C0E18", rule: "#272B3E", edge: "#33384E",
    line: "#3F4790", lineStrong: "#737A96", lineDecor: "#3B4280", soft: "#1F2335", accent: "#E8603C",
    accentInk: "#FF9977", accentSoft: "#33202A", accentHover: "#DB5A33",
    statusFill: { success: "#10B981", warning: "#F59E0B", error: "#EF4444", info: "#8B92D9" },
    statusText: { success: "#6EE7B7", warning: "#FBBF24", error: "#FCA5A5", info: "#C9CDF0" },
    scrim: "rgba(4, 6, 14, 0.6)", shade: "#02030C",
    tone: {
      info: tone("#1E2542", "#C9CDF0", "#2E3662", "#8B92D9"),
      ok: tone("#0F2E26", "#6EE7B7", "#1F5C4A", "#10B981"),
      warn: tone("#33270F", "#FBBF24", "#5C4515", "#F59E0B"),
      bad: badDark,
      neutral: tone("#22263A", "#C1C5D4", "#343A52", "#7B82A6"),
      recording: badDark,
    },
    avatarTones: [
      pair("#0C3550", "#7DD3FC"), pair("#2E2064", "#C4B5FD"), pair("#3A2A0C", "#FCD34D"),
      pair("#0F3A30", "#86EFAC"), pair("#3B1E2A", "#FF9977"),
    ],
    searchHit: pair("#5A4A12", "#FAF6F1"),
  },
};

const shadowLists = {
  light: { bar: [[1, 2, 0.04], [6, 16, 0.08]], overlay: [[1, 3, 0.06], [12, 32, 0.14]] },
  dark: { bar: [[1, 2, 0.4], [6, 16, 0.4]], overlay: [[1, 3, 0.5], [16, 40, 0.55]] },
};
const inkTints = { light: { hover: 0.04, pressed: 0.08, selected: 0.06 }, dark: { hover: 0.06, pressed: 0.1, selected: 0.09 } };
export const focusRing = { width: 3, opacity: 0.18 };

const HEX = /^#[0-9A-Fa-f]{6}$/;
function channels(hex) {
  if (typeof hex !== "string" || !HEX.test(hex)) throw new Error(`Expected a #RRGGBB colour, got ${JSON.stringify(hex)}`);
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

function luminance(hex) {
  const [r, g, b] = channels(hex).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);

// The light ink on a background where it reads at least as well as white, else white; the same
// rule in both modes.
export function contrastTextOn(hex) {
  const background = luminance(hex);
  const ink = palettes.light.ink;
  return contrast(background, luminance(ink)) >= contrast(background, 1) ? ink : "#FFFFFF";
}

export function tint(hex, strength) {
  const [r, g, b] = channels(hex);
  if (typeof strength !== "number" || Number.isNaN(strength) || strength < 0 || strength > 1)
    throw new Error(`Expected a strength from 0 to 1, got ${JSON.stringify(strength)}`);
  return `rgba(${r}, ${g}, ${b}, ${strength})`;
}

const shadow = (list, shade) => list.map(([y, blur, opacity]) => `0 ${y}px ${blur}px ${tint(shade, opacity)}`).join(", ");
const transition = (...properties) => properties.map((p) => `${p} ${motion.quick} ${motion.curve}`).join(", ");

function buildLayers(p, shadows, tints) {
  const parts = {
    card: { fill: p.surface, edge: p.edge, shadow: "none" },
    panel: { fill: p.rail, edge: p.rule, shadow: "none" },
    bar: { fill: p.surface, edge: p.edge, shadow: shadows.bar },
    overlay: { fill: p.raised, edge: p.edge, shadow: shadows.overlay },
    control: { fill: p.surface, edge: p.edge, shadow: "none" },
  };
  const style = (kind, withShadow) => ({
    backgroundColor: parts[kind].fill,
    backgroundImage: "none",
    border: `${stroke.hairline}px solid ${parts[kind].edge}`,
    boxShadow: withShadow ? parts[kind].shadow : "none",
  });
  return {
    card: style("card", false),
    panel: style("panel", false),
    bar: style("bar", false),
    overlay: style("overlay", true),
    control: style("control", false),
    page: { background: p.canvas },
    parts,
    focusRing: `0 0 0 ${focusRing.width}px ${tint(p.accent, focusRing.opacity)}`,
    divider: p.rule,
    well: p.soft,
    item: { background: p.soft, border: "none", boxShadow: "none" },
    strip: { background: p.canvas },
    hover: tints.hover,
    pressed: tints.pressed,
    selected: tints.selected,
  };
}

function buildComponents(p, layers, typography) {
  const t = typography;
  const focusOutline = {
    "&:focus-visible": { outline: `${stroke.strong}px solid ${p.accentInk}`, outlineOffset: px(2) },
  };
  // A disabled button of any variant: the disabled ink, no pointer and no hover. The selector
  // pair outranks the variants' own hover rules whatever order their rules are written in.
  const DISABLED = "&:disabled, &:disabled:hover";
  const disabled = (look = {}) => ({ [DISABLED]: { cursor: "default", color: p.inkMuted, ...look } });
  const contained = (background, hover) => ({
    backgroundColor: background,
    color: contrastTextOn(background),
    border: "none",
    "&:hover": { backgroundColor: hover },
    ...disabled({ backgroundColor: p.soft }),
  });
  return {
    baseline: {
      body: { ...layers.page, margin: 0, minHeight: "100dvh", fontFamily: t.fontFamily, color: p.ink, ...typeScale.body },
      "*, *::before, *::after": { boxSizing: "border-box" },
      // The indeterminate progress bar slides along the line, toward its end in either direction.
      "@keyframes vl-slide": { "0%": { insetInlineStart: "-40%" }, "100%": { insetInlineStart: "100%" } },
      "button, a, input, select, textarea, [role='button'], [role='switch'], [tabindex]": focusOutline,
      "@media (prefers-reduced-motion: reduce)": {
        "*, *::before, *::after": {
          transitionDuration: "0s !important",
          animationDuration: "0s !important",
        },
      },
    },
    button: {
      root: {
        boxShadow: "none",
        height: px(controls.height),
        minHeight: px(controls.height),
        minWidth: 0,
        padding: `0 ${controls.paddingX}px`,
        gap: px(controls.gap),
        borderRadius: radiiCss.control,
        whiteSpace: "nowrap",
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        cursor: "pointer",
        fontFamily: "inherit",
        ...typeScale.control,
        transition: transition("background-color", "border-color", "color"),
        ...disabled(),
        ...focusOutline,
      },
      contained: {
        primary: contained(p.ink, p.inkHover),
        secondary: contained(p.ink, p.inkHover),
        error: contained(p.statusText.error, p.statusText.error),
        success: contained(p.statusText.success, p.statusText.success),
        warning: contained(p.statusText.warning, p.statusText.warning),
      },
      outlined: {
        base: {
          ...layers.control,
          color: p.ink,
          "&:hover": { backgroundColor: p.soft, borderColor: p.edge },
          ...disabled({ backgroundColor: "transparent", borderColor: p.rule }),
        },
        primary: { color: p.ink, "&:hover": { borderColor: p.edge } },
        error: {
          color: p.statusText.error,
          borderColor: p.tone.bad.border,
          "&:hover": { borderColor: p.statusText.error, backgroundColor: p.tone.bad.fill },
        },
      },
      text: {
        base: { background: "transparent", border: "none", paddingInline: px(12), ...disabled({ backgroundColor: "transparent" }) },
        primary: { color: p.ink, "&:hover": { backgroundColor: layers.hover } },
        error: { color: p.statusText.error, "&:hover": { backgroundColor: p.tone.bad.fill } },
      },
    },
    iconButton: {
      width: px(controls.height),
      height: px(controls.height),
      padding: 0,
      borderRadius: radiiCss.control,
      color: p.inkSecondary,
      background: "transparent",
      border: "none",
      display: "inline-flex",
      alignItems: "center",
      justifyContent: "center",
      cursor: "pointer",
      transition: transition("background-color", "color"),
      "&:hover": { backgroundColor: layers.hover, color: p.ink },
      "&:active": { backgroundColor: layers.pressed },
      ...disabled({ backgroundColor: "transparent" }),
      ...focusOutline,
    },
    toggleButton: {
      group: { display: "inline-flex", borderRadius: radiiCss.control },
      root: {
        border: `${stroke.hairline}px solid ${p.lineStrong}`,
        backgroundColor: layers.parts.control.fill,
        color: p.ink,
        textTransform: "none",
        height: px(controls.height),
        padding: `0 ${controls.paddingX}px`,
        fontFamily: "inherit",
        ...typeScale.control,
        cursor: "pointer",
        borderRadius: 0,
        transition: transition("background-color", "border-color", "color"),
        "&[aria-pressed='true'], &[aria-pressed='true']:hover": { backgroundColor: p.ink, color: p.surface },
        ...focusOutline,
      },
      // Written for left-to-right; the right-to-left style cache swaps the corners.
      first: { borderTopLeftRadius: radiiCss.control, borderBottomLeftRadius: radiiCss.control },
      last: { borderTopRightRadius: radiiCss.control, borderBottomRightRadius: radiiCss.control },
      notFirst: { marginLeft: px(-stroke.hairline) },
    },
    textField: {
      root: {
        height: px(controls.height),
        minHeight: px(controls.height),
        borderRadius: radiiCss.control,
        backgroundColor: layers.parts.control.fill,
        ...typeScale.control,
        fontWeight: 400,
        border: `${stroke.hairline}px solid ${p.lineStrong}`,
        padding: `0 ${controls.fieldPaddingX}px`,
        color: p.ink,
        fontFamily: "inherit",
        "&:hover": { borderColor: p.inkSecondary },
        "&:focus, &:focus-within": { borderColor: p.ink, boxShadow: layers.focusRing, outline: "none" },
        "&[aria-invalid='true']": { borderColor: p.statusText.error },
        "&:disabled": { backgroundColor: p.soft },
      },
      multiline: { height: "auto", minHeight: px(controls.height), padding: `8px ${controls.fieldPaddingX}px` },
      label: { ...typeScale.control, fontWeight: 400, color: p.inkSecondary, "&:focus-within": { color: p.ink } },
      hint: { ...typeScale.secondary, marginInline: 0, color: p.inkSecondary },
    },
    select: { display: "flex", alignItems: "center", height: "100%", paddingBlock: 0 },
    switch: {
      root: {
        position: "relative",
        width: px(controls.toggle.width),
        height: px(controls.toggle.height),
        padding: 0,
        flexShrink: 0,
        border: "none",
        borderRadius: radiiCss.pill,
        backgroundColor: p.lineStrong,
        cursor: "pointer",
        transition: transition("background-color"),
        "&[aria-checked='true']": { backgroundColor: p.accent, opacity: 1 },
        "&:disabled": { opacity: 0.5, cursor: "default" },
        "&:focus-visible": { outline: "none" },
        "&:focus-visible > span": { outline: `${stroke.strong}px solid ${p.accentInk}`, outlineOffset: px(2) },
      },
      knob: {
        position: "absolute",
        top: px(2),
        insetInlineStart: px(2),
        width: px(controls.toggle.knob),
        height: px(controls.toggle.knob),
        borderRadius: radiiCss.round,
        backgroundColor: palettes.light.surface,
        boxShadow: "none",
        transition: transition("inset-inline-start"),
      },
      // The knob travels the track's width less its height, toward the end of the line in
      // either direction.
      knobOn: { insetInlineStart: px(2 + controls.toggle.width - controls.toggle.height) },
    },
    checkable: { color: p.lineStrong, accentColor: p.accentInk, "&:checked": { color: p.accentInk } },
    linearProgress: {
      root: { height: px(controls.progress), borderRadius: radiiCss.bar, backgroundColor: layers.well, overflow: "hidden" },
      bar: { height: "100%", backgroundColor: p.accent, borderRadius: radiiCss.bar },
    },
    circularProgress: { color: p.inkSecondary },
    skeleton: { backgroundColor: layers.well },
    chip: {
      height: px(controls.chip),
      borderRadius: radiiCss.small,
      paddingInline: px(8),
      ...typeScale.caption,
      fontWeight: 500,
      "&[data-size='small']": { height: px(controls.chipSmall) },
    },
    tabs: {
      root: { minHeight: 0, borderBottom: `${stroke.hairline}px solid ${p.rule}`, display: "flex", gap: px(24) },
      indicator: { height: px(2), backgroundColor: p.accent },
      tab: {
        minWidth: 0, minHeight: 0, padding: "12px 0", ...typeScale.control, color: p.inkSecondary,
        "&[aria-selected='true']": { color: p.ink },
      },
    },
    dialog: {
      paper: { ...layers.overlay, borderRadius: radiiCss.dialog },
      title: { padding: "16px 24px", borderBottom: `${stroke.hairline}px solid ${p.rule}`, ...typeScale.section },
      content: { padding: "20px 24px" },
      actions: { padding: "16px 24px", gap: px(8), borderTop: `${stroke.hairline}px solid ${p.rule}` },
    },
    drawer: {
      paper: { ...layers.overlay, borderTop: "none", borderBottom: "none" },
      bottom: { borderTopLeftRadius: radiiCss.dialog, borderTopRightRadius: radiiCss.dialog, borderBottom: "none" },
    },
    menu: {
      paper: { ...layers.overlay, borderRadius: radiiCss.menu },
      list: { padding: px(4) },
      option: { minHeight: px(controls.menuItem), borderRadius: radiiCss.small },
      item: {
        padding: "0 8px", ...typeScale.reading,
        "&:hover": { backgroundColor: layers.hover },
        "&[aria-selected='true'], &[aria-selected='true']:hover": { backgroundColor: layers.selected },
      },
    },
    listSubheader: { background: "transparent", lineHeight: "normal" },
    divider: { borderColor: p.rule },
    tooltip: {
      root: {
        backgroundColor: p.ink, color: contrastTextOn(p.ink), borderRadius: radiiCss.small, padding: "4px 8px",
        ...typeScale.caption,
      },
      arrow: { color: p.ink },
    },
    link: {
      color: p.accentInk, fontWeight: 500, textDecoration: "none", "&:hover": { textDecoration: "underline" },
      ...focusOutline,
    },
    backdrop: { backgroundColor: p.scrim },
  };
}

const cache = new Map();

// The theme of a page for a mode ("light" or "dark") and a direction ("ltr" or "rtl"); one value
// per pair, so a new snapshot never rebuilds styles.
export function createTheme(mode = "light", direction = "ltr") {
  const key = `${mode}/${direction}`;
  if (cache.has(key)) return cache.get(key);
  const p = palettes[mode] ?? palettes.light;
  const tints = Object.fromEntries(Object.entries(inkTints[mode] ?? inkTints.light).map(([k, v]) => [k, tint(p.ink, v)]));
  const shadows = Object.fromEntries(
    Object.entries(shadowLists[mode] ?? shadowLists.light).map(([k, list]) => [k, shadow(list, p.shade)]),
  );
  const layers = buildLayers(p, shadows, tints);
  const status = (name) => ({ main: p.statusFill[name], contrastText: contrastTextOn(p.statusFill[name]) });
  const palette = {
    ...p,
    mode,
    primary: { main: p.ink, light: p.soft, dark: p.inkHover, contrastText: contrastTextOn(p.ink) },
    secondary: { main: p.ink, contrastText: contrastTextOn(p.ink) },
    success: status("success"),
    warning: status("warning"),
    error: status("error"),
    info: status("info"),
    background: { default: p.canvas, paper: p.surface },
    text: { primary: p.ink, secondary: p.inkSecondary, disabled: p.inkMuted },
    divider: p.rule,
    action: {
      active: p.inkSecondary, hover: tints.hover, selected: tints.selected, disabled: p.inkMuted,
      disabledBackground: p.soft,
    },
  };
  const typography = {
    fontFamily: fontStacks[direction] ?? fontStacks.ltr,
    fontWeightLight: 400, fontWeightRegular: 400, fontWeightMedium: 500, fontWeightBold: 700,
    ...Object.fromEntries(Object.entries(libraryVariants).map(([variant, style]) => [variant, typeScale[style]])),
    variants: Object.fromEntries(
      Object.entries(textVariants).map(([name, v]) => [
        name,
        {
          ...typeScale[v.style],
          ...(v.weight ? { fontWeight: v.weight } : {}),
          ...(v.color ? { color: p[v.color] } : {}),
          element: v.element,
        },
      ]),
    ),
  };
  const theme = Object.freeze({
    mode,
    direction,
    palette,
    spacing: (n) => space(n),
    spacingUnit: spacing.unit,
    shape: { borderRadius: radii.control },
    shadows: Array(25).fill("none"),
    layers,
    zIndex: { ...zIndex, modal: zIndex.dialog, snackbar: zIndex.toast },
    typography,
    transitions: { duration: motion.quick, easing: motion.curve, of: transition },
    components: buildComponents(p, layers, typography),
  });
  cache.set(key, theme);
  return theme;
}
