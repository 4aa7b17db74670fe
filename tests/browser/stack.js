// The whole stack of a browser run, started by the test itself: a private
// network namespace, Xvfb (monitors set with xrandr), the desktop helper, the
// development backend, the device (the agent, or the headless stand-in), and
// Debian's Chromium driven by playwright-core. Everything is stopped on exit.
"use strict";

const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const http = require("http");
const https = require("https");
const os = require("os");
const path = require("path");
const readline = require("readline");

const REPO = path.resolve(__dirname, "..", "..");
const PYTHON = "/usr/bin/python3";  // Debian's, with aiohttp, cryptography and Xlib
const CHROMIUM = "/usr/bin/chromium";
const NETNS_FLAG = "QUORIN_BROWSER_NETNS";

const children = [];
let tmpRoot = null;
let stopping = false;

function log(...args) {
  console.log(`[${new Date().toISOString().slice(11, 23)}]`, ...args);
}

// Runs this script again inside a network namespace holding lo plus (veth) one
// veth pair with a TEST-NET-1 address: WebRTC finds a host candidate, nothing
// leaves; with lo only it finds none. X sockets are private too: the abstract
// ones belong to the network namespace, and a mount namespace gives the run its
// own /tmp/.X11-unix. Without it an X server of another namespace that took the
// same display number would replace the socket file that file-socket clients
// (python-xlib) connect through. Every such namespace sees display :0 free, so
// /var/lib/xkb, where an X server compiles its keymap under its display
// number, is private too.
function reexecInNetns({ veth = true } = {}) {
  if (process.env[NETNS_FLAG]) return false;
  const steps = ["set -e", "mkdir -p /tmp/.X11-unix", "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix",
    "mkdir -p /var/lib/xkb", "mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb",
    "ip link set lo up"];
  if (veth) {
    steps.push("ip link add v0 type veth peer name v1", "ip addr add 192.0.2.50/24 dev v0",
      "ip link set v0 up", "ip link set v1 up", "ip route add default via 192.0.2.1 dev v0");
  }
  steps.push('exec "$@"');
  const setup = steps.join("; ");
  const result = spawnSync("unshare", ["-n", "-m", "--propagation", "private", "sh", "-c", setup, "netns", process.execPath, ...process.argv.slice(1)], {
    stdio: "inherit",
    env: { ...process.env, [NETNS_FLAG]: "1" },
  });
  if (result.error) throw result.error;
  process.exit(result.status === null ? 1 : result.status);
  return true;
}

// Runs a shell command here (nsPid null) or in another process's network
// namespace; its output, or an error naming the command.
function sh(command, nsPid = null) {
  const argv = nsPid ? ["nsenter", "-t", String(nsPid), "-n", "sh", "-c", command] : ["sh", "-c", command];
  const r = spawnSync(argv[0], argv.slice(1), { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr || r.error}`);
  return r.stdout;
}

// A further network namespace, held by a sleeping process, with lo up:
// {pid, run(command)}.
async function startNetns(label) {
  const holder = start(label, "unshare", ["-n", "sh", "-c", "ip link set lo up && echo up && exec sleep 100000"]);
  await new Promise((resolve, reject) => {
    holder.stdout.once("data", resolve);
    holder.once("exit", (code) => reject(new Error(`the namespace ${label} did not start (${code})`)));
  });
  return { pid: holder.pid, run: (command) => sh(command, holder.pid) };
}

// A veth pair from this namespace (or the namespace `here`) to `there`, each
// end up with its address (CIDR).
function link(name, address, there, peerName, peerAddress, here = null) {
  sh(`ip link add ${name} type veth peer name ${peerName} && ip link set ${peerName} netns ${there.pid}`,
    here && here.pid);
  sh(`ip addr add ${address} dev ${name} && ip link set ${name} up`, here && here.pid);
  there.run(`ip addr add ${peerAddress} dev ${peerName} && ip link set ${peerName} up`);
}

// A Chromium binary that runs in the namespace of process `pid`.
function chromiumIn(pid, name) {
  const wrapper = path.join(tempDir(), name);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${pid} -n ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  return wrapper;
}

function tempDir() {
  if (!tmpRoot) tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-browser-"));
  return tmpRoot;
}

// Each child leads a process group of its own, and is stopped with all of it:
// dbus-run-session leaves its bus daemon (and the agent) running when only it
// is signalled.
function start(name, command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], detached: true, ...options });
  child.label = name;
  children.push(child);
  child.on("error", (e) => log(`${name}: ${e.message}`));
  child.on("exit", (code, signal) => {
    if (!stopping) log(`${name} exited early (${signal || code}); its log: ${path.join(tempDir(), name + ".log")}`);
  });
  const logFile = fs.createWriteStream(path.join(tempDir(), `${name}.log`));
  // A child's standard output and error may both go here: the first to close
  // must not end the file under the other (a write after its end threw out of
  // a test that had passed).
  logFile.on("error", (e) => log(`${name}'s log: ${e.message}`));
  child.logFile = logFile;
  // Likewise a line written to a child that has exited.
  if (child.stdin) child.stdin.on("error", (e) => log(`${name}'s input: ${e.message}`));
  if (child.stderr) child.stderr.pipe(logFile, { end: false });
  return child;
}

const running = (child) => child.exitCode === null && child.signalCode === null;

// Signals the child's whole group; a group outlives its leader when a test
// killed only the leader.
function signalGroup(child, signal) {
  try { process.kill(-child.pid, signal); } catch (_) { /* the group is gone */ }
}

function stopAll() {
  stopping = true;
  for (const child of children.reverse()) signalGroup(child, "SIGTERM");
}

async function stopAllAndWait(ms = 3000) {
  stopAll();
  const deadline = Date.now() + ms;
  for (const child of children) {
    while (running(child) && Date.now() < deadline) await sleep(50);
    signalGroup(child, "SIGKILL");
  }
  children.length = 0;
  await sleep(50);
  stopping = false;  // a later stack may start
}

process.on("exit", () => {
  for (const child of children) signalGroup(child, "SIGKILL");
  if (tmpRoot && !process.env.QUORIN_BROWSER_KEEP) fs.rmSync(tmpRoot, { recursive: true, force: true });
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The processors this process may run on (its affinity, as taskset sets it).
function allowedProcessors() {
  const status = fs.readFileSync("/proc/self/status", "utf8");
  const allowed = [];
  for (const range of /Cpus_allowed_list:\s*(\S+)/.exec(status)[1].split(",")) {
    const [first, last = first] = range.split("-").map(Number);
    for (let cpu = first; cpu <= last; cpu++) allowed.push(cpu);
  }
  return allowed;
}

// Start-up waits grow with the machine's load (one-minute load per processor
// this process may use, 1 to 8: a run pinned to two processors counts the
// machine's load against its two).
function loadScaled(ms) {
  const processors = Math.max(1, Math.min(os.cpus().length, allowedProcessors().length));
  const perCore = os.loadavg()[0] / processors;
  return ms * Math.min(8, Math.max(1, perCore));
}

// The load a test must pass under: this process (and so everything it starts
// from now on) pinned to the last two of the processors it may use, and two
// CPU-bound processes on the same two. Returns them ("4,5").
function loadTwoProcessors() {
  const allowed = allowedProcessors();
  const cpus = allowed.slice(-2).join(",");
  sh(`taskset -a -p -c ${cpus} ${process.pid} >/dev/null`);
  for (const n of [1, 2]) start(`burner-${n}`, "sha1sum", ["/dev/zero"], { stdio: ["ignore", "ignore", "pipe"] });
  log(`under load: this test and two CPU-bound processes on processors ${cpus}`);
  return cpus;
}

// A command-line option's value (--name VALUE), or the fallback.
function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The end of every browser test: exit 0 once main has run and the stack is
// stopped; on a failure its reason, the run's logs kept, exit 1.
function run(main) {
  main().then(() => stopAllAndWait(), (e) => {
    console.error(`FAILED: ${e.stack || e}`);
    process.env.QUORIN_BROWSER_KEEP = "1";
    console.error(`logs of the run are kept in ${tempDir()} (QUORIN_BROWSER_KEEP=1 keeps them on success too)`);
    return stopAllAndWait().finally(() => process.exit(1));
  }).then(() => process.exit(0));
}

async function waitFor(what, fn, timeoutMs = 20000, intervalMs = 100) {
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

// JSON lines from a child's standard output, kept and awaitable.
class Lines {
  constructor(child) {
    this.items = [];
    this.waiters = [];
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      let item;
      try { item = JSON.parse(line); } catch (_) { item = { raw: line }; }
      this.items.push(item);
      for (const w of this.waiters.splice(0)) w();
    });
  }
  async next(predicate, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    let seen = 0;
    for (;;) {
      for (; seen < this.items.length; seen++) if (predicate(this.items[seen])) return this.items[seen];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }
}

const xvfbs = new Map();  // display name -> its Xvfb process

// The Xvfb process that startXvfb started for `displayName`.
function xvfbOf(displayName) {
  return xvfbs.get(displayName);
}

async function startXvfb(width, height) {
  const xvfb = start("xvfb", "Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`,
    "-noreset", "-nolisten", "tcp", "-audit", "4"], { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.trim());
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited (${code})`)));
    setTimeout(() => reject(new Error("Xvfb gave no display number")), loadScaled(10000));
  });
  xvfbs.set(`:${number}`, xvfb);
  return `:${number}`;
}

function xrandrMonitors(displayName, monitors) {
  // Xvfb has one output; monitors are laid over the screen as RandR 1.5 monitors.
  monitors.forEach((m, i) => {
    const geometry = `${m.w}/${Math.round(m.w * 0.2646)}x${m.h}/${Math.round(m.h * 0.2646)}+${m.x}+${m.y}`;
    const r = spawnSync("xrandr", ["--setmonitor", `M${i}`, geometry, i === 0 ? "screen" : "none"],
      { env: { ...process.env, DISPLAY: displayName }, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`xrandr --setmonitor failed: ${r.stderr}`);
  });
}

async function startDesktop(displayName, monitors, fps, { passive = false, busy = 0 } = {}) {
  const args = [path.join(__dirname, "desktop.py"), "--fps", String(fps)];
  if (passive) args.push("--passive");
  if (busy) args.push("--busy", String(busy));
  for (const m of monitors) args.push("--monitor", `${m.x},${m.y},${m.w},${m.h}`);
  const desktop = start("desktop", PYTHON, args, { env: { ...process.env, DISPLAY: displayName } });
  desktop.lines = new Lines(desktop);
  await desktop.lines.next((m) => m.type === "ready", 10000, "the desktop helper");
  desktop.command = (order) => desktop.stdin.write(JSON.stringify(order) + "\n");
  return desktop;
}

// viewerAddress: also reachable there (it listens on every address), for a
// viewer in a namespace of its own; the device and the control stay on loopback.
async function startBackend({ viewerAddress } = {}) {
  const dir = tempDir();
  const where = viewerAddress ? ["--host", "0.0.0.0", "--server-ips", `127.0.0.1,::1,${viewerAddress}`] : [];
  const backend = start("backend", PYTHON, ["-u", path.join(REPO, "tools/test_backend/server.py"), "--dev",
    "--ca-out", path.join(dir, "ca.pem"), ...where]);
  const lines = new Lines(backend);
  const ready = await lines.next((m) => m.raw && m.raw.startsWith("READY"), 15000, "the backend");
  const dev = await lines.next((m) => m.raw && m.raw.startsWith("DEV"), 5000, "the backend's DEV line");
  const field = (line, key) => new RegExp(`${key}=(\\S+)`).exec(line)[1];
  const httpsPort = field(ready.raw, "https_port");
  return {
    process: backend,
    base: `https://127.0.0.1:${httpsPort}`,
    viewerBase: `https://${viewerAddress || "127.0.0.1"}:${httpsPort}`,
    control: `http://127.0.0.1:${field(ready.raw, "control_port")}`,
    controlToken: field(ready.raw, "control_token"),
    ca: path.join(dir, "ca.pem"),
    spki: field(dev.raw, "spki"),
  };
}

// The boxes of rows holding a run of at least minRun pixels of that colour on
// the X screen (on-screen buttons of the agent's page), from the desktop helper.
async function findColour(desktop, rgb, minRun, timeoutMs = 30000) {
  desktop.command({ cmd: "find_colour", rgb, min_run: minRun });
  const answer = await desktop.lines.next((m) => m.type === "regions" && !m.used, timeoutMs, "the screen's regions");
  answer.used = true;
  return answer.regions;
}

// Plain http, not fetch: the control interface refuses the Sec-Fetch-* headers
// that fetch adds, as it refuses every browser-made call.
function control(backend, method, route, body) {
  return new Promise((resolve, reject) => {
    const headers = { Authorization: `Bearer ${backend.controlToken}` };
    if (body) headers["Content-Type"] = "application/json";
    const req = http.request(backend.control + route, { method, headers }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => {
        if (res.statusCode < 200 || res.statusCode > 299) {
          reject(new Error(`control ${route}: HTTP ${res.statusCode}`));
        } else {
          try {
            resolve(JSON.parse(text));
          } catch (e) {
            reject(e);
          }
        }
      });
    });
    req.on("error", reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// The device: the agent binary (its page enrols it) or the stand-in. With
// trayWatch the agent runs under the StatusNotifier stand-in in watch mode, and
// device.lines carries its {"type": "tray", ...} lines.
async function startDevice(kind, binary, displayName, backend, extraEnv = {}, { trayWatch = false, startTimeoutMs = 30000 } = {}) {
  // A fresh key store and home per device: a stored identity belongs to one backend.
  const dir = fs.mkdtempSync(path.join(tempDir(), "device-"));
  const home = path.join(dir, "home");
  fs.mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    DISPLAY: displayName,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    LOCALAPPDATA: path.join(dir, "agent-data"),
    QUORIN_API_BASE_URL: backend.base,
    QUORIN_SITE_URL: backend.base,
    QUORIN_EXTRA_CA_FILE: backend.ca,
    QUORIN_SESSION_POLL_SECS: "1",
    NO_COLOR: "1",
    ...extraEnv,
  };
  const command = kind === "agent" && fs.existsSync("/usr/bin/dbus-run-session") ? "dbus-run-session" : binary;
  if (trayWatch && command !== "dbus-run-session") throw new Error("the tray watch needs dbus-run-session");
  const watch = trayWatch
    ? [PYTHON, path.join(REPO, "tools/test_shell/sni_watcher.py"), "--watch", "--timeout", "60", "--"]
    : [];
  const args = command === binary ? [] : ["--", ...watch, binary];
  const device = start(path.basename(dir), command, args, { env });
  device.stdout.pipe(device.logFile, { end: false });
  if (trayWatch) device.lines = new Lines(device);
  const devices = await waitFor("the device to enrol", async () => {
    const { devices } = await control(backend, "GET", "/devices");
    const found = Object.entries(devices).filter(([, d]) => d.quorin_id);
    return found.length ? found : null;
  }, startTimeoutMs, 250);
  const [deviceId, info] = devices[0];
  // Ready for a session once it polls: the agent's poll waits 30 s when it
  // started before the enrolment, and that wait is no part of connecting.
  await waitFor("the device's session poll", async () => {
    const { requests } = await control(backend, "GET", "/requests?path=/api/agent/sessions/poll");
    return requests.some((r) => r.client_cert);
  }, 45000, 250);
  return { process: device, deviceId, quorinId: info.quorin_id, lines: device.lines };
}

// The pid of the process named `comm` at or below pid (the agent under its
// dbus-run-session), or null.
function findProcess(pid, comm) {
  const read = (file) => { try { return fs.readFileSync(file, "utf8"); } catch (_) { return ""; } };
  if (read(`/proc/${pid}/comm`).trim() === comm) return pid;
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (_) { return null; }  // gone
  for (const task of tasks) {
    for (const child of read(`/proc/${pid}/task/${task}/children`).split(" ").filter(Boolean)) {
      const found = findProcess(Number(child), comm);
      if (found) return found;
    }
  }
  return null;
}

// A network namespace of the viewer's own, joined to the test's by the veth
// pair (v1 moves into it, 192.0.2.60): its link can be cut and shaped without
// touching the device's side. Chromium runs in it through a wrapper.
async function startViewerNetns() {
  const holder = start("viewer-netns", "unshare", ["-n", "sleep", "100000"], { stdio: ["ignore", "ignore", "pipe"] });
  const own = fs.readlinkSync("/proc/self/ns/net");
  const nsPath = `/proc/${holder.pid}/ns/net`;
  await waitFor("the viewer's namespace", async () => fs.readlinkSync(nsPath) !== own, 5000, 20);
  const run = (cmd) => {
    const r = spawnSync("nsenter", [`--net=${nsPath}`, "sh", "-c", cmd], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`${cmd}: ${r.stderr}`);
  };
  const moved = spawnSync("ip", ["link", "set", "v1", "netns", String(holder.pid)], { encoding: "utf8" });
  if (moved.status !== 0) throw new Error(`moving v1: ${moved.stderr}`);
  // A default route: without one Chromium finds no interface to gather on.
  run("ip link set lo up; ip addr add 192.0.2.60/24 dev v1; ip link set v1 up; " +
    "ip route add default via 192.0.2.50 dev v1");
  const chromium = path.join(tempDir(), "chromium-viewer-netns");
  fs.writeFileSync(chromium, `#!/bin/sh\nexec nsenter --net=${nsPath} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  return {
    chromium,
    address: "192.0.2.60",
    run,
    linkDown: () => run("ip link set v1 down"),
    // The kernel drops the default route with the link; it comes back with it.
    linkUp: () => run("ip link set v1 up; ip route replace default via 192.0.2.50 dev v1"),
    // Everything towards the viewer dropped (a token bucket smaller than any
    // packet), or passed again. A link that is down would hold the packets in
    // the neighbour queue instead and deliver them late but whole.
    dropToViewer: (on) => {
      const args = on ? ["qdisc", "replace", "dev", "v0", "root", "tbf", "rate", "1kbit", "burst", "10", "latency", "1ms"]
        : ["qdisc", "del", "dev", "v0", "root"];
      const r = spawnSync("tc", args, { encoding: "utf8" });
      if (r.status !== 0) throw new Error(`tc ${args.join(" ")}: ${r.stderr}`);
    },
  };
}

// POST /api/viewer/sessions as the viewer page does ({quorinId, password?}):
// resolves {status, body} (the HTTP status and the parsed envelope).
function askViewerSession(backend, quorinId, password) {
  const body = JSON.stringify(password ? { quorinId, password } : { quorinId });
  return new Promise((resolve, reject) => {
    const req = https.request(`${backend.base}/api/viewer/sessions`, {
      method: "POST",
      ca: fs.readFileSync(backend.ca),
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
    }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => {
        try {
          resolve({ status: res.statusCode, body: JSON.parse(text) });
        } catch (e) {
          reject(new Error(`viewer session answer: ${text}`));
        }
      });
    });
    req.on("error", reject);
    req.end(body);
  });
}

// The aiortc viewer (tools/viewer) in the signaling room of `session` (the
// viewer's session answer): {lines, exited, send(order), bye()}.
function startRoomViewer(backend, session, args = ["--frames", "5", "--deadline", "60"]) {
  const url = new URL(session.signalingUrl, backend.base.replace(/^https/, "wss"));
  url.searchParams.set("role", "viewer");
  url.searchParams.set("token", session.viewerToken);
  const fifo = path.join(tempDir(), `viewer-${session.sessionId}.commands`);
  const made = spawnSync("mkfifo", [fifo]);
  if (made.status !== 0) throw new Error(`mkfifo: ${made.stderr}`);
  const viewer = start("viewer", PYTHON, [
    path.join(REPO, "tools/viewer/viewer.py"), "--commands", fifo, "--signaling", url.href,
    "--session-id", session.sessionId, "--ca", backend.ca, ...args,
  ]);
  const commands = fs.createWriteStream(fifo);
  // A viewer that has left closes its end: an order (its bye, say) sent after
  // that is lost, not a failure of the test.
  commands.on("error", (e) => log(`viewer commands: ${e.message}`));
  const lines = new Lines(viewer);
  const exited = new Promise((resolve) => viewer.on("exit", resolve));
  const send = (order) => commands.write(JSON.stringify(order) + "\n");
  return { lines, exited, send, bye: () => commands.end(JSON.stringify({ type: "bye" }) + "\n") };
}

// A fresh unattended-access password for the device, set as its own page would.
async function setPassword(backend, device) {
  const password = require("crypto").randomBytes(9).toString("base64url");
  await control(backend, "POST", "/viewer/unattended-password", { quorinId: device.quorinId, password });
  return password;
}

// The viewer page's state, as a plain copy.
function viewerState(page) {
  return page.evaluate(() => JSON.parse(JSON.stringify(window.quorinViewer)));
}

// Loads url in page. Other tests create and remove network interfaces beside
// this one, and Chromium aborts a navigation under way when it sees the host's
// interfaces change (ERR_NETWORK_CHANGED): as a person would, it loads the
// page again, up to twice.
async function loadPage(page, url) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.goto(url);
    } catch (error) {
      if (attempt > 2 || !/ERR_NETWORK_CHANGED/.test(String(error))) throw error;
      log(`the load of ${url} was aborted by a network change; loading it again`);
    }
  }
}

// Opens the viewer page at url, connects with the password and waits for
// `frames` decoded frames; a page that failed fails the wait with its errors.
async function connectViewer(page, url, password, { frames = 10, timeoutMs = 45000 } = {}) {
  await loadPage(page, url);
  if (password) await page.fill("#password", password);
  const clicked = Date.now();
  await page.click("#connectButton");
  await waitFor(`${frames} decoded frames`, async () => {
    const v = await viewerState(page);
    if (v.state === "failed") throw new Error(v.errors.join("; "));
    return v.stats.framesDecoded >= frames;
  }, loadScaled(timeoutMs), 100);
  return { clicked, state: await viewerState(page) };
}

// Page coordinates of a fraction of the shown picture (the video keeps its aspect ratio).
async function picturePoint(page, fx, fy) {
  return page.evaluate(([fx, fy]) => {
    const v = document.getElementById("video");
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * scale;
    const h = v.videoHeight * scale;
    return { x: r.left + (r.width - w) / 2 + fx * w, y: r.top + (r.height - h) / 2 + fy * h };
  }, [fx, fy]);
}

async function launchChromium({ spki, hideLocalIps, executablePath = CHROMIUM }) {
  const { chromium } = require(path.join(__dirname, "node_modules", "playwright-core"));
  const args = [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--ignore-certificate-errors-spki-list=${spki}`,
  ];
  if (!hideLocalIps) args.push("--disable-features=WebRtcHideLocalIpsWithMdns");
  return chromium.launch({ executablePath, headless: true, args });
}

module.exports = {
  REPO, PYTHON, CHROMIUM, Lines, log, sleep, loadScaled, loadTwoProcessors, loadPage, option, run, waitFor,
  tempDir,
  reexecInNetns,
  sh, startNetns, link, chromiumIn, start,
  startXvfb, xvfbOf, xrandrMonitors, startDesktop, startBackend, control, findColour, startDevice, findProcess,
  startRoomViewer,
  setPassword, askViewerSession,
  viewerState, connectViewer, picturePoint, startViewerNetns, launchChromium, stopAllAndWait,
};
