#!/usr/bin/env node
// The quality follows the link: the agent and Chromium sit in two network
// namespaces joined by a veth pair, and a tbf rate limit on the agent's end
// caps what reaches the viewer. Unconstrained, the session keeps its profile
// for 60 s; under a 1 Mbit/s cap it drops within 15 s; with the cap lifted it
// climbs back within 45 s. Prints the timings it measured.
//
//   node bandwidth.js --device-binary PATH [--hold-seconds 60]
//
// Needs root (namespaces, tc), Xvfb, /usr/bin/chromium and playwright-core in
// ./node_modules (npm ci).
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

function options() {
  return { binary: stack.option("--device-binary"), holdSeconds: Number(stack.option("--hold-seconds", "60")) };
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

// The agent's profile, as its log tells it.
class ProfileLog {
  constructor(child) {
    this.profile = "BALANCED";  // a session starts BALANCED
    this.changes = [];          // {at, profile}
    this.samples = [];
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const change = /quality change requested.*profile=(\w+)/.exec(line);
      if (change) {
        this.profile = change[1];
        this.changes.push({ at: Date.now(), profile: change[1] });
        log(`agent: profile -> ${change[1]}`);
      }
      if (/transport sample/.test(line)) this.samples.push(line.replace(/^.*transport sample/, ""));
    });
  }
  lastSample() { return this.samples[this.samples.length - 1] || "(none)"; }
}

async function launchChromium(netnsPid, spki) {
  const { chromium } = require(path.join(__dirname, "node_modules", "playwright-core"));
  // Chromium runs in the viewer's namespace: playwright starts it through nsenter.
  const wrapper = path.join(stack.tempDir(), "chromium-in-viewer-netns");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${netnsPid} -n /usr/bin/chromium "$@"\n`, { mode: 0o755 });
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

    // ---- a 1 Mbit/s cap: the profile drops
    cap("1mbit");
    const capOn = Date.now();
    await waitFor("the profile to drop under the cap", async () => profiles.profile !== "BALANCED" &&
      profiles.profile !== "HIGH" && profiles.profile !== "AUTO", 30000, 100).catch((e) => {
      throw new Error(`${e.message}; last sample: ${profiles.lastSample()}`);
    });
    timings.drop = (Date.now() - capOn) / 1000;
    log(`cap on: dropped to ${profiles.profile} after ${timings.drop.toFixed(1)} s; last sample: ${profiles.lastSample()}`);
    await sleep(Math.max(0, 25000 - (Date.now() - capOn)));  // a while under the cap

    // ---- the cap lifted: back to BALANCED, and it stays there
    uncap();
    const capOff = Date.now();
    await waitFor("the profile to recover", async () => {
      const last = profiles.changes[profiles.changes.length - 1];
      return profiles.profile === "BALANCED" && (!last || Date.now() - last.at >= 10000);
    }, 75000, 200).catch((e) => { throw new Error(`${e.message}; last sample: ${profiles.lastSample()}`); });
    const lastChange = profiles.changes[profiles.changes.length - 1];
    timings.recovery = Math.max(0, (lastChange.at - capOff) / 1000);
    log(`cap off: back to BALANCED after ${timings.recovery.toFixed(1)} s; last sample: ${profiles.lastSample()}`);
    const framesNow = await framesDecoded(page);
    await waitFor("frames after the recovery", async () => (await framesDecoded(page)) > framesNow + 10, 10000, 200);

    log(`RESULT unconstrained_hold_s=${timings.hold.toFixed(1)} cap_on_to_drop_s=${timings.drop.toFixed(1)} ` +
        `cap_off_to_recovery_s=${timings.recovery.toFixed(1)}`);
    assert.ok(timings.drop <= 15, `the drop took ${timings.drop} s (at most 15 s)`);
    assert.ok(timings.recovery <= 45, `the recovery took ${timings.recovery} s (at most 45 s)`);
    await page.click("#disconnectButton");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
