// The page's one catalogue and its language. The texts are part of the page (modules made from
// ui/i18n at build time), so the first view already has them.
import ar from "../i18n/ar.js";
import en from "../i18n/en.js";
import { createCatalogue } from "./i18n.js";

export const PRODUCT_NAME = "Velmor";
export const directionOf = (lang) => (lang === "ar" ? "rtl" : "ltr");

// The first language of a page, before any snapshot: Arabic for any Arabic browser language.
export const firstLanguage = (browserLanguage) => (String(browserLanguage ?? "").startsWith("ar") ? "ar" : "en");

// WebKitGTK draws an Arabic word whose last letter carries a positioned mark (a tanween, a
// shadda, a short vowel) in the pages' Arabic font off its line, and loses the space after it:
// in every type style, with or without letter spacing, while the same font in Chromium and the
// system's Arabic fonts in WebKitGTK draw it in place. Turning the font's mark positioning off puts
// the marks in the wrong place, and a joiner after the mark is not in the font, so the word falls
// to another one. Those marks are optional in Arabic writing, so the texts leave them out at the
// end of a word as they are loaded; both copies of the catalogue stay the same, and values put
// into a text later are left as they are.
const WORD_FINAL_MARKS = /[\u064B-\u0652]+(?![\u0621-\u064A\u064B-\u0652])/g;
export const withoutWordFinalMarks = (texts) =>
  typeof texts === "string"
    ? texts.replace(WORD_FINAL_MARKS, "")
    : Object.fromEntries(Object.entries(texts).map(([name, value]) => [name, withoutWordFinalMarks(value)]));

let catalogue = null;

// Sets up the catalogue on first use, else switches it when the language differs; in every case
// the document carries the language and its direction.
export function applyLanguage(lang) {
  if (!catalogue) {
    catalogue = createCatalogue({
      resources: { en, ar: withoutWordFinalMarks(ar) },
      language: lang,
      fallbackLanguage: "en",
      variables: { productName: PRODUCT_NAME },
    });
  } else if (catalogue.language !== lang) {
    catalogue.changeLanguage(lang);
  }
  const root = document.documentElement;
  root.dir = directionOf(lang);
  root.lang = lang;
}

export function currentLanguage() {
  return catalogue ? catalogue.language : "en";
}

// The text of a dotted key in the page's language, with named values.
export function t(key, values, defaultText) {
  if (!catalogue) applyLanguage("en");
  return catalogue.t(key, values, defaultText);
}
