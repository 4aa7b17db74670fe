#!/usr/bin/env node
// No one on the network path can make the real agent give up the identity its
// owner set up. The agent reaches the backend through a relay
// (tools/test_backend/relay.py) whose CA it trusts; the owner gives it an
// unattended-access password. For longer than the refusal window
// (QUORIN_IDENTITY_REFUSAL_SECS, shortened here) the relay first answers every
// ClientHello with a plaintext fatal alert, then ends TLS itself as an
// inspecting proxy (the backend answers 401 "client certificate required").
// Afterwards the agent must still be the same device with the same address,
// having enrolled nothing, and an aiortc viewer with the owner's password must
// get a session the agent answers (decoded frames).
//
//   node path_refusals.js --device-binary PATH [--window-secs 15] [--phase-secs N]
"use strict";

const fs = require("fs");
const path = require("path");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

// The device endpoints: the backend knows the caller by its certificate alone.
const MTLS_PATHS = ["/api/agent/heartbeat", "/api/agent/sessions/poll", "/api/agent/sessions/pending-consent"];
const HEARTBEAT_STARTED = "device enrolled; heartbeat starting";
const REPLACED = "the backend keeps refusing this computer's identity; enrolling afresh";

// The relay, in pass mode, between the agent and `backend`.
async function startRelay(backend) {
  const caOut = path.join(stack.tempDir(), "relay-ca.pem");
  const relay = stack.start("relay", stack.PYTHON, ["-u", path.join(stack.REPO, "tools/test_backend/relay.py"),
    "--upstream-port", new URL(backend.base).port, "--upstream-ca", backend.ca, "--ca-out", caOut]);
  const lines = new stack.Lines(relay);
  const ready = await lines.next((m) => m.raw && m.raw.startsWith("READY "), 15000, "the relay");
  const roots = path.join(stack.tempDir(), "roots.pem");
  fs.writeFileSync(roots, fs.readFileSync(backend.ca, "utf8") + fs.readFileSync(caOut, "utf8"));
  const ask = async (command, answer) => {
    const seen = lines.items.length;
    relay.stdin.write(command + "\n");
    return lines.next((m) => lines.items.indexOf(m) >= seen && m.raw && m.raw.startsWith(answer), 10000,
      `the relay's answer to "${command}"`);
  };
  return {
    base: `https://127.0.0.1:${ready.raw.split(" ")[1]}`,
    roots,
    mode: (mode) => ask(`mode ${mode}`, `MODE ${mode}`),
    count: async () => {
      const line = (await ask("count", "COUNT ")).raw;
      return Object.fromEntries(line.split(" ").slice(1).map((kv) => kv.split("=")).map(([k, v]) => [k, Number(v)]));
    },
  };
}

async function main() {
  const binary = stack.option("--device-binary");
  const windowSecs = Number(stack.option("--window-secs", "15"));
  const phaseSecs = Number(stack.option("--phase-secs", String(windowSecs * 2)));
  if (stack.reexecInNetns()) return;
  if (!binary) throw new Error("--device-binary is required");
  const display = await stack.startXvfb(1280, 800);
  await stack.startDesktop(display, [{ x: 0, y: 0, w: 1280, h: 800 }], 30);
  const backend = await stack.startBackend();
  const relay = await startRelay(backend);
  const device = await stack.startDevice("agent", binary, display, backend, {
    QUORIN_API_BASE_URL: relay.base,
    QUORIN_EXTRA_CA_FILE: relay.roots,
    QUORIN_IDENTITY_REFUSAL_SECS: String(windowSecs),
  });
  const agentLog = path.join(stack.tempDir(), `${device.process.label}.log`);
  log(`device ${device.deviceId} enrolled through the relay with address ${device.quorinId}`);
  const password = await stack.setPassword(backend, device);
  // The heartbeat, whose retries make most of the calls each phase counts,
  // starts once it sees the enrolment (it looks every 30 s).
  await waitFor("the agent's heartbeat to start", async () =>
    fs.readFileSync(agentLog, "utf8").includes(HEARTBEAT_STARTED), stack.loadScaled(45000), 250);

  const phases = [
    ["alert", "a plaintext fatal alert to every ClientHello"],
    ["inspect", "a TLS-inspecting proxy (the backend answers 401, no certificate reached it)"],
  ];
  const seen = {};
  const refused = {};  // device calls the backend answered 401 for want of a certificate
  for (const [mode, what] of phases) {
    await stack.control(backend, "POST", "/requests/clear");
    await relay.mode(mode);
    log(`the relay: ${what}, for ${phaseSecs} s (window ${windowSecs} s)`);
    await sleep(phaseSecs * 1000);
    seen[mode] = (await relay.count())[mode];
    const { requests } = await stack.control(backend, "GET", "/requests");
    const bare = requests.filter((r) => MTLS_PATHS.includes(r.path) && !r.client_cert);
    refused[mode] = bare.length;
    const span = bare.length ? bare[bare.length - 1].time - bare[0].time : 0;
    log(`  ${seen[mode]} connection(s) met it; ${bare.length} device call(s) reached the backend without ` +
      `a certificate (over ${span.toFixed(0)} s); enrolment requests: ` +
      `${requests.filter((r) => r.path === "/api/devices/enroll").length}`);
  }
  await relay.mode("pass");
  await stack.control(backend, "POST", "/requests/clear");
  // Within its back-off after failed polls (30 s).
  await waitFor("the agent's next accepted poll", async () => {
    const { requests } = await stack.control(backend, "GET", "/requests?path=/api/agent/sessions/poll");
    return requests.some((r) => r.client_cert);
  }, stack.loadScaled(45000), 250);

  const { devices } = await stack.control(backend, "GET", "/devices");
  const enrolled = Object.entries(devices).filter(([, d]) => d.quorin_id);
  const text = fs.readFileSync(agentLog, "utf8");
  const warnings = text.split("\n").filter((l) => l.includes(REPLACED)).length;
  log(`afterwards: ${enrolled.length} device(s) at the backend (${enrolled.map(([id, d]) => `${id} ${d.quorin_id}`).join(", ")}), ` +
    `${warnings} "${REPLACED}" line(s) in the agent's log`);

  const failures = [];
  // Each phase: as many refusals as the agent would count, over the window.
  if (!(seen.alert >= 5)) failures.push(`only ${seen.alert} connection(s) met the relay's alert`);
  if (!(refused.inspect >= 5)) failures.push(`only ${refused.inspect} device call(s) went through the inspecting relay`);
  if (enrolled.length !== 1 || enrolled[0][0] !== device.deviceId || enrolled[0][1].quorin_id !== device.quorinId) {
    failures.push(`the agent enrolled afresh: ${enrolled.map(([id, d]) => `${id} ${d.quorin_id}`).join(", ")}`);
  }
  if (warnings !== 0) failures.push(`the agent's log says ${warnings} time(s): ${REPLACED}`);

  // The owner's password still opens a session the agent answers.
  const asked = await stack.askViewerSession(backend, device.quorinId, password);
  const status = asked.body.success ? asked.body.data.status : asked.body.error.code;
  log(`a viewer with the owner's password: HTTP ${asked.status}, ${status}`);
  if (status !== "READY") {
    failures.push(`the owner's password opens no session (${status})`);
  } else {
    // The backend offers the session to the owner's device alone.
    const viewer = stack.startRoomViewer(backend, asked.body.data);
    try {
      const frames = await viewer.lines.next((m) => m.type === "frames", stack.loadScaled(45000), "the viewer's frames");
      log(`the viewer decoded ${frames.count} frames from the agent`);
      if (!(frames.count >= 5)) failures.push(`the viewer decoded ${frames.count} frames`);
    } catch (e) {
      failures.push(`the agent did not answer the owner's session (${e.message})`);
    }
    viewer.bye();
  }
  if (failures.length) throw new Error(failures.join("; "));
  log("RESULT no host on the path made the agent give up its identity: same device, same address, the owner's password opens a session");
}

stack.run(main);
