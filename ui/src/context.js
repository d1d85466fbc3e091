// What the window host provides to every view: the style cache of the page's direction, the
// theme, and the shared appearance.
import { createContext, useContext } from "./preact.js";
import { styleCacheFor } from "./style.js";
import { createTheme } from "./theme.js";

export const StyleCacheContext = createContext(styleCacheFor("ltr"));
export const ThemeContext = createContext(createTheme("light", "ltr"));
export const AppearanceContext = createContext({ choice: "system", mode: "light" });

export const useTheme = () => useContext(ThemeContext);
// The class name of a style object in the page's current cache.
export const useCss = () => {
  const cache = useContext(StyleCacheContext);
  return (style) => cache.css(style);
};
// The shared appearance {choice, mode} for any view.
export const useAppearanceContext = () => useContext(AppearanceContext);
