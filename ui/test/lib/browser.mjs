// Debian's Chromium driven by playwright-core: headless, a fresh profile, none of its own
// network traffic, and never a browser download.
import fs from "node:fs";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.VELMOR_CHROMIUM ?? "/usr/lib/chromium/chromium";

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing; scripts/install-deps installs chromium`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
