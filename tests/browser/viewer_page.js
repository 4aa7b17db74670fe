#!/usr/bin/env node
// The development viewer page says what happened, in Chromium against a real
// device:
//   device-absent     an enrolled device that has stopped polling (the stand-in,
//                     killed after its enrolment): on load, with the address
//                     filled in, the page names the next step; no longer than
//                     15 s on "Connecting…" before it names the likely cause,
//                     and it keeps waiting;
//   agent-stopped     the agent's process is stopped (SIGTERM) during a live
//                     session: it ends the session with its bye first, so
//                     "the person there stopped it", the stats line cleared;
//   connection-lost   the agent's computer goes silent during a live session
//                     (SIGSTOP: its connections stay open and nothing answers):
//                     first "interrupted", then "connection … was lost";
//   busy              a second tab while the agent is in a session with the
//                     first: "busy with another viewer"; the first keeps its
//                     picture, and once it has left the second gets one.
// (The session ended by the person at the computer: banner.js.)
//
//   node viewer_page.js --case device-absent --standin-binary PATH
//   node viewer_page.js --case agent-stopped|connection-lost|busy --device-binary PATH
"use strict";

const assert = require("assert/strict");
const stack = require("./stack");

const { log, waitFor, viewerState } = stack;

async function deviceAbsent(binary) {
  const display = await stack.startXvfb(640, 480);
  const backend = await stack.startBackend();
  const device = await stack.startDevice("standin", binary, display, backend);
  device.process.kill("SIGKILL");
  await waitFor("the stand-in to end", () => device.process.exitCode !== null || device.process.signalCode !== null,
    10000, 50);
  const password = await stack.setPassword(backend, device);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const page = await browser.newPage();
    await stack.loadPage(page, `${backend.base}/connect?id=${device.quorinId}`);
    const onLoad = await page.textContent("#status");
    const shown = device.quorinId.replace(/(\d{3})(\d{3})(\d{3})/, "$1 $2 $3");
    assert.match(onLoad, new RegExp(`^Address ${shown} is filled in: .*press Connect\\.$`));
    // What an empty password means, not "optional".
    assert.match(await page.getAttribute("#password", "placeholder"), /^empty: ask the person there$/);
    log(`RESULT on load the page says: ${onLoad}`);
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
  }
}

// What the page says once the session ends: waits for its end and returns it.
async function ending(page, timeoutMs) {
  return waitFor("the page to say how the session ended", async () => {
    const v = await viewerState(page);
    return v.state === "ended" || v.state === "failed" ? v : null;
  }, timeoutMs, 100);
}

// A live session with the agent, then what happens to the agent's process.
async function agentGone(binary, how) {
  const display = await stack.startXvfb(1280, 720);
  await stack.startDesktop(display, [{ x: 0, y: 0, w: 1280, h: 720, colour: "green" }], 10);
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend);
  const agentPid = stack.findProcess(device.process.pid, "quorin-agent");
  assert.ok(agentPid, "the agent's process is found under its session bus");
  const password = await stack.setPassword(backend, device);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await stack.connectViewer(page, `${backend.base}/connect?id=${device.quorinId}`, password, { frames: 10 });
    const statuses = [];
    const seen = setInterval(() => {
      page.textContent("#status").then((t) => { if (statuses[statuses.length - 1] !== t) statuses.push(t); },
        () => {});
    }, 200);
    const gone = Date.now();
    process.kill(agentPid, how === "agent-stopped" ? "SIGTERM" : "SIGSTOP");
    log(`agent ${agentPid} sent ${how === "agent-stopped" ? "SIGTERM" : "SIGSTOP"}`);
    const v = await ending(page, 30000);
    const after = Date.now() - gone;
    clearInterval(seen);
    const status = await page.textContent("#status");
    log(`statuses seen: ${JSON.stringify(statuses)}`);
    log(`RESULT case=${how} the page said after ${after} ms: ${status}`);
    assert.equal(v.state, "ended", `a session that worked ends, it does not fail: ${status}`);
    assert.doesNotMatch(status, /Could not connect/);
    if (how === "agent-stopped") {
      assert.equal(v.ended.code, "local_stop");
      assert.match(status, /^The remote computer ended the session: the person there stopped it\./);
      assert.ok(after < 5000, `said so after ${after} ms`);
    } else {
      assert.equal(v.ended.code, "connection_lost");
      assert.match(status, /^The connection to the remote computer was lost/);
      // The room counts 8 s of silence; Chromium notices the quiet path sooner.
      assert.ok(after >= 2000 && after < 20000, `said so after ${after} ms`);
      assert.ok(statuses.some((t) => /interrupted/.test(t)), "the page said the connection is interrupted first");
    }
    assert.match(status, /The session lasted \d+ s\./);
    // The last session's figures are gone with it.
    assert.equal(await page.textContent("#stats"), "No video yet.");
    assert.equal((await viewerState(page)).stats.framesDecoded, 0);
  } finally {
    try { process.kill(agentPid, "SIGKILL"); } catch (_) { /* gone */ }
    await browser.close().catch(() => {});
  }
}

async function busy(binary) {
  const display = await stack.startXvfb(1280, 720);
  await stack.startDesktop(display, [{ x: 0, y: 0, w: 1280, h: 720, colour: "blue" }], 10);
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend);
  const password = await stack.setPassword(backend, device);
  const url = `${backend.base}/connect?id=${device.quorinId}`;
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const first = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await stack.connectViewer(first, url, password, { frames: 10 });
    const second = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await stack.loadPage(second, url);
    await second.fill("#password", password);
    const clicked = Date.now();
    await second.click("#connectButton");
    const v = await ending(second, 15000);
    const status = await second.textContent("#status");
    log(`RESULT case=busy the second tab was told after ${Date.now() - clicked} ms: ${status}`);
    assert.equal(v.problem?.code, "busy");
    assert.match(status, /busy: it is in a session with another viewer/);
    // The first viewer's session goes on.
    const before = (await viewerState(first)).stats.framesDecoded;
    await waitFor("the first viewer's next frames", async () =>
      (await viewerState(first)).stats.framesDecoded > before + 5, 15000, 200);
    assert.equal((await viewerState(first)).state, "connected");
    // Once the first has left, the second gets the computer.
    const firstSession = (await viewerState(first)).sessionId;
    await first.click("#disconnectButton");
    await waitFor("the agent to leave the first session", async () =>
      !(await stack.control(backend, "GET", `/signaling/rooms/${firstSession}`)).device, 20000, 200);
    await stack.connectViewer(second, url, password, { frames: 5 });
    log("RESULT case=busy after the first viewer left the second tab got the picture");
  } finally {
    await browser.close().catch(() => {});
  }
}

async function main() {
  const testCase = stack.option("--case", "device-absent");
  if (stack.reexecInNetns()) return;
  log(`case ${testCase}`);
  if (testCase === "device-absent") await deviceAbsent(stack.option("--standin-binary"));
  else if (testCase === "busy") await busy(stack.option("--device-binary"));
  else if (["agent-stopped", "connection-lost"].includes(testCase)) {
    await agentGone(stack.option("--device-binary"), testCase);
  } else throw new Error(`unknown case ${testCase}`);
}

stack.run(main);
