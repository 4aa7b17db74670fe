#!/usr/bin/env node
// The playout-delay header extension: when Chromium's offer lists it, the
// agent's answer takes it (and its packets carry min = max = 0), so Chromium
// renders each frame at once. Two sessions with the same agent, one whose offer
// has the extension taken out, measure Chromium's jitter buffer
// (inbound-rtp jitterBufferDelay / jitterBufferEmittedCount) without and with.
//
//   node playout_delay.js --device-binary PATH [--seconds 10]
//
// Needs root (it makes its own network namespace), Xvfb, /usr/bin/chromium and
// playwright-core in ./node_modules (npm ci).
"use strict";

const assert = require("assert/strict");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;
const PLAYOUT_DELAY_URI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

function options() {
  return { binary: stack.option("--device-binary"), seconds: Number(stack.option("--seconds", "10")) };
}

async function inbound(page) {
  return page.evaluate(() => {
    const s = window.quorinViewer.inbound || {};
    return { delay: s.jitterBufferDelay || 0, emitted: s.jitterBufferEmittedCount || 0,
      frames: s.framesDecoded || 0 };
  });
}

// One session; `strip` takes the extension out of the viewer's offer.
async function measure(browser, backend, device, password, strip, seconds) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  try {
    await page.addInitScript((stripIt) => {
      if (!stripIt) return;
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes("playout-delay")) {
          const message = JSON.parse(data);
          if (message.type === "offer") {
            message.sdp = message.sdp.split("\r\n").filter((l) => !l.includes("rtp-hdrext/playout-delay")).join("\r\n");
            data = JSON.stringify(message);
          }
        }
        return send.call(this, data);
      };
    }, strip);
    await stack.connectViewer(page, `${backend.base}/connect?id=${device.quorinId}`, password,
      { frames: 30, timeoutMs: 45000 });
    const sessionId = await page.evaluate(() => window.quorinViewer.sessionId);
    const { frames } = await stack.control(backend, "GET", `/signaling/frames?sessionId=${sessionId}`);
    const sdpOf = (type) => {
      const f = frames.find((x) => x.text && new RegExp(`"type"\\s*:\\s*"${type}"`).test(x.text));
      return f ? JSON.parse(f.text).sdp : "";
    };
    const offered = sdpOf("offer").includes(PLAYOUT_DELAY_URI);
    const answered = sdpOf("answer").includes(PLAYOUT_DELAY_URI);

    await sleep(2000);  // past the start-up burst
    const first = await inbound(page);
    await sleep(seconds * 1000);
    const last = await inbound(page);
    const emitted = last.emitted - first.emitted;
    assert.ok(emitted > 0, "frames left the jitter buffer");
    const ms = ((last.delay - first.delay) / emitted) * 1000;
    await page.click("#disconnectButton");
    return { offered, answered, ms, emitted };
  } finally {
    await page.close().catch(() => {});
  }
}

async function main() {
  const opts = options();
  if (stack.reexecInNetns()) return;
  assert.ok(opts.binary, "--device-binary is required");
  const monitors = [{ x: 0, y: 0, w: 1280, h: 720 }];
  const display = await stack.startXvfb(1280, 720);
  await stack.startDesktop(display, monitors, 30);
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", opts.binary, display, backend);
  const password = await stack.setPassword(backend, device);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: false });
  try {
    const without = await measure(browser, backend, device, password, true, opts.seconds);
    log(`without the extension: offered=${without.offered} answered=${without.answered} ` +
        `jitter buffer ${without.ms.toFixed(1)} ms per frame over ${without.emitted} frames`);
    // The next session starts once the agent has gone back to polling.
    await sleep(3000);
    const withExt = await measure(browser, backend, device, password, false, opts.seconds);
    log(`with the extension: offered=${withExt.offered} answered=${withExt.answered} ` +
        `jitter buffer ${withExt.ms.toFixed(1)} ms per frame over ${withExt.emitted} frames`);
    log(`RESULT jitter_buffer_ms_without=${without.ms.toFixed(1)} jitter_buffer_ms_with=${withExt.ms.toFixed(1)}`);
    assert.ok(!without.offered && !without.answered, "an offer without the extension gets none");
    assert.ok(withExt.offered, "Chromium offers the extension");
    assert.ok(withExt.answered, "the answer takes the extension Chromium offered");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
