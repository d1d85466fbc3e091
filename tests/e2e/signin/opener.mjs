// The test's web browser for the sign-in scenario: GIO hands it the sign-in link as its one
// argument. It loads the devserver's sign-in page in headless Chromium (playwright-core, the front
// end's own harness), clicks Approve and follows the redirect to the program's listener, then
// writes what it saw to $VELMOR_OPENER_RESULT: the way it went ("chromium" or "curl"), then the
// page the listener answered. Where no Chromium is installed it posts the page's form with curl.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const link = process.argv[2];
const out = process.env.VELMOR_OPENER_RESULT;
const chromiumPath = process.env.VELMOR_CHROMIUM ?? "/usr/lib/chromium/chromium";

async function withChromium() {
  const entry = path.join(process.env.VELMOR_PLAYWRIGHT, "index.mjs");
  const { chromium } = await import(pathToFileURL(entry).href);
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-sync"],
  });
  try {
    const page = await browser.newPage();
    await page.goto(link);
    await Promise.all([page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback/), page.click("#approve")]);
    return await page.content();
  } finally {
    await browser.close();
  }
}

function withCurl() {
  const page = execFileSync("curl", ["-fsS", link], { encoding: "utf8" });
  const value = (name) => (page.match(new RegExp(`name=${name} value="([^"]*)"`)) ?? [])[1] ?? "";
  const origin = new URL(link).origin;
  const args = ["-fsS", "-o", "/dev/null", "-w", "%{redirect_url}"];
  for (const name of ["state", "code_challenge", "redirect_uri"]) args.push("--data-urlencode", `${name}=${value(name)}`);
  args.push("--data-urlencode", "user=dev-user", "--data-urlencode", "answer=approve", `${origin}/device/link/approve`);
  const location = execFileSync("curl", args, { encoding: "utf8" });
  return execFileSync("curl", ["-fsS", location], { encoding: "utf8" });
}

try {
  const viaChromium = fs.existsSync(chromiumPath) && process.env.VELMOR_PLAYWRIGHT;
  const body = viaChromium ? await withChromium() : withCurl();
  fs.writeFileSync(out, `${viaChromium ? "chromium" : "curl"}\n${body}`);
} catch (error) {
  fs.writeFileSync(out, `failed\n${error}`);
}
