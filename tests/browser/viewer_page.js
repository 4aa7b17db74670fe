#!/usr/bin/env node
// The development viewer page says why nothing happens when the device never
// joins the session's room: an enrolled device that has stopped polling (the
// stand-in, killed after its enrolment) leaves the page on "Connecting…" no
// longer than 15 s before it names the likely cause, and it keeps waiting.
//
//   node viewer_page.js --standin-binary PATH
"use strict";

const assert = require("assert/strict");
const stack = require("./stack");

const { log, waitFor } = stack;

async function main() {
  const binary = process.argv[process.argv.indexOf("--standin-binary") + 1];
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(640, 480);
  const backend = await stack.startBackend();
  const device = await stack.startDevice("standin", binary, display, backend);
  device.process.kill("SIGKILL");
  await waitFor("the stand-in to end", () => device.process.exitCode !== null || device.process.signalCode !== null,
    10000, 50);
  const password = "page-test-password";
  await stack.control(backend, "POST", "/viewer/unattended-password", { quorinId: device.quorinId, password });
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const page = await browser.newPage();
    await page.goto(`${backend.base}/connect?id=${device.quorinId}`);
    await page.fill("#password", password);
    const clicked = Date.now();
    await page.click("#connectButton");
    const problem = await waitFor("the page to say the device did not join",
      async () => (await page.evaluate(() => window.quorinViewer.problem)), 30000, 100);
    const after = Date.now() - clicked;
    assert.equal(problem.code, "device_absent");
    const status = await page.textContent("#status");
    assert.match(status, /has not joined the session within 15 s/);
    assert.match(status, /Is its agent running/);
    assert.equal(await page.evaluate(() => window.quorinViewer.state), "connecting");  // still waiting
    assert.ok(after >= 14000 && after < 25000, `said so after ${after} ms`);
    log(`RESULT the page named the absent device ${after} ms after Connect: ${status}`);
  } finally {
    await browser.close().catch(() => {});
    await stack.stopAllAndWait();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.env.QUORIN_BROWSER_KEEP = "1";
  console.error(`logs of the run are kept in ${stack.tempDir()}`);
  stack.stopAllAndWait().finally(() => process.exit(1));
});
