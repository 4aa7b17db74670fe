#!/usr/bin/env node
// Sessions in a row in one agent process leave nothing behind: the real agent
// binary (its page enrols it with the development backend) serves --sessions
// sessions one after another, each an aiortc viewer (tools/viewer) that joins
// through the signaling room, decodes a few frames of a changing screen and
// says bye. Every 10 sessions the agent's resident memory, open descriptors
// and threads are printed, taken once the agent polls again (idle); the run
// fails when the memory grew by more than --bound-mib from the end of the
// first session (what the first one loads once: libraries' pages, GStreamer's
// and OpenH264's first allocations) to the end of the last, or the
// descriptors or threads grew by more than the backend client's own.
//
//   node tests/browser/churn.js --device-binary PATH [--sessions 100] [--bound-mib 10]
"use strict";

const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

function options() {
  return {
    binary: stack.option("--device-binary"),
    // A command to run the agent under (a memory profiler), with the binary appended.
    wrapper: stack.option("--wrapper"),
    sessions: Number(stack.option("--sessions", "100")),
    boundMib: Number(stack.option("--bound-mib", "10")),
    every: Number(stack.option("--every", "10")),
  };
}

// WebKit's memory-pressure monitor (the window's side in the agent's own
// process) opens these once, at a time of its own, and keeps them: not a
// session's descriptors.
const MONITOR_FILES = /^\/proc\/(\d+\/cgroup|meminfo|zoneinfo)$|^\/sys\/fs\/cgroup\/memory\//;

// Resident memory (MiB), open descriptors (but the monitor's) and threads of one process.
function footprint(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  const target = (fd) => { try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch (_) { return ""; } };
  const targets = fs.readdirSync(`/proc/${pid}/fd`).map(target).filter((t) => !MONITOR_FILES.test(t));
  return { rssMib: field("VmRSS") / 1024, fds: targets.length, targets, threads: field("Threads") };
}

// A viewer session at the backend (the unattended password makes it ready at once).
async function openSession(backend, quorinId, password) {
  const answer = await stack.askViewerSession(backend, quorinId, password);
  if (!answer.body.success) throw new Error(`viewer session refused: ${JSON.stringify(answer.body)}`);
  return answer.body.data;
}

// One session: the viewer decodes a few frames, says bye and leaves; resolves
// once the agent polls again.
async function oneSession(backend, device, password, n) {
  await stack.control(backend, "POST", "/requests/clear");
  const session = await openSession(backend, device.quorinId, password);
  const url = new URL(session.signalingUrl, backend.base.replace(/^https/, "wss"));
  url.searchParams.set("role", "viewer");
  url.searchParams.set("token", session.viewerToken);
  const fifo = path.join(stack.tempDir(), `viewer-${n}.commands`);
  const made = spawnSync("mkfifo", [fifo]);
  if (made.status !== 0) throw new Error(`mkfifo: ${made.stderr}`);
  const viewer = stack.start(`viewer-${n}`, "/usr/bin/python3", [
    path.join(stack.REPO, "tools/viewer/viewer.py"), "--commands", fifo, "--signaling", url.href,
    "--session-id", session.sessionId, "--ca", backend.ca, "--frames", "5", "--deadline", "30",
  ]);
  const exited = new Promise((resolve) => viewer.on("exit", resolve));
  const commands = fs.createWriteStream(fifo);
  const lines = new stack.Lines(viewer);
  const frames = await lines.next((m) => m.type === "frames", 45000, `session ${n}'s frames`);
  if (!(frames.count >= 5)) throw new Error(`session ${n}: the viewer decoded ${frames.count} frames`);
  commands.end(JSON.stringify({ type: "bye" }) + "\n");
  await exited;
  fs.rmSync(fifo, { force: true });
  await waitFor(`the agent to be idle after session ${n}`, async () => {
    const { requests } = await stack.control(backend, "GET", "/requests?path=/api/agent/sessions/poll");
    return requests.some((r) => r.client_cert);
  }, 30000, 100);
}

// The agent's figures once the last session's threads and descriptors are gone
// (they go on the stack's own threads a little after the agent turns idle).
async function settled(agent, baseline) {
  let now = footprint(agent);
  // A loaded machine (a parallel test run) ends the stack's threads later.
  const until = Date.now() + stack.loadScaled(5000);
  while (baseline && (now.threads > baseline.threads || now.fds > baseline.fds) && Date.now() < until) {
    await sleep(100);
    now = footprint(agent);
  }
  await sleep(500);
  return footprint(agent);
}

async function main() {
  const opts = options();
  if (stack.reexecInNetns()) return;
  if (!opts.binary) throw new Error("--device-binary is required");
  const started = Date.now();
  const display = await stack.startXvfb(1920, 1080);
  await stack.startDesktop(display, [{ x: 0, y: 0, w: 1920, h: 1080 }], 30);
  const backend = await stack.startBackend();
  let binary = opts.binary;
  if (opts.wrapper) {
    binary = path.join(stack.tempDir(), "wrapped-agent");
    fs.writeFileSync(binary, `#!/bin/sh\nexec ${opts.wrapper} ${path.resolve(opts.binary)} "$@"\n`, { mode: 0o755 });
  }
  // A profiler slows the agent's start (its page enrols it) several times over.
  const device = await stack.startDevice("agent", binary, display, backend, {},
    { startTimeoutMs: opts.wrapper ? 180000 : 30000 });
  const agent = stack.findProcess(device.process.pid, "quorin-agent");
  if (!agent) throw new Error("no quorin-agent process under the device");
  const password = await stack.setPassword(backend, device);
  await sleep(2000);  // past the start-up warm-up
  const idle = footprint(agent);
  console.log(`before any session: RSS ${idle.rssMib.toFixed(1)} MiB, ${idle.fds} descriptors, ${idle.threads} threads`);
  let first = null;
  let last = null;
  for (let n = 1; n <= opts.sessions; n++) {
    await oneSession(backend, device, password, n);
    if (n === 1 || n % opts.every === 0 || n === opts.sessions) {
      last = await settled(agent, first);
      if (n === 1) first = last;
      console.log(`after session ${String(n).padStart(3)}: RSS ${last.rssMib.toFixed(1)} MiB ` +
        `(${(last.rssMib - first.rssMib >= 0 ? "+" : "")}${(last.rssMib - first.rssMib).toFixed(1)} since the first), ` +
        `${last.fds} descriptors, ${last.threads} threads, ${((Date.now() - started) / 1000).toFixed(0)} s`);
    }
  }
  const grown = last.rssMib - first.rssMib;
  console.log(`${opts.sessions} sessions: RSS ${idle.rssMib.toFixed(1)} MiB idle, ${first.rssMib.toFixed(1)} after the first, ` +
    `${last.rssMib.toFixed(1)} after the last: ${grown.toFixed(1)} MiB over ${opts.sessions - 1} sessions ` +
    `(${(grown / Math.max(opts.sessions - 1, 1) * 1024).toFixed(0)} KiB a session; bound ${opts.boundMib} MiB); ` +
    `descriptors ${first.fds} -> ${last.fds}, threads ${first.threads} -> ${last.threads}`);
  const failures = [];
  if (grown > opts.boundMib) failures.push(`resident memory grew by ${grown.toFixed(1)} MiB`);
  // The backend client's traffic comes and goes on its own timers (the 1 s
  // poll, the 30 s heartbeat): at the end of runs longer than two minutes a
  // kept-alive HTTPS connection to the backend was seen open (a TCP socket and
  // two local ones with it, and two threads more). A descriptor or thread that
  // each session leaves behind is a hundred after a hundred sessions.
  const CLIENT_FDS = 3;
  const CLIENT_THREADS = 2;
  if (last.fds > first.fds + CLIENT_FDS) {
    const kind = (t) => t.replace(/\d+/g, "N");
    const more = last.targets.map(kind).filter((k, i, all) => all.filter((x) => x === k).length >
      first.targets.map(kind).filter((x) => x === k).length && all.indexOf(k) === i);
    failures.push(`descriptors grew from ${first.fds} to ${last.fds} (more of: ${more.join(", ")})`);
  }
  if (last.threads > first.threads + CLIENT_THREADS) failures.push(`threads grew from ${first.threads} to ${last.threads}`);
  if (failures.length) throw new Error(failures.join("; "));
  console.log("churn: passed");
}

stack.run(main);
