#!/usr/bin/env node
// A session never runs unseen. The person at the computer closed the agent's
// window (it only hides); then a viewer connects: the window comes up again,
// mapped on the X screen with its banner, and a close while the session runs
// leaves it up. Once the session is over a close hides it again, and a
// connection request brings it up with its consent card. With --tray with the
// agent runs under a StatusNotifier host (the stand-in watcher), with --tray
// without on a screen with none, as the demo's virtual screen.
//
//   node unseen.js --device-binary PATH-TO-quorin-agent --tray with|without
"use strict";

const path = require("path");
const { spawnSync } = require("child_process");
const stack = require("./stack");

const { log, waitFor } = stack;

// The banner's end button is filled with the page's error colour.
const END_BUTTON_RGB = [0xf8, 0x71, 0x71];
const TITLE = "Quorin Agent";

function screenshot(display, name) {
  const file = path.join(stack.tempDir(), name);
  spawnSync("import", ["-window", "root", file], { env: { ...process.env, DISPLAY: display } });
  return file;
}

async function main() {
  const binary = stack.option("--device-binary");
  const tray = stack.option("--tray", "without") === "with";
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(1280, 800);
  const desktop = await stack.startDesktop(display, [], 30, { passive: true });
  // Something moves on the screen, so that the viewer decodes a stream of pictures.
  stack.start("ticker", stack.PYTHON, [path.join(stack.REPO, "tests/support/screen_ticker.py")],
    { env: { ...process.env, DISPLAY: display } });
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend, {}, { trayWatch: tray });
  log(`device enrolled with address ${device.quorinId}; ${tray ? "a" : "no"} StatusNotifier host`);
  if (tray) await device.lines.next((m) => m.type === "tray", 60000, "the tray item at the host");

  const window = { name: TITLE, instance: path.basename(binary) };
  const ask = async (order, type) => {
    desktop.command(order);
    return desktop.lines.next((m) => m.type === type && !m.used && (m.used = true), 10000, type);
  };
  const state = async () => (await ask({ cmd: "window_state", ...window }, "window_state")).state;
  const banner = async () => (await stack.findColour(desktop, END_BUTTON_RGB, 60, 20000))
    .filter((r) => r[3] - r[1] >= 20);
  const close = async () => {
    const sent = await ask({ cmd: "close_window", ...window }, "closed_window");
    if (!sent.sent) throw new Error("no agent window to close");
  };

  await waitFor("the agent's window", async () => (await state()) === "viewable", stack.loadScaled(30000), 200);
  await close();
  await waitFor("the window to hide", async () => (await state()) === "unmapped", 10000, 100);
  log("the window was closed: it is hidden");

  const password = await stack.setPassword(backend, device);
  const asked = await stack.askViewerSession(backend, device.quorinId, password);
  if (asked.status !== 200 || asked.body.data.status !== "READY") {
    throw new Error(`the session: ${JSON.stringify(asked)}`);
  }
  const started = Date.now();
  const viewer = stack.startRoomViewer(backend, asked.body.data);
  await waitFor("the window to come up for the session", async () => (await state()) === "viewable",
    stack.loadScaled(30000), 100);
  const [end] = await waitFor("the session banner", async () => {
    const found = await banner();
    return found.length ? found : null;
  }, stack.loadScaled(20000), 250);
  log(`the session brought the window up with its banner (end button at y=${end[1]}) ` +
    `${Date.now() - started} ms after the viewer started (screen: ${screenshot(display, "session.png")})`);
  const frames = await viewer.lines.next((m) => m.type === "frames", 60000, "the viewer's frames");
  if (!(frames.count >= 5)) throw new Error(`the viewer decoded ${frames.count} frames`);

  await close();
  const failures = [];
  await stack.sleep(1500);
  const afterClose = await state();
  const bannerAfterClose = await banner();
  log(`closed during the session: the window is ${afterClose}, ${bannerAfterClose.length} banner region(s)`);
  if (afterClose !== "viewable") failures.push(`a close during the session left the window ${afterClose}`);
  if (!bannerAfterClose.length) failures.push("a close during the session hid the banner");

  viewer.bye();
  await viewer.exited;
  await waitFor("the banner to go", async () => (await banner()).length === 0, stack.loadScaled(20000), 250);
  await close();
  await waitFor("the window to hide after the session", async () => (await state()) === "unmapped", 10000, 100);
  log("after the session a close hides the window again");

  const consent = await stack.askViewerSession(backend, device.quorinId, null);
  if (consent.status !== 200 || consent.body.data.status !== "PENDING_CONSENT") {
    throw new Error(`the connection request: ${JSON.stringify(consent)}`);
  }
  const asking = Date.now();
  // The page asks for pending requests every 3 s.
  await waitFor("the window to come up for the request", async () => (await state()) === "viewable",
    stack.loadScaled(15000), 100);
  log(`the connection request brought the window up ${Date.now() - asking} ms after it was made ` +
    `(screen: ${screenshot(display, "request.png")})`);

  if (failures.length) throw new Error(failures.join("; "));
  log(`RESULT ${tray ? "with" : "without"} a tray: a session and a request bring the hidden window up; ` +
    "a close during a session leaves it and its banner up");
}

stack.run(main);
