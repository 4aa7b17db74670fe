#!/usr/bin/env node
// The embedded page outside the agent, in Debian's headless Chromium: with no
// bridge it shows the login view and runs the account flow against the test
// backend itself (login, then a support code shown as "123-456" with its
// countdown), and its error mapping (friendlyError) gives the texts the user
// sees. The page and the backend's API are served from one local origin (a
// small forwarding server), as the operator's site serves them.
//
//   node fallback.js          (needs /usr/bin/chromium and npm ci in this folder)
"use strict";

const assert = require("assert/strict");
const fs = require("fs");
const http = require("http");
const https = require("https");
const os = require("os");
const path = require("path");
const { spawn } = require("child_process");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "../../..");
const PAGE = path.join(ROOT, "web/index.html");
const PYTHON = "/usr/bin/python3";

function log(...args) {
  console.log("[fallback]", ...args);
}

function artifactDir() {
  const dir = process.env.QUORIN_ARTIFACT_DIR || process.env.QUORIN_FALLBACK_ARTIFACTS ||
              path.join(os.tmpdir(), "quorin-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The test backend: its HTTPS and control ports once it is ready.
function startBackend(workDir) {
  return new Promise((resolve, reject) => {
    const ca = path.join(workDir, "ca.pem");
    const child = spawn(PYTHON, [path.join(ROOT, "tools/test_backend/server.py"), "--ca-out", ca],
                        { stdio: ["ignore", "pipe", "inherit"] });
    let buffer = "";
    const timer = setTimeout(() => reject(new Error("test backend did not start")), 20000);
    child.stdout.on("data", (chunk) => {
      buffer += chunk.toString();
      const m = /READY https_port=(\d+) control_port=(\d+) .*control_token=(\S+)\r?\n/.exec(buffer);
      if (m) {
        clearTimeout(timer);
        resolve({ child, https: Number(m[1]), control: Number(m[2]), controlToken: m[3],
                  ca: fs.readFileSync(ca) });
      }
    });
    child.on("exit", (code) => reject(new Error("test backend exited with " + code)));
  });
}

function control(backend, method, route, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? "" : JSON.stringify(body);
    const req = http.request({ host: "127.0.0.1", port: backend.control, path: route, method,
                               headers: { "Content-Type": "application/json",
                                          Authorization: `Bearer ${backend.controlToken}` } },
                               (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve(text ? JSON.parse(text) : null));
    });
    req.on("error", reject);
    req.end(data);
  });
}

// One origin for the page and the API: "/" and "/index.html" give the page,
// "/api/..." goes to the test backend over TLS.
function startFrontServer(backend) {
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/api/")) {
      const upstream = https.request({
        host: "127.0.0.1", port: backend.https, path: req.url, method: req.method,
        headers: { ...req.headers, host: "127.0.0.1:" + backend.https }, ca: backend.ca,
      }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
      upstream.on("error", (e) => {
        res.writeHead(502);
        res.end(String(e));
      });
      req.pipe(upstream);
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(fs.readFileSync(PAGE));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function visible(page, id) {
  return page.evaluate((id) => !document.getElementById(id).classList.contains("hidden"), id);
}

async function text(page, id) {
  return page.evaluate((id) => document.getElementById(id).textContent, id);
}

async function waitForText(page, id, predicate, what) {
  const end = Date.now() + 10000;
  let last;
  while (Date.now() < end) {
    last = await text(page, id);
    if (predicate(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`#${id}: expected ${what}, found ${JSON.stringify(last)}`);
}

const FRIENDLY_CASES = [
  ["invalid email or password (INVALID_CREDENTIALS)", "E-posta veya şifre hatalı."],
  ["backend rejected request (401): nope", "E-posta veya şifre hatalı."],
  ["HTTP 401", "E-posta veya şifre hatalı."],
  ["unauthorized", "E-posta veya şifre hatalı."],
  ["bad_credentials", "E-posta veya şifre hatalı."],
  ["Şifre hatalı", "E-posta veya şifre hatalı."],
  // "401" wins over the later network pattern.
  ["network error 401", "E-posta veya şifre hatalı."],
  ["not paired \u2014 call `pair_device` first",
   "Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin."],
  ["no paired device", "Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin."],
  ["paired device available? no", "Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin."],
  ["you have multiple devices", "Birden fazla cihazınız var. Lütfen panelden bu cihaz için kod üretin."],
  ["ACCOUNT_LOCKED", "Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin."],
  ["Çok fazla başarısız deneme", "Çok fazla başarısız deneme. Birkaç dakika sonra tekrar deneyin."],
  ["http error: Timeout was reached",
   "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [http error: Timeout was reached]"],
  ["Failed to fetch",
   "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Failed to fetch]"],
  ["DNS lookup failed", "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [DNS lookup failed]"],
  ["curl: (7) refused", "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [curl: (7) refused]"],
  ["error sending request for url",
   "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [error sending request for url]"],
  ["", "Hata: bilinmeyen"],
  [null, "Hata: bilinmeyen"],
  ["something else", "Hata: something else"],
  // Whole words only: a 401 inside a longer number or name, "no" inside a word
  // and "device" inside a name are not the cases above.
  ["http error: Timeout was reached after 4010 ms",
   "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [http error: Timeout was reached after 4010 ms]"],
  ["session a401b9 ended", "Hata: session a401b9 ended"],
  ["version 1.401 is too old", "Hata: version 1.401 is too old"],
  ["the screen cannot be read on this device", "Hata: the screen cannot be read on this device"],
  ["unknown device", "Hata: unknown device"],
  ["nothing stored for device_id", "Hata: nothing stored for device_id"],
  ["No device is linked to this account",
   "Bu bilgisayar hesabınıza kayıtlı değil. Önce panelden cihazı eşleştirin."],
  ["HTTP 401 Unauthorized", "E-posta veya şifre hatalı."],
];

async function main() {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-fallback-"));
  const backend = await startBackend(workDir);
  const front = await startFrontServer(backend);
  const origin = "http://127.0.0.1:" + front.address().port;
  // Playwright gives the browser a fresh profile folder of its own.
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 460, height: 640 } });
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    await page.goto(origin + "/index.html?api=" + encodeURIComponent(origin + "///"));

    // Outside the agent: the login view, nothing else.
    assert.equal(await visible(page, "view-login"), true);
    for (const v of ["view-loading", "view-id", "view-code"]) assert.equal(await visible(page, v), false, v);
    assert.equal(await page.evaluate(() => API), origin);  // trailing "/" removed

    // Empty fields: nothing is sent.
    await page.click("#getBtn");
    assert.equal(await text(page, "loginStatus"), "E-posta ve şifre gerekli.");

    // A refused login: the envelope's message is what the mapping sees (this
    // backend's text names no pattern), then a 401 without an envelope.
    await page.fill("#email", "  user@example.com  ");
    await page.fill("#password", "wrong");
    await page.click("#getBtn");
    await waitForText(page, "loginStatus", (t) => t === "Hata: invalid email or password", "the backend's message");
    await control(backend, "POST", "/override", {
      path: "/api/auth/login", method: "POST", status: 401, times: 1, body: "denied",
      content_type: "text/plain",
    });
    await page.click("#getBtn");
    await waitForText(page, "loginStatus", (t) => t === "E-posta veya şifre hatalı.", "the credentials text (HTTP 401)");
    assert.equal(await page.evaluate(() => document.getElementById("loginStatus").className), "status err");

    // The backend issues the code for the account; the page shows it as 123-456.
    const expires = new Date(Date.now() + 10 * 60 * 1000 + 1500).toISOString();
    await control(backend, "POST", "/override", {
      path: "/api/quick-support/code", method: "POST", status: 200, times: 1,
      json: { success: true, data: { code: "123456", expiresAt: expires } },
    });
    await control(backend, "POST", "/requests/clear");
    await page.fill("#password", "correct horse battery staple");
    await page.press("#password", "Enter");
    await waitForText(page, "codeValue", (t) => t === "123-456", "the code 123-456");
    assert.equal(await visible(page, "view-code"), true);
    assert.equal(await visible(page, "view-login"), false);
    const countdown = await text(page, "countdown");
    assert.match(countdown, /^Geçerlilik: (10:00|10:01|9:5\d)$/);
    const recorded = (await control(backend, "GET", "/requests")).requests;
    const login = recorded.find((r) => r.path === "/api/auth/login");
    assert.deepEqual(JSON.parse(login.body),
                     { email: "user@example.com", password: "correct horse battery staple" });
    assert.equal(login.headers["Content-Type"], "application/json");
    const code = recorded.find((r) => r.path === "/api/quick-support/code");
    assert.equal(code.body, "{}");
    assert.match(code.headers["Authorization"], /^Bearer \S+$/);
    await page.screenshot({ path: path.join(artifactDir(), "shell-fallback-code.png") });

    // The countdown: 61 s left shows 1:01 plainly, then 1:00 in the warning colour.
    await page.evaluate(() => startCountdown(new Date(Date.now() + 61900).toISOString()));
    assert.equal(await text(page, "countdown"), "Geçerlilik: 1:01");
    assert.equal(await page.evaluate(() => document.getElementById("countdown").className), "countdown");
    await waitForText(page, "countdown", (t) => t === "Geçerlilik: 1:00", "1:00");
    assert.equal(await page.evaluate(() => document.getElementById("countdown").className), "countdown warn");
    await page.evaluate(() => startCountdown(new Date(Date.now() + 300).toISOString()));
    await waitForText(page, "countdown", (t) => t === "Süresi doldu — yeni kod alın.", "the expiry text");

    // "Yeni Kod" asks again with the kept login, without the fields.
    await control(backend, "POST", "/override", {
      path: "/api/quick-support/code", method: "POST", status: 200, times: 1,
      json: { success: true, data: { code: "1234567", expiresAt: expires } },
    });
    await page.evaluate(() => { document.getElementById("email").value = ""; });
    await page.click("#newBtn");
    await waitForText(page, "codeValue", (t) => t === "1234567", "a code of another length as received");

    // "Çıkış yap" returns to the login view and forgets the login.
    await page.click("#logoutBtn");
    assert.equal(await visible(page, "view-login"), true);
    assert.equal(await page.evaluate(() => document.getElementById("password").value), "");

    // A login answer without a token.
    await control(backend, "POST", "/override", {
      path: "/api/auth/login", method: "POST", status: 200, times: 1,
      json: { success: true, data: { userId: "u" } },
    });
    await page.fill("#email", "user@example.com");
    await page.fill("#password", "correct horse battery staple");
    await page.click("#getBtn");
    await waitForText(page, "loginStatus", (t) => t === "Hata: Sunucu yanıtı beklenmedik.", "the unexpected-answer text");

    // The backend out of reach: the network text with the browser's own message.
    await page.evaluate(() => {
      window.fetch = () => Promise.reject(new TypeError("Failed to fetch"));
    });
    await page.click("#getBtn");
    await waitForText(page, "loginStatus",
                      (t) => t === "Sunucuya ulaşılamadı. İnternet bağlantısını kontrol edin. [Failed to fetch]",
                      "the network text");

    // The error mapping, case by case.
    for (const [raw, shown] of FRIENDLY_CASES) {
      assert.equal(await page.evaluate((raw) => friendlyError(raw), raw), shown, JSON.stringify(raw));
    }
    // Addresses and codes.
    const formats = await page.evaluate(() => [
      formatId("123456789"), formatId("123-456-789"), formatId("12345678"), formatId(""),
      formatCode("123456"), formatCode("12345"), formatCode(undefined),
    ]);
    assert.deepEqual(formats, ["123 456 789", "123 456 789", "12345678", "—", "123-456", "12345", "—"]);

    // Agent-only features say so outside the agent.
    await page.evaluate(() => show("view-id"));
    await page.click("#saveUpwBtn");
    assert.equal(await text(page, "upwStatus"), "Yalnızca uygulama içinde kullanılabilir.");
    await page.fill("#remoteId", "1234 5678");
    await page.click("#connectBtn");
    assert.equal(await text(page, "connectStatus"), "ID 9 haneli olmalı.");

    assert.deepEqual(pageErrors, []);
    log("all checks passed");
  } finally {
    await browser.close();
    front.close();
    backend.child.kill("SIGTERM");
    fs.rmSync(workDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error("[fallback] FAILED:", e && e.stack ? e.stack : e);
  process.exit(1);
});
