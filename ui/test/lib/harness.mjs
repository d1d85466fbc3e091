// One window's page in Chromium with the stand-in bridge: the page as the program's windows
// load it, at the window's configured size.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { programConfig, startServer } from "./server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const STAGED = path.resolve(here, "../../dist");
const standIn = fs.readFileSync(path.join(here, "stand_in_bridge.js"), "utf8").trim().replace(/;$/, "");

export const LABELS = ["tray", "sign-in", "first-run", "settings", "ask", "badge"];

// What a page needs of a snapshot before the views read more of it.
export const snapshotFor = (locale) => ({ locale });

// A browser and a server for one test file; `close` ends both.
export async function startHarness() {
  const server = await startServer(STAGED);
  const browser = await launchBrowser();
  const { windows } = programConfig();
  return {
    server,
    browser,
    windows,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page of window `label`. Options: `language` (the browser's), `colorScheme`,
// `reducedMotion`, `commands` (the stand-in's answers by command), `holdRegistration` (events
// whose registration waits for `register`), `clock` (install page.clock first), `before`
// (called with the page before it loads), `visible` (what `isVisible` answers), `viewport` (in
// place of the window's configured size).
export async function openWindow(harness, label, options = {}) {
  const size = options.viewport ?? harness.windows[label] ?? { width: 400, height: 400 };
  // A shared context (`options.context`) saves a browser context per page where the browser
  // settings are the same.
  const owned = !options.context;
  const context =
    options.context ??
    (await harness.browser.newContext({
      locale: options.language ?? "en-US",
      colorScheme: options.colorScheme ?? "light",
      reducedMotion: options.reducedMotion ?? "no-preference",
    }));
  const page = await context.newPage();
  await page.setViewportSize(size);
  const errors = [];
  const console = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => console.push({ type: message.type(), text: message.text() }));
  if (options.clock) await page.clock.install();
  const setup = {
    label,
    commands: { get_snapshot: { value: snapshotFor("en") }, get_appearance: { value: "system" }, ...(options.commands ?? {}) },
    holdRegistration: options.holdRegistration ?? [],
    visible: options.visible ?? false,
  };
  await page.addInitScript({ content: `(${standIn})(${JSON.stringify(setup)});` });
  // What the document said when the first frame was about to be painted.
  await page.addInitScript(() => {
    requestAnimationFrame(() => {
      const root = document.documentElement;
      window.__firstFrame = { dir: root.dir, lang: root.lang };
    });
  });
  if (options.before) await options.before(page);
  await page.goto(`${harness.server.origin}/index.html`);
  const bridge = {
    calls: () => page.evaluate(() => window.__standIn.calls),
    answer: (command, entry) => page.evaluate(([c, e]) => window.__standIn.answer(c, e), [command, entry]),
    setAnswer: (command, entry) => page.evaluate(([c, e]) => window.__standIn.setAnswer(c, e), [command, entry]),
    heldCalls: (command) => page.evaluate((c) => window.__standIn.heldCalls(c), command),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]),
    register: (event) => page.evaluate((e) => window.__standIn.register(e), event),
    listenerCount: (event) => page.evaluate((e) => window.__standIn.listenerCount(e), event),
  };
  return {
    page,
    bridge,
    errors,
    console,
    documentState: () =>
      page.evaluate(() => ({
        dir: document.documentElement.dir,
        lang: document.documentElement.lang,
        background: getComputedStyle(document.body).backgroundColor,
        text: document.getElementById("root").innerText.trim(),
      })),
    close: () => (owned ? context.close() : page.close()),
  };
}

// Waits until `read` answers something that `ok` accepts; the last answer on failure. It looks
// every 20 ms for up to 10 s: a page on a machine busy with builds can take seconds to answer a key,
// and a wait that holds returns at once.
export async function until(read, ok, attempts = 500) {
  let last;
  for (let i = 0; i < attempts; i++) {
    last = await read();
    if (ok(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return last;
}

export const rgb = (hex) => {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
};

// The texts of the page that do not show whole: an element with text of its own whose content is
// wider or taller than its box where that box clips; a text outside the window's width; a select
// whose chosen option is wider than the select. Visually hidden texts and hidden ones are skipped.
export function clippedTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    const shown = (el, s) => {
      if (s.visibility === "hidden" || s.clipPath === "inset(50%)" || el.closest("[aria-hidden=true]")) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    };
    for (const el of document.querySelectorAll("#root *")) {
      const s = getComputedStyle(el);
      if (el.tagName === "SELECT") {
        const option = el.selectedOptions[0];
        if (!option) continue;
        const canvas = document.createElement("canvas").getContext("2d");
        canvas.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16;
        if (canvas.measureText(option.text).width > room) out.push(`select: ${option.text}`);
        continue;
      }
      if (!ownText(el) || !shown(el, s)) continue;
      const text = el.textContent.trim().slice(0, 40);
      const clipsX = s.overflowX !== "visible" || s.textOverflow === "ellipsis";
      const clipsY = s.overflowY !== "visible";
      if ((clipsX && el.scrollWidth > el.clientWidth + 1) || (clipsY && el.scrollHeight > el.clientHeight + 1 && s.overflowY !== "auto")) {
        out.push(`cut: ${text}`);
        continue;
      }
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > document.documentElement.clientWidth + 1) out.push(`outside: ${text}`);
    }
    return out;
  });
}
