#!/usr/bin/env node
// The viewer's network changes and it restarts ICE: the agent (namespace A,
// with the development backend) and Chromium (namespace V) are joined by two
// links. The session runs on the first; then V gets an address on the second,
// its default route moves there, and the first stops carrying anything but
// the signaling socket (nft); Chromium calls pc.restartIce() and the viewer
// page makes the new offer. Within 5 s of that offer frames must arrive over
// the new address, with a key frame on the new path, in the same session
// (same id, the agent still in its room, no session end in its log), the
// answer carrying new ICE credentials and followed by trickled candidates,
// and the data channels still carrying clipboard text both ways. A packet
// capture on V's two links (udp_capture.py) then shows the media (DTLS, RTP,
// RTCP) only on the new address, and every answer of the agent to a check
// mapping the address the check came from, never the old one; Chromium's
// selected pair's local candidate is the new address. It prints both.
//
//      A (agent, backend)                     V (Chromium)
//   192.0.2.1    a-old ------------------ v-old 192.0.2.2     (the first network)
//   198.51.100.1 a-new ------------------ v-new 198.51.100.2  (comes up later)
//
//   node ice_restart.js --device-binary PATH [--under-load]
//
// With --under-load the test shares two processors with two CPU-bound
// processes.
//
// Needs root (namespaces, nft), Xvfb, /usr/bin/chromium and playwright-core in
// ./node_modules (npm ci).
"use strict";

const assert = require("assert/strict");
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const stack = require("./stack");

const { log, sleep, waitFor, sh } = stack;

const AGENT_OLD = "192.0.2.1";
const VIEWER_OLD = "192.0.2.2";
const AGENT_NEW = "198.51.100.1";
const VIEWER_NEW = "198.51.100.2";
const MOVE_LIMIT_MS = 5000;
// How long the capture watches the new path after the move.
const CAPTURE_WINDOW_MS = 3000;
const MEDIA = new Set(["dtls", "rtp", "rtcp"]);


// The inbound video and the selected pair's local (viewer) address.
async function viewerStats(page) {
  return page.evaluate(async () => {
    const report = await pc.getStats();  // eslint-disable-line no-undef
    const out = { frames: 0, keyFrames: 0, local: null, remote: null };
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") {
        out.frames = s.framesDecoded || 0;
        out.keyFrames = s.keyFramesDecoded || 0;
      }
      if (s.type === "transport" && s.selectedCandidatePairId) {
        const pair = report.get(s.selectedCandidatePairId);
        const local = pair && report.get(pair.localCandidateId);
        const remote = pair && report.get(pair.remoteCandidateId);
        if (local) out.local = `${local.address}:${local.port} ${local.candidateType}`;
        if (remote) out.remote = `${remote.address}:${remote.port} ${remote.candidateType}`;
      }
    });
    return out;
  });
}

// Whether Chromium gathers on the new network yet (it notices address and
// route changes after a few seconds), where the session's peer lives: the
// page's frame for it has a view of the network of its own.
async function gathersOnNewNetwork(page) {
  return page.evaluate(async (address) => {
    const probe = new peerFrame.contentWindow.RTCPeerConnection({ iceServers: [] });  // eslint-disable-line no-undef
    probe.createDataChannel("probe");
    const found = new Promise((resolve) => {
      probe.onicecandidate = (e) => {
        if (!e.candidate) resolve(false);
        else if (e.candidate.address === address) resolve(true);
      };
      setTimeout(() => resolve(false), 3000);
    });
    await probe.setLocalDescription(await probe.createOffer());
    const seen = await found;
    probe.close();
    return seen;
  }, VIEWER_NEW);
}

// The clipboard both ways, over the session's data channels.
async function clipboardRoundTrip(page, desktop, label) {
  const toViewer = `${label} desktop → viewer ${crypto.randomBytes(4).toString("hex")}`;
  desktop.command({ cmd: "set_clipboard", text: toViewer });
  await waitFor(`${label}: the desktop's clipboard in the viewer`, async () =>
    (await page.evaluate(() => window.quorinViewer.remoteClipboard)).includes(toViewer), 8000, 100);
  const toDesktop = `${label} viewer → desktop ${crypto.randomBytes(4).toString("hex")}`;
  await page.fill("#clipboardOut", toDesktop);
  await page.click("#clipboardSend");
  await waitFor(`${label}: the viewer's clipboard on the desktop`, async () => {
    desktop.command({ cmd: "get_clipboard" });
    const answer = await desktop.lines.next((m) => m.type === "clipboard" && m.seen === undefined, 4000,
      "a clipboard answer");
    answer.seen = true;
    return answer.text === toDesktop;
  }, 8000, 200);
}

// A capture of V's links; report() gives what crossed them since the last
// report (udp_capture.py).
async function startCapture(viewerNs) {
  const child = stack.start("capture", "nsenter", ["-t", String(viewerNs.pid), "-n", stack.PYTHON,
    path.join(__dirname, "udp_capture.py"), "--interfaces", "v-old,v-new"]);
  const lines = [];
  require("readline").createInterface({ input: child.stdout }).on("line", (l) => lines.push(JSON.parse(l)));
  await waitFor("the packet capture to start", async () => lines.some((l) => l.type === "ready"), 10000, 20);
  return {
    report: async () => {
      const seen = lines.length;
      child.stdin.write("report\n");
      return waitFor("the packet capture's report", async () =>
        lines.slice(seen).find((l) => l.type === "report"), 10000, 20);
    },
  };
}

const hostOf = (endpoint) => endpoint.slice(0, endpoint.lastIndexOf(":"));

// What the capture shows of the path after the move: media per viewer
// address, and the agent's answers to checks with the address each maps.
function judgeCapture(report) {
  const media = {};
  for (const f of report.flows.filter((x) => MEDIA.has(x.kind))) {
    const viewer = [f.src, f.dst].map(hostOf).find((h) => h === VIEWER_OLD || h === VIEWER_NEW) || "other";
    media[viewer] = (media[viewer] || 0) + f.packets;
  }
  const answers = report.stun.filter((x) => x.message === "binding-success" &&
    [AGENT_OLD, AGENT_NEW].includes(hostOf(x.src)));
  return { media, answers, wrongMapped: answers.filter((x) => x.mapped !== x.dst) };
}

// The agent's answers and candidates in the room, in order.
async function deviceFrames(backend, sessionId) {
  const { frames } = await stack.control(backend, "GET", `/signaling/frames?sessionId=${sessionId}`);
  return frames.filter((f) => f.from === "device" && f.text).map((f) => JSON.parse(f.text));
}

const ufragOf = (sdp) => (/a=ice-ufrag:(\S+)/.exec(sdp) || [])[1];
const pwdOf = (sdp) => (/a=ice-pwd:(\S+)/.exec(sdp) || [])[1];

async function main() {
  const binary = stack.option("--device-binary");
  if (stack.reexecInNetns({ veth: false })) return;
  if (process.argv.includes("--under-load")) stack.loadTwoProcessors();
  assert.ok(binary, "--device-binary is required");

  const viewerNs = await stack.startNetns("viewer-netns");
  stack.link("a-old", `${AGENT_OLD}/24`, viewerNs, "v-old", `${VIEWER_OLD}/24`);
  // The second link is up from the start (the agent gathers on it); the
  // viewer's address on it comes with the change.
  sh(`ip link add a-new type veth peer name v-new && ip link set v-new netns ${viewerNs.pid}`);
  sh(`ip addr add ${AGENT_NEW}/24 dev a-new && ip link set a-new up`);
  viewerNs.run(`ip link set v-new up && ip route add default via ${AGENT_OLD} dev v-old`);

  const display = await stack.startXvfb(1280, 720);
  const desktop = await stack.startDesktop(display, [{ x: 0, y: 0, w: 1280, h: 720, colour: "green" }], 30);
  const backend = await stack.startBackend({ viewerAddress: AGENT_OLD });
  const httpsPort = new URL(backend.base).port;
  const device = await stack.startDevice("agent", binary, display, backend,
    { QUORIN_LOG: "info,quorin_agent::session=debug" });
  log(`device enrolled with address ${device.quorinId}`);
  const password = await stack.setPassword(backend, device);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: false,
    executablePath: stack.chromiumIn(viewerNs.pid, "chromium-in-v") });
  const capture = await startCapture(viewerNs);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await stack.connectViewer(page, `${backend.viewerBase}/connect?id=${device.quorinId}`, password,
      { frames: 30 });
    const first = await waitFor("the selected candidate pair", async () => {
      const s = await viewerStats(page);
      return s.local ? s : null;
    }, 10000, 100);
    const sessionId = await page.evaluate(() => window.quorinViewer.sessionId);
    log(`session ${sessionId}: ${first.frames} frames over viewer ${first.local} <-> agent ${first.remote}`);
    assert.ok(first.local.startsWith(`${VIEWER_OLD}:`), `the session starts on the first network: ${first.local}`);
    await clipboardRoundTrip(page, desktop, "before");

    // ---- the network changes: a new address and route; the old one carries
    // nothing but the signaling socket
    const changed = Date.now();
    viewerNs.run(`ip addr add ${VIEWER_NEW}/24 dev v-new && ip route replace default via ${AGENT_NEW} dev v-new`);
    const rules = path.join(stack.tempDir(), "old-network.nft");
    fs.writeFileSync(rules, `table inet old_network {
  chain output_chain {
    type filter hook output priority 0; policy accept;
    ip saddr ${VIEWER_OLD} ip daddr ${AGENT_OLD} tcp dport ${httpsPort} accept
    ip saddr ${VIEWER_OLD} drop
  }
  chain input_chain {
    type filter hook input priority 0; policy accept;
    ip daddr ${VIEWER_OLD} ip saddr ${AGENT_OLD} tcp sport ${httpsPort} accept
    ip daddr ${VIEWER_OLD} drop
  }
}
`);
    sh(`nft -f ${rules}`, viewerNs.pid);
    await waitFor("Chromium to gather on the new network", () => gathersOnNewNetwork(page), 30000, 200);
    log(`Chromium gathers on ${VIEWER_NEW} ${((Date.now() - changed) / 1000).toFixed(1)} s after the change`);

    // ---- the restart
    await capture.report();  // the capture from here on: the move, then the path after it
    const before = await viewerStats(page);
    const offered = await page.evaluate(async () => {
      const reoffers = window.quorinViewer.reoffers;
      pc.restartIce();  // eslint-disable-line no-undef
      const deadline = Date.now() + 5000;
      while (window.quorinViewer.reoffers === reoffers && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      return window.quorinViewer.reoffers > reoffers;
    });
    assert.ok(offered, "the viewer page made no offer after pc.restartIce()");
    const offerAt = Date.now();
    const moved = await waitFor(`frames over ${VIEWER_NEW} within ${MOVE_LIMIT_MS} ms of the offer`, async () => {
      const s = await viewerStats(page);
      return s.local && s.local.startsWith(`${VIEWER_NEW}:`) && s.frames >= before.frames + 10 &&
        s.keyFrames > before.keyFrames ? { ...s, at: Date.now() } : null;
    }, MOVE_LIMIT_MS + 10000, 20).catch(async (e) => {
      throw new Error(`${e.message}; viewer sees ${JSON.stringify(await viewerStats(page))}`);
    });
    const moveMs = moved.at - offerAt;
    log(`frames over viewer ${moved.local} <-> agent ${moved.remote} ${moveMs} ms after the offer ` +
        `(${moved.frames - before.frames} frames, ${moved.keyFrames - before.keyFrames} key frames since it)`);

    // The same session: its id, the agent in its room, nothing ended.
    assert.equal(await page.evaluate(() => window.quorinViewer.sessionId), sessionId);
    assert.equal(await page.evaluate(() => window.quorinViewer.state), "connected");
    assert.ok((await stack.control(backend, "GET", `/signaling/rooms/${sessionId}`)).device,
      "the agent left the session's room");
    // The second answer has new credentials, and candidates follow it.
    const frames = await deviceFrames(backend, sessionId);
    const answers = frames.map((m, i) => ({ m, i })).filter(({ m }) => m.type === "answer");
    assert.equal(answers.length, 2, `${answers.length} answers`);
    const [a1, a2] = answers;
    assert.notEqual(ufragOf(a2.m.sdp), ufragOf(a1.m.sdp), "the answer to the restart keeps its ice-ufrag");
    assert.notEqual(pwdOf(a2.m.sdp), pwdOf(a1.m.sdp), "the answer to the restart keeps its ice-pwd");
    const trickled = frames.slice(a2.i + 1).filter((m) => m.type === "ice_candidate");
    assert.ok(trickled.length > 0, "no candidate followed the answer to the restart");
    log(`answer ice-ufrag ${ufragOf(a1.m.sdp)} -> ${ufragOf(a2.m.sdp)}, ${trickled.length} candidates after it`);
    // The data channels carry on.
    await clipboardRoundTrip(page, desktop, "after");
    // ---- the path in use, as the links carry it
    const during = judgeCapture(await capture.report());
    log(`capture of the move: the agent answered ${during.answers.length} checks, mapping ` +
        `${[...new Set(during.answers.map((x) => x.mapped))].join(", ") || "none"}`);
    assert.deepEqual(during.wrongMapped, [], "the agent answered a check with another address than its source");
    const frameCount = (await viewerStats(page)).frames;
    await sleep(CAPTURE_WINDOW_MS);
    const later = await viewerStats(page);
    const seen = judgeCapture(await capture.report());
    assert.ok(later.frames > frameCount + 10, "frames stopped after the restart");
    log(`capture, ${CAPTURE_WINDOW_MS} ms after the move: media packets by viewer address ` +
        `${JSON.stringify(seen.media)}; the agent answered ${seen.answers.length} checks, mapping ` +
        `${[...new Set(seen.answers.map((x) => x.mapped))].join(", ") || "none"}`);
    log(`selected pair after the move: viewer ${later.local} <-> agent ${later.remote}`);
    assert.ok(later.local && later.local.startsWith(`${VIEWER_NEW}:`),
      `the selected pair's local candidate is ${later.local}, not the new address`);
    assert.ok((seen.media[VIEWER_NEW] || 0) > 10, `little media on the new address: ${JSON.stringify(seen.media)}`);
    assert.equal(seen.media[VIEWER_OLD] || 0, 0, `media on the old address: ${JSON.stringify(seen.media)}`);
    assert.deepEqual(seen.wrongMapped, [], "the agent answered a check with another address than its source");
    const mappedOld = [...during.answers, ...seen.answers].filter((x) => hostOf(x.mapped) === VIEWER_OLD);
    assert.deepEqual(mappedOld, [], "the agent mapped the old address");
    const agentLog = fs.readFileSync(device.process.logFile.path, "utf8");
    for (const ended of ["ending the session", "session task failed", "viewer requested bye"]) {
      assert.ok(!agentLog.includes(ended), `the agent's log says "${ended}"`);
    }
    log(`RESULT move_ms=${moveMs} network_change_to_gather_s=${((offerAt - changed) / 1000).toFixed(1)} ` +
        `frames_in_3s_after=${later.frames - frameCount} selected_local="${later.local}" ` +
        `media_new=${seen.media[VIEWER_NEW] || 0} media_old=${seen.media[VIEWER_OLD] || 0} ` +
        `check_answers_move=${during.answers.length} check_answers=${seen.answers.length} mapped_old=${mappedOld.length} ` +
        `load_avg=${require("os").loadavg()[0].toFixed(1)}`);
    assert.ok(moveMs <= MOVE_LIMIT_MS, `frames moved ${moveMs} ms after the offer (at most ${MOVE_LIMIT_MS})`);
    await page.click("#disconnectButton");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
