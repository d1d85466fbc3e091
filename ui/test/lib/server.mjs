// A static server on 127.0.0.1 for the staged folder, with the program's page policy, so the
// pages meet the same rules as in the windows. `/__test__/` serves the test fixtures.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

// The policy and the window sizes as the program's configuration holds them.
export function programConfig() {
  const source = fs.readFileSync(path.join(repo, "src/config/config.cpp"), "utf8");
  const policy = source.match(/kPolicy =\s*((?:"[^"]*"\s*)+);/);
  if (!policy) throw new Error("the page policy was not found in src/config/config.cpp");
  const csp = [...policy[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
  const windows = {};
  for (const m of source.matchAll(/window\("([a-z-]+)", (\d+), (\d+)/g)) {
    windows[m[1]] = { width: Number(m[2]), height: Number(m[3]) };
  }
  return { csp, windows };
}

const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css",
  ".png": "image/png", ".woff2": "font/woff2", ".woff": "font/woff", ".svg": "image/svg+xml",
};

function inside(root, relative) {
  const full = path.resolve(root, `.${relative}`);
  return full.startsWith(root + path.sep) && fs.existsSync(full) && fs.statSync(full).isFile() ? full : null;
}

export function startServer(stagedFolder) {
  const { csp } = programConfig();
  const root = path.resolve(stagedFolder);
  const fixtures = path.join(here, "..", "fixtures");
  const server = http.createServer((request, response) => {
    const pathname = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    let file = pathname.startsWith("/__test__/") ? inside(fixtures, pathname.slice("/__test__".length)) : inside(root, pathname);
    // As the program answers: a page request that names no file gets the page.
    if (!file && !pathname.startsWith("/__test__/")) file = path.join(root, "index.html");
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" };
    if (type === "text/html") headers["Content-Security-Policy"] = `${csp}; frame-src 'none'; frame-ancestors 'none'`;
    response.writeHead(200, headers);
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
