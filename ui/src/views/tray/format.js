// The numbers the tray, badge and ask views show: elapsed time, durations, sizes and moments, in
// the UI language with Latin digits.
import { t } from "../../catalogue.js";
import { SERVER_DEFAULT_TITLE } from "../../constants.js";
import { formatDate, formatNumber } from "../../format.js";

const two = (n) => String(n).padStart(2, "0");

// h:mm:ss from one hour on, else m:ss.
export function formatElapsed(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function formatDuration(minutes) {
  const total = Math.max(0, Math.floor(Number(minutes) || 0));
  const h = Math.floor(total / 60);
  const m = total % 60;
  return h === 0
    ? t("tray.duration.minutes", { minutes: formatNumber(m) })
    : t("tray.duration.hoursMinutes", { hours: formatNumber(h), minutes: two(m) });
}

const GIB = 1073741824;
const MIB = 1048576;

// Gigabytes with at most one decimal from 1 GiB on; below it whole megabytes, never 0.
export function formatSize(bytes) {
  const value = Math.max(0, Number(bytes) || 0);
  if (value >= GIB) return `${formatNumber(value / GIB, { maximumFractionDigits: 1 })} ${t("tray.units.gb")}`;
  return `${formatNumber(Math.max(1, Math.round(value / MIB)))} ${t("tray.units.mb")}`;
}

// A moment in the computer's time zone as a medium date and a short time.
export function formatDateTime(text) {
  const moment = new Date(text);
  if (Number.isNaN(moment.getTime())) return String(text ?? "");
  return formatDate(moment, { dateStyle: "medium", timeStyle: "short" });
}

// A meeting's title as shown: one the server left empty or at its default is the program's own
// untitled text in the UI language.
export function meetingTitle(title) {
  const text = typeof title === "string" ? title.trim() : "";
  return text === "" || text === SERVER_DEFAULT_TITLE ? t("tray.untitled") : title;
}
