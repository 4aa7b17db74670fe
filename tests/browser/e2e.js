#!/usr/bin/env node
// Chromium end to end: the viewer page of the development backend reaches the
// device by its address and must decode its video at the monitor's size, drive
// its mouse and keys, carry clipboard text both ways and switch monitors.
//
//   node e2e.js --device-binary PATH [--device agent|standin] [--mdns hide|expose]
//
// Needs root (it makes its own network namespace), Xvfb, /usr/bin/chromium and
// playwright-core in ./node_modules (npm ci).
"use strict";

const assert = require("assert/strict");
const crypto = require("crypto");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

function options() {
  return {
    binary: stack.option("--device-binary"),
    device: stack.option("--device", "agent"),
    mdns: stack.option("--mdns", "hide"),
  };
}

const MONITORS = [
  { x: 0, y: 0, w: 1920, h: 1080, colour: "red" },
  { x: 1920, y: 0, w: 1920, h: 1080, colour: "blue" },
];

// The decoded picture, read back: its dominant colour and the white bar's column.
async function sample(page) {
  return page.evaluate(() => {
    const v = document.getElementById("video");
    const w = 192;
    const h = 108;
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(v, 0, 0, w, h);
    const { data } = ctx.getImageData(0, 0, w, h);
    const sum = [0, 0, 0];
    const columns = new Array(w).fill(0);
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      const white = r > 200 && g > 200 && b > 200;
      if (white) columns[(i / 4) % w]++;
      else { sum[0] += r; sum[1] += g; sum[2] += b; }
    }
    const max = Math.max(...sum);
    const colour = max < 1000 ? "black" : ["red", "green", "blue"][sum.indexOf(max)];
    const bar = columns.indexOf(Math.max(...columns));
    return { colour, bar, width: v.videoWidth, height: v.videoHeight };
  });
}

async function viewerState(page) {
  return page.evaluate(() => JSON.parse(JSON.stringify(window.quorinViewer)));
}

async function main() {
  const opts = options();
  if (stack.reexecInNetns()) return;
  assert.ok(opts.binary, "--device-binary is required");
  const hideLocalIps = opts.mdns !== "expose";
  log(`run: device=${opts.device}, mDNS candidate hiding ${hideLocalIps ? "on" : "off"}`);

  const width = MONITORS.reduce((w, m) => Math.max(w, m.x + m.w), 0);
  const height = MONITORS.reduce((h, m) => Math.max(h, m.y + m.h), 0);
  const display = await stack.startXvfb(width, height);
  stack.xrandrMonitors(display, MONITORS);
  const desktop = await stack.startDesktop(display, MONITORS, 30);
  const backend = await stack.startBackend();
  const device = await stack.startDevice(opts.device, opts.binary, display, backend);
  log(`device enrolled with address ${device.quorinId}`);
  const password = await stack.setPassword(backend, device);

  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps });
  let page = null;
  try {
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on("console", (m) => { if (m.type() === "error") log(`page console: ${m.text()}`); });
    await stack.loadPage(page, `${backend.base}/connect?id=${device.quorinId}`);
    assert.equal(await page.inputValue("#address"), device.quorinId, "the address comes from ?id=");
    await page.fill("#password", password);
    await page.click("#connectButton");

    // ---- video at the monitor's size
    await waitFor("30 decoded frames", async () => {
      const v = await viewerState(page);
      if (v.state === "failed") throw new Error(`viewer failed: ${v.errors.join("; ")}`);
      return v.stats.framesDecoded >= 30 && v.stats.frameWidth > 0 ? v : null;
    }, 45000, 250);
    await sleep(2000);  // a steady rate, not the start-up burst
    const v = await viewerState(page);
    log(`video: ${v.stats.framesDecoded} frames decoded at ${v.stats.frameWidth}x${v.stats.frameHeight}, ` +
        `${v.stats.fps} fps; first frame ${v.firstFrameMs} ms after the offer, ` +
        `${v.firstFrameMs - v.answerMs} ms after the answer`);
    // A fault of the device that the page would have to work around fails the test.
    for (const w of v.warnings) log(`WARNING (device): ${w}`);
    assert.deepEqual(v.warnings, [], "the device's answer needs no workaround");
    assert.deepEqual([v.stats.frameWidth, v.stats.frameHeight], [MONITORS[0].w, MONITORS[0].h],
      "frames are decoded at the monitor's size");
    assert.ok(v.stats.fps >= 10, `frame rate ${v.stats.fps} fps`);

    // The picture is the desktop's, and it moves.
    const first = await sample(page);
    assert.equal(first.colour, MONITORS[0].colour, "the first monitor's picture");
    await waitFor("the bar to move", async () => (await sample(page)).bar !== first.bar, 3000, 100);

    // ---- mouse: a click lands on the X screen where the picture was clicked
    const clicks = [
      { fx: 0.25, fy: 0.75, button: "left", x11: 1 },
      { fx: 0.8, fy: 0.2, button: "right", x11: 3 },
    ];
    for (const c of clicks) {
      const p = await stack.picturePoint(page, c.fx, c.fy);
      await page.mouse.click(p.x, p.y, { button: c.button });
      const expected = { x: MONITORS[0].x + c.fx * MONITORS[0].w, y: MONITORS[0].y + c.fy * MONITORS[0].h };
      const press = await desktop.lines.next((m) => m.type === "button" && m.button === c.x11, 5000,
        `a ${c.button} button press on the X screen`);
      log(`${c.button} click at (${c.fx}, ${c.fy}) seen at (${press.x}, ${press.y})`);
      assert.ok(Math.abs(press.x - expected.x) <= 3 && Math.abs(press.y - expected.y) <= 3,
        `press at (${press.x}, ${press.y}), expected about (${expected.x}, ${expected.y})`);
    }

    // ---- keys: the keysym the X client sees
    await page.focus("#screen");
    for (const k of [{ key: "KeyQ", keysym: 0x71 }, { key: "Digit5", keysym: 0x35 }]) {
      await page.keyboard.press(k.key);
      const press = await desktop.lines.next((m) => m.type === "key" && m.keysym === k.keysym, 5000,
        `the key press of ${k.key}`);
      log(`key ${k.key} seen as keysym 0x${press.keysym.toString(16)}`);
    }

    // ---- clipboard, both ways
    const toViewer = `desktop → viewer ✓ ${crypto.randomBytes(4).toString("hex")}`;
    desktop.command({ cmd: "set_clipboard", text: toViewer });
    await waitFor("the desktop's clipboard in the viewer",
      async () => (await viewerState(page)).remoteClipboard.includes(toViewer), 8000, 200);
    assert.equal(await page.inputValue("#clipboardIn"), toViewer);
    log("clipboard desktop → viewer arrived");

    const toDesktop = `viewer → desktop ü ${crypto.randomBytes(4).toString("hex")}`;
    await page.fill("#clipboardOut", toDesktop);
    await page.click("#clipboardSend");
    await waitFor("the viewer's clipboard on the desktop", async () => {
      desktop.command({ cmd: "get_clipboard" });
      const answer = await desktop.lines.next((m) => m.type === "clipboard" && m.seen === undefined, 4000, "a clipboard answer");
      answer.seen = true;
      return answer.text === toDesktop;
    }, 8000, 300);
    log("clipboard viewer → desktop arrived");
    // The agent reports its clipboard's change, the text just sent: that does
    // not come back into "Remote clipboard".
    await waitFor("the agent's report of the text it took", async () =>
      (await viewerState(page)).clipboardEchoes === 1, 8000, 100);
    assert.equal(await page.inputValue("#clipboardIn"), toViewer);
    assert.ok(!(await viewerState(page)).remoteClipboard.includes(toDesktop));

    // ---- the second monitor
    const monitors = await waitFor("the monitor list", async () => {
      const s = await viewerState(page);
      return s.monitors.length === MONITORS.length ? s.monitors : null;
    }, 5000);
    log(`monitor list: ${monitors.map((m) => `${m.id}="${m.label}"`).join(", ")}`);
    await page.selectOption("#monitor", monitors[1].id);
    const switched = await waitFor("the second monitor's picture",
      async () => { const s = await sample(page); return s.colour === MONITORS[1].colour ? s : null; }, 10000, 200);
    assert.deepEqual([switched.width, switched.height], [MONITORS[1].w, MONITORS[1].h]);
    const p = await stack.picturePoint(page, 0.5, 0.5);
    await page.mouse.click(p.x, p.y);
    const press = await desktop.lines.next((m) => m.type === "button" && m.button === 1 &&
      m.x >= MONITORS[1].x, 5000, "a press on the second monitor");
    log(`after the switch a click at the centre is seen at (${press.x}, ${press.y})`);
    assert.ok(Math.abs(press.x - (MONITORS[1].x + MONITORS[1].w / 2)) <= 3 &&
      Math.abs(press.y - (MONITORS[1].y + MONITORS[1].h / 2)) <= 3);

    // ---- what ICE did with the viewer's candidates
    const { frames } = await stack.control(backend, "GET", `/signaling/frames?sessionId=${v.sessionId}`);
    const sent = frames.filter((f) => f.from === "viewer" && f.text.includes("ice_candidate"))
      .map((f) => JSON.parse(f.text).candidate.candidate);
    const mdns = sent.filter((c) => / [0-9a-f-]+\.local /.test(c)).length;
    const path = (await viewerState(page)).path;
    log(`viewer sent ${sent.length} candidates, ${mdns} of them mDNS (.local) names; ` +
        `selected pair: local ${path?.local}, remote ${path?.remote}`);
    if (hideLocalIps) assert.ok(mdns > 0 && mdns === sent.filter((c) => c.includes("typ host")).length,
      "with hiding on, every host candidate is a .local name");
    else assert.equal(mdns, 0, "with hiding off, host candidates carry the address");

    const end = await viewerState(page);
    log(`RESULT decoded_frames=${end.stats.framesDecoded} size=${end.stats.frameWidth}x${end.stats.frameHeight} ` +
        `fps=${end.stats.fps} first_frame_ms=${end.firstFrameMs} mdns=${hideLocalIps ? "hidden" : "exposed"}`);
    await page.click("#disconnectButton");
  } catch (e) {
    if (page) {
      await page.screenshot({ path: require("path").join(stack.tempDir(), "viewer.png") }).catch(() => {});
      log("video element:", JSON.stringify(await page.evaluate(() => {
        const v = document.getElementById("video");
        return { inbound: window.quorinViewer.inbound, errors: window.quorinViewer.errors, paused: v.paused, readyState: v.readyState, time: v.currentTime, w: v.videoWidth, h: v.videoHeight,
          tracks: v.srcObject ? v.srcObject.getTracks().map((t) => `${t.kind} ${t.readyState} muted=${t.muted}`) : null };
      }).catch((x) => x.message)));
    }
    // What the room carried, in order: the first thing to read when a run fails.
    const sessionId = page && (await viewerState(page).catch(() => ({}))).sessionId;
    if (sessionId) {
      const { frames } = await stack.control(backend, "GET", `/signaling/frames?sessionId=${sessionId}`);
      for (const f of frames) log(`signaling ${f.from}: ${(f.text || "").slice(0, 160).replace(/\s+/g, " ")}`);
      if (process.env.QUORIN_BROWSER_SDP) {
        for (const f of frames.filter((x) => /"(offer|answer)"/.test(x.text || ""))) log(JSON.parse(f.text).sdp);
      }
    }
    throw e;
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
