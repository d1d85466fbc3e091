// Numbers, dates and lists in the UI language, always with Latin digits (also in Arabic).
import { currentLanguage } from "./catalogue.js";

export const localeTag = (lang = currentLanguage()) => `${lang}-u-nu-latn`;

// English lists are written the catalogue's way, without a comma before "and" (a, b and c),
// which is international English's form rather than the American one.
const listTag = (lang) => (lang === "en" ? "en-001-u-nu-latn" : localeTag(lang));

export function formatList(items, lang = currentLanguage()) {
  return new Intl.ListFormat(listTag(lang), { style: "long", type: "conjunction" }).format(items.map(String));
}

export function formatNumber(value, options, lang = currentLanguage()) {
  return new Intl.NumberFormat(localeTag(lang), options).format(value);
}

export function formatDate(value, options, lang = currentLanguage()) {
  return new Intl.DateTimeFormat(localeTag(lang), options).format(value);
}

// Keeps a name, path, version or model variant in its own direction inside a text of the other.
export const isolate = (value) => `\u2068${value}\u2069`;
