// A session that the local user allowed, with the aiortc viewer (tools/viewer)
// in its signaling room: the agent's window asks, the desktop helper clicks its
// allow button, and the viewer joins and decodes the screen. The viewer is
// driven through its command FIFO; its report lines are kept.
"use strict";

const stack = require("./stack");

const { log, sleep, waitFor } = stack;

// The agent page's allow button has its accent colour.
const ALLOW_RGB = [0x14, 0xb8, 0xa6];
// The session banner's end button is filled with the page's error colour.
const END_BUTTON_RGB = [0xf8, 0x71, 0x71];

// The aiortc viewer in the session's signaling room (stack.startRoomViewer),
// with ways to send messages and wait until they are sent.
function startViewer(backend, session, { lifetime = 120 } = {}) {
  const viewer = stack.startRoomViewer(backend, session,
    ["--frames", "5", "--deadline", "60", "--lifetime", String(lifetime)]);
  const sentCount = () => viewer.lines.items.filter((m) => m.type === "sent").length;
  return {
    ...viewer,
    // One message, once the viewer has sent it.
    async message(channel, text) {
      const seen = sentCount();
      viewer.send({ type: "send", channel, text });
      await waitFor("the viewer to send its message", async () => sentCount() > seen, 10000, 5);
    },
    // Messages ({channel, text}) in order, once the agent has acknowledged every one.
    async sequence(messages) {
      const seen = sentCount();
      viewer.send({ type: "sequence", messages });
      await waitFor(`the viewer to send ${messages.length} messages`, async () => sentCount() > seen,
        stack.loadScaled(60000), 10);
    },
  };
}

// The local user allows a viewer's request on the agent's consent card; the
// viewer then decodes the screen. Resolves {viewer, session}.
async function allowedViewer(backend, desktop, device, options = {}) {
  // The address view is up once its "Bağlan" button (accent-coloured) shows.
  const before = await waitFor("the agent's address view", async () => {
    const found = await stack.findColour(desktop, ALLOW_RGB, 100, 20000);
    return found.length ? found : null;
  }, 30000, 500);
  const asked = await stack.askViewerSession(backend, device.quorinId, null);
  if (asked.status !== 200 || asked.body.data.status !== "PENDING_CONSENT") {
    throw new Error(`the session request: ${JSON.stringify(asked)}`);
  }
  const allow = await waitFor("the agent's consent prompt", async () => {
    const now = await stack.findColour(desktop, ALLOW_RGB, 100, 20000);
    return now.find((r) => !before.some((b) => Math.abs(b[1] - r[1]) < 4)) || null;
  }, 15000, 500);
  desktop.command({ cmd: "click", x: (allow[0] + allow[2]) / 2, y: (allow[1] + allow[3]) / 2 });
  log(`the local user allowed the request (button at ${allow.join(", ")})`);
  const viewer = startViewer(backend, asked.body.data, options);
  const frames = await viewer.lines.next((m) => m.type === "frames", 60000, "the viewer's frames");
  if (!(frames.count >= 5)) throw new Error(`the viewer decoded ${frames.count} frames`);
  log(`the viewer decodes the screen (${frames.count} frames)`);
  return { viewer, session: asked.body.data };
}

// The session banner's end button (the banner shows within a poll of the
// session's start): its box.
async function endButton(desktop) {
  const [end] = await waitFor("the agent's session banner", async () => {
    const found = (await stack.findColour(desktop, END_BUTTON_RGB, 60, 20000)).filter((r) => r[3] - r[1] >= 20);
    return found.length ? found : null;
  }, 20000, 250);
  return end;
}

// Input messages for the agent's 1280x800 screen.
const SCREEN = { w: 1280, h: 800 };
const keyMessages = (code) => [{ kind: "key", code, action: "down" }, { kind: "key", code, action: "up" }];
const clickMessages = (x, y) => {
  const at = { x: x / SCREEN.w, y: y / SCREEN.h };
  return [{ kind: "mouse", ...at, action: "move" }, { kind: "mouse", ...at, action: "down", button: 0 },
    { kind: "mouse", ...at, action: "up", button: 0 }];
};
const codeOf = (c) => (/[0-9]/.test(c) ? `Digit${c}` : `Key${c.toUpperCase()}`);

// The viewer's way to a lasting password through the agent's own window: a
// click at `at` ([x, y]) and `tabs` Tabs to the unattended-access password
// field, the password, two Tabs past "Göster" to "Şifreyi Kaydet", Enter.
function passwordSequence(at, tabs, password) {
  const out = clickMessages(at[0], at[1]);
  for (let i = 0; i < tabs; i++) out.push(...keyMessages("Tab"));
  for (const c of password) out.push(...keyMessages(codeOf(c)));
  for (let i = 0; i < 2; i++) out.push(...keyMessages("Tab"));
  out.push(...keyMessages("Enter"));
  return out;
}

// The unattended-password calls the backend has received.
async function passwordCalls(backend) {
  const { requests } = await stack.control(backend, "GET", "/requests?path=/api/agent/devices/unattended-password");
  return requests.length;
}

// Once the agent is idle again (it polls for sessions): what a later viewer
// with `password` gets ("READY" would open a session without consent).
async function laterSessionWith(backend, device, password) {
  await stack.control(backend, "POST", "/requests/clear");
  await waitFor("the agent to be idle", async () => {
    const { requests } = await stack.control(backend, "GET", "/requests?path=/api/agent/sessions/poll");
    return requests.some((r) => r.client_cert);
  }, 30000, 200);
  const later = await stack.askViewerSession(backend, device.quorinId, password);
  return later.body.success ? later.body.data.status : later.body.error.code;
}

module.exports = {
  SCREEN, startViewer, allowedViewer, endButton, keyMessages, clickMessages, codeOf, passwordSequence,
  passwordCalls, laterSessionWith, sleep,
};
