#!/usr/bin/env node
// The consent road in Chromium: without an unattended password the viewer
// waits, the agent's own window asks its user, and its allow button (clicked
// on the X screen through XTest) lets the session start.
//
//   node consent.js --device-binary PATH-TO-quorin-agent
"use strict";

const assert = require("assert/strict");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

// The agent page's allow button has its accent colour.
const ALLOW_RGB = [0x14, 0xb8, 0xa6];

async function requestAndWait(page, backend, device) {
  await page.goto(`${backend.base}/connect?id=${device.quorinId}`);
  await page.click("#connectButton");
  await waitFor("the viewer to wait for consent",
    async () => (await page.evaluate(() => window.quorinViewer.state)) === "waiting_consent", 10000);
}

const regions = (desktop) => stack.findColour(desktop, ALLOW_RGB, 100, 20000);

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
    const before = await regions(desktop);
    await requestAndWait(page, backend, device);
    // The prompt appears at the page's next consent poll (every 3 s): a new accent-coloured box.
    const fresh = await waitFor("the agent's consent prompt", async () => {
      const now = await regions(desktop);
      return now.find((r) => !before.some((b) => Math.abs(b[1] - r[1]) < 4)) || null;
    }, 15000, 500);
    const [x0, y0, x1, y1] = fresh;
    log(`allow button at (${x0}, ${y0})-(${x1}, ${y1}); clicking it`);
    desktop.command({ cmd: "click", x: (x0 + x1) / 2, y: (y0 + y1) / 2 });
    await waitFor("decoded frames after consent", async () => {
      const v = await page.evaluate(() => window.quorinViewer);
      if (v.state === "failed") throw new Error(v.errors.join("; "));
      return v.stats.framesDecoded >= 10;
    }, 20000, 250);
    const v = await page.evaluate(() => window.quorinViewer);
    assert.deepEqual([v.stats.frameWidth, v.stats.frameHeight], [1280, 800]);
    log(`RESULT consent allowed on the agent's screen; ${v.stats.framesDecoded} frames decoded at ` +
        `${v.stats.frameWidth}x${v.stats.frameHeight}`);
    await page.click("#disconnectButton");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
