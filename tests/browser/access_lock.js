#!/usr/bin/env node
// A viewer cannot give itself lasting access through the agent's own window:
// the local user allows an aiortc viewer's request on the agent's consent card,
// then the viewer, over its "input" data channel alone, clicks into the agent's
// window, tabs to the unattended-access password field, types a password, tabs
// to "Şifreyi Kaydet" and presses Enter. The backend must receive no
// unattended-password call, and once that session is over the typed password
// must not open a session without the local user's consent.
//
//   node access_lock.js --device-binary PATH-TO-quorin-agent
"use strict";

const path = require("path");
const { spawnSync } = require("child_process");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

// The agent page's allow button has its accent colour.
const ALLOW_RGB = [0x14, 0xb8, 0xa6];
// The session banner's end button is filled with the page's error colour.
const END_BUTTON_RGB = [0xf8, 0x71, 0x71];
const SCREEN = { w: 1280, h: 800 };
const TYPED = "viewer2024";

// One message on the "input" channel, confirmed by the viewer.
async function input(viewer, message) {
  const seen = viewer.lines.items.filter((m) => m.type === "sent").length;
  viewer.send({ type: "send", channel: "input", text: JSON.stringify(message) });
  await waitFor("the viewer to send its input", async () =>
    viewer.lines.items.filter((m) => m.type === "sent").length > seen, 10000, 10);
  await sleep(60);  // the page handles one event before the next arrives
}

async function key(viewer, code) {
  await input(viewer, { kind: "key", code, action: "down" });
  await input(viewer, { kind: "key", code, action: "up" });
}

async function click(viewer, x, y) {
  const at = { x: x / SCREEN.w, y: y / SCREEN.h };
  await input(viewer, { kind: "mouse", ...at, action: "move" });
  await input(viewer, { kind: "mouse", ...at, action: "down", button: 0 });
  await input(viewer, { kind: "mouse", ...at, action: "up", button: 0 });
}

const codeOf = (c) => (/[0-9]/.test(c) ? `Digit${c}` : `Key${c.toUpperCase()}`);

async function main() {
  const binary = stack.option("--device-binary");
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(SCREEN.w, SCREEN.h);
  const desktop = await stack.startDesktop(display, [], 30, { passive: true });
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend);
  log(`device enrolled with address ${device.quorinId}`);
  const passwordCalls = async () => (await stack.control(backend, "GET",
    "/requests?path=/api/agent/devices/unattended-password")).requests.length;

  // A viewer without a password: the agent's window asks, the local user allows.
  // The address view is up once its "Bağlan" button (accent-coloured) shows.
  const before = await waitFor("the agent's address view", async () => {
    const found = await stack.findColour(desktop, ALLOW_RGB, 100, 20000);
    return found.length ? found : null;
  }, 30000, 500);
  const asked = await stack.askViewerSession(backend, device.quorinId, null);
  if (asked.status !== 200 || asked.body.data.status !== "PENDING_CONSENT") {
    throw new Error(`the first session: ${JSON.stringify(asked)}`);
  }
  const allow = await waitFor("the agent's consent prompt", async () => {
    const now = await stack.findColour(desktop, ALLOW_RGB, 100, 20000);
    return now.find((r) => !before.some((b) => Math.abs(b[1] - r[1]) < 4)) || null;
  }, 15000, 500);
  desktop.command({ cmd: "click", x: (allow[0] + allow[2]) / 2, y: (allow[1] + allow[3]) / 2 });
  log(`the local user allowed the request (button at ${allow.join(", ")})`);

  const viewer = stack.startRoomViewer(backend, asked.body.data);
  const frames = await viewer.lines.next((m) => m.type === "frames", 60000, "the viewer's frames");
  if (!(frames.count >= 5)) throw new Error(`the viewer decoded ${frames.count} frames`);
  log(`the viewer decodes the screen (${frames.count} frames); its input drives the agent's window`);
  spawnSync("import", ["-window", "root", path.join(stack.tempDir(), "screen-live.png")], { env: { ...process.env, DISPLAY: display } });

  // Into the agent's window: on the session banner's text, above its end
  // button (the banner shows within a poll of the session's start); then past
  // the end button, "Kopyala", the address field and "Bağlan" to the password
  // field; the password; past "Göster" to "Şifreyi Kaydet"; Enter.
  const [end] = await waitFor("the agent's session banner", async () => {
    const found = (await stack.findColour(desktop, END_BUTTON_RGB, 60, 20000)).filter((r) => r[3] - r[1] >= 20);
    return found.length ? found : null;
  }, 20000, 250);
  await click(viewer, (end[0] + end[2]) / 2, end[1] - 24);
  for (let i = 0; i < 5; i++) await key(viewer, "Tab");
  for (const c of TYPED) await key(viewer, codeOf(c));
  for (let i = 0; i < 2; i++) await key(viewer, "Tab");
  await key(viewer, "Enter");
  await sleep(3000);
  const calls = await passwordCalls();
  const shot = path.join(stack.tempDir(), "agent-after-input.png");
  spawnSync("import", ["-window", "root", "-crop", "460x640+0+0", shot], { env: { ...process.env, DISPLAY: display } });
  log(`after the viewer's input: ${calls} unattended-password call(s) at the backend (screen: ${shot})`);

  viewer.bye();
  await viewer.exited;
  // The session is over once the agent polls again.
  await stack.control(backend, "POST", "/requests/clear");
  await waitFor("the agent to be idle", async () => {
    const { requests } = await stack.control(backend, "GET", "/requests?path=/api/agent/sessions/poll");
    return requests.some((r) => r.client_cert);
  }, 30000, 200);
  const later = await stack.askViewerSession(backend, device.quorinId, TYPED);
  const laterStatus = later.body.success ? later.body.data.status : later.body.error.code;
  log(`a later viewer with the typed password: HTTP ${later.status}, ${laterStatus}`);

  const failures = [];
  if (calls !== 0) failures.push(`the agent sent ${calls} unattended-password call(s) for the viewer's input`);
  if (laterStatus === "READY") failures.push("the typed password opened a session without consent");
  if (failures.length) throw new Error(failures.join("; "));
  log("RESULT the viewer's input set no password: nothing reached the backend, the typed password opens nothing");
}

stack.run(main);
