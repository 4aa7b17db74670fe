#!/usr/bin/env node
// The quality follows the link: the agent and Chromium sit in two network
// namespaces joined by a veth pair, and a tbf rate limit on the agent's end
// caps what reaches the viewer. Unconstrained, the session keeps its profile
// for 60 s. The viewer then asks for HIGH, and the test waits for the link to
// agree (two samples whose estimate is HIGH's, so the adapter keeps HIGH by
// its own rules, as when it reaches HIGH itself). 3 % random loss towards the
// viewer (nft numgen) for 45 s changes the profile never, needs no key frame
// (retransmission repairs every loss) and freezes no frame for over 0.75 s,
// more on a loaded machine (random loss is no congestion); a 5 s outage lowers it never
// (it says nothing of the link's capacity); under a 1 Mbit/s cap it drops
// within 15 s; with the cap lifted it climbs back to BALANCED within 45 s and
// to HIGH (what the cap lowered) within 75 s. Prints what it measured. With --under-load the test shares two processors with two
// CPU-bound processes.
//
//   node bandwidth.js --device-binary PATH [--hold-seconds 60] [--loss-seconds 45] [--under-load]
//
// Needs root (namespaces, tc, nft), Xvfb, /usr/bin/chromium and playwright-core
// in ./node_modules (npm ci).
"use strict";

const assert = require("assert/strict");
const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

const AGENT_IP = "192.0.2.1";
const VIEWER_IP = "192.0.2.2";
const LINK = "va";  // the agent's end of the veth pair, where the cap sits
const PYTHON = "/usr/bin/python3";
// The estimate above which the adapter grants HIGH (bandwidth_adapter.cpp).
const HIGH_BPS = 8e6;
// The longest a frame may take after the one before it under random loss (on
// an idle machine; scaled with the load). On the busy screen HIGH gives about
// 6 frames/s, frames up to 0.3 s apart. Chromium, which learns no round-trip
// time as a receive-only peer, asks again for a missing packet every 100 ms;
// of the ~2,000 packets 3 % loss drops in 45 s, a couple are lost three times
// in a row, and that frame comes 0.3 s late. Without retransmission a loss
// would cost a key frame, which the test finds as such.
const MAX_FRAME_GAP_S = 0.75;

function options() {
  return {
    binary: stack.option("--device-binary"),
    holdSeconds: Number(stack.option("--hold-seconds", "60")),
    lossSeconds: Number(stack.option("--loss-seconds", "45")),
    underLoad: process.argv.includes("--under-load"),
  };
}


function run(command, args) {
  const r = spawnSync(command, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout;
}

// The viewer's namespace, held by a sleeping process, joined to ours by a veth pair.
async function makeViewerNetns() {
  const holder = stack.start("viewer-netns", "unshare",
    ["-n", "sh", "-c", "ip link set lo up && echo up && exec sleep 100000"]);
  await new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", (code) => reject(new Error(`the viewer namespace did not start (${code})`)));
  });
  const pid = String(holder.pid);
  run("ip", ["link", "add", LINK, "type", "veth", "peer", "name", "vb"]);
  run("ip", ["link", "set", "vb", "netns", pid]);
  run("ip", ["addr", "add", `${AGENT_IP}/24`, "dev", LINK]);
  run("ip", ["link", "set", LINK, "up"]);
  run("ip", ["route", "add", "default", "via", VIEWER_IP, "dev", LINK]);
  const inside = (args) => run("nsenter", ["-t", pid, "-n", ...args]);
  inside(["ip", "addr", "add", `${VIEWER_IP}/24`, "dev", "vb"]);
  inside(["ip", "link", "set", "vb", "up"]);
  inside(["ip", "route", "add", "default", "via", AGENT_IP, "dev", "vb"]);
  return pid;
}

function cap(rate) {
  run("tc", ["qdisc", "add", "dev", LINK, "root", "tbf", "rate", rate, "burst", "16kb",
    "latency", "100ms"]);
}
function uncap() {
  run("tc", ["qdisc", "del", "dev", LINK, "root"]);
}

// A share of the agent's UDP towards the viewer dropped at random, or none.
function randomLoss(percent) {
  spawnSync("nft", ["delete", "table", "inet", "quorin_loss"]);
  if (!percent) return;
  const file = path.join(stack.tempDir(), "loss.nft");
  fs.writeFileSync(file, `table inet quorin_loss {
  chain output_chain {
    type filter hook output priority 0; policy accept;
    oifname "${LINK}" meta l4proto udp numgen random mod 100 < ${percent} drop
  }
}
`);
  run("nft", ["-f", file]);
}

// Everything towards the viewer dropped (a token bucket smaller than any packet).
function outage(on) {
  if (on) run("tc", ["qdisc", "add", "dev", LINK, "root", "tbf", "rate", "1kbit", "burst", "10", "latency", "1ms"]);
  else uncap();
}

// Lower profiles rank lower; "below the one in force" compares these.
const RANK = { WSS_FALLBACK: 0, LOW: 1, FAST_CONTROL: 1, MEETING: 2, AUTO: 2, BALANCED: 2, HIGH: 3 };

// The development backend on the agent's veth address, so that the viewer's
// namespace reaches it too.
async function startBackend() {
  const dir = stack.tempDir();
  const backend = stack.start("backend", PYTHON, ["-u", path.join(stack.REPO, "tools/test_backend/server.py"),
    "--dev", "--host", AGENT_IP, "--server-ips", AGENT_IP, "--ca-out", path.join(dir, "ca.pem")]);
  const lines = readline.createInterface({ input: backend.stdout });
  const seen = [];
  let wake = null;
  lines.on("line", (l) => { seen.push(l); if (wake) wake(); });
  const line = async (prefix) => waitFor(`the backend's ${prefix} line`, async () => {
    const found = seen.find((l) => l.startsWith(prefix));
    if (!found) await new Promise((r) => { wake = r; setTimeout(r, 200); });
    return found;
  }, 15000, 0);
  const ready = await line("READY");
  const dev = await line("DEV");
  const field = (text, key) => new RegExp(`${key}=(\\S+)`).exec(text)[1];
  return {
    process: backend,
    base: `https://${AGENT_IP}:${field(ready, "https_port")}`,
    control: `http://127.0.0.1:${field(ready, "control_port")}`,
    controlToken: field(ready, "control_token"),
    ca: path.join(dir, "ca.pem"),
    spki: field(dev, "spki"),
  };
}

// The agent's profile, as its log tells it: the adapter's changes and the
// viewer's.
class ProfileLog {
  constructor(child) {
    this.profile = "BALANCED";  // a session starts BALANCED
    this.changes = [];          // {at, profile, by}
    this.samples = [];
    this.keyFrames = [];  // when the agent wrote each key frame
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const change = /quality change requested.*profile=(\w+)/.exec(line) ||
        /quality-change received.*profile=(\w+)/.exec(line);
      if (change) {
        const by = /quality-change received/.test(line) ? "viewer" : "adapter";
        this.profile = change[1];
        this.changes.push({ at: Date.now(), profile: change[1], by });
        log(`agent: profile -> ${change[1]} (${by})`);
      }
      if (/key frame written/.test(line)) this.keyFrames.push(Date.now());
      if (/transport sample/.test(line)) {
        this.samples.push(line.replace(/^.*transport sample/, ""));
        for (const wake of this.sampleWaiters.splice(0)) wake();
      }
    });
    this.sampleWaiters = [];
  }
  nextSample() { return new Promise((resolve) => this.sampleWaiters.push(resolve)); }
  lastBwe() { return Number((/bwe_bps=(\d+)/.exec(this.lastSample()) || [0, 0])[1]); }
  lastSample() { return this.samples[this.samples.length - 1] || "(none)"; }
}

async function launchChromium(netnsPid, spki) {
  const { chromium } = require(path.join(__dirname, "node_modules", "playwright-core"));
  // Chromium runs in the viewer's namespace: playwright starts it through nsenter.
  const wrapper = stack.chromiumIn(netnsPid, "chromium-in-viewer-netns");
  return chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-features=WebRtcHideLocalIpsWithMdns", `--ignore-certificate-errors-spki-list=${spki}`],
  });
}

async function framesDecoded(page) {
  return page.evaluate(() => window.quorinViewer.stats.framesDecoded);
}

// The inbound video's counters, read at once.
async function inbound(page) {
  return page.evaluate(async () => {
    let found = {};
    (await pc.getStats()).forEach((s) => {  // eslint-disable-line no-undef
      if (s.type === "inbound-rtp" && s.kind === "video") found = s;
    });
    return { at: Date.now(), frames: found.framesDecoded || 0, freezes: found.totalFreezesDuration || 0,
      lost: found.packetsLost || 0, received: found.packetsReceived || 0, nack: found.nackCount || 0 };
  });
}

// The longest wait from one frame shown to the next, from now on: the page
// times every frame the video element presents.
async function watchFrameGaps(page) {
  const watching = await page.evaluate(() => {
    const video = document.getElementById("video");
    if (!video || !video.requestVideoFrameCallback) return false;
    const w = window.quorinFrameGaps = { last: null, max: 0, frames: 0, worstEndedAt: 0 };
    const tick = (now) => {
      if (w.last !== null && now - w.last > w.max) { w.max = now - w.last; w.worstEndedAt = now; }
      w.last = now;
      w.frames++;
      video.requestVideoFrameCallback(tick);
    };
    video.requestVideoFrameCallback(tick);
    return true;
  });
  assert.ok(watching, "the viewer page's video element times its frames (requestVideoFrameCallback)");
  return {
    read: () => page.evaluate(() => {
      const w = window.quorinFrameGaps;
      const tail = w.last === null ? 0 : performance.now() - w.last;  // a gap still open
      return { maxS: Math.max(w.max, tail) / 1000, frames: w.frames };
    }),
  };
}

// `ms` under a condition in which the profile may not fall below the one in
// force; what the viewer saw meanwhile.
// With `exact`, the profile may not change at all.
async function holdUnder(page, profiles, what, ms, { exact = false } = {}) {
  const inForce = profiles.profile;
  const before = await inbound(page);
  const firstSample = profiles.samples.length;
  const firstChange = profiles.changes.length;
  while (Date.now() - before.at < ms) {
    await sleep(250);
    const why = `after ${(Date.now() - before.at) / 1000} s; samples: ${profiles.samples.slice(firstSample).join(" |")}`;
    assert.ok(RANK[profiles.profile] >= RANK[inForce],
      `${what}: the profile fell from ${inForce} to ${profiles.profile} ${why}`);
    if (exact) {
      assert.deepEqual(profiles.changes.slice(firstChange).map((c) => c.profile), [],
        `${what}: the profile changed from ${inForce} ${why}`);
    }
  }
  const after = await inbound(page);
  const seconds = (after.at - before.at) / 1000;
  const lost = after.lost - before.lost;
  const figures = {
    seconds,
    fps: (after.frames - before.frames) / seconds,
    freezes: after.freezes - before.freezes,
    lossPct: (100 * lost) / Math.max(1, lost + after.received - before.received),
    nack: after.nack - before.nack,
    profile: profiles.profile,
    samples: profiles.samples.slice(firstSample),
  };
  log(`${what}: ${inForce} held for ${seconds.toFixed(1)} s; viewer decoded ${figures.fps.toFixed(1)} frames/s, ` +
      `froze ${figures.freezes.toFixed(2)} s, lost ${figures.lossPct.toFixed(1)} % (${figures.nack} NACKs)`);
  for (const sample of figures.samples) log(`  sample:${sample}`);
  return figures;
}

// What reached the viewer since the previous call (kbit/s).
async function receivedKbps(page, last) {
  const now = await page.evaluate(() => ({ at: performance.now(),
    bytes: (window.quorinViewer.inbound || {}).bytesReceived || 0 }));
  const rate = last && now.at > last.at ? ((now.bytes - last.bytes) * 8) / (now.at - last.at) : null;
  return { ...now, rate };
}

async function main() {
  const opts = options();
  // The agent's namespace (this process): lo only; the viewer's joins it by a veth pair.
  if (stack.reexecInNetns({ veth: false })) return;
  if (opts.underLoad) stack.loadTwoProcessors();
  assert.ok(opts.binary, "--device-binary is required");
  const netnsPid = await makeViewerNetns();
  const display = await stack.startXvfb(1920, 1080);
  const screen = stack.start("busy-screen", PYTHON, [path.join(__dirname, "busy_screen.py")],
    { env: { ...process.env, DISPLAY: display } });
  await new Promise((resolve, reject) => {
    screen.stdout.once("data", resolve);
    screen.once("exit", (code) => reject(new Error(`busy_screen.py exited (${code})`)));
  });
  const backend = await startBackend();
  const device = await stack.startDevice("agent", opts.binary, display, backend,
    { QUORIN_LOG: "info,quorin_agent::session::manager=debug,quorin_agent::session::peer=debug" });
  const profiles = new ProfileLog(device.process);
  log(`device enrolled with address ${device.quorinId}`);
  const password = await stack.setPassword(backend, device);

  const browser = await launchChromium(netnsPid, backend.spki);
  let page = null;
  const timings = {};
  try {
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await stack.connectViewer(page, `${backend.base}/connect?id=${device.quorinId}`, password,
      { frames: 30, timeoutMs: 60000 });
    log(`video flows (path ${JSON.stringify(await page.evaluate(() => window.quorinViewer.path))})`);

    // ---- unconstrained: the profile stays
    const holdStart = Date.now();
    const framesBefore = await framesDecoded(page);
    let received = await receivedKbps(page, null);
    while (Date.now() - holdStart < opts.holdSeconds * 1000) {
      await sleep(1000);
      if (Math.round((Date.now() - holdStart) / 1000) % 10 === 0) {
        received = await receivedKbps(page, received);
        log(`unconstrained: ${received.rate?.toFixed(0)} kbit/s reaching the viewer; ${profiles.lastSample()}`);
      }
      assert.equal(profiles.profile, "BALANCED",
        `unconstrained, the profile changed after ${(Date.now() - holdStart) / 1000} s; last sample: ${profiles.lastSample()}`);
    }
    timings.hold = (Date.now() - holdStart) / 1000;
    const rate = (await framesDecoded(page) - framesBefore) / timings.hold;
    log(`unconstrained: BALANCED held for ${timings.hold.toFixed(1)} s (${rate.toFixed(1)} frames/s decoded); ` +
        `last sample: ${profiles.lastSample()}`);

    // ---- HIGH, as the viewer asks for it, and the link agreeing with it
    const sessionId = await page.evaluate(() => window.quorinViewer.sessionId);
    await stack.control(backend, "POST", "/signaling/inject", { sessionId, to: "device",
      text: JSON.stringify({ type: "quality-change", sessionId, profile: "HIGH", initiatedBy: "viewer" }) });
    const askedHigh = Date.now();
    await waitFor("the agent to take HIGH", async () => profiles.profile === "HIGH", 10000, 100);
    let agreeing = 0;
    await waitFor("two samples whose estimate is HIGH's", async () => {
      await profiles.nextSample();
      assert.equal(profiles.profile, "HIGH", `the profile left HIGH: ${profiles.lastSample()}`);
      agreeing = profiles.lastBwe() > HIGH_BPS ? agreeing + 1 : 0;
      return agreeing >= 2;
    }, 90000, 0).catch((e) => { throw new Error(`${e.message}; last sample: ${profiles.lastSample()}`); });
    timings.highAgreed = (Date.now() - askedHigh) / 1000;
    log(`HIGH: the link agrees ${timings.highAgreed.toFixed(1)} s after the viewer asked; ${profiles.lastSample()}`);

    // ---- random loss: repaired by retransmission, no congestion, no change
    const gaps = await watchFrameGaps(page);
    const lossStart = Date.now();
    randomLoss(3);
    const loss = await holdUnder(page, profiles, "3 % random loss", opts.lossSeconds * 1000, { exact: true })
      .finally(() => randomLoss(0));
    timings.lossHold = loss.seconds;
    const gap = await gaps.read();
    log(`3 % random loss: the longest wait for a frame ${gap.maxS.toFixed(3)} s (${gap.frames} frames shown)`);
    assert.equal(loss.profile, "HIGH");
    const keyFramesUnderLoss = profiles.keyFrames.filter((at) => at >= lossStart).length;
    assert.equal(keyFramesUnderLoss, 0,
      `under random loss the agent wrote ${keyFramesUnderLoss} key frames: retransmission left a loss unrepaired`);
    assert.ok(loss.samples.some((x) => /random_loss=true/.test(x)),
      `the estimator judged the loss random in no sample: ${loss.samples.join(" |")}`);
    // Judged with the machine's load: a loaded machine paces frames unevenly.
    const maxGapS = stack.loadScaled(MAX_FRAME_GAP_S * 1000) / 1000;
    assert.ok(gap.maxS <= maxGapS,
      `a frame took ${gap.maxS.toFixed(3)} s under random loss (at most ${maxGapS.toFixed(2)})`);
    timings.lossMaxGap = gap.maxS;

    // ---- a 5 s outage: frames come back, and it is no sample of the link.
    // It ends 0.6 s before a sample (every 5 s), which then covers the
    // viewer's first reports after it.
    await profiles.nextSample();
    await sleep(4400);
    const beforeOutage = await inbound(page);
    outage(true);
    await sleep(5000);
    outage(false);
    const linkBack = Date.now();
    await waitFor("frames after the outage", async () =>
      (await inbound(page)).frames > beforeOutage.frames + 1, 10000, 20);
    timings.outageFrames = (Date.now() - linkBack) / 1000;
    log(`outage: frames again ${timings.outageFrames.toFixed(2)} s after the link came back`);
    const afterOutage = await holdUnder(page, profiles, "after a 5 s outage", 20000);
    // Each sample's loss is that of the window it describes, the outage left out.
    for (const sample of afterOutage.samples) {
      const lossPct = Number((/loss_pct=([\d.]+)/.exec(sample) || [0, 0])[1]);
      assert.ok(lossPct <= 8, `after the outage a sample reads ${sample.trim()}`);
      assert.ok(!/congested=true/.test(sample), `after the outage a sample reads ${sample.trim()}`);
    }

    // ---- a 1 Mbit/s cap: the profile drops
    cap("1mbit");
    const capOn = Date.now();
    await waitFor("the profile to drop under the cap", async () => RANK[profiles.profile] < RANK.BALANCED, 30000, 100).catch((e) => {
      throw new Error(`${e.message}; last sample: ${profiles.lastSample()}`);
    });
    timings.drop = (Date.now() - capOn) / 1000;
    log(`cap on: dropped to ${profiles.profile} after ${timings.drop.toFixed(1)} s; last sample: ${profiles.lastSample()}`);
    await sleep(Math.max(0, 25000 - (Date.now() - capOn)));  // a while under the cap

    // ---- the cap lifted: back to BALANCED by the link's figures, then HIGH
    // again (the estimate cannot show more than BALANCED carries: the adapter
    // goes back to what the congestion lowered), and it stays there
    uncap();
    const capOff = Date.now();
    const changesBefore = profiles.changes.length;
    await waitFor("the profile to come back to HIGH", async () => {
      const last = profiles.changes[profiles.changes.length - 1];
      return profiles.profile === "HIGH" && Date.now() - last.at >= 10000;
    }, 90000, 200).catch((e) => {
      throw new Error(`${e.message}; changes: ${JSON.stringify(profiles.changes.slice(changesBefore))}; ` +
        `last sample: ${profiles.lastSample()}`);
    });
    const afterCap = profiles.changes.slice(changesBefore);
    timings.recovery = (afterCap.find((c) => RANK[c.profile] >= RANK.BALANCED).at - capOff) / 1000;
    timings.restore = (afterCap[afterCap.length - 1].at - capOff) / 1000;
    log(`cap off: BALANCED again after ${timings.recovery.toFixed(1)} s, HIGH after ${timings.restore.toFixed(1)} s ` +
        `(${afterCap.map((c) => `${c.profile} by the ${c.by}`).join(", ")}); last sample: ${profiles.lastSample()}`);
    const framesNow = await framesDecoded(page);
    await waitFor("frames after the recovery", async () => (await framesDecoded(page)) > framesNow + 10, 10000, 200);

    log(`RESULT unconstrained_hold_s=${timings.hold.toFixed(1)} high_agreed_s=${timings.highAgreed.toFixed(1)} ` +
        `random_loss_hold_s=${timings.lossHold.toFixed(1)} loss_profile=${loss.profile} ` +
        `loss_fps=${loss.fps.toFixed(1)} loss_freezes_s=${loss.freezes.toFixed(2)} ` +
        `loss_max_frame_gap_s=${timings.lossMaxGap.toFixed(3)} ` +
        `outage_frames_after_s=${timings.outageFrames.toFixed(2)} cap_on_to_drop_s=${timings.drop.toFixed(1)} ` +
        `cap_off_to_recovery_s=${timings.recovery.toFixed(1)} cap_off_to_high_s=${timings.restore.toFixed(1)} load_avg=${require("os").loadavg()[0].toFixed(1)}`);
    assert.ok(timings.drop <= 15, `the drop took ${timings.drop} s (at most 15 s)`);
    assert.ok(timings.recovery <= 45, `the recovery took ${timings.recovery} s (at most 45 s)`);
    assert.ok(timings.restore <= 75, `HIGH came back ${timings.restore} s after the cap (at most 75 s)`);
    await page.click("#disconnectButton");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
