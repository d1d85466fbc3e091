// The pure modules of the front end, as the program carries them (the staged folder).
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

const dist = new URL("../dist/src/", import.meta.url);
const { contrastTextOn, tint, createTheme } = await import(new URL("theme.js", dist));
const { rtlDeclaration, createStyleCache } = await import(new URL("style.js", dist));
const { formatList, formatNumber, isolate } = await import(new URL("format.js", dist));
const { createCatalogue } = await import(new URL("i18n.js", dist));
const { firstLanguage, withoutWordFinalMarks } = await import(new URL("catalogue.js", dist));

const catalogueFile = (lang) => JSON.parse(fs.readFileSync(new URL(`../i18n/${lang}.json`, import.meta.url), "utf8"));

test("contrastTextOn picks the light ink or white, and refuses what is not #RRGGBB", () => {
  for (const [background, want] of [
    ["#EDEEF3", "#11163A"],
    ["#B01C1C", "#FFFFFF"],
    ["#FFFFFF", "#11163A"],
    ["#11163A", "#FFFFFF"],
    ["#E8603C", "#11163A"],
  ]) {
    assert.equal(contrastTextOn(background), want, background);
  }
  for (const bad of ["EDEEF3", "#abc", "#GGGGGG", 12, null]) {
    assert.throws(() => contrastTextOn(bad), { message: `Expected a #RRGGBB colour, got ${JSON.stringify(bad)}` });
  }
});

test("tint writes rgba() and refuses strengths outside 0 to 1", () => {
  assert.equal(tint("#11163A", 0.04), "rgba(17, 22, 58, 0.04)");
  assert.equal(tint("#EDEEF3", 1), "rgba(237, 238, 243, 1)");
  assert.equal(tint("#e8603c", 0), "rgba(232, 96, 60, 0)");
  for (const bad of [1.5, -0.1, NaN, "0.5", undefined]) {
    assert.throws(() => tint("#11163A", bad), { message: `Expected a strength from 0 to 1, got ${JSON.stringify(bad)}` });
  }
  assert.throws(() => tint("red", 0.5), /Expected a #RRGGBB colour, got "red"/);
});

test("createTheme for both modes and directions", () => {
  const cases = [
    { mode: "light", direction: "ltr", canvas: "#FFFFFF", primaryText: "#FFFFFF", hover: "rgba(17, 22, 58, 0.04)", font: "'Inter'" },
    { mode: "light", direction: "rtl", canvas: "#FFFFFF", primaryText: "#FFFFFF", hover: "rgba(17, 22, 58, 0.04)", font: "'IBM Plex Sans Arabic'" },
    { mode: "dark", direction: "ltr", canvas: "#10131F", primaryText: "#11163A", hover: "rgba(237, 238, 243, 0.06)", font: "'Inter'" },
    { mode: "dark", direction: "rtl", canvas: "#10131F", primaryText: "#11163A", hover: "rgba(237, 238, 243, 0.06)", font: "'IBM Plex Sans Arabic'" },
  ];
  for (const c of cases) {
    const name = `${c.mode}/${c.direction}`;
    const theme = createTheme(c.mode, c.direction);
    assert.equal(theme.direction, c.direction, name);
    assert.equal(theme.palette.mode, c.mode, name);
    assert.equal(theme.palette.background.default, c.canvas, name);
    assert.equal(theme.layers.page.background, c.canvas, name);
    assert.equal(theme.palette.primary.contrastText, c.primaryText, name);
    assert.equal(theme.layers.hover, c.hover, name);
    assert.ok(theme.typography.fontFamily.startsWith(c.font), name);
    assert.equal(theme.shadows.length, 25, name);
    assert.ok(theme.shadows.every((s) => s === "none"), name);
    assert.equal(createTheme(c.mode, c.direction), theme, `${name} is built once`);
  }
  // Contained buttons: the dark ink on the dark mode's light ink; white on the light error text.
  const darkPrimary = createTheme("dark", "ltr").components.button.contained.primary;
  assert.deepEqual([darkPrimary.backgroundColor, darkPrimary.color], ["#EDEEF3", "#11163A"]);
  const lightError = createTheme("light", "ltr").components.button.contained.error;
  assert.deepEqual([lightError.backgroundColor, lightError.color], ["#B01C1C", "#FFFFFF"]);
  assert.equal(createTheme().palette.mode, "light");
  assert.equal(
    createTheme("light", "ltr").layers.parts.bar.shadow,
    "0 1px 2px rgba(17, 22, 58, 0.04), 0 6px 16px rgba(17, 22, 58, 0.08)",
  );
  assert.equal(createTheme("dark", "ltr").layers.focusRing, "0 0 0 3px rgba(232, 96, 60, 0.18)");
  assert.equal(createTheme("dark", "rtl").typography.variants.meta.color, "#B2B7C9");
});

test("the right-to-left cache swaps left and right in properties and values", () => {
  const cases = [
    [["margin-left", "4px"], ["margin-right", "4px"]],
    [["left", "0"], ["right", "0"]],
    [["border-top-left-radius", "8px"], ["border-top-right-radius", "8px"]],
    [["border-right", "1px solid #000"], ["border-left", "1px solid #000"]],
    [["text-align", "left"], ["text-align", "right"]],
    [["float", "right"], ["float", "left"]],
    [["padding", "1px 2px 3px 4px"], ["padding", "1px 4px 3px 2px"]],
    [["margin", "0 8px"], ["margin", "0 8px"]],
    [["border-radius", "1px 2px 3px 4px"], ["border-radius", "2px 1px 4px 3px"]],
    [["transform-origin", "left top"], ["transform-origin", "right top"]],
    [["margin-inline-start", "4px"], ["margin-inline-start", "4px"]],
    [["background", "url(/left.png) no-repeat"], ["background", "url(/left.png) no-repeat"]],
  ];
  for (const [input, want] of cases) assert.deepEqual(rtlDeclaration(...input), want, input.join(": "));

  const style = { ".a": { marginLeft: 4, "&:hover": { left: 0 }, "@media (min-width: 1px)": { paddingRight: 2 } } };
  assert.equal(createStyleCache({ key: "vl", doc: null }).globalText(style), ".a{margin-left:4px;}.a:hover{left:0;}@media (min-width: 1px){.a{padding-right:2px;}}");
  assert.equal(createStyleCache({ key: "vlrtl", rtl: true, doc: null }).globalText(style), ".a{margin-right:4px;}.a:hover{right:0;}@media (min-width: 1px){.a{padding-left:2px;}}");
  // A state under a selector list holds for every element of the list, not the last one only.
  const list = { "button, a": { "&:focus-visible": { outline: "none" }, "span, i": { margin: 0 } } };
  assert.equal(
    createStyleCache({ key: "vl", doc: null }).globalText(list),
    "button:focus-visible,a:focus-visible{outline:none;}button span,a span,button i,a i{margin:0;}",
  );
  const rtl = createStyleCache({ key: "vlrtl", rtl: true, doc: null });
  const name = rtl.css({ marginLeft: 4 });
  assert.match(name, /^vlrtl-/);
  assert.equal(rtl.css({ marginLeft: 4 }), name, "one class per style");
});

test("isolate, lists and numbers in the UI language", () => {
  assert.equal(isolate("Zoom"), "\u2068Zoom\u2069");
  assert.equal(formatList(["a", "b", "c"], "en"), "a, b and c");
  assert.equal(formatList(["a", "b"], "en"), "a and b");
  assert.match(formatList(["أ", "ب"], "ar"), /و/);
  for (const lang of ["en", "ar"]) {
    const written = formatNumber(1234567.5, undefined, lang);
    assert.match(written, /1.?234.?567/, lang);
    assert.doesNotMatch(written, /[\u0660-\u0669\u06F0-\u06F9]/, `${lang} writes Latin digits`);
  }
});

test("texts fall back from Arabic to English to the key and keep unfilled placeholders", () => {
  const en = catalogueFile("en");
  const ar = catalogueFile("ar");
  delete ar.tray.status.ready;
  const catalogue = createCatalogue({ resources: { en, ar }, language: "ar", variables: { productName: "Velmor" } });
  assert.equal(catalogue.t("tray.status.ready"), "Ready", "missing in Arabic: the English text");
  assert.equal(catalogue.t("tray.no.such.key"), "tray.no.such.key", "missing in both: the key");
  assert.equal(catalogue.t("tray.destinations.slack", {}, "Slack"), "Slack", "a default text replaces the key");
  assert.equal(catalogue.t("tray.status"), "tray.status", "a branch is not a text");
  catalogue.changeLanguage("en");
  assert.equal(catalogue.t("tray.tooltip"), "Velmor");
  assert.equal(catalogue.t("tray.status.recording"), "Recording {time}", "no value: the braces stay");
  assert.equal(catalogue.t("tray.status.sending", { sent: 1 }), "Sending 1 of {total} pieces");
  assert.equal(catalogue.t("tray.status.callNotRecorded", { app: "<b>R&D</b>" }), "<b>R&D</b> call is on and is not being recorded.");
  assert.equal(catalogue.t("tray.status.recording", { time: "$& $1" }), "Recording $& $1", "values go in as they are");
});

test("a count picks the plural form of its language, else the other form", () => {
  const catalogue = createCatalogue({ resources: { en: catalogueFile("en"), ar: catalogueFile("ar") }, language: "en" });
  const sending = (total) => catalogue.t("tray.status.sending", { sent: 0, total, count: total });
  const cases = [
    ["en", 1, "Sending 0 of 1 piece"],
    ["en", 0, "Sending 0 of 0 pieces"],
    ["en", 3, "Sending 0 of 3 pieces"],
    ["ar", 1, "جارٍ إرسال 0 من 1 جزء"],
    ["ar", 2, "جارٍ إرسال 0 من 2 جزأين"],
    ["ar", 3, "جارٍ إرسال 0 من 3 أجزاء"],
    ["ar", 11, "جارٍ إرسال 0 من 11 جزءًا"],
    ["ar", 100, "جارٍ إرسال 0 من 100 جزء"],
  ];
  for (const [lang, total, want] of cases) {
    catalogue.changeLanguage(lang);
    assert.equal(sending(total), want, `${lang} ${total}`);
  }
  // A language without the form of a category takes its other form.
  const few = createCatalogue({ resources: { en: { n: { x_one: "one", x_other: "many" } }, ar: { n: { x_one: "واحد", x_other: "كثير" } } }, language: "ar" });
  assert.equal(few.t("n.x", { count: 3 }), "كثير");
  assert.equal(few.t("n.x", { count: 1 }), "واحد");
});

test("the first language follows the browser's", () => {
  for (const [browser, want] of [["ar-EG", "ar"], ["ar", "ar"], ["en-US", "en"], ["fr", "en"], ["", "en"], [undefined, "en"]]) {
    assert.equal(firstLanguage(browser), want, String(browser));
  }
});

test("Arabic texts lose the marks that end a word, and keep those inside one and every value's", () => {
  for (const [text, want] of [
    ["\u062c\u0627\u0631\u064d \u0627\u0644\u0631\u0641\u0639", "\u062c\u0627\u0631 \u0627\u0644\u0631\u0641\u0639"], // tanween, then a space
    ["10 \u062b\u0648\u0627\u0646\u064d: \u062a\u062d\u062f\u0651\u062b", "10 \u062b\u0648\u0627\u0646: \u062a\u062d\u062f\u0651\u062b"], // before a colon; a shadda inside stays
    ["\u00ab\u062a\u062e\u0637\u064d\u0651\u00bb.", "\u00ab\u062a\u062e\u0637\u00bb."], // two marks at once
    ["\u0645\u0631\u062d\u0628\u064b\u0627 {name}", "\u0645\u0631\u062d\u0628\u064b\u0627 {name}"], // a tanween before its alef stays
    ["\u062c\u0627\u0631\u064d", "\u062c\u0627\u0631"], // at the end of the text
  ]) {
    assert.equal(withoutWordFinalMarks(text), want, text);
  }
  assert.deepEqual(withoutWordFinalMarks({ a: { b: "\u062c\u0627\u0631\u064d" } }), { a: { b: "\u062c\u0627\u0631" } });
});
