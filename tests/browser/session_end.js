#!/usr/bin/env node
// A session's end ends the viewer's control at once. The local user allows an
// aiortc viewer's request; the viewer queues about 4,000 slow control messages
// (switch_monitor to monitor 0: each reads the monitor list again) with a
// harmless key (Shift) after every hundred, then, spaced by more of them, the
// input that clicks into the agent's window, tabs to the unattended-access
// password field, types a password and presses Enter. Then the session ends:
// the viewer says bye (--case bye), or the person at the computer presses the
// banner's end button (--case local-stop). Another X client records every
// input event the X server takes, with its time:
//   - no input event comes after the agent logs "session ended", and no event
//     of that session is handled after it (its event loop's end is logged
//     before, and no monitor switch after);
//   - local stop: the last of the viewer's events comes at most 100 ms after
//     the click (printed; the bound grows with the machine's load);
//   - the backend receives no unattended-password call, and the typed password
//     opens no session without the local user's consent.
// --case byte-budget: the viewer's messages waiting for the session are bounded
// in bytes. With the X server stopped (SIGSTOP) the session's event loop hangs
// in a monitor switch, and the viewer sends 200 input messages of 1 MiB each
// (a pointer move padded with blanks); the agent's resident memory grows by at
// most the 16 MiB budget plus a 24 MiB margin (the stack's own buffers), it
// logs one WARN for the drops, and the session goes on once X runs again.
//
//   node session_end.js --device-binary PATH-TO-quorin-agent --case bye|local-stop|byte-budget
"use strict";

const fs = require("fs");
const path = require("path");
const stack = require("./stack");
const rv = require("./room_viewer");

const { log, sleep, waitFor } = stack;

const SWITCH = JSON.stringify({ type: "switch_monitor", monitorId: "0" });
const FLOOD_CHUNKS = 36;  // of 100 switch_monitor messages, each followed by a Shift
const SPACING = 10;       // switch_monitor messages after each step of the password sequence
const TYPED = "viewer2024";
const LOCAL_STOP_BOUND_MS = 100;
const MIB = 1024 * 1024;
const BUDGET_MIB = 16;
const MARGIN_MIB = 24;
const BIG_MESSAGES = 200;

// The time of an agent log line ("2026-12-16T08:00:00.123456Z  INFO ..."), in
// seconds since 1970.
function logTime(line) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z/.exec(line);
  if (!m) return null;
  const fraction = m[2] ? Number(`0.${m[2]}`) : 0;
  return Date.parse(`${m[1]}Z`) / 1000 + fraction;
}

// Resolves once the recorder has seen nothing for `quietMs` (at most `limitMs`).
async function recorderQuiet(events, quietMs, limitMs) {
  const deadline = Date.now() + limitMs;
  let count = events.items.length;
  let since = Date.now();
  while (Date.now() < deadline) {
    await sleep(100);
    if (events.items.length !== count) {
      count = events.items.length;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      return;
    }
  }
}

// The resident memory of a process, in MiB.
function rssMib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

// The byte budget of the messages waiting for the session (see the top).
async function byteBudget(display, device, agentLog, viewer) {
  const agent = stack.findProcess(device.process.pid, "quorin-agent");
  if (!agent) throw new Error("the agent's process was not found");
  let before = 0;
  for (let i = 0; i < 10; i++) {
    before = Math.max(before, rssMib(agent));
    await sleep(100);
  }
  const xvfb = stack.xvfbOf(display);
  process.kill(xvfb.pid, "SIGSTOP");
  let peak = before;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, rssMib(agent));
      await sleep(50);
    }
  })();
  let sent = false;
  try {
    await viewer.message("control", SWITCH);  // the event loop waits for X from here on
    // Blanks inside the object: the agent takes a message that is whole JSON
    // at the end of a piece as whole.
    const move = JSON.stringify({ kind: "mouse", x: 0.5, y: 0.5, action: "move" });
    const big = `{${" ".repeat(MIB - Buffer.byteLength(move))}${move.slice(1)}`;
    const started = Date.now();
    const seen = viewer.lines.items.filter((m) => m.type === "sent").length;
    viewer.send({ type: "burst", channel: "input", text: big, count: BIG_MESSAGES });
    await waitFor(`the viewer to send ${BIG_MESSAGES} messages of 1 MiB`, async () =>
      viewer.lines.items.filter((m) => m.type === "sent").length > seen, stack.loadScaled(120000), 50);
    sent = true;
    log(`the viewer sent ${BIG_MESSAGES} input messages of ${MIB} bytes in ${Date.now() - started} ms ` +
      "while the X server was stopped");
    await sleep(1000);
  } finally {
    sampling = false;
    await sampler;
    process.kill(xvfb.pid, "SIGCONT");
  }
  const grown = peak - before;
  const warns = agentLog.items.filter((m) => (m.raw || "").includes("peer event backlog over its byte budget")).length;
  log(`RESULT byte budget: resident memory ${before.toFixed(1)} MiB before the burst, at most ` +
    `${peak.toFixed(1)} MiB during it: +${grown.toFixed(1)} MiB (bound ${BUDGET_MIB} MiB budget + ` +
    `${MARGIN_MIB} MiB margin); ${warns} byte-budget WARN(s)`);
  const failures = [];
  if (!sent) failures.push("the viewer did not send its messages");
  if (grown > BUDGET_MIB + MARGIN_MIB) {
    failures.push(`resident memory grew by ${grown.toFixed(1)} MiB (bound ${BUDGET_MIB + MARGIN_MIB} MiB)`);
  }
  if (warns !== 1) failures.push(`${warns} byte-budget WARN(s), not one`);
  // The session goes on: it ends ordinarily on the viewer's bye.
  await sleep(2000);
  if (agentLog.items.some((m) => (m.raw || "").includes(" session ended "))) {
    failures.push("the session ended during the burst");
  }
  viewer.bye();
  const endedLine = await agentLog.next((m) => m.raw && m.raw.includes(" session ended "),
    stack.loadScaled(30000), "the agent's \"session ended\"");
  log(`agent: ${endedLine.raw}`);
  if (!endedLine.raw.includes('how="ended"')) failures.push(`the session did not end on the bye: ${endedLine.raw}`);
  if (failures.length) throw new Error(failures.join("; "));
  log("RESULT byte-budget: the waiting messages stayed within their budget");
}

async function main() {
  const binary = stack.option("--device-binary");
  const which = stack.option("--case");
  if (!["bye", "local-stop", "byte-budget"].includes(which)) throw new Error(`unknown --case ${which}`);
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(rv.SCREEN.w, rv.SCREEN.h);
  const desktop = await stack.startDesktop(display, [], 30, { passive: true });
  const recorder = stack.start("recorder", stack.PYTHON, [path.join(__dirname, "input_recorder.py")],
    { env: { ...process.env, DISPLAY: display } });
  const recorded = new stack.Lines(recorder);
  await recorded.next((m) => m.type === "ready", 10000, "the input recorder");
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend,
    { QUORIN_LOG: "info,quorin_agent::session::manager=debug" });
  const agentLog = new stack.Lines(device.process);
  log(`device enrolled with address ${device.quorinId}`);

  const { viewer } = await rv.allowedViewer(backend, desktop, device, { lifetime: 400 });
  if (which === "byte-budget") return byteBudget(display, device, agentLog, viewer);
  const end = await rv.endButton(desktop);
  const input = (m) => ({ channel: "input", text: JSON.stringify(m) });
  const switches = (n) => Array.from({ length: n }, () => ({ channel: "control", text: SWITCH }));
  const messages = [];
  for (let i = 0; i < FLOOD_CHUNKS; i++) messages.push(...switches(100), ...rv.keyMessages("ShiftLeft").map(input));
  // Planned for the page as it is once the session is over (banner gone, the
  // password field unlocked): a click on the window's empty top, then past
  // "Kopyala", the address field and "Bağlan" to the password field.
  const sequence = rv.passwordSequence([230, 5], 4, TYPED);
  for (const m of sequence) messages.push(input(m), ...switches(SPACING));
  const floodStarted = Date.now();
  await viewer.sequence(messages);
  log(`the viewer sent ${FLOOD_CHUNKS * 100 + sequence.length * SPACING} switch_monitor messages and ` +
    `${FLOOD_CHUNKS * 2 + sequence.length} input messages in ${Date.now() - floodStarted} ms`);

  let stopClick = null;  // the local user's click: its release event
  if (which === "bye") {
    viewer.bye();
  } else {
    const clicks = desktop.lines.items.filter((m) => m.type === "clicked").length;
    const before = Date.now() / 1000;
    desktop.command({ cmd: "click", x: (end[0] + end[2]) / 2, y: (end[1] + end[3]) / 2 });
    await waitFor("the local user's click", async () =>
      desktop.lines.items.filter((m) => m.type === "clicked").length > clicks, 10000, 10);
    stopClick = await waitFor("the recorder to see the local user's click", async () =>
      recorded.items.find((m) => m.type === "input" && m.kind === "button_release" && m.wall >= before - 0.05),
    5000, 10)
  }
  const endedLine = await agentLog.next((m) => m.raw && m.raw.includes(" session ended "),
    stack.loadScaled(30000), "the agent's \"session ended\"");
  const endedAt = logTime(endedLine.raw);
  log(`agent: ${endedLine.raw}`);
  // Queued input, if any were left, would go on arriving for seconds.
  await recorderQuiet(recorded, 3000, 30000);

  const inputs = recorded.items.filter((m) => m.type === "input");
  fs.writeFileSync(path.join(stack.tempDir(), "recorded.json"), JSON.stringify(inputs));
  const afterEnd = inputs.filter((m) => m.wall > endedAt);
  const lines = agentLog.items.map((m) => m.raw || "");
  const endedIndex = lines.indexOf(endedLine.raw);
  const switchesAfter = lines.slice(endedIndex + 1).filter((l) => l.includes("viewer requested monitor switch")).length;
  const loopEnded = lines.findIndex((l) => l.includes("session event loop ended"));
  log(`RESULT ${which}: ${afterEnd.length} input event(s) reached the X server after "session ended", ` +
    `${switchesAfter} monitor switch(es) handled after it; the event loop ended ` +
    `${loopEnded >= 0 && loopEnded < endedIndex ? "before it" : "not before it"}` +
    `${loopEnded >= 0 ? ` (${lines[loopEnded].replace(/^.*session event loop ended\s*/, "")})` : ""}`);

  const failures = [];
  if (afterEnd.length) {
    const first = afterEnd[0];
    const last = afterEnd[afterEnd.length - 1];
    failures.push(`${afterEnd.length} input event(s) after "session ended": the first ` +
      `${((first.wall - endedAt) * 1000).toFixed(0)} ms after it, the last ${((last.wall - endedAt) * 1000).toFixed(0)} ms after it`);
  }
  if (switchesAfter) failures.push(`${switchesAfter} monitor switch(es) handled after "session ended"`);
  if (loopEnded < 0 || loopEnded > endedIndex) failures.push("the session's event loop did not end before \"session ended\"");

  if (stopClick) {
    // The viewer's input: everything the recorder saw but the local user's
    // click (a move, a press and a release in one go: its press is the last
    // press before its release, the move comes just before it).
    const clickAt = inputs.indexOf(stopClick);
    let pressAt = clickAt - 1;
    while (pressAt >= 0 && inputs[pressAt].kind !== "button_press") pressAt--;
    let moveAt = pressAt;
    while (moveAt > 0 && inputs[moveAt - 1].kind === "motion" &&
           inputs[moveAt - 1].wall >= inputs[pressAt].wall - 0.005) moveAt--;
    const viewerInputs = inputs.filter((_, i) => i < moveAt || (i > pressAt && i !== clickAt));
    const afterClick = viewerInputs.filter((m) => m.wall > stopClick.wall);
    const last = viewerInputs[viewerInputs.length - 1];
    const lastMs = last ? (last.wall - stopClick.wall) * 1000 : -Infinity;
    const endedMs = (endedAt - stopClick.wall) * 1000;
    const stopLine = lines.find((l) => l.includes("stop requested"));
    const stopMs = stopLine ? (logTime(stopLine) - stopClick.wall) * 1000 : NaN;
    // The page's click handler and the stop command run before the cut: on a
    // loaded machine that takes longer.
    const bound = stack.loadScaled(LOCAL_STOP_BOUND_MS);
    log(`RESULT local stop: ${afterClick.length} viewer input event(s) after the click; the viewer's last ` +
      `${lastMs.toFixed(1)} ms after it (bound ${LOCAL_STOP_BOUND_MS} ms, ${bound.toFixed(0)} ms at this load; ` +
      `negative: before it); the agent ` +
      `logged "stop requested" ${stopMs.toFixed(0)} ms and "session ended" ${endedMs.toFixed(0)} ms after it ` +
      `(load ${require("os").loadavg()[0].toFixed(1)})`);
    if (lastMs > bound) {
      failures.push(`the viewer's input went on ${lastMs.toFixed(0)} ms after the local stop (bound ${bound.toFixed(0)} ms)`);
    }
  } else {
    const byeLine = lines.find((l) => l.includes("viewer requested bye"));
    if (byeLine) {
      const byeAt = logTime(byeLine);
      const afterBye = inputs.filter((m) => m.wall > byeAt);
      log(`RESULT bye: ${afterBye.length} input event(s) after the agent read the bye; "session ended" ` +
        `${((endedAt - byeAt) * 1000).toFixed(0)} ms after it`);
    }
  }

  const calls = await rv.passwordCalls(backend);
  const laterStatus = await rv.laterSessionWith(backend, device, TYPED);
  log(`RESULT password: ${calls} unattended-password call(s) at the backend; a later viewer with the typed ` +
    `password: ${laterStatus}`);
  if (calls !== 0) failures.push(`the agent sent ${calls} unattended-password call(s) for the viewer's input`);
  if (laterStatus === "READY") failures.push("the typed password opened a session without consent");
  if (failures.length) throw new Error(failures.join("; "));
  log(`RESULT ${which}: the session's end ended the viewer's control`);
}

stack.run(main);
