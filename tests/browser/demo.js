#!/usr/bin/env node
// tools/run.sh as new users run it: as root, without a desktop or a session
// bus, from a fresh home, in a network namespace of the test's own.
//
// --network veth: two runs side by side (the default ports and a second pair),
//   each with the Chromium its printed command describes (headless, through
//   playwright-core) decoding its picture; a third run on the first's ports
//   refuses at once, makes no folder and leaves both runs, and their files, as
//   they were. On the first run's virtual screen a click on another X client's
//   window (through the viewer) gives that window the keyboard: the text typed
//   next arrives there. The page's stats line fits its panel and a still screen
//   reads as still. The agent's key store finds its Secret Service (no
//   warning). Ctrl-C ends each run: the agent ends its session with a bye
//   first, so its page says the person there stopped it; its scratch
//   folder is gone, no display warning, no autostart entry in the user's
//   configuration.
// --network loopback: a fresh clone of this checkout, run.sh with nothing built,
//   on the user's compiler cache (the packages present, and what earlier builds
//   left in the cache): prints the time from the clone to the ready block, cold
//   or cached as the cache's log of that build says, the processor time and the
//   build steps of the agent beside the whole tree's. With loopback only the
//   page says why it cannot connect (no default route, no interface but
//   loopback); once the agent has polled again, a network with a default route
//   comes up and a second attempt from the same page has its first frame within
//   3 s of its offer (the failed one held nothing). Ctrl-C leaves no scratch
//   folder. A restart with nothing to build reaches its ready block within 8 s,
//   and the first run's Chromium opens its page without a certificate error and
//   connects.
// Both: the piped log holds no colour codes.
//
//   node demo.js --build-dir BUILD --network veth|loopback
"use strict";

const assert = require("assert/strict");
const { spawn, spawnSync } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const stack = require("./stack");

const { REPO, PYTHON, log, sleep, loadScaled, waitFor, viewerState } = stack;
const SECOND_PORTS = ["9443", "9444"];

// One tools/run.sh, as a terminal's foreground job: Ctrl-C goes to its process group.
class Demo {
  constructor(name, env, cwd = REPO) {
    this.name = name;
    this.output = [];
    this.exited = null;
    this.raw = [];
    this.started = Date.now();
    this.process = spawn("bash", ["tools/run.sh"], { cwd, env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    this.process.on("exit", (code, signal) => { this.exited = { code, signal }; });
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.on("data", (chunk) => this.raw.push(chunk));
      readline.createInterface({ input: stream }).on("line", (line) => {
        this.output.push(line);
        console.log(`  ${name} | ${line}`);
      });
    }
    Demo.all.push(this);
  }

  text() { return this.output.join("\n"); }

  // The printed block, once it is whole: what a user reads and copies.
  async ready(timeoutMs) {
    await waitFor(`${this.name}'s ready block`, () => {
      if (this.exited) throw new Error(`${this.name}: run.sh exited (${this.exited.code ?? this.exited.signal})`);
      return this.output.some((l) => l.startsWith("  Logs:"));
    }, timeoutMs, 100);
    const field = (name) => {
      const line = this.output.find((l) => l.startsWith(`  ${name}:`));
      return line ? line.slice(name.length + 3).trim() : null;
    };
    // A field with its continuation lines, as one text.
    const paragraph = (name) => {
      const i = this.output.findIndex((l) => l.startsWith(`  ${name}:`));
      if (i < 0) return null;
      const lines = [this.output[i].slice(name.length + 3)];
      for (let j = i + 1; j < this.output.length && /^ {13}\S/.test(this.output[j]); j++) lines.push(this.output[j]);
      return lines.map((l) => l.trim()).join(" ");
    };
    const command = field("Browser");
    const url = /'([^']+)'\s*$/.exec(command)[1];
    this.block = {
      address: field("Address"),
      url: field("Viewer"),
      command,
      password: (/^password (\S+)/.exec(field("Password") || "") || [])[1],
      screen: field("Screen"),
      keyring: field("Keyring"),
      scratch: field("Scratch"),
      kept: paragraph("Kept"),
      renewed: paragraph("New"),
      display: (/virtual screen (:\d+)/.exec(field("Screen") || "") || [])[1],
      commandUrl: url,
      // The printed command's flags (a shell line: quoted URL last), without its profile folder.
      flags: command.replace(/'[^']+'\s*$/, "").split(/\s+/).slice(1)
        .filter((f) => f.startsWith("--") && !f.startsWith("--user-data-dir")),
    };
    return this.block;
  }

  async stop() {
    if (this.exited) return this.exited;
    try { process.kill(-this.process.pid, "SIGINT"); } catch (_) { /* gone */ }
    await waitFor(`${this.name} to end after Ctrl-C`, () => this.exited, loadScaled(30000), 100);
    return this.exited;
  }
}
Demo.all = [];
process.on("exit", () => {
  for (const d of Demo.all) if (!d.exited) try { process.kill(-d.process.pid, "SIGKILL"); } catch (_) { /* gone */ }
});

// A fresh home and runtime folder, shared by the runs of one test as by the
// runs of one user; nothing of the caller's desktop.
function userEnv() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-demo-home-"));
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-demo-run-"));
  fs.chmodSync(runtime, 0o700);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime };
  for (const name of ["DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "QUORIN_DEV_DIR",
    "QUORIN_LOG", "LOCALAPPDATA", "QUORIN_DEV_HTTPS_PORT", "QUORIN_DEV_CONTROL_PORT", "QUORIN_RUN_PREBUILT",
    "QUORIN_BUILD_DIR"]) delete env[name];
  return { home, runtime, env };
}

const scratchFolders = (runtime) => fs.readdirSync(runtime).filter((n) => n.startsWith("quorin-"));

// What a run keeps: each file's inode and digest (the logs only their start,
// they grow), to see that another run left them alone.
function snapshot(folder) {
  const out = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) { walk(file); continue; }
      if (!entry.isFile()) continue;
      const data = fs.readFileSync(file);
      const kept = file.endsWith(".log") ? data.subarray(0, 256) : data;
      out[path.relative(folder, file)] = `${fs.statSync(file).ino}:${crypto.createHash("sha256").update(kept).digest("hex")}`;
    }
  };
  walk(folder);
  return out;
}

async function launchViewer(block) {
  const { chromium } = require(path.join(__dirname, "node_modules", "playwright-core"));
  const browser = await chromium.launch({ executablePath: stack.CHROMIUM, headless: true,
    args: [...block.flags, "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("console", (m) => { if (m.type() === "error") log(`page console: ${m.text()}`); });
  return { browser, page };
}

function checkBlock(demo, block) {
  assert.match(block.address, /^\d{3} \d{3} \d{3}$/);
  assert.ok(block.password, "a virtual screen's block names the password");
  assert.equal(block.commandUrl, block.url);
  if (process.getuid() === 0) assert.ok(block.flags.includes("--no-sandbox"), block.command);
  assert.ok(block.flags.some((f) => f.startsWith("--ignore-certificate-errors-spki-list=")), block.command);
  assert.ok(block.scratch && fs.existsSync(path.join(block.scratch, "agent.env")), `${demo.name}: its scratch folder`);
  // The demo agent's configuration is its own: the autostart entry is there.
  assert.ok(fs.existsSync(path.join(block.scratch, "config", "autostart", "quorin-agent.desktop")),
    "the agent registered its autostart entry in the run's configuration folder");
}

// Ctrl-C: exit 130, the scratch folder gone, no display warning, per-beat lines
// at debug, no colour codes in the piped log.
async function stopAndCheck(demo) {
  const exited = await demo.stop();
  assert.equal(exited.code, 130, `${demo.name}: run.sh ended with ${exited.code ?? exited.signal}`);
  await sleep(100);  // the last lines
  const text = demo.text();
  const escape = Buffer.concat(demo.raw).indexOf(0x1b);
  assert.equal(escape, -1, `${demo.name}: an escape code in the piped log: ` +
    JSON.stringify(Buffer.concat(demo.raw).subarray(Math.max(0, escape - 80), escape + 40).toString()));
  assert.ok(!text.includes("X display connection lost"), `${demo.name}: Ctrl-C warned about the display`);
  assert.ok(!text.includes("heartbeat ok"), "per-beat lines stay at debug");
  assert.ok(!fs.existsSync(demo.block.scratch), `${demo.name}: its scratch folder is removed`);
}

// On the run's virtual screen: another program's window; a click on it through
// the viewer gives it the keyboard (the window manager's doing), so the text
// typed next arrives there and not in the window that had the focus.
async function clickToFocus(block, page) {
  const client = stack.start("focus-client", PYTHON, [path.join(__dirname, "desktop.py"), "--window", "1200,560,600,360"],
    { env: { ...process.env, DISPLAY: block.display } });
  client.lines = new stack.Lines(client);
  client.command = (order) => client.stdin.write(JSON.stringify(order) + "\n");
  const ready = await client.lines.next((m) => m.type === "ready", loadScaled(15000), "the X test client");
  const [cx, cy, cw, ch] = ready.window;
  // Asked again until the window manager has taken the agent's window (slow
  // on a loaded machine).
  let windows = [];
  let agentWindow;
  const asked = Date.now();
  for (let round = 0; !agentWindow && (round === 0 || Date.now() - asked < loadScaled(10000)); round++) {
    if (round > 0) await sleep(250);
    client.command({ cmd: "windows" });
    ({ windows } = await client.lines.next((m) => m.type === "windows", 10000, "the window list"));
    agentWindow = windows.find((w) => w.name.startsWith("Quorin Agent"));
  }
  log(`windows on ${block.display}: ${JSON.stringify(windows)}`);
  assert.ok(agentWindow, "the agent's window is a managed window");
  const click = async (x, y) => {
    const p = await stack.picturePoint(page, x / 1920, y / 1080);
    await page.mouse.click(p.x, p.y);
  };
  const typed = (since) => client.lines.items.slice(since).filter((m) => m.type === "key").map((m) => m.text).join("");

  const inside = (w, x, y) => x >= w.x - 10 && x < w.x + w.w + 10 && y >= w.y - 40 && y < w.y + w.h + 10;
  assert.ok(!inside(agentWindow, cx + cw / 2, cy + ch / 2), "the client's window lies beside the agent's");
  // The agent's window clicked (its title bar, not its page's buttons): the
  // client, though newer, does not get the keys.
  await click(agentWindow.x + agentWindow.w / 2, agentWindow.y - 8);
  await sleep(500);
  let since = client.lines.items.length;
  await page.keyboard.type("q");
  await sleep(1500);
  assert.equal(typed(since), "", "keys went to the client while the agent's window had been clicked");

  await click(cx + cw / 2, cy + ch / 2);
  await client.lines.next((m) => m.type === "button", loadScaled(5000), "the click on the client's window");
  since = client.lines.items.length;
  const text = "Hello, world.";
  await page.keyboard.press("Shift+KeyH");
  await page.keyboard.type(text.slice(1), { delay: 30 });
  await waitFor("the typed text in the clicked window", () => typed(since) === text, loadScaled(10000), 100)
    .catch((e) => { throw new Error(`${e.message}; arrived: "${typed(since)}"`); });
  log(`RESULT a click on the client's window at (${cx}, ${cy}) gave it the keyboard: "${typed(since)}" arrived there`);
}

// The stats line fits its panel; on a still screen it says so, not "0 fps".
async function checkStats(page) {
  const still = await waitFor("the stats line to read still", async () => {
    const text = await page.textContent("#stats");
    return /still picture/.test(text) ? text : null;
  }, loadScaled(20000), 250).catch(async (e) => { throw new Error(`${e.message}: "${await page.textContent("#stats")}"`); });
  assert.doesNotMatch(still, /\b0 fps/);
  // Each line on one row: measured unwrapped.
  const fit = await page.evaluate(() => {
    const el = document.getElementById("stats");
    el.style.whiteSpace = "pre";
    const scroll = el.scrollWidth;
    el.style.whiteSpace = "";
    return { scroll, client: el.clientWidth };
  });
  assert.ok(fit.scroll <= fit.client, `the stats line is cut off (${fit.scroll} px in ${fit.client} px)`);
  log(`RESULT the stats line fits (${fit.scroll} of ${fit.client} px) and reads: ${JSON.stringify(still)}`);
}

async function sideBySide(buildDir) {
  const user = userEnv();
  const env = { ...user.env, QUORIN_RUN_PREBUILT: "1", QUORIN_BUILD_DIR: buildDir };
  const first = new Demo("first", env);
  const second = new Demo("second", { ...env, QUORIN_DEV_HTTPS_PORT: SECOND_PORTS[0],
    QUORIN_DEV_CONTROL_PORT: SECOND_PORTS[1] });
  const viewers = [];
  try {
    const started = Date.now();
    const blocks = [];
    for (const demo of [first, second]) blocks.push(await demo.ready(loadScaled(90000)));
    log(`both ready after ${Date.now() - started} ms: ${JSON.stringify(blocks.map((b) => b.scratch))}`);
    blocks.forEach((b, i) => checkBlock([first, second][i], b));
    assert.notEqual(blocks[0].scratch, blocks[1].scratch);
    assert.notEqual(blocks[0].display, blocks[1].display);
    assert.match(blocks[1].url, new RegExp(`^https://127\\.0\\.0\\.1:${SECOND_PORTS[0]}/`));
    for (const b of blocks) {
      assert.match(b.screen, /with the window manager jwm/);
      assert.match(b.keyring || "", /the key store's secret is kept there/);
      assert.ok(fs.existsSync(path.join(b.scratch, "keyring", "data", "keyrings", "login.keyring")),
        "the run's keyring made its login collection in the scratch folder");
    }

    for (const [i, block] of blocks.entries()) {
      const viewer = await launchViewer(block);
      viewers.push(viewer);
      // A still screen sends a picture when it changes: the first is enough.
      const { clicked, state } = await stack.connectViewer(viewer.page, block.url, block.password,
        { frames: 1, timeoutMs: 30000 });
      log(`RESULT ${[first, second][i].name} run: the printed command's viewer decoded ` +
        `${state.stats.frameWidth}x${state.stats.frameHeight} frames, the first ${state.firstFrameMs} ms after ` +
        `the offer, ${Date.now() - clicked} ms after Connect`);
      assert.deepEqual([state.stats.frameWidth, state.stats.frameHeight], [1920, 1080]);
    }

    // A third run on the first's ports: refused before it makes or touches anything.
    const before = blocks.map((b) => snapshot(b.scratch));
    const folders = scratchFolders(user.runtime);
    const third = new Demo("third", env);
    await waitFor("the third run to refuse", () => third.exited, loadScaled(20000), 100);
    assert.notEqual(third.exited.code, 0);
    assert.match(third.text(), /port 8443 on 127\.0\.0\.1 is in use .*QUORIN_DEV_HTTPS_PORT=<port>/);
    assert.deepEqual(scratchFolders(user.runtime), folders, "the refused run made or removed a folder");
    blocks.forEach((b, i) => assert.deepEqual(snapshot(b.scratch), before[i], `the refused run changed ${b.scratch}`));
    for (const [i, demo] of [first, second].entries()) {
      assert.equal(demo.exited, null, `${demo.name} still runs`);
      assert.equal((await viewerState(viewers[i].page)).state, "connected", `${demo.name}'s viewer is still connected`);
    }
    log(`RESULT a third run on port 8443 refused (exit ${third.exited.code}): ` +
      `"${third.output.find((l) => l.includes("in use"))}"; both runs and their files untouched`);

    await checkStats(viewers[0].page);
    await clickToFocus(blocks[0], viewers[0].page);
    // The second run's session goes on beside it.
    assert.equal((await viewerState(viewers[1].page)).state, "connected");

    for (const demo of [first, second]) {
      assert.ok(!demo.text().includes("no Secret Service answers"), `${demo.name}: the key store warned: no keyring`);
    }
    // Ctrl-C while the sessions are live: each agent ends its session with a
    // bye before it exits, and the pages say the person there stopped it.
    for (const [i, demo] of [first, second].entries()) {
      await stopAndCheck(demo);
      const v = await waitFor("the page to see the end", async () => {
        const s = await viewerState(viewers[i].page);
        return s.state === "ended" || s.state === "failed" ? s : null;
      }, 10000, 100);
      const status = await viewers[i].page.textContent("#status");
      log(`${demo.name}'s page after Ctrl-C: ${status}`);
      assert.equal(v.ended?.code, "local_stop", status);
    }
    assert.deepEqual(scratchFolders(user.runtime), [], "no scratch folder is left after Ctrl-C");
    assert.ok(!fs.existsSync(path.join(user.home, ".config", "autostart")),
      "the user's configuration got an autostart folder");
    log("RESULT after Ctrl-C: no scratch folder, no display warning, no autostart entry in the user's configuration");
  } finally {
    for (const v of viewers) await v.browser.close().catch(() => {});
    for (const demo of Demo.all) await demo.stop().catch(() => {});
  }
  spawnSync("rm", ["-rf", user.home, user.runtime]);
}

// The compiler cache of the user running the test (tools/compiler-cache.sh),
// which the test's fresh home would not lead ccache to; null without ccache.
function userCompilerCache() {
  const found = spawnSync("ccache", ["--get-config", "cache_dir"], { encoding: "utf8" });
  return found.status === 0 && found.stdout.trim() ? found.stdout.trim() : null;
}

// How the build's compilations went, from ccache's log of them: "cached (N of M
// from the compiler cache)" or "cold (M compiled)".
function cacheUse(statsLog) {
  let lines = [];
  try {
    lines = fs.readFileSync(statsLog, "utf8").split("\n");
  } catch (_) {
    return "cold (no compiler cache)";
  }
  const compilations = lines.filter((l) => l.startsWith("# ")).length;
  const hits = lines.filter((l) => l === "direct_cache_hit" || l === "preprocessed_cache_hit").length;
  if (compilations === 0) return "cold (no compilation went through the compiler cache)";
  return hits * 2 > compilations ? `cached (${hits} of ${compilations} compilations from the compiler cache)`
    : `cold (${compilations - hits} of ${compilations} compiled)`;
}

// The run's control interface (from its agent.env), as the tests' backend object.
function runBackend(block) {
  const env = fs.readFileSync(path.join(block.scratch, "agent.env"), "utf8");
  const value = (name) => new RegExp(`^${name}=(\\S+)$`, "m").exec(env)[1];
  return { control: value("QUORIN_DEV_CONTROL_URL"), controlToken: value("QUORIN_DEV_CONTROL_TOKEN") };
}

// The processor time of a process's waited-for children (the package check and
// the build, at the ready block), in seconds.
function childrenCpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");  // from field 3, the state
  const ticks = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;
  return (Number(fields[13]) + Number(fields[14])) / ticks;  // cutime, cstime
}

// A failed attempt, then a good one from the same page: the page ended its
// failed session, so the agent is free for the next at its next poll.
async function failedThenGood(demo, block, browser, page) {
  await page.goto(block.url);
  const onLoad = await page.textContent("#status");
  assert.match(onLoad, /press Connect/, "the status on load names the next step");
  await page.fill("#password", block.password);
  await page.click("#connectButton");
  const problem = await waitFor("the page to say why it cannot connect",
    async () => (await viewerState(page)).problem, loadScaled(30000));
  const failedAt = Date.now() / 1000;
  assert.equal(problem.code, "no_candidates");
  const status = await page.textContent("#status");
  assert.match(status, /this browser found no network interface for WebRTC/);
  assert.match(status, /no default route, or no interface but loopback/);
  log(`RESULT with loopback only the page says: ${status}`);
  // The agent polls once more (had the page left its session behind, the agent
  // would now take it and wait for a connection that never comes).
  const backend = runBackend(block);
  await waitFor("the agent's next session poll", async () => {
    const { requests } = await stack.control(backend, "GET", "/requests?path=/api/agent/sessions/poll");
    return requests.some((r) => r.time > failedAt + 0.2);
  }, loadScaled(10000), 200);
  // The network mended: an interface with a default route, which the browser
  // sees (a page of its own gathers on it) before Connect is pressed again.
  stack.sh("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.50/24 dev v0 && " +
    "ip link set v0 up && ip link set v1 up && ip route add default via 192.0.2.1 dev v0");
  const probe = await browser.newPage();
  await probe.goto(block.url);
  await waitFor("the browser to see the network", () => probe.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel("probe");
    let found = false;
    const done = new Promise((resolve) => {
      pc.onicecandidate = (e) => { if (!e.candidate || !e.candidate.candidate) resolve(); else found = true; };
      setTimeout(resolve, 3000);
    });
    await pc.setLocalDescription(await pc.createOffer());
    await done;
    pc.close();
    return found;
  }), loadScaled(15000), 250);
  await probe.close();
  const clicked = Date.now();
  await page.click("#connectButton");
  const good = await waitFor("the first frame of the second attempt", async () => {
    const v = await viewerState(page);
    if (v.state === "failed") throw new Error(`the second attempt failed: ${await page.textContent("#status")}`);
    return v.firstFrameMs !== null && v.stats.framesDecoded > 0 ? v : null;
  }, loadScaled(45000), 100);
  log(`RESULT after a failed attempt the same page's next one had its first frame ${good.firstFrameMs} ms ` +
    `after its offer (${Date.now() - clicked} ms after Connect; load average ${os.loadavg()[0].toFixed(1)})`);
  assert.ok(good.firstFrameMs <= loadScaled(3000), `first frame ${good.firstFrameMs} ms after the offer`);
  assert.ok(!demo.text().includes("no connection to the viewer within"), "the failed attempt held the agent");
}

// From a fresh clone to the ready block, then the page's word on loopback.
async function freshClone() {
  const user = userEnv();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quorin-demo-clone-"));
  const clone = path.join(dir, "quorin");
  // Nothing built: the packages, and the user's compiler cache as the user's
  // own builds left it.
  const env = { ...user.env };
  const cache = userCompilerCache();
  if (cache) env.CCACHE_DIR = cache;
  const statsLog = path.join(dir, "ccache-stats.log");
  env.CCACHE_STATSLOG = statsLog;
  let browser = null;
  try {
    const started = Date.now();
    const cloned = spawnSync("git", ["clone", "-q", REPO, clone], { encoding: "utf8" });
    assert.equal(cloned.status, 0, `git clone: ${cloned.stderr}`);
    const demo = new Demo("fresh", env, clone);
    const block = await demo.ready(20 * 60 * 1000);
    const seconds = (Date.now() - started) / 1000;
    const cpu = childrenCpuSeconds(demo.process.pid);
    const steps = demo.output.map((l) => /^\[(\d+)\/(\d+)\]/.exec(l)).filter(Boolean).pop();
    // The whole tree's steps (tools/test.sh builds it all): one command each.
    const tree = spawnSync("ninja", ["-C", path.join(clone, "build"), "-t", "commands", "all"], { encoding: "utf8" });
    assert.equal(tree.status, 0, `ninja -t commands: ${tree.stderr}`);
    const agentSteps = steps ? Number(steps[2]) : NaN;
    const treeSteps = tree.stdout.split("\n").filter(Boolean).length;
    log(`RESULT fresh clone to the ready block: ${seconds.toFixed(0)} s (${(seconds / 60).toFixed(1)} min; ` +
      `${cpu.toFixed(0)} processor-seconds; ninja quorin-agent ran ${agentSteps} of the tree's ${treeSteps} build ` +
      `steps; ${cacheUse(statsLog)}, load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} processors)`);
    assert.ok(agentSteps > 0 && agentSteps < treeSteps, `build steps: ${agentSteps} of ${treeSteps}`);
    checkBlock(demo, block);
    assert.match(block.kept || "", /CA and server key, made now/);

    const viewer = await launchViewer(block);
    ({ browser } = viewer);
    const { page } = viewer;
    await failedThenGood(demo, block, browser, page);
    await stopAndCheck(demo);
    const ended = await waitFor("the page to see the end", async () => {
      const s = await viewerState(page);
      return s.state === "ended" ? s : null;
    }, loadScaled(10000), 100);
    assert.equal(ended.ended.code, "local_stop");
    assert.equal(await page.textContent("#stats"), "No video yet.", "the stats line is cleared at the end");
    assert.deepEqual(scratchFolders(user.runtime), [], "no scratch folder is left after Ctrl-C");
    log("RESULT after Ctrl-C: no scratch folder, no display warning, no colour codes in the piped log");

    // A restart with nothing to build; the first run's Chromium opens its page.
    const restart = new Demo("restart", env, clone);
    const again = await restart.ready(loadScaled(60000));
    const restartMs = Date.now() - restart.started;
    log(`RESULT a restart with nothing to build reached the ready block in ${restartMs} ms ` +
      `(load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} processors)`);
    assert.ok(restartMs <= loadScaled(8000), `the restart took ${restartMs} ms`);
    assert.match(again.kept || "", /CA and server key, as in the runs before/);
    assert.match(again.renewed || "", /the address and the password/);
    assert.deepEqual(again.flags, block.flags, "the restart's browser command is the first run's");
    const response = await page.goto(again.url);  // a certificate error throws here
    assert.ok(response && response.ok(), `the first run's Chromium opened ${again.url}`);
    const { state } = await stack.connectViewer(page, again.url, again.password, { frames: 1, timeoutMs: 30000 });
    log(`RESULT the first run's Chromium opened the restarted run's page without a certificate error and ` +
      `decoded its picture (${state.stats.frameWidth}x${state.stats.frameHeight}, first frame ` +
      `${state.firstFrameMs} ms after the offer)`);
    await stopAndCheck(restart);
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const demo of Demo.all) await demo.stop().catch(() => {});
    spawnSync("rm", ["-rf", dir, user.home, user.runtime]);
  }
}

async function main() {
  const network = stack.option("--network");
  assert.ok(["veth", "loopback"].includes(network), `--network veth|loopback, not ${network}`);
  if (stack.reexecInNetns({ veth: network === "veth" })) return;
  if (network === "veth") await sideBySide(path.resolve(stack.option("--build-dir")));
  else await freshClone();
}

stack.run(main);
