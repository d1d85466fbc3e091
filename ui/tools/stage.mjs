// Lays out the folder that the program embeds and the test server serves: ui's own files, the
// message catalogues as JS modules (the page's policy refuses fetches, JSON imports included),
// Preact with hooks and htm as one module without bare imports, the two font families and the
// application picture. Usage: node tools/stage.mjs <out folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ui = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const repo = path.dirname(ui);
const out = path.resolve(process.argv[2] ?? path.join(ui, "dist"));

// The font files as the stylesheet names them (request path under /assets/ → npm file).
export const FONT_FILES = (() => {
  const files = {};
  const tags = {
    inter: { 400: ["C38fXH4l", "CyCys3Eg"], 500: ["Cerq10X2", "BL9OpVg8"], 600: ["LgqL8muc", "CiBQ2DWP"], 700: ["Yt3aPRUw", "BLAVimhd"] },
    arabic: { 400: ["CyU-ddYS", "EA1o-u_Q"], 500: ["C4MQITzh", "DPXcppbm"], 600: ["0pRdybE_", "MJZ0liF5"], 700: ["DrtBj6UE", "9rXc6cUL"] },
  };
  for (const weight of [400, 500, 600, 700]) {
    const [i2, i1] = tags.inter[weight];
    files[`inter-latin-${weight}-normal-${i2}.woff2`] = `@fontsource/inter/files/inter-latin-${weight}-normal.woff2`;
    files[`inter-latin-${weight}-normal-${i1}.woff`] = `@fontsource/inter/files/inter-latin-${weight}-normal.woff`;
    const [a2, a1] = tags.arabic[weight];
    const base = `ibm-plex-sans-arabic-arabic-${weight}-normal`;
    files[`${base}-${a2}.woff2`] = `@fontsource/ibm-plex-sans-arabic/files/${base}.woff2`;
    files[`${base}-${a1}.woff`] = `@fontsource/ibm-plex-sans-arabic/files/${base}.woff`;
  }
  return files;
})();
export const APP_PICTURE = "assets/128x128-B_l18ovi.png";
const VENDOR = { "vendor/htm/preact/standalone.module.js": "htm/preact/standalone.module.js" };

// Folders of ui/ that are not served: tests, tools, packages, the staged folder, and the
// catalogues (turned into modules below).
const SKIPPED_FOLDERS = new Set(["test", "tools", "node_modules", "dist", "i18n"]);
const servedFile = (name) =>
  !(name.startsWith(".") || name === "package.json" || name === "package-lock.json" || name.endsWith(".md") || name.endsWith(".test.js"));

function walk(folder, base = folder) {
  const found = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      if (!entry.name.startsWith(".") && !SKIPPED_FOLDERS.has(entry.name)) found.push(...walk(full, base));
    } else if (entry.isFile() && servedFile(entry.name)) {
      found.push(path.relative(base, full));
    }
  }
  return found;
}

function nodeModule(name) {
  const file = path.join(ui, "node_modules", name);
  if (!fs.existsSync(file)) {
    console.error(`stage: ${name} is missing; run npm ci in ui/ (scripts/install-deps does)`);
    process.exit(1);
  }
  return fs.readFileSync(file);
}

// The revision the front end is built from, seven hexadecimal digits; a copy without git keeps
// the stand-in of src/build_label.js.
function buildLabel() {
  try {
    const revision = execFileSync("git", ["rev-parse", "--short=7", "HEAD"], { cwd: repo, stdio: ["ignore", "pipe", "ignore"] });
    const text = revision.toString().trim();
    if (/^[0-9a-f]{7}$/.test(text)) return text;
  } catch {
    // no git here
  }
  return "0000000";
}

function stage() {
  // Staged beside the target and swapped in whole, so a reader never sees half a folder.
  const target = `${out}.tmp-${process.pid}`;
  fs.rmSync(target, { recursive: true, force: true });
  const put = (relative, body) => {
    const file = path.join(target, relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, body);
  };
  for (const relative of walk(ui)) put(relative, fs.readFileSync(path.join(ui, relative)));
  for (const lang of ["en", "ar"]) {
    const text = fs.readFileSync(path.join(ui, "i18n", `${lang}.json`), "utf8");
    JSON.parse(text); // a broken catalogue stops the build here, not in a window
    put(`i18n/${lang}.js`, `export default ${text.trim()};\n`);
  }
  put("src/build_label.js", `export const BUILD_LABEL = ${JSON.stringify(buildLabel())};\n`);
  for (const [relative, name] of Object.entries(VENDOR)) put(relative, nodeModule(name));
  for (const [file, name] of Object.entries(FONT_FILES)) put(`assets/${file}`, nodeModule(name));
  const picture = path.join(target, APP_PICTURE);
  execFileSync("rsvg-convert", ["-w", "128", "-h", "128", "-f", "png", "-o", picture, path.join(repo, "icons", "app.svg")]);
  fs.rmSync(out, { recursive: true, force: true });
  fs.renameSync(target, out);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) stage();
