// Window label → view. Each window's view replaces its stand-in here when it is built.
import { placeholderView } from "./placeholder.js";

export const viewsByLabel = {
  tray: placeholderView("tray", "windows.tray.title"),
  "sign-in": placeholderView("sign-in", "windows.signIn.title"),
  "first-run": placeholderView("first-run", "windows.firstRun.title"),
  settings: placeholderView("settings", "windows.settings.title"),
  ask: placeholderView("ask", "windows.ask.title"),
  badge: placeholderView("badge", "windows.badge.title"),
};
