// The screenshot job covers every window in both languages and both modes, each shot in its
// language's direction and its mode's palette. Its pictures stay in build/ui-artifacts.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { LABELS } from "./lib/harness.mjs";
import { LANGUAGES, MODES, TEXT_SIZES, takeScreenshots } from "../tools/screenshots.mjs";

const out = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/ui-artifacts");

test("the screenshot job writes every window × language × mode × text size with its direction and palette", async () => {
  const shots = await takeScreenshots(out);
  assert.equal(shots.length, LABELS.length * LANGUAGES.length * MODES.length * TEXT_SIZES.length);
  for (const shot of shots) {
    const name = path.basename(shot.file);
    assert.equal(shot.dir, shot.lang === "ar" ? "rtl" : "ltr", name);
    assert.equal(shot.background, shot.mode === "dark" ? "rgb(16, 19, 31)" : "rgb(255, 255, 255)", name);
    assert.deepEqual(shot.errors, [], name);
    const bytes = fs.readFileSync(shot.file);
    assert.equal(bytes.subarray(1, 4).toString(), "PNG", name);
  }
  for (const label of LABELS) {
    for (const lang of LANGUAGES) {
      for (const mode of MODES) {
        for (const size of TEXT_SIZES) assert.ok(fs.existsSync(path.join(out, `${label}-${lang}-${mode}${size.suffix}.png`)));
      }
    }
  }
});
