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
const rv = require("./room_viewer");

const { log, sleep } = stack;

const TYPED = "viewer2024";

// One message on the "input" channel, confirmed by the viewer.
async function input(viewer, message) {
  await viewer.message("input", JSON.stringify(message));
  await sleep(60);  // the page handles one event before the next arrives
}

async function main() {
  const binary = stack.option("--device-binary");
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(rv.SCREEN.w, rv.SCREEN.h);
  const desktop = await stack.startDesktop(display, [], 30, { passive: true });
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend);
  log(`device enrolled with address ${device.quorinId}`);

  // A viewer without a password: the agent's window asks, the local user allows.
  const { viewer } = await rv.allowedViewer(backend, desktop, device);
  log("the viewer's input drives the agent's window");
  spawnSync("import", ["-window", "root", path.join(stack.tempDir(), "screen-live.png")], { env: { ...process.env, DISPLAY: display } });

  // Into the agent's window: on the session banner's text, above its end
  // button; then past the end button, "Kopyala", the address field and
  // "Bağlan" to the password field; the password; past "Göster" to "Şifreyi
  // Kaydet"; Enter.
  const end = await rv.endButton(desktop);
  for (const m of rv.passwordSequence([(end[0] + end[2]) / 2, end[1] - 24], 5, TYPED)) await input(viewer, m);
  await sleep(3000);
  const calls = await rv.passwordCalls(backend);
  const shot = path.join(stack.tempDir(), "agent-after-input.png");
  spawnSync("import", ["-window", "root", "-crop", "460x640+0+0", shot], { env: { ...process.env, DISPLAY: display } });
  log(`after the viewer's input: ${calls} unattended-password call(s) at the backend (screen: ${shot})`);

  viewer.bye();
  await viewer.exited;
  // The session is over once the agent polls again.
  const laterStatus = await rv.laterSessionWith(backend, device, TYPED);
  log(`a later viewer with the typed password: ${laterStatus}`);

  const failures = [];
  if (calls !== 0) failures.push(`the agent sent ${calls} unattended-password call(s) for the viewer's input`);
  if (laterStatus === "READY") failures.push("the typed password opened a session without consent");
  if (failures.length) throw new Error(failures.join("; "));
  log("RESULT the viewer's input set no password: nothing reached the backend, the typed password opens nothing");
}

stack.run(main);
