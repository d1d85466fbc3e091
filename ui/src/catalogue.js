// The page's one catalogue and its language. The texts are part of the page (modules made from
// ui/i18n at build time), so the first view already has them.
import ar from "../i18n/ar.js";
import en from "../i18n/en.js";
import { createCatalogue } from "./i18n.js";

export const PRODUCT_NAME = "Velmor";
export const directionOf = (lang) => (lang === "ar" ? "rtl" : "ltr");

// The first language of a page, before any snapshot: Arabic for any Arabic browser language.
export const firstLanguage = (browserLanguage) => (String(browserLanguage ?? "").startsWith("ar") ? "ar" : "en");

let catalogue = null;

// Sets up the catalogue on first use, else switches it when the language differs; in every case
// the document carries the language and its direction.
export function applyLanguage(lang) {
  if (!catalogue) {
    catalogue = createCatalogue({
      resources: { en, ar },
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
