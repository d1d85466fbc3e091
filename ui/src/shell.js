// The shell every window runs first: the snapshot and appearance the page follows, the language
// and direction, the theme, and the view of the window's label.
import { invokeCommand, onAppearance, subscribeSnapshot } from "./bridge.js";
import { applyLanguage, directionOf } from "./catalogue.js";
import { WindowFrame } from "./components.js";
import { AppearanceContext, StyleCacheContext, ThemeContext } from "./context.js";
import { html, useEffect, useLayoutEffect, useMemo, useState } from "./preact.js";
import { styleCacheFor } from "./style.js";
import { createTheme } from "./theme.js";
import { viewsByLabel } from "./views/index.js";

const CHOICES = new Set(["system", "light", "dark"]);

const pageHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

// {snapshot, error}: the first "snapshot" event wins over any answer of `get_snapshot`; the
// request goes out at once and again when the listener is in place, so nothing emitted in
// between is missed. A hidden window draws its first snapshot (so its frame and its size are
// there before it is shown), then only keeps the latest one and draws it when it is shown: six
// hidden pages redrawing the elapsed time every second would keep the web content process busy
// through every recording.
export function useSnapshot() {
  const [state, setState] = useState({ snapshot: null, error: null });
  useEffect(() => {
    let eventSeen = false;
    let live = true;
    let drawn = false;
    let held = null;
    const take = (snapshot) => {
      if (drawn && pageHidden()) {
        held = { snapshot };
        return;
      }
      held = null;
      drawn = true;
      setState({ snapshot, error: null });
    };
    const shown = () => {
      if (!live || pageHidden() || !held) return;
      const { snapshot } = held;
      held = null;
      setState({ snapshot, error: null });
    };
    const request = () => {
      invokeCommand("get_snapshot").then(
        (snapshot) => {
          if (live && !eventSeen) take(snapshot);
        },
        (failure) => {
          if (!live || eventSeen) return;
          console.error("get_snapshot failed", failure);
          const error = failure ?? new Error("get_snapshot failed");
          setState((previous) => ({ ...previous, error }));
        },
      );
    };
    const unsubscribe = subscribeSnapshot((snapshot) => {
      eventSeen = true;
      if (live) take(snapshot);
    }, request);
    document.addEventListener("visibilitychange", shown);
    request();
    return () => {
      live = false;
      document.removeEventListener("visibilitychange", shown);
      unsubscribe();
    };
  }, []);
  return state;
}

function systemIsDark() {
  return typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)").matches : false;
}

// {choice, mode}: any "appearance" event wins over the answer of `get_appearance`; with the
// choice "system" the page follows the system's colour scheme at once.
export function useAppearance() {
  const [choice, setChoice] = useState("system");
  const [dark, setDark] = useState(systemIsDark);
  useEffect(() => {
    if (typeof matchMedia !== "function") return undefined;
    const query = matchMedia("(prefers-color-scheme: dark)");
    const changed = () => setDark(query.matches);
    changed();
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  useEffect(() => {
    let eventSeen = false;
    let live = true;
    const unsubscribe = onAppearance((value) => {
      eventSeen = true;
      if (live && CHOICES.has(value)) setChoice(value);
    });
    invokeCommand("get_appearance").then(
      (value) => {
        if (live && !eventSeen && CHOICES.has(value)) setChoice(value);
      },
      (error) => console.error("get_appearance failed", error),
    );
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);
  const mode = choice === "dark" || (choice === "system" && dark) ? "dark" : "light";
  return useMemo(() => ({ choice, mode }), [choice, mode]);
}

// The component library's baseline: the page layer, focus outlines and reduced motion, written
// into one style element and replaced only when the theme changes.
function Baseline({ theme, cache }) {
  useLayoutEffect(() => {
    let element = document.querySelector("style[data-vl-baseline]");
    if (!element) {
      element = document.createElement("style");
      element.dataset.vlBaseline = "";
      document.head.prepend(element);
    }
    element.textContent = cache.globalText(theme.components.baseline);
  }, [theme, cache]);
  return null;
}

export function WindowHost({ label, snapshot, language, appearance, failed }) {
  const direction = directionOf(language);
  const theme = useMemo(() => createTheme(appearance.mode, direction), [appearance.mode, direction]);
  // The catalogue switches during this render, before any view reads a text, and the document's
  // lang and dir with it: a change of locale never paints a frame in the old direction.
  applyLanguage(language);
  useLayoutEffect(() => {
    document.documentElement.style.colorScheme = appearance.mode;
  }, [appearance.mode]);
  const View = viewsByLabel[label];
  if (!View) return null;
  const cache = styleCacheFor(direction);
  const content =
    failed && !snapshot
      ? html`<${WindowFrame} label=${label} titleKey="windows.stateError.message" />`
      : html`<${View} snapshot=${snapshot} />`;
  return html`<${StyleCacheContext.Provider} value=${cache}>
    <${ThemeContext.Provider} value=${theme}>
      <${AppearanceContext.Provider} value=${appearance}>
        <${Baseline} theme=${theme} cache=${cache} />
        ${content}
      </${AppearanceContext.Provider}>
    </${ThemeContext.Provider}>
  </${StyleCacheContext.Provider}>`;
}

export function AppRoot({ label, initialLanguage }) {
  const { snapshot, error } = useSnapshot();
  const appearance = useAppearance();
  const language = snapshot && snapshot.locale ? snapshot.locale : initialLanguage;
  const failed = !snapshot && error !== null;
  return html`<${WindowHost} label=${label} snapshot=${snapshot} language=${language} appearance=${appearance} failed=${failed} />`;
}
