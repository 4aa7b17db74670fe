#!/usr/bin/env node
// The desktop changes under a live session of the real agent, watched by the
// aiortc viewer in the session's room, on an Xvfb with RandR monitors:
//   --case monitors: two monitors side by side, the primary on the right
//     ("*R"): it is listed first and the session starts on it. A monitor
//     added, then removed (xrandr --setmonitor/--delmonitor): a new
//     monitor_list reaches the viewer within 1 s each time. The watched
//     monitor removed: the picture moves to the primary with one WARN and a
//     new list, and the session stays up.
//   --case display-ends: the X server killed mid-session: one ERROR naming the
//     display, a bye reaches the viewer, "session ended" is logged, exit
//     status 3.
//   --case stop-signal: SIGTERM mid-session: a bye reaches the viewer and
//     "session ended" is logged before the agent exits (status 0).
//   --case disconnect: the viewer's bye ends the session without a WARN.
//
//   node desktop_change.js --device-binary PATH-TO-quorin-agent --case NAME
"use strict";

const { spawnSync } = require("child_process");
const path = require("path");
const stack = require("./stack");

const { log, sleep, waitFor } = stack;

const LIST_BOUND_MS = 1000;
const DISPLAY_LOST_STATUS = 3;
// desktop.py paints its first monitor red, its second blue.
const LEFT = { name: "L", x: 0, y: 0, w: 960, h: 1080, rgb: [0xc0, 0x20, 0x20] };
const RIGHT = { name: "R", x: 960, y: 0, w: 960, h: 1080, rgb: [0x20, 0x40, 0xc0] };

function xrandr(display, args) {
  const r = spawnSync("xrandr", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`xrandr ${args.join(" ")}: ${r.stderr}`);
}
const geometry = (m) => `${m.w}/${Math.round(m.w * 0.2646)}x${m.h}/${Math.round(m.h * 0.2646)}+${m.x}+${m.y}`;

function near(mean, rgb) {
  return Array.isArray(mean) && mean.length === 3 && mean.every((v, i) => Math.abs(v - rgb[i]) <= 24);
}

// An entry of a monitor_list ({"id", "label": "NAME WxH", "primary"}) for `m`.
const named = (entry, m) => entry.label === `${m.name} ${m.w}x${m.h}`;

// The agent's log lines of a level ("2026-...Z  WARN target: text").
const levelLines = (agentLog, level) =>
  agentLog.items.map((m) => m.raw || "").filter((l) => new RegExp(`^\\S+\\s+${level}\\s`).test(l));

async function main() {
  const binary = stack.option("--device-binary");
  const which = stack.option("--case", "monitors");
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(1920, 1080);
  if (which === "monitors") {
    // The left one holds the screen's output, the right one is the primary.
    xrandr(display, ["--setmonitor", LEFT.name, geometry(LEFT), "screen"]);
    xrandr(display, ["--setmonitor", `*${RIGHT.name}`, geometry(RIGHT), "none"]);
  }
  const desktop = await stack.startDesktop(display, which === "monitors" ? [LEFT, RIGHT] : [], 30);
  void desktop;
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend, { QUORIN_LOG: "info" });
  const agentLog = new stack.Lines(device.process);
  const exited = new Promise((resolve) => device.process.on("exit", (code, signal) => resolve({ code, signal })));

  const password = await stack.setPassword(backend, device);
  const asked = await stack.askViewerSession(backend, device.quorinId, password);
  if (asked.status !== 200 || asked.body.data.status !== "READY") {
    throw new Error(`the session: ${JSON.stringify(asked)}`);
  }
  const viewer = stack.startRoomViewer(backend, asked.body.data,
    ["--frames", "5", "--deadline", "60", "--lifetime", "180"]);
  const frames = await viewer.lines.next((m) => m.type === "frames", 60000, "the viewer's frames");
  if (!(frames.count >= 5)) throw new Error(`the viewer decoded ${frames.count} frames`);
  const lists = () => viewer.lines.items.filter((m) => m.type === "control")
    .map((m) => JSON.parse(m.text)).filter((m) => m.type === "monitor_list");
  await waitFor("the first monitor_list", async () => lists().length >= 1, 10000, 20);
  const warnsBefore = levelLines(agentLog, "WARN").length;
  const probe = async () => {
    const seen = viewer.lines.items.length;
    viewer.send({ type: "probe" });
    return viewer.lines.next((m) => m.type === "probe" && viewer.lines.items.indexOf(m) >= seen, 10000, "a probe");
  };
  const byeSeen = () => viewer.lines.items.some((m) => {
    if (m.type !== "signal") return false;
    try { return JSON.parse(m.text).type === "bye"; } catch (_) { return false; }
  });
  const sessionEnded = () => agentLog.items.some((m) => (m.raw || "").includes("session ended"));

  if (which === "monitors") {
    const first = lists()[0];
    log(`the first monitor_list: ${JSON.stringify(first)}`);
    if (!named(first.monitors[0], RIGHT) || first.monitors[0].primary !== true || first.selected !== "0") {
      throw new Error(`the primary is not listed first and selected: ${JSON.stringify(first)}`);
    }
    const start = await waitFor("the picture of the primary", async () => {
      const p = await probe();
      return near(p.mean, RIGHT.rgb) && p.size[0] === RIGHT.w ? p : null;
    }, stack.loadScaled(5000), 100);
    log(`the session starts on the primary: ${start.size.join("x")}, mean ${start.mean}`);

    // A change of the monitors, and the time until the viewer's new list.
    const listAfter = async (what, args, check) => {
      const had = lists().length;
      const at = Date.now();
      xrandr(display, args);
      const list = await waitFor(`a monitor_list after ${what}`, async () => {
        const now = lists();
        return now.length > had ? now[now.length - 1] : null;
      }, stack.loadScaled(5000), 5);
      const took = Date.now() - at;
      log(`${what}: a new monitor_list after ${took} ms: ${JSON.stringify(list)}`);
      if (!check(list)) throw new Error(`${what}: unexpected list ${JSON.stringify(list)}`);
      if (took > stack.loadScaled(LIST_BOUND_MS)) throw new Error(`${what}: the list came after ${took} ms`);
      return list;
    };
    const added = { name: "S", x: 0, y: 540, w: 480, h: 540 };
    await listAfter("a monitor added", ["--setmonitor", added.name, geometry(added), "none"],
      (l) => l.monitors.length === 3 && l.monitors.some((m) => named(m, added)) && l.selected === "0");
    await listAfter("a monitor removed", ["--delmonitor", added.name],
      (l) => l.monitors.length === 2 && !l.monitors.some((m) => named(m, added)) && l.selected === "0");

    const warnsAt = levelLines(agentLog, "WARN").length;
    const at = Date.now();
    await listAfter("the watched monitor removed", ["--delmonitor", RIGHT.name],
      (l) => l.monitors.length === 1 && named(l.monitors[0], LEFT) && l.selected === "0");
    const moved = await waitFor("the picture of the left monitor", async () => {
      const p = await probe();
      return near(p.mean, LEFT.rgb) ? p : null;
    }, stack.loadScaled(5000), 50);
    log(`the picture moved to the primary ${Date.now() - at} ms after the watched monitor went ` +
      `(${moved.size.join("x")}, mean ${moved.mean})`);
    await sleep(3000);
    const later = await probe();
    if (later.count <= moved.count || sessionEnded()) {
      throw new Error(`the session did not stay up: ${JSON.stringify(later)}`);
    }
    const warns = levelLines(agentLog, "WARN").slice(warnsAt);
    log(`WARN lines after the removal: ${JSON.stringify(warns)}`);
    if (warns.length !== 1 || !warns[0].includes("the watched monitor went")) {
      throw new Error("expected one WARN for the monitor that went");
    }
    log("RESULT monitors: the primary first and watched, each change of the monitors a new list " +
      "within 1 s, the watched one's removal moves the picture to the primary and the session stays");
    return;
  }

  // Sends `signal` to `pid`; once the agent exited, what failed of an
  // orderly end with `status`.
  const endedBy = async (pid, signal, what, status) => {
    const at = Date.now();
    process.kill(pid, signal);
    const end = await Promise.race([exited, sleep(stack.loadScaled(20000)).then(() => null)]);
    if (!end) throw new Error(`the agent did not exit after ${what}`);
    await waitFor("the viewer's bye", async () => byeSeen(), 5000, 20).catch(() => null);
    log(`the agent exited ${Date.now() - at} ms after ${what}: ${JSON.stringify(end)}`);
    const failures = [];
    if (end.code !== status) failures.push(`exit status ${end.code} (${end.signal})`);
    if (!byeSeen()) failures.push("no bye reached the viewer");
    if (!sessionEnded()) failures.push("no \"session ended\" line");
    return failures;
  };

  if (which === "display-ends") {
    const failures = await endedBy(stack.xvfbOf(display).pid, "SIGKILL", "the X server was killed",
      DISPLAY_LOST_STATUS);
    const errors = levelLines(agentLog, "ERROR");
    log(`ERROR lines: ${JSON.stringify(errors)}`);
    if (errors.length !== 1 || !errors[0].includes("the X display ended") || !errors[0].includes(display)) {
      failures.push("not one ERROR naming the display");
    }
    if (failures.length) throw new Error(failures.join("; "));
    log("RESULT display ends: one ERROR naming the display, a bye to the viewer, \"session ended\", status 3");
    return;
  }

  if (which === "stop-signal") {
    const agent = stack.findProcess(device.process.pid, "quorin-agent");
    if (!agent) throw new Error("the agent's process was not found");
    const failures = await endedBy(agent, "SIGTERM", "SIGTERM", 0);
    if (failures.length) throw new Error(failures.join("; "));
    log("RESULT stop signal: a bye to the viewer and \"session ended\" before the exit");
    return;
  }

  if (which === "disconnect") {
    viewer.bye();
    await viewer.exited;
    await waitFor("\"session ended\"", async () => sessionEnded(), stack.loadScaled(15000), 50);
    await sleep(1000);
    const warns = levelLines(agentLog, "WARN").slice(warnsBefore);
    log(`WARN lines of the session's end: ${JSON.stringify(warns)}`);
    if (warns.length) throw new Error("a normal Disconnect logged a WARN");
    log("RESULT disconnect: the viewer's bye ends the session without a WARN");
    return;
  }
  throw new Error(`no case ${which}`);
}

stack.run(main);
