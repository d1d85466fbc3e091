// Window label → view.
import { AskWindow } from "./ask/index.js";
import { BadgeWindow } from "./badge/index.js";
import { FirstRunWindow } from "./first-run/index.js";
import { SignInWindow } from "./sign-in/index.js";
import { SettingsWindow } from "./settings/index.js";
import { TrayWindow } from "./tray/index.js";

export const viewsByLabel = {
  tray: TrayWindow,
  "sign-in": SignInWindow,
  "first-run": FirstRunWindow,
  settings: SettingsWindow,
  ask: AskWindow,
  badge: BadgeWindow,
};
