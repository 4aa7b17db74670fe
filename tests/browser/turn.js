#!/usr/bin/env node
// TURN in the path: the agent (with the development backend) in namespace A,
// coturn in T, Chromium in V, laid out so that media can flow only through the
// TURN server. T forwards nothing but the viewer's TCP to the backend; its
// relay address (on T's lo) has no route from A; T answers ARP only for the
// address of the link asked on (libnice pins its host sockets to their
// interface, and would otherwise reach the relay on-link), and has a route for
// every address (coturn ends an allocation on "network unreachable").
//
//      A (agent, backend)              T (coturn)                     V (Chromium)
//   192.0.2.1 a-t ---------- t-a 192.0.2.2       198.51.100.1 t-v ---------- v-t 198.51.100.2
//                                relay 203.0.113.1 (lo)
//
// One agent, backend, coturn and Chromium serve every case; the backend hands
// each side its ICE servers (REST credentials holding ":", "+", "/", "=") and
// nft in A takes away what the case says:
//   relay-udp   agent turn:…?transport=udp, Chromium relay-only over UDP
//   relay-tcp   agent turn:…?transport=tcp with all UDP from A dropped,
//               Chromium relay-only over TCP
//   relay-tls   agent turns:…:5349 with all UDP and TCP 3478 from A dropped,
//               Chromium relay-only over TCP (it refuses the server's
//               self-signed certificate)
//   relay-tcp-slow-signaling
//               as relay-tcp, with each of the viewer's candidates held in the
//               room for 1.5 s: its relay's checks reach the agent's host
//               (which cannot answer them) before the agent knows the relay
//   relay-tcp-late, relay-tls-late
//               as relay-tcp and relay-tls, with the agent's first two
//               attempts of each connection to the TURN port dropped: it
//               connects 3 s after its first try (TCP's retransmission), and
//               its allocation comes that late
//   relay-tls-late-slow-signaling
//               both: the viewer's relay checks reach the agent's host first,
//               then its candidates come, then the agent's relay (which pairs
//               with the candidate libnice learned from those checks by itself)
//   tls         the same agent, Chromium without TURN reaching the agent's
//               relay directly
//   control     the agent without TURN, Chromium relay-only: no frame arrives
// Every case with TURN needs 30 frames and a selected pair whose agent end is
// its relay; it prints when, from the agent's answer, the room relayed the
// agent's relay candidate and the viewer's. relay-udp, relay-tcp, relay-tls
// and relay-tcp-slow-signaling run --repeat times in a row; with --under-load
// the whole test shares two processors with two CPU-bound processes (where a
// relay that came later than the ICE agent waited for it, or a viewer's
// candidate that came after its checks, left a viewer reachable only through
// relays without a path). The agent logs at trace level throughout; no TURN
// credential may appear in its log.
//
//   node turn.js --device-binary PATH [--cases relay-udp,…,control] [--repeat 5] [--under-load]
//
// Needs root (namespaces, nft), coturn (turnserver), openssl, Xvfb,
// /usr/bin/chromium and playwright-core in ./node_modules (npm ci).
"use strict";

const assert = require("assert/strict");
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const stack = require("./stack");

const { log, sleep, waitFor, sh } = stack;

const AGENT_IP = "192.0.2.1";
const TURN_AGENT_SIDE = "192.0.2.2";
const TURN_VIEWER_SIDE = "198.51.100.1";
const VIEWER_IP = "198.51.100.2";
const RELAY_IP = "203.0.113.1";
const SECRET = crypto.randomBytes(18).toString("base64");
const REALM = "quorin.test";
const FRAMES = 30;
const CONTROL_WAIT_MS = 15000;

const ALL_CASES = ["relay-udp", "relay-tcp", "relay-tls", "relay-tcp-slow-signaling", "relay-tcp-late",
  "relay-tls-late", "relay-tls-late-slow-signaling", "tls", "control"];
// How long the room holds the viewer's candidates in relay-tcp-slow-signaling.
const SLOW_SIGNALING_MS = 1500;
// Linux retransmits a SYN 1 s after the first, then 2 s after that.
const LATE_CONNECT_HOLD_MS = 1500;


// A REST user whose credential holds "+" and "/" (base64 of 20 bytes always
// ends in "="); the user name "<expiry>:<name>" holds ":", "+", "/" and "=".
function restUser(expiry) {
  for (let i = 0; ; i++) {
    const name = `quorin+agent/${i}=`;
    const username = `${expiry}:${name}`;
    const credential = crypto.createHmac("sha1", SECRET).update(username).digest("base64");
    if (credential.includes("+") && credential.includes("/")) return { name, username, credential };
  }
}

async function buildTopology(httpsPort) {
  const turnNs = await stack.startNetns("turn-netns");
  const viewerNs = await stack.startNetns("viewer-netns");
  stack.link("a-t", `${AGENT_IP}/24`, turnNs, "t-a", `${TURN_AGENT_SIDE}/24`);
  stack.link("t-v", `${TURN_VIEWER_SIDE}/24`, viewerNs, "v-t", `${VIEWER_IP}/24`, turnNs);
  // A: the viewer's network through T (the backend's replies); nothing else.
  sh(`ip route add 198.51.100.0/24 via ${TURN_AGENT_SIDE} dev a-t`);
  viewerNs.run(`ip route add default via ${TURN_VIEWER_SIDE} dev v-t`);
  turnNs.run([
    `ip addr add ${RELAY_IP}/32 dev lo`,
    // A next hop that never answers: a send to any address fails late (no
    // ARP reply), never with "network unreachable".
    "ip route add default via 192.0.2.254 dev t-a",
    "sysctl -qw net.ipv4.ip_forward=1",
    "for c in all t-a t-v; do sysctl -qw net.ipv4.conf.$c.arp_ignore=1 net.ipv4.conf.$c.arp_announce=2; done",
  ].join(" && "));
  nft(turnNs.pid, `
table inet quorin_turn {
  chain forward_chain {
    type filter hook forward priority 0; policy drop;
    ip saddr ${VIEWER_IP} ip daddr ${AGENT_IP} tcp dport ${httpsPort} accept
    ip saddr ${AGENT_IP} tcp sport ${httpsPort} ip daddr ${VIEWER_IP} accept
  }
}`);
  return { turnNs, viewerNs };
}

function nft(nsPid, ruleset) {
  const file = path.join(stack.tempDir(), `nft-${Date.now()}-${Math.random().toString(16).slice(2)}.nft`);
  fs.writeFileSync(file, ruleset + "\n");
  sh(`nft -f ${file}`, nsPid);
}

// What the case takes away from the agent's side (nft in A, on its link to T).
function restrictAgent(rules) {
  sh("nft delete table inet quorin_agent_cut 2>/dev/null || true");
  if (!rules.length) return;
  nft(null, `
table inet quorin_agent_cut {
  chain output_chain {
    type filter hook output priority 0; policy accept;
${rules.map((r) => `    oifname "a-t" ${r} drop`).join("\n")}
  }
}`);
}

// Drops the agent's connection attempts to the TURN port until
// LATE_CONNECT_HOLD_MS after the first: the first two are lost, the third
// (3 s after the first) connects. Resolves when the block is gone.
async function holdAgentConnect(port, until) {
  const table = "quorin_turn_late";
  nft(null, `
table inet ${table} {
  chain output_chain {
    type filter hook output priority 0; policy accept;
    oifname "a-t" tcp dport ${port} tcp flags & (syn | ack) == syn counter drop
  }
}`);
  try {
    const dropped = () => Number((/packets (\d+)/.exec(sh(`nft list table inet ${table}`)) || [0, 0])[1]);
    await waitFor("the agent's first connection attempt to the TURN server", async () => dropped() > 0, until, 20);
    await sleep(LATE_CONNECT_HOLD_MS);
    return dropped();
  } finally {
    sh(`nft delete table inet ${table}`);
  }
}

async function startTurnServer(turnNs) {
  const dir = stack.tempDir();
  const cert = path.join(dir, "turn-cert.pem");
  const key = path.join(dir, "turn-key.pem");
  sh(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ` +
     `-subj /CN=turn.quorin.test -keyout ${key} -out ${cert} 2>/dev/null`);
  const turn = stack.start("coturn", "nsenter", ["-t", String(turnNs.pid), "-n", "turnserver", "-n",
    `--listening-ip=${TURN_AGENT_SIDE}`, `--listening-ip=${TURN_VIEWER_SIDE}`, `--relay-ip=${RELAY_IP}`,
    "--listening-port=3478", "--tls-listening-port=5349", "--no-dtls", "--relay-threads=2",
    "--use-auth-secret", `--static-auth-secret=${SECRET}`, `--realm=${REALM}`,
    `--cert=${cert}`, `--pkey=${key}`, "--no-cli", "--log-file=stdout", "--simple-log", "--verbose",
    `--pidfile=${path.join(dir, "turnserver.pid")}`, `--userdb=${path.join(dir, "turndb")}`]);
  turn.stdout.pipe(turn.logFile, { end: false });
  await waitFor("coturn to listen", async () =>
    /tls-listening|Total General servers|turn server id=\d+ created/.test(
      fs.readFileSync(turn.logFile.path, "utf8")), 15000, 100);
  // Both listeners answer (TCP 3478 and 5349 on the agent's side).
  await waitFor("coturn's listeners", async () =>
    sh(`ss -ltn || true`, turnNs.pid).includes(`${TURN_AGENT_SIDE}:5349`), 15000, 100);
  return turn;
}

// The inbound video and the selected candidate pair, as Chromium sees them.
async function viewerStats(page) {
  return page.evaluate(async () => {
    if (!pc) return null;  // eslint-disable-line no-undef
    const report = await pc.getStats();  // eslint-disable-line no-undef
    const out = { frames: 0, local: [], pair: null };
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") out.frames = s.framesDecoded || 0;
      if (s.type === "local-candidate") out.local.push(s.candidateType);
      if (s.type === "transport" && s.selectedCandidatePairId) {
        const pair = report.get(s.selectedCandidatePairId);
        const local = pair && report.get(pair.localCandidateId);
        const remote = pair && report.get(pair.remoteCandidateId);
        if (local && remote) {
          out.pair = {
            local: `${local.candidateType} ${local.protocol} ${local.address}:${local.port}` +
              (local.relayProtocol ? ` (to TURN over ${local.relayProtocol})` : ""),
            localType: local.candidateType,
            remote: `${remote.candidateType} ${remote.protocol} ${remote.address}:${remote.port}`,
            remoteType: remote.candidateType,
            remoteAddress: remote.address,
          };
        }
      }
    });
    return out;
  });
}

// When, from the agent's answer, the room relayed the agent's first relay
// candidate and each of the viewer's (seconds; the viewer's may come before).
async function candidateTimes(backend, sessionId) {
  const { frames } = await stack.control(backend, "GET", `/signaling/frames?sessionId=${sessionId}`);
  const sent = frames.filter((f) => f.text).map((f) => ({ from: f.from, at: f.at, m: JSON.parse(f.text) }));
  const answer = sent.find((f) => f.from === "device" && f.m.type === "answer");
  if (!answer) return null;
  const relays = (from) => sent.filter((f) => f.from === from && f.m.type === "ice_candidate" &&
      / typ relay /.test((f.m.candidate || {}).candidate || "")).map((f) => f.at - answer.at);
  return { agentRelay: relays("device")[0], viewerRelays: relays("viewer") };
}

function describeTimes(t) {
  if (!t) return "no answer in the room";
  const s = (x) => (x === undefined ? "none" : `${x >= 0 ? "+" : ""}${x.toFixed(2)} s`);
  return `agent relay ${s(t.agentRelay)}, viewer relays ${t.viewerRelays.map(s).join(" ") || "none"} (from the answer)`;
}

// The viewer page limited to relay candidates, as iceTransportPolicy "relay" does.
const RELAY_ONLY = () => {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config = {}, ...rest) {
      super({ ...config, iceTransportPolicy: "relay" }, ...rest);
    }
  };
};

async function runCase(ctx, c) {
  const expiry = Math.floor(Date.now() / 1000) + 3600;
  const user = restUser(expiry);
  const rest = (urls) => ({ urls, restSecret: SECRET, name: user.name, expiry });
  const handed = await stack.control(ctx.backend, "POST", "/ice-servers", {
    device: c.agentTurn ? [rest([c.agentTurn])] : [],
    viewer: c.viewerTurn ? [rest([c.viewerTurn])] : [],
  });
  for (const server of [...handed.device, ...handed.viewer]) {
    assert.equal(server.username, user.username);
    assert.equal(server.credential, user.credential);
    ctx.credentials.add(server.credential);
  }
  const secret = `${user.username}${user.credential}`;
  for (const ch of [":", "+", "/", "="]) assert.ok(secret.includes(ch), `the REST credential holds ${ch}`);
  restrictAgent(c.agentCut);

  await stack.control(ctx.backend, "POST", "/signaling/options",
    { viewerCandidateDelayMs: c.candidateDelayMs || 0 });
  const page = await ctx.browser.newPage({ viewport: { width: 1280, height: 800 } });
  if (c.relayOnly) await page.addInitScript(RELAY_ONLY);
  try {
    await stack.loadPage(page, `${ctx.backend.viewerBase}/connect?id=${ctx.device.quorinId}`);
    await page.fill("#password", ctx.password);
    const clicked = Date.now();
    const held = c.late ? holdAgentConnect(c.agentToTurn, 30000) : null;
    await page.click("#connectButton");
    const result = { name: c.name };
    if (held) {
      result.droppedSyns = await held;
      log(`${c.name}: the agent's connection to the TURN server let through after ${result.droppedSyns} dropped attempts`);
    }
    const times = async () => candidateTimes(ctx.backend, await page.evaluate(() => window.quorinViewer.sessionId));
    if (c.expectFrames) {
      const stats = await waitFor(`${c.name}: ${FRAMES} decoded frames`, async () => {
        const v = await page.evaluate(() => window.quorinViewer.state);
        if (v === "failed") throw new Error(await page.evaluate(() => window.quorinViewer.errors.join("; ")));
        const s = await viewerStats(page);
        return s && s.frames >= FRAMES && s.pair ? s : null;
      }, 45000, 50).catch(async (e) => {
        throw new Error(`${e.message}; ${describeTimes(await times().catch(() => null))}`);
      });
      result.seconds = (Date.now() - clicked) / 1000;
      result.frames = stats.frames;
      result.pair = stats.pair;
      log(`${c.name}: ${stats.frames} frames ${result.seconds.toFixed(1)} s after the click; ` +
          `viewer ${stats.pair.local} <-> agent ${stats.pair.remote}`);
      // The agent's end of the path is its relay (on T), whatever the viewer's is.
      assert.equal(stats.pair.remoteType, "relay", `${c.name}: the agent's end is ${stats.pair.remote}`);
      assert.equal(stats.pair.remoteAddress, RELAY_IP);
      assert.equal(stats.pair.localType, c.relayOnly ? "relay" : "host", `${c.name}: the viewer's end`);
      result.times = await times();
      assert.ok(result.times && result.times.agentRelay !== undefined, `${c.name}: the room holds the agent's relay`);
      log(`${c.name}: ${describeTimes(result.times)}` +
          (c.candidateDelayMs ? `; the room held the viewer's for ${c.candidateDelayMs} ms` : ""));
      if (c.agentToTurn) {
        // The agent's relay is reached over TCP or TLS: its connection to that port stands.
        const connections = sh(`ss -Htn state established dst ${TURN_AGENT_SIDE}:${c.agentToTurn}`);
        assert.ok(connections.trim(), `${c.name}: no TCP connection from the agent to the TURN server's port ${c.agentToTurn}`);
        result.agentToTurn = `tcp ${AGENT_IP} -> ${TURN_AGENT_SIDE}:${c.agentToTurn}`;
      }
    } else {
      // The viewer gathers its relay, the agent has none: nothing may arrive.
      await waitFor(`${c.name}: the viewer's relay candidate`, async () =>
        ((await viewerStats(page)) || { local: [] }).local.includes("relay"), 20000, 100);
      const started = Date.now();
      const until = started + CONTROL_WAIT_MS;
      let stats;
      let candidates = [];
      while (Date.now() < until) {
        stats = await viewerStats(page);
        // The page gives up on a connection that failed and drops its peer:
        // the attempt ended with no frame.
        if (!stats) break;
        candidates = stats.local;
        assert.equal(stats.frames, 0, `${c.name}: a frame arrived without the agent's relay`);
        await sleep(250);
      }
      result.seconds = (Date.now() - started) / 1000;
      result.frames = 0;
      result.pair = stats ? stats.pair : null;
      log(`${c.name}: no frame in ${result.seconds.toFixed(1)} s` +
          (stats ? "" : " (the page gave up on the connection)") +
          ` (viewer candidates: ${candidates.join(", ")})`);
    }
    const sessionId = await page.evaluate(() => window.quorinViewer.sessionId);
    // A viewer whose connection failed has closed its side already (the
    // backend then says bye for it); the page may give up while it is asked.
    if (await page.isEnabled("#disconnectButton")) {
      await page.click("#disconnectButton", { timeout: 5000 }).catch(async (e) => {
        if (await page.isEnabled("#disconnectButton")) throw e;
      });
    }
    await waitFor(`${c.name}: the agent to leave the session`, async () =>
      !(await stack.control(ctx.backend, "GET", `/signaling/rooms/${sessionId}`)).device, 20000, 100);
    return result;
  } finally {
    await page.close().catch(() => {});
    restrictAgent([]);
    await stack.control(ctx.backend, "POST", "/signaling/options", { viewerCandidateDelayMs: 0 });
  }
}

const CASES = {
  "relay-udp": {
    agentTurn: `turn:${TURN_AGENT_SIDE}:3478?transport=udp`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=udp`,
    relayOnly: true, agentCut: [], expectFrames: true, repeated: true,
  },
  "relay-tcp": {
    agentTurn: `turn:${TURN_AGENT_SIDE}:3478?transport=tcp`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=tcp`,
    relayOnly: true, agentCut: ["meta l4proto udp"], agentToTurn: 3478, expectFrames: true, repeated: true,
  },
  "relay-tls": {
    agentTurn: `turns:${TURN_AGENT_SIDE}:5349`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=tcp`,
    relayOnly: true, agentCut: ["meta l4proto udp", "tcp dport 3478"], agentToTurn: 5349, expectFrames: true,
    repeated: true,
  },
  "relay-tcp-slow-signaling": {
    agentTurn: `turn:${TURN_AGENT_SIDE}:3478?transport=tcp`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=tcp`,
    relayOnly: true, agentCut: ["meta l4proto udp"], agentToTurn: 3478, expectFrames: true,
    candidateDelayMs: SLOW_SIGNALING_MS, repeated: true,
  },
  "relay-tcp-late": {
    agentTurn: `turn:${TURN_AGENT_SIDE}:3478?transport=tcp`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=tcp`,
    relayOnly: true, agentCut: ["meta l4proto udp"], agentToTurn: 3478, expectFrames: true, late: true,
  },
  "relay-tls-late": {
    agentTurn: `turns:${TURN_AGENT_SIDE}:5349`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=tcp`,
    relayOnly: true, agentCut: ["meta l4proto udp", "tcp dport 3478"], agentToTurn: 5349, expectFrames: true,
    late: true,
  },
  "relay-tls-late-slow-signaling": {
    agentTurn: `turns:${TURN_AGENT_SIDE}:5349`,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=tcp`,
    relayOnly: true, agentCut: ["meta l4proto udp", "tcp dport 3478"], agentToTurn: 5349, expectFrames: true,
    late: true, candidateDelayMs: SLOW_SIGNALING_MS,
  },
  tls: {
    agentTurn: `turns:${TURN_AGENT_SIDE}:5349`,
    viewerTurn: null,  // Chromium refuses the TURN server's self-signed certificate
    relayOnly: false, agentCut: ["udp dport 3478", "tcp dport 3478"], agentToTurn: 5349, expectFrames: true,
  },
  control: {
    agentTurn: null,
    viewerTurn: `turn:${TURN_VIEWER_SIDE}:3478?transport=udp`,
    relayOnly: true, agentCut: [], expectFrames: false,
  },
};

async function main() {
  const opts = { binary: stack.option("--device-binary"),
    cases: stack.option("--cases", ALL_CASES.join(",")).split(","),
    repeat: Number(stack.option("--repeat", "5")), underLoad: process.argv.includes("--under-load") };
  if (stack.reexecInNetns({ veth: false })) return;
  if (opts.underLoad) stack.loadTwoProcessors();
  assert.ok(opts.binary, "--device-binary is required");
  for (const name of opts.cases) assert.ok(CASES[name], `unknown case ${name}`);
  if (!fs.existsSync("/usr/bin/turnserver")) throw new Error("coturn (turnserver) is not installed");

  const display = await stack.startXvfb(1280, 720);
  await stack.startDesktop(display, [{ x: 0, y: 0, w: 1280, h: 720, colour: "green" }], 30);
  const backend = await stack.startBackend({ viewerAddress: AGENT_IP });
  const httpsPort = new URL(backend.base).port;
  const { turnNs, viewerNs } = await buildTopology(httpsPort);
  const turn = await startTurnServer(turnNs);
  const device = await stack.startDevice("agent", opts.binary, display, backend, { QUORIN_LOG: "trace" });
  log(`device enrolled with address ${device.quorinId}`);
  const password = await stack.setPassword(backend, device);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: false,
    executablePath: stack.chromiumIn(viewerNs.pid, "chromium-in-v") });
  const ctx = { backend, device, password, browser, credentials: new Set() };
  const results = [];
  const failures = [];
  try {
    for (const name of opts.cases) {
      const runs = CASES[name].repeated ? opts.repeat : 1;
      for (let run = 1; run <= runs; run++) {
        const label = runs > 1 ? `${name}/${run}` : name;
        try {
          results.push(await runCase(ctx, { ...CASES[name], name: label }));
        } catch (e) {
          failures.push(`${label}: ${e.message}`);
          log(`FAILED ${label}: ${e.stack || e}`);
        }
      }
    }
    // At trace level, every case: the credential appears nowhere, plain or
    // percent-encoded as in a TURN URL.
    const agentLog = fs.readFileSync(device.process.logFile.path, "utf8");
    const coturnLog = fs.readFileSync(turn.logFile.path, "utf8");
    log(`agent log: ${agentLog.split("\n").length} lines at trace level; ` +
        `coturn allocations: ${(coturnLog.match(/ALLOCATE processed, success/g) || []).length}`);
    for (const credential of ctx.credentials) {
      for (const form of [credential, encodeURIComponent(credential)]) {
        if (agentLog.includes(form)) failures.push(`the agent's log holds a TURN credential (${form.length} chars)`);
      }
    }
    assert.ok(ctx.credentials.size > 0 || !opts.cases.some((n) => CASES[n].agentTurn), "credentials were handed");
  } finally {
    await browser.close().catch(() => {});
  }
  for (const r of results) {
    log(`RESULT case=${r.name} frames=${r.frames} seconds=${r.seconds.toFixed(1)}` +
        (r.pair ? ` viewer="${r.pair.local}" agent="${r.pair.remote}"` : " pair=none") +
        (r.times ? ` relay_after_answer_s=${r.times.agentRelay.toFixed(2)}` +
          ` viewer_relays_after_answer_s=${r.times.viewerRelays.map((x) => x.toFixed(2)).join(",")}` : "") +
        (r.droppedSyns !== undefined ? ` dropped_connects=${r.droppedSyns}` : "") +
        (r.agentToTurn ? ` agent_to_turn="${r.agentToTurn}"` : ""));
  }
  log(`load average over the last minute: ${require("os").loadavg()[0].toFixed(1)}` +
      (opts.underLoad ? " (with this test's two CPU-bound processes)" : ""));
  if (failures.length) throw new Error(failures.join("\n"));
}

stack.run(main);
