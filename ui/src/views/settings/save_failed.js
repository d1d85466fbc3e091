// The save-failure line: "Could not save. Try again.", and after it what went wrong when the
// native side answered one of the codes for this computer's own files; any other refusal (the
// server's, a text of the system's) gets the first sentence alone.
import { t } from "../../catalogue.js";

const REASONS = new Set(["prefs_unavailable", "login_item_failed", "model_not_removed"]);

export function saveFailedText(reason) {
  const first = t("settings.saveFailed");
  return REASONS.has(reason) ? `${first} ${t(`settings.saveFailedReason.${reason}`)}` : first;
}
