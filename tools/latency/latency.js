#!/usr/bin/env node
// Glass-to-glass latency of the agent's picture in Chromium: marker.py paints
// the wall-clock time as blocks on the X screen, the browser reads it back from
// every decoded frame it presents, and the difference to the moment the frame
// is due on the browser's screen is the latency; the time to the moment its
// last packet arrived is the agent's part of it. Also reports, for each screen
// size, the phases from the viewer's offer to the first frame presented, the
// received frame rate, the device's CPU use, the agent's resident memory before,
// during and after the session, and the capture loop's own grab and encode
// times (its debug summaries in the agent's log). A second session follows in
// the same agent process; for both, the phases from the moment the agent read
// the offer (its own log, UTC wall clock) to the answer, the connection and the
// first frame Chromium presented (the page's clock: the same machine clock).
//
//   node tools/latency/latency.js --device-binary PATH [--device agent|standin]
//        [--sizes 1280x720,1920x1080] [--seconds 20]
//
// Needs root (a network namespace of its own), Xvfb, /usr/bin/chromium and
// playwright-core in tests/browser/node_modules (npm ci there).
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const os = require("os");
const path = require("path");
const stack = require("../../tests/browser/stack");

const { log, sleep, waitFor } = stack;

// The marker's layout (marker.py).
const MARKER = { block: 24, origin: 48, bits: 40 };

function options() {
  const args = process.argv.slice(2);
  const value = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  return {
    binary: value("--device-binary"),
    device: value("--device", "agent"),
    sizes: value("--sizes", "1280x720,1920x1080").split(",").map((s) => s.split("x").map(Number)),
    seconds: Number(value("--seconds", "20")),
  };
}

// Resident memory of one process in MB.
function rssMb(pid) {
  if (!pid) return NaN;
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : NaN;
  } catch (_) {
    return NaN;
  }
}

// The capture loop's timing summaries ("capture timings" at debug level) in the
// agent's log: the medians over the summaries of the measured window.
function captureTimings(logPath, fromIndex) {
  let text = "";
  try { text = fs.readFileSync(logPath, "utf8"); } catch (_) { return null; }
  const lines = text.split("\n").slice(fromIndex).filter((l) => l.includes("capture timings"));
  if (!lines.length) return null;
  const field = (line, name) => {
    const m = new RegExp(`\\b${name}=(\\d+)`).exec(line);
    return m ? Number(m[1]) : NaN;
  };
  const median = (name) => {
    const v = lines.map((l) => field(l, name)).filter(Number.isFinite).sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : NaN;
  };
  const sum = (name) => lines.map((l) => field(l, name)).filter(Number.isFinite).reduce((a, b) => a + b, 0);
  return {
    summaries: lines.length,
    frames: sum("frames"),
    skipped: sum("skipped"),
    grabP50: median("grab_us_p50") / 1000,
    grabP90: median("grab_us_p90") / 1000,
    encodeP50: median("encode_us_p50") / 1000,
    encodeP90: median("encode_us_p90") / 1000,
  };
}

// The agent's log lines ("2026-12-16T08:00:00.123456Z DEBUG target: message ...")
// from `fromIndex` on, each with its wall-clock time in ms since the epoch.
function timedLogLines(logPath, fromIndex) {
  let text = "";
  try { text = fs.readFileSync(logPath, "utf8"); } catch (_) { return []; }
  const out = [];
  for (const line of text.split("\n").slice(fromIndex)) {
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z\s/.exec(line);
    if (!m) continue;
    const fraction = m[2] ? Number(`0.${m[2]}`) * 1000 : 0;
    out.push({ at: Date.parse(`${m[1]}Z`) + fraction, line });
  }
  return out;
}

// One session's phases from the agent's reading of the offer, in ms: to the
// answer it sent, to the connection it reached (ICE, then DTLS), to the key frame
// it sent after that, and to the first frame the viewer presented.
function agentPhases(logPath, fromIndex, presentedAt) {
  const lines = timedLogLines(logPath, fromIndex);
  const after = (from, needle) => {
    for (let i = from; i < lines.length; i++) {
      if (typeof needle === "string" ? lines[i].line.includes(needle) : needle.test(lines[i].line)) return i;
    }
    return -1;
  };
  const offer = after(0, "quorin_agent::session::manager: offer read");
  if (offer < 0) return null;
  // The poll that found the viewer's session, the last one ahead of the offer read.
  let discovered = -1;
  for (let i = after(0, "session discovered via poll"); i >= 0 && i < offer; i = after(i + 1, "session discovered via poll")) {
    discovered = i;
  }
  const at = (i) => (i >= 0 ? lines[i].at - lines[offer].at : NaN);
  const wall = (i) => (i >= 0 ? lines[i].at : NaN);
  const answer = after(offer, "quorin_agent::session::manager: answer sent");
  // ICE may go from checking straight to completed.
  const ice = after(offer, /quorin_agent::session::peer: ice connection state state=(connected|completed)/);
  const connected = after(offer, "quorin_agent::session::peer: peer connected");
  // The key frame encoded while ICE ran goes out when the connection is up
  // ("held pictures sent"); without one the connection asks for a new one.
  const keyFrame = connected >= 0
    ? after(connected, /quorin_agent::session::(manager: key frame written|peer: held pictures sent)/) : -1;
  return {
    answer: at(answer),
    ice: at(ice),
    connected: at(connected),
    keyFrame: at(keyFrame),
    presented: Number.isFinite(presentedAt) ? presentedAt - lines[offer].at : NaN,
    wall: { discovered: wall(discovered), offer: wall(offer), answer: wall(answer), ice: wall(ice), connected: wall(connected), keyFrame: wall(keyFrame) },
  };
}

// From the viewer sending its offer to the first frame it presented, in ms on
// the machine's one clock: the page's timeline and the agent's log together.
//   poll wait: the offer sent before the agent's poll found the session (its
//     join follows the poll, and the offer waits for it in the room);
//   signaling: the rest of the offer's way through the backend to the agent's
//     session task;
//   answer: the agent's answer made and sent; to viewer: the answer back;
//   ICE, DTLS: the viewer's ICE connected, then its connection (DTLS) up;
//   key frame: from the agent's connection up to its key frame sent;
//   to Chromium: to the frame's last packet in; decode and show: to the frame
//   due on the screen (Chromium's decode time apart).
function breakdown(agent, viewer) {
  if (!viewer) return null;
  const a = agent ? agent.wall : {};
  const d = (from, to) => (Number.isFinite(from) && Number.isFinite(to) ? to - from : NaN);
  return {
    offerToFrame: d(viewer.offerSent, viewer.presented),
    offerCreation: d(viewer.offerCreated, viewer.offerSent),
    pollWait: Math.max(0, d(viewer.offerSent, a.discovered)),
    signaling: d(viewer.offerSent, a.offer) - Math.max(0, d(viewer.offerSent, a.discovered)),
    answer: d(a.offer, a.answer),
    toViewer: d(a.answer, viewer.answer),
    ice: d(viewer.answer, viewer.ice),
    candidate: d(viewer.answer, viewer.remoteCandidate),
    dtls: d(viewer.ice, viewer.connected),
    keyFrame: d(a.connected, a.keyFrame),
    toChromium: d(Number.isFinite(a.keyFrame) ? a.keyFrame : viewer.connected, viewer.received),
    decode: viewer.decodeMs,
    show: d(viewer.received, viewer.presented),
  };
}

function logLineCount(logPath) {
  try { return fs.readFileSync(logPath, "utf8").split("\n").length - 1; } catch (_) { return 0; }
}

// CPU seconds (user + system) of a process and its descendants, dbus-daemon aside.
function cpuSeconds(pid) {
  const ticks = 100;  // USER_HZ on Linux
  let total = 0;
  const visit = (p) => {
    let stat;
    try { stat = fs.readFileSync(`/proc/${p}/stat`, "utf8"); } catch (_) { return; }
    const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (comm !== "dbus-daemon") total += (Number(fields[11]) + Number(fields[12])) / ticks;
    for (const task of fs.readdirSync(`/proc/${p}/task`)) {
      let children = "";
      try { children = fs.readFileSync(`/proc/${p}/task/${task}/children`, "utf8"); } catch (_) { /* gone */ }
      for (const c of children.split(" ").filter(Boolean)) visit(Number(c));
    }
  };
  visit(pid);
  return total;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// Runs in the page: reads the clock from each presented frame for `seconds`.
function readMarker({ seconds, marker, screenWidth }) {
  const v = document.getElementById("video");
  const scale = v.videoWidth / screenWidth;
  const sx = 0;
  const sy = Math.floor(marker.origin * scale);
  const sw = Math.ceil((marker.origin + marker.bits * marker.block) * scale);
  const sh = Math.ceil(marker.block * scale);
  const canvas = document.createElement("canvas");
  canvas.width = sw;
  canvas.height = sh;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const latencies = [];
  const agentPart = [];
  let rejected = 0;
  let presented = 0;
  const check = (t) => ((((t >>> 24) & 255) + ((t >>> 16) & 255) + ((t >>> 8) & 255) + (t & 255)) & 255) ^ 0xa5;
  return new Promise((resolve) => {
    const end = performance.now() + seconds * 1000;
    const onFrame = (now, meta) => {
      presented++;
      ctx.drawImage(v, sx, sy, sw, sh, 0, 0, sw, sh);
      const { data } = ctx.getImageData(0, 0, sw, sh);
      const y = Math.floor(sh / 2);
      const bits = [];
      for (let i = 0; i < marker.bits; i++) {
        const x = Math.floor((marker.origin + (i + 0.5) * marker.block) * scale);
        const o = (y * sw + x) * 4;
        bits.push(data[o] + data[o + 1] + data[o + 2] > 3 * 128 ? 1 : 0);
      }
      let time = 0;
      for (let i = 0; i < 32; i++) time = (time * 2 + bits[i]) >>> 0;
      let sum = 0;
      for (let i = 32; i < 40; i++) sum = sum * 2 + bits[i];
      if (sum !== check(time)) {
        rejected++;
      } else {
        const shown = performance.timeOrigin + meta.expectedDisplayTime;
        const latency = ((Math.floor(shown) % 2 ** 32) - time + 2 ** 32) % 2 ** 32;
        if (latency < 10000) {
          latencies.push(latency + (shown % 1));
          // receiveTime: the last packet of the frame arrived (WebRTC sources).
          if (meta.receiveTime !== undefined) {
            const received = performance.timeOrigin + meta.receiveTime;
            agentPart.push(((Math.floor(received) % 2 ** 32) - time + 2 ** 32) % 2 ** 32 + (received % 1));
          }
        } else {
          rejected++;
        }
      }
      if (performance.now() < end) v.requestVideoFrameCallback(onFrame);
      else resolve({ latencies, agentPart, rejected, presented });
    };
    v.requestVideoFrameCallback(onFrame);
  });
}

// Runs in the page before its own scripts: notes, on the page's clock, when
// each offer went out on the signaling socket, when its answer came back, the
// ICE and connection states of its peer connection, and the first frame shown
// after it (with Chromium's own figures for it: when its last packet arrived,
// how long the decode took, when it is due on the screen).
function timelineProbe() {
  // Child frames are watched from the page's own frame, onto its timeline.
  if (window !== window.top) return;
  const timeline = { sessions: [] };
  window.quorinTimeline = timeline;
  const current = () => timeline.sessions[timeline.sessions.length - 1];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const message = JSON.parse(data);
      if (message.type === "offer" && (!current() || current().answer !== undefined)) {
        timeline.sessions.push({ offerSent: performance.now(), ice: {}, connection: {} });
      }
    } catch (_) { /* not JSON: not ours */ }
    return send.call(this, data);
  };
  const Native = window.WebSocket;
  window.WebSocket = function (...args) {
    const ws = new Native(...args);
    ws.addEventListener("message", (event) => {
      try {
        const message = JSON.parse(event.data);
        const s = current();
        if (message.type === "answer" && s && s.answer === undefined) s.answer = performance.now();
      } catch (_) { /* not JSON */ }
    });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  const watchPeerConnections = (win) => {
    if (!win || win.quorinWatched) return;
    win.quorinWatched = true;
    const NativePc = win.RTCPeerConnection;
    win.RTCPeerConnection = function (...args) {
      const pc = new NativePc(...args);
      pc.addEventListener("iceconnectionstatechange", () => {
        const s = current();
        if (s && s.ice[pc.iceConnectionState] === undefined) s.ice[pc.iceConnectionState] = performance.now();
      });
      pc.addEventListener("connectionstatechange", () => {
        const s = current();
        if (s && s.connection[pc.connectionState] === undefined) s.connection[pc.connectionState] = performance.now();
      });
      return pc;
    };
    win.RTCPeerConnection.prototype = NativePc.prototype;
    const addCandidate = NativePc.prototype.addIceCandidate;
    NativePc.prototype.addIceCandidate = function (...args) {
      const s = current();
      if (s && s.remoteCandidate === undefined) s.remoteCandidate = performance.now();
      return addCandidate.apply(this, args);
    };
  };
  watchPeerConnections(window);
  // The viewer page makes its peer connection in a frame of its own: that
  // frame's is watched too, once the page reaches into the frame.
  const frameWindow = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentWindow");
  Object.defineProperty(HTMLIFrameElement.prototype, "contentWindow", {
    configurable: true,
    get() {
      const win = frameWindow.get.call(this);
      try { watchPeerConnections(win); } catch (_) { /* another origin's frame */ }
      return win;
    },
  });
  const requestFrame = HTMLVideoElement.prototype.requestVideoFrameCallback;
  HTMLVideoElement.prototype.requestVideoFrameCallback = function (callback) {
    return requestFrame.call(this, (now, meta) => {
      const s = current();
      if (s && s.frame === undefined && s.answer !== undefined) {
        s.frame = { callback: now, receiveTime: meta.receiveTime, processingDuration: meta.processingDuration,
          expectedDisplayTime: meta.expectedDisplayTime, presentationTime: meta.presentationTime };
      }
      return callback(now, meta);
    });
  };
}

// Connects the page to the device and waits for its first decoded frame; the
// viewer's figures with the wall-clock time at which that frame was presented,
// and the page's timeline of the session (wall-clock ms).
async function connectSession(page) {
  await page.click("#connectButton");
  const first = await waitFor("decoded frames", async () => {
    const v = await page.evaluate(() => window.quorinViewer);
    if (v.state === "failed") throw new Error(v.errors.join("; "));
    return v.firstFrameMs !== null && v.stats.framesDecoded > 0 ? v : null;
  }, 45000, 100);
  const origin = await page.evaluate(() => performance.timeOrigin);
  const timeline = await waitFor("the first frame's figures", async () => {
    const sessions = await page.evaluate(() => window.quorinTimeline.sessions);
    const s = sessions[sessions.length - 1];
    return s && s.frame ? s : null;
  }, 10000, 50);
  const wall = (t) => (Number.isFinite(t) ? origin + t : NaN);
  const page_ = {
    offerCreated: origin + first.offerAt,
    offerSent: wall(timeline.offerSent),
    answer: wall(timeline.answer),
    remoteCandidate: wall(timeline.remoteCandidate),
    ice: wall(Math.min(timeline.ice.connected ?? Infinity, timeline.ice.completed ?? Infinity)),
    connected: wall(timeline.connection.connected),
    received: wall(timeline.frame.receiveTime),
    decodeMs: Number.isFinite(timeline.frame.processingDuration) ? timeline.frame.processingDuration * 1000 : NaN,
    presented: wall(timeline.frame.expectedDisplayTime),
    callback: wall(timeline.frame.callback),
  };
  return { ...first, presentedAt: origin + first.offerAt + first.firstFrameMs, timeline: page_ };
}

async function disconnectSession(page) {
  await page.click("#disconnectButton");
  await waitFor("the agent to be idle", async () => {
    const state = await page.evaluate(() => window.quorinViewer.state);
    return state !== "connected" ? state : null;
  }, 20000, 100);
}

function startMarker(display) {
  return stack.start("marker", "/usr/bin/python3", [path.join(__dirname, "marker.py")],
    { env: { ...process.env, DISPLAY: display } });
}

async function measure(opts, width, height) {
  const display = await stack.startXvfb(width, height);
  let marker = startMarker(display);
  await new Promise((resolve) => marker.stdout.once("data", resolve));
  const backend = await stack.startBackend();
  const debugLog = opts.device === "agent"
    ? { QUORIN_LOG: "info,quorin_agent::session::manager=debug,quorin_agent::session::peer=debug" }
    : {};
  const device = await stack.startDevice(opts.device, opts.binary, display, backend, debugLog);
  const logPath = device.process.logFile.path;
  const agent = opts.device === "agent" ? stack.findProcess(device.process.pid, "quorin-agent") : device.process.pid;
  await sleep(2000);  // past the start-up warm-up
  const rssIdle = rssMb(agent);
  const password = crypto.randomBytes(9).toString("base64url");
  await stack.control(backend, "POST", "/viewer/unattended-password", { quorinId: device.quorinId, password });
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.addInitScript(timelineProbe);
    await page.goto(`${backend.base}/connect?id=${device.quorinId}`);
    await page.fill("#password", password);
    const firstFrom = logLineCount(logPath);
    const first = await connectSession(page);
    await sleep(3000);  // past the start-up burst and the first bandwidth estimate

    const before = await page.evaluate(() => window.quorinViewer.inbound);
    const logFrom = logLineCount(logPath);
    const cpuBefore = cpuSeconds(device.process.pid);
    const t0 = Date.now();
    const result = await page.evaluate(readMarker, { seconds: opts.seconds, marker: MARKER, screenWidth: width });
    const elapsed = (Date.now() - t0) / 1000;
    const cpu = (cpuSeconds(device.process.pid) - cpuBefore) / elapsed;
    const rssSession = rssMb(agent);
    await sleep(1100);  // one more statistics round
    const after = await page.evaluate(() => window.quorinViewer.inbound);
    const timings = captureTimings(logPath, logFrom);

    // The same session on a screen that does not change: the marker stops.
    marker.kill("SIGTERM");
    await sleep(1500);
    const cpuStaticFrom = cpuSeconds(device.process.pid);
    await sleep(5000);
    const cpuStatic = (cpuSeconds(device.process.pid) - cpuStaticFrom) / 5;

    // The session ends; the agent should give its memory back.
    await disconnectSession(page);
    await sleep(5000);
    const rssAfter = rssMb(agent);
    const cpuIdleFrom = cpuSeconds(device.process.pid);
    await sleep(5000);
    const cpuIdle = (cpuSeconds(device.process.pid) - cpuIdleFrom) / 5;

    // A later session of the same process, on the same changing screen.
    marker = startMarker(display);
    await new Promise((resolve) => marker.stdout.once("data", resolve));
    await sleep(1000);
    const secondFrom = logLineCount(logPath);
    const second = await connectSession(page);
    await sleep(1000);  // the log has caught up
    await disconnectSession(page);
    marker.kill("SIGTERM");
    const firstSession = agentPhases(logPath, firstFrom, first.presentedAt);
    const laterSession = agentPhases(logPath, secondFrom, second.presentedAt);
    const firstBreakdown = breakdown(firstSession, first.timeline);
    const laterBreakdown = breakdown(laterSession, second.timeline);

    const sorted = result.latencies.slice().sort((a, b) => a - b);
    const agentSorted = result.agentPart.slice().sort((a, b) => a - b);
    return {
      size: `${width}x${height}`,
      decoded: `${after.frameWidth}x${after.frameHeight}`,
      p50: percentile(sorted, 50),
      p95: percentile(sorted, 95),
      samples: sorted.length,
      rejected: result.rejected,
      offerToFirstFrame: first.firstFrameMs,
      offerToAnswer: first.answerMs,
      answerToConnected: first.connectedMs !== null ? first.connectedMs - first.answerMs : NaN,
      connectedToFirstFrame: first.connectedMs !== null ? first.firstFrameMs - first.connectedMs : NaN,
      answerToFirstFrame: first.firstFrameMs - first.answerMs,
      agentP50: percentile(agentSorted, 50),
      agentP95: percentile(agentSorted, 95),
      fps: (after.framesDecoded - before.framesDecoded) / ((after.timestamp - before.timestamp) / 1000),
      presentedFps: result.presented / elapsed,
      kbps: (8 * (after.bytesReceived - before.bytesReceived)) / (after.timestamp - before.timestamp),
      cpu: cpu * 100,
      cpuStatic: cpuStatic * 100,
      cpuIdleAfter: cpuIdle * 100,
      rssIdle,
      rssSession,
      rssAfter,
      timings,
      firstSession,
      laterSession,
      firstBreakdown,
      laterBreakdown,
      load: os.loadavg()[0],
    };
  } finally {
    await browser.close().catch(() => {});
    await stack.stopAllAndWait();
  }
}

async function main() {
  const opts = options();
  if (stack.reexecInNetns()) return;
  if (!opts.binary) throw new Error("--device-binary is required");
  const rows = [];
  for (const [w, h] of opts.sizes) {
    log(`measuring ${w}x${h} for ${opts.seconds} s (device: ${opts.device})`);
    const row = await measure(opts, w, h);
    log(JSON.stringify(row));
    rows.push(row);
  }
  const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");
  console.log("");
  console.log("screen     decoded    g2g p50  g2g p95  agent p50  agent p95  samples  rejected  fps    kbit/s  device CPU");
  for (const r of rows) {
    console.log(`${r.size.padEnd(10)} ${r.decoded.padEnd(10)} ${f(r.p50).padStart(6)} ms ${f(r.p95).padStart(6)} ms ` +
      `${f(r.agentP50).padStart(6)} ms ${f(r.agentP95).padStart(6)} ms ` +
      `${String(r.samples).padStart(8)} ${String(r.rejected).padStart(9)} ${f(r.fps).padStart(6)} ${f(r.kbps, 0).padStart(7)} ${f(r.cpu).padStart(8)} %`);
  }
  console.log("");
  console.log("screen     offer->answer  answer->connected  connected->1st frame  offer->1st frame presented");
  for (const r of rows) {
    console.log(`${r.size.padEnd(10)} ${f(r.offerToAnswer, 0).padStart(10)} ms ${f(r.answerToConnected, 0).padStart(15)} ms ` +
      `${f(r.connectedToFirstFrame, 0).padStart(18)} ms ${f(r.offerToFirstFrame, 0).padStart(24)} ms`);
  }
  console.log("");
  console.log("screen     session  agent reads offer -> answer sent  -> ICE connected  -> connected  -> key frame written  -> 1st frame presented");
  for (const r of rows) {
    for (const [name, p] of [["first", r.firstSession], ["later", r.laterSession]]) {
      const cell = (x, w) => `${f(p ? x : NaN, 0).padStart(w)} ms`;
      console.log(`${r.size.padEnd(10)} ${name.padEnd(8)} ${cell(p && p.answer, 28)} ${cell(p && p.ice, 13)} ` +
        `${cell(p && p.connected, 10)} ${cell(p && p.keyFrame, 18)} ${cell(p && p.presented, 20)}`);
    }
  }
  console.log("");
  console.log("screen     session  offer sent -> 1st frame  less poll wait | poll wait  signaling  answer  to viewer   ICE  DTLS  key frame  to Chromium  decode  decode+show  | (offer made)  (1st candidate)  load");
  for (const r of rows) {
    for (const [name, b] of [["first", r.firstBreakdown], ["later", r.laterBreakdown]]) {
      const c = (x, w) => f(b ? x : NaN, 0).padStart(w);
      console.log(`${r.size.padEnd(10)} ${name.padEnd(8)} ${c(b && b.offerToFrame, 15)} ms  ${c(b && b.offerToFrame - b.pollWait, 11)} ms    | ${c(b && b.pollWait, 9)} ${c(b && b.signaling, 10)} ${c(b && b.answer, 7)} ` +
        `${c(b && b.toViewer, 9)} ${c(b && b.ice, 5)} ${c(b && b.dtls, 5)} ${c(b && b.keyFrame, 10)} ${c(b && b.toChromium, 12)} ` +
        `${c(b && b.decode, 7)} ${c(b && b.show, 12)}  | ${c(b && b.offerCreation, 12)}  ${c(b && b.candidate, 15)}  ${f(r.load, 1).padStart(4)}`);
    }
  }
  console.log("");
  console.log("screen     agent RSS idle  in session  after   CPU static screen  idle CPU after  capture loop: frames skipped grab p50/p90   encode p50/p90");
  for (const r of rows) {
    const t = r.timings;
    const loop = t
      ? `${String(t.frames).padStart(6)} ${String(t.skipped).padStart(7)} ${f(t.grabP50, 2)}/${f(t.grabP90, 2)} ms  ${f(t.encodeP50, 2)}/${f(t.encodeP90, 2)} ms`
      : "n/a";
    console.log(`${r.size.padEnd(10)} ${f(r.rssIdle, 0).padStart(10)} MB ${f(r.rssSession, 0).padStart(8)} MB ${f(r.rssAfter, 0).padStart(5)} MB ` +
      `${f(r.cpuStatic).padStart(14)} %  ${f(r.cpuIdleAfter).padStart(11)} %     ${loop}`);
  }
  console.log("(device CPU: percent of one core, the device process and its children; g2g: wall-clock time painted on the X screen to the moment " +
    "Chromium expects to show the frame; agent: to the moment the frame's last packet arrived; RSS: the agent process alone; " +
    "CPU static screen: the session goes on after the marker stopped; idle CPU after: once the session ended; " +
    "capture loop: medians of its 5-s summaries in the measured window, encode includes the colour conversion; " +
    "agent reads offer: from the agent's debug line at the moment its session task took the offer, first session: " +
    "the first of the agent process, later: a second one in the same process; offer sent -> 1st frame: from the page " +
    "sending its offer on the signaling socket to the first frame due on its screen, broken down into the wait for the agent's session poll to " +
    "find the session (the offer waits in the room for the agent to join; less poll wait: the rest), the offer reaching " +
    "the agent's session task, the agent's answer, the answer reaching the page, the page's ICE and DTLS, the agent's " +
    "key frame after its connection came up, the frame's last packet reaching Chromium, Chromium's decode, and the rest " +
    "of the way to the screen (decode+show); offer made: the page's createOffer and setLocalDescription, before the " +
    "offer is sent; load: the 1-minute load average at the end of the size's run)");
}

main().then(() => process.exit(0), (e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.env.QUORIN_BROWSER_KEEP = "1";
  console.error(`logs are kept in ${stack.tempDir()}`);
  stack.stopAllAndWait().finally(() => process.exit(1));
});
