#!/usr/bin/env node
// tools/run.sh as a new user runs it: as root, without a desktop or a session
// bus, from a fresh home. With a veth pair in the network namespace the
// browser command it prints opens a working viewer (Chromium headless through
// playwright-core, with that command's flags); with loopback only the page says
// why it cannot connect. Ctrl-C ends the demo without the "X display connection
// lost" warning, and no autostart entry is left in the user's configuration.
//
//   node demo.js --build-dir BUILD --network veth|loopback
"use strict";

const assert = require("assert/strict");
const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");

const REPO = path.resolve(__dirname, "..", "..");
const CHROMIUM = "/usr/bin/chromium";
const NETNS_FLAG = "QUORIN_DEMO_NETNS";

const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const buildDir = path.resolve(arg("--build-dir"));
const network = arg("--network");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (...args) => console.log(`[${new Date().toISOString().slice(11, 23)}]`, ...args);

// Start-up waits grow with the machine's load (one-minute load per core, 1 to 8).
function loadScaled(ms) {
  const perCore = os.loadavg()[0] / os.cpus().length;
  return ms * Math.min(8, Math.max(1, perCore));
}

// This script again inside namespaces of its own: the network one holds lo and,
// for "veth", a veth pair with a TEST-NET-1 address; the mount one gives the
// run its own /tmp/.X11-unix.
function reexecInNamespaces() {
  if (process.env[NETNS_FLAG]) return false;
  const steps = ["set -e", "mkdir -p /tmp/.X11-unix", "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix",
    "ip link set lo up"];
  if (network === "veth") {
    steps.push("ip link add v0 type veth peer name v1", "ip addr add 192.0.2.50/24 dev v0",
      "ip link set v0 up", "ip link set v1 up", "ip route add default via 192.0.2.1 dev v0");
  }
  steps.push('exec "$@"');
  const result = spawnSync("unshare", ["-n", "-m", "--propagation", "private", "sh", "-c", steps.join("; "),
    "netns", process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, [NETNS_FLAG]: "1" },
  });
  if (result.error) throw result.error;
  process.exit(result.status === null ? 1 : result.status);
  return true;
}

async function waitFor(what, fn, timeoutMs, intervalMs = 250) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last instanceof Error ? ": " + last.message : ""}`);
    await sleep(intervalMs);
  }
}

// The printed block: what a user reads and copies.
function parseBlock(lines) {
  const field = (name) => {
    const line = lines.find((l) => l.startsWith(`  ${name}:`));
    return line ? line.slice(name.length + 3).trim() : null;
  };
  const command = field("Browser");
  const password = /^password (\S+)/.exec(field("Password") || "");
  return {
    address: field("Address"),
    url: field("Viewer"),
    command,
    password: password ? password[1] : null,
  };
}

// The flags of the printed command (a shell line: quoted URL last).
function commandFlags(command) {
  const url = /'([^']+)'\s*$/.exec(command)[1];
  const flags = command.replace(/'[^']+'\s*$/, "").split(/\s+/).slice(1)
    .filter((f) => f.startsWith("--") && !f.startsWith("--user-data-dir"));
  return { url, flags };
}

async function main() {
  if (reexecInNamespaces()) return;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-demo-home-"));
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-demo-run-"));
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, QUORIN_RUN_PREBUILT: "1",
    QUORIN_BUILD_DIR: buildDir };
  for (const name of ["DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "QUORIN_DEV_DIR", "QUORIN_LOG", "LOCALAPPDATA"]) delete env[name];
  const devDir = path.join(runtime, `quorin-dev-${process.getuid()}`);

  // A terminal's foreground job: Ctrl-C goes to its process group.
  const demo = spawn("bash", ["tools/run.sh"], { cwd: REPO, env, detached: true,
    stdio: ["ignore", "pipe", "pipe"] });
  const output = [];
  let exited = null;
  demo.on("exit", (code, signal) => { exited = { code, signal }; });
  for (const stream of [demo.stdout, demo.stderr]) {
    readline.createInterface({ input: stream }).on("line", (line) => {
      output.push(line);
      console.log(`  | ${line}`);
    });
  }
  const stopDemo = async () => {
    if (exited) return;
    try { process.kill(-demo.pid, "SIGINT"); } catch (_) { /* gone */ }
    await waitFor("the demo to end after Ctrl-C", () => exited, loadScaled(20000), 100);
  };

  let browser = null;
  try {
    const start = Date.now();
    await waitFor("the demo's ready block", () => {
      if (exited) throw new Error(`run.sh exited (${exited.code ?? exited.signal})`);
      return output.some((l) => l.includes("Quorin agent demo: ready"));
    }, loadScaled(90000));
    await waitFor("the whole block", () => output.some((l) => l.startsWith("  Logs:")), 5000, 50);
    const block = parseBlock(output);
    log(`ready after ${Date.now() - start} ms: ${JSON.stringify(block)}`);
    assert.match(block.address, /^\d{3} \d{3} \d{3}$/);
    assert.ok(block.password, "a virtual screen's block names the password");
    const { url, flags } = commandFlags(block.command);
    assert.equal(url, block.url);
    if (process.getuid() === 0) assert.ok(flags.includes("--no-sandbox"), block.command);
    const spki = flags.find((f) => f.startsWith("--ignore-certificate-errors-spki-list="));
    assert.ok(spki, block.command);
    // The demo agent's configuration is its own: the autostart entry is there.
    assert.ok(fs.existsSync(path.join(devDir, "config", "autostart", "quorin-agent.desktop")),
      "the agent registered its autostart entry in the demo's configuration folder");

    const { chromium } = require(path.join(__dirname, "node_modules", "playwright-core"));
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true,
      args: [...flags, "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"] });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    await page.fill("#password", block.password);
    const clicked = Date.now();
    await page.click("#connectButton");
    if (network === "veth") {
      await waitFor("decoded frames", async () => {
        const v = await page.evaluate(() => window.quorinViewer);
        if (v.state === "failed") throw new Error(v.errors.join("; "));
        return v.stats.framesDecoded >= 10;
      }, loadScaled(30000));
      const v = await page.evaluate(() => window.quorinViewer);
      log(`RESULT the printed command's viewer decoded ${v.stats.framesDecoded} frames of ` +
        `${v.stats.frameWidth}x${v.stats.frameHeight}, first ${v.firstFrameMs} ms after the offer, ` +
        `${Date.now() - clicked} ms after Connect`);
      assert.deepEqual([v.stats.frameWidth, v.stats.frameHeight], [1920, 1080]);
    } else {
      const problem = await waitFor("the page to say why it cannot connect", async () => {
        const v = await page.evaluate(() => window.quorinViewer);
        return v.problem;
      }, loadScaled(30000));
      assert.equal(problem.code, "no_candidates");
      const status = await page.textContent("#status");
      assert.match(status, /this browser found no network interface for WebRTC/);
      log(`RESULT with loopback only the page says: ${status}`);
    }
    // Ctrl-C while the session is live.
    await stopDemo();
    assert.equal(exited.code, 130, `run.sh ended with ${exited.code ?? exited.signal}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopDemo().catch(() => {});
  }
  await sleep(100);  // the last lines
  const text = output.join("\n");
  assert.ok(!text.includes("X display connection lost"), "Ctrl-C warned about the display");
  assert.ok(!text.includes("heartbeat ok"), "per-beat lines stay at debug");
  assert.ok(!fs.existsSync(path.join(home, ".config", "autostart")),
    "the user's configuration got an autostart folder");
  assert.ok(!fs.existsSync(path.join(devDir, "config")), "the demo's configuration folder is removed");
  spawnSync("rm", ["-rf", home, runtime]);
  log("RESULT after Ctrl-C: no display warning, no autostart entry in the user's configuration");
}

main().then(() => process.exit(0), (e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
