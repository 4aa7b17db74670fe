#!/usr/bin/env node
// A viewer that goes away, or loses its picture, in Chromium against the real
// agent. Chromium runs in a network namespace of its own, joined to the agent's
// by a veth pair, so that its link can be cut. The development backend's bye on
// a closed viewer socket is switched off: the agent's own checks must do it.
//
//   node liveness.js --device-binary PATH --case tab-close|link-cut|loss
//
// tab-close, link-cut: the first viewer's tab closes (or its link goes down)
//   and no bye arrives; the session must end within 20 s and a second Chromium must
//   then reach the same agent and decode its picture.
// loss: every packet towards the viewer is dropped for 2 s (tc tbf on its
//   link); a key frame must be decoded within 1.5 s after the link is back.
"use strict";

const assert = require("assert/strict");
const fs = require("fs");
const path = require("path");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

const SESSION_END_LIMIT_MS = 20000;
const KEY_FRAME_LIMIT_MS = 1500;
const OUTAGE_MS = 2000;
// Frames decoded this long after an outage without a request: the viewer repaired it.
const REPAIRED_AFTER_MS = 3000;

function options() {
  return { binary: stack.option("--device-binary"), testCase: stack.option("--case", "tab-close") };
}

async function viewerState(page) {
  return page.evaluate(() => JSON.parse(JSON.stringify(window.quorinViewer)));
}

// The inbound video's counters, read at once (the page's own copy is a second old).
async function inbound(page) {
  return page.evaluate(async () => {
    if (!pc) return null;  // eslint-disable-line no-undef
    const report = await pc.getStats();  // eslint-disable-line no-undef
    let found = null;
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") found = s;
    });
    return found && {
      packetsReceived: found.packetsReceived || 0,
      packetsLost: found.packetsLost || 0,
      framesDecoded: found.framesDecoded || 0,
      keyFramesDecoded: found.keyFramesDecoded || 0,
      pliCount: found.pliCount || 0,
      firCount: found.firCount || 0,
      nackCount: found.nackCount || 0,
    };
  });
}

// Opens the viewer page in a fresh browser, connects and waits for steady video.
async function connectViewer(ctx, label) {
  const browser = await stack.launchChromium({ spki: ctx.backend.spki, hideLocalIps: false,
    executablePath: ctx.netns.chromium });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("console", (m) => { if (m.type() === "error") log(`${label} console: ${m.text()}`); });
  // A browser started just after its link came back may abort its first
  // navigation with ERR_NETWORK_CHANGED (Chromium saw the interfaces change).
  await stack.loadPage(page, `${ctx.backend.viewerBase}/connect?id=${ctx.device.quorinId}`);
  await page.fill("#password", ctx.password);
  const clicked = Date.now();
  await page.click("#connectButton");
  const first = await waitFor(`${label}: the first decoded frame`, async () => {
    const v = await viewerState(page);
    if (v.state === "failed") throw new Error(`${label} failed: ${v.errors.join("; ")}`);
    const s = await inbound(page);
    return s && s.framesDecoded > 0 ? Date.now() : null;
  }, 45000, 50);
  await waitFor(`${label}: 30 decoded frames`, async () => {
    const s = await inbound(page);
    return s && s.framesDecoded >= 30;
  }, 20000, 100);
  const v = await viewerState(page);
  log(`${label}: session ${v.sessionId}, first frame ${first - clicked} ms after the click`);
  return { browser, page, sessionId: v.sessionId, firstFrameAt: first };
}

function deviceLog(device) {
  return fs.readFileSync(device.process.logFile.path, "utf8");
}

// When the device has left the session's room (its session has ended).
async function waitForDeviceToLeave(ctx, sessionId, since) {
  return waitFor("the session to end", async () => {
    const room = await stack.control(ctx.backend, "GET", `/signaling/rooms/${sessionId}`);
    return room.device ? null : Date.now();
  }, SESSION_END_LIMIT_MS + 15000, 100).then((at) => at - since);
}

async function viewerGoneCase(ctx, how) {
  const first = await connectViewer(ctx, "first viewer");
  const gone = Date.now();
  if (how === "tab-close") {
    // The page says bye as its tab closes; here that bye never arrives (a
    // browser that went down with the tab, an older page), as none may.
    await first.page.evaluate(() => { ws.send = () => {}; });  // eslint-disable-line no-undef
    await first.page.close();  // no Disconnect, and no bye
    log("first viewer's tab closed");
  } else {
    ctx.netns.linkDown();
    log("first viewer's link is down");
  }
  const endedMs = await waitForDeviceToLeave(ctx, first.sessionId, gone);
  // The agent's log reaches its file through a pipe: its last line may come
  // just after the room saw the agent leave.
  const failure = await waitFor("the agent's failure line", () => /session task failed.*$/m.exec(deviceLog(ctx.device)),
    5000, 100).catch(() => null);
  assert.ok(!deviceLog(ctx.device).includes("viewer requested bye"), "no bye reached the agent");
  log(`session ended ${endedMs} ms after the ${how}: ${failure ? failure[0] : "(no failure line)"}`);
  assert.ok(failure, "the session ended as an error");
  assert.ok(endedMs <= SESSION_END_LIMIT_MS, `session ended after ${endedMs} ms`);
  if (how === "link-cut") ctx.netns.linkUp();
  await first.browser.close().catch(() => {});

  const second = await connectViewer(ctx, "second viewer");
  assert.notEqual(second.sessionId, first.sessionId);
  const secondMs = second.firstFrameAt - gone;
  log(`RESULT case=${how} session_end_ms=${endedMs} second_viewer_first_frame_ms=${secondMs}`);
  await second.page.click("#disconnectButton");
  await second.browser.close().catch(() => {});
}

// One outage; what the viewer did after it, and when its next key frame came.
async function outage(viewer) {
  const before = await inbound(viewer.page);
  viewer.netns.dropToViewer(true);
  await sleep(OUTAGE_MS);
  viewer.netns.dropToViewer(false);
  const back = Date.now();
  const timeline = [];
  let keyAt = null;
  try {
    keyAt = await waitFor("a key frame after the outage", async () => {
      const s = await inbound(viewer.page);
      timeline.push({ ms: Date.now() - back, ...s });
      if (s && s.keyFramesDecoded > before.keyFramesDecoded) return Date.now();
      // Repaired by retransmission: frames go on and nobody asks for a picture.
      if (Date.now() - back > REPAIRED_AFTER_MS && s.pliCount + s.firCount === before.pliCount + before.firCount &&
          s.framesDecoded > timeline[0].framesDecoded + 10) return -1;
      return null;
    }, 15000, 20);
  } finally {
    if (process.env.QUORIN_BROWSER_TIMELINE || !keyAt) {
      for (const t of timeline.filter((_, i) => i % 10 === 0)) log(JSON.stringify(t));
    }
  }
  const after = timeline[timeline.length - 1];
  const d = (k) => after[k] - before[k];
  // Only a key frame the viewer asked for tells: another (a profile change) may
  // come by chance.
  const asked = d("pliCount") + d("firCount") > 0;
  log(`outage: lost=${d("packetsLost")} nack=${d("nackCount")} pli=${d("pliCount")} fir=${d("firCount")} ` +
      (keyAt < 0 ? "repaired by the viewer" : `key frame ${keyAt - back} ms after the link came back` +
        (asked ? "" : ", before any request")));
  return keyAt > 0 && asked ? keyAt - back : null;
}

async function lossCase(ctx) {
  const viewer = await connectViewer(ctx, "viewer");
  viewer.netns = ctx.netns;
  await sleep(1500);  // past the start's key frames
  // A loss the viewer repairs with NACK needs no key frame; try again until it
  // cannot and asks for one (a busy picture makes that the rule).
  let keyMs = null;
  for (let attempt = 1; attempt <= 4 && keyMs === null; attempt++) {
    keyMs = await outage(viewer);
    if (keyMs === null) await sleep(2000);
  }
  assert.ok(keyMs !== null, "no outage ended with the viewer asking for a key frame and getting one");
  log(`RESULT case=loss outage_ms=${OUTAGE_MS} key_frame_after_link_back_ms=${keyMs}`);
  assert.ok(keyMs <= stack.loadScaled(KEY_FRAME_LIMIT_MS),
    `key frame ${keyMs} ms after the link came back (limit ${stack.loadScaled(KEY_FRAME_LIMIT_MS)} ms)`);
  // The picture goes on.
  const frames = (await inbound(viewer.page)).framesDecoded;
  await waitFor("frames after the key frame", async () => (await inbound(viewer.page)).framesDecoded >= frames + 5,
    10000, 100);
  await viewer.page.click("#disconnectButton");
  await viewer.browser.close().catch(() => {});
}

async function main() {
  const opts = options();
  if (stack.reexecInNetns()) return;
  assert.ok(opts.binary, "--device-binary is required");
  assert.ok(["tab-close", "link-cut", "loss"].includes(opts.testCase), `unknown case ${opts.testCase}`);
  log(`case ${opts.testCase}`);

  const display = await stack.startXvfb(1280, 720);
  // For the loss, a busy picture: 2 s of it are far more packets than the
  // sender keeps for retransmission, so NACK cannot repair them.
  await stack.startDesktop(display, [{ x: 0, y: 0, w: 1280, h: 720, colour: "green" }], 30,
    { busy: opts.testCase === "loss" ? 400 : 0 });
  const netns = await stack.startViewerNetns();
  const backend = await stack.startBackend({ viewerAddress: "192.0.2.50" });
  await stack.control(backend, "POST", "/signaling/options", { viewerLeaveBye: false });
  const device = await stack.startDevice("agent", opts.binary, display, backend);
  log(`device enrolled with address ${device.quorinId}`);
  const password = await stack.setPassword(backend, device);
  const ctx = { backend, device, password, netns };
  if (opts.testCase === "loss") await lossCase(ctx);
  else await viewerGoneCase(ctx, opts.testCase);
}

stack.run(main);
