#!/usr/bin/env node
// The consent road in Chromium: without an unattended password the viewer
// waits, the agent's own window asks its user, and its allow button (clicked
// on the X screen through XTest) lets the session start. Then the same with a
// viewer that left before its request was allowed: the session it leaves
// behind ends at its deadline, and the next viewer (with the unattended
// password) is served without anything done at the computer.
//
//   node consent.js --device-binary PATH-TO-quorin-agent
"use strict";

const assert = require("assert/strict");
const fs = require("fs");
const stack = require("./stack");

const { log, sleep, loadScaled, waitFor } = stack;

// The agent page's allow button has its accent colour.
const ALLOW_RGB = [0x14, 0xb8, 0xa6];

async function requestAndWait(page, backend, device) {
  await stack.loadPage(page, `${backend.base}/connect?id=${device.quorinId}`);
  await page.click("#connectButton");
  await waitFor("the viewer to wait for consent",
    async () => (await page.evaluate(() => window.quorinViewer.state)) === "waiting_consent",
    loadScaled(10000));
}

const regions = (desktop) => stack.findColour(desktop, ALLOW_RGB, 100, 20000);

// Waits for a new allow button on the agent's screen (the page polls for
// consent requests every 3 s) and clicks it; when it was clicked.
async function allowOnScreen(desktop, before) {
  const fresh = await waitFor("the agent's consent prompt", async () => {
    const now = await regions(desktop);
    return now.find((r) => !before.some((b) => Math.abs(b[1] - r[1]) < 4)) || null;
  }, loadScaled(15000), 500);
  const [x0, y0, x1, y1] = fresh;
  log(`allow button at (${x0}, ${y0})-(${x1}, ${y1}); clicking it`);
  desktop.command({ cmd: "click", x: (x0 + x1) / 2, y: (y0 + y1) / 2 });
  return Date.now();
}

async function main() {
  const binary = stack.option("--device-binary");
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(1280, 800);
  const desktop = await stack.startDesktop(display, [], 30, { passive: true });
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend);
  log(`device enrolled with address ${device.quorinId}`);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    // The address view is up once its "Bağlan" button (accent-coloured) shows;
    // a loaded machine draws it after the enrolment, and taken for the prompt's
    // button it would be clicked instead.
    const before = await waitFor("the agent's address view", async () => {
      const found = await regions(desktop);
      return found.length ? found : null;
    }, 30000, 500);
    await requestAndWait(page, backend, device);
    await allowOnScreen(desktop, before);
    await waitFor("decoded frames after consent", async () => {
      const v = await page.evaluate(() => window.quorinViewer);
      if (v.state === "failed") throw new Error(v.errors.join("; "));
      return v.stats.framesDecoded >= 10;
    }, loadScaled(20000), 250);
    const v = await page.evaluate(() => window.quorinViewer);
    assert.deepEqual([v.stats.frameWidth, v.stats.frameHeight], [1280, 800]);
    log(`RESULT consent allowed on the agent's screen; ${v.stats.framesDecoded} frames decoded at ` +
        `${v.stats.frameWidth}x${v.stats.frameHeight}`);
    await page.click("#disconnectButton");
    await page.close();

    // A viewer that asks and leaves before the computer's user answers.
    const password = await stack.setPassword(backend, device);
    const gone = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await sleep(3000);  // the agent's page drops its "being viewed" banner at its next status poll
    const idle = await regions(desktop);
    await requestAndWait(gone, backend, device);
    await gone.close();
    log("the waiting viewer closed its page");
    const discovered = () => (fs.readFileSync(device.process.logFile.path, "utf8")
      .match(/session discovered via poll/g) || []).length;
    const taken = discovered();
    const allowed = await allowOnScreen(desktop, idle);
    // The agent takes the session that allow started (the backend offers one
    // pending session at a time).
    await waitFor("the agent to take the allowed session", async () => discovered() > taken,
      10000, 100);
    // Nobody offers in the session that allow started; the next viewer, with
    // the unattended password, is served once that session's deadline ends it.
    const next = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const { state } = await stack.connectViewer(next, `${backend.base}/connect?id=${device.quorinId}`,
      password, { frames: 1, timeoutMs: 60000 });  // a still screen sends one picture
    const seconds = (Date.now() - allowed) / 1000;
    log(`RESULT allowed with its viewer gone; the next viewer decoded ${state.stats.framesDecoded} ` +
        `frames ${seconds.toFixed(1)} s after the allow`);
    assert.ok(seconds <= 40, `the next viewer waited ${seconds.toFixed(1)} s after the allow`);
    await next.click("#disconnectButton");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
