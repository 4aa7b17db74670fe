// The development viewer: reaches a device by its address through the
// backend, offers WebRTC with the "input", "control" and "clipboard" channels,
// shows the device's screen and sends mouse, keys and clipboard text.
// What it sees is kept in window.quorinViewer, for people and for tests.
"use strict";

const $ = (id) => document.getElementById(id);
const video = $("video");
const screenBox = $("screen");

const NO_STATS = Object.freeze({ framesDecoded: 0, frameWidth: 0, frameHeight: 0, fps: 0, still: false });

// What one attempt sees; every attempt starts from these.
function attemptState() {
  return {
    sessionId: null,
    monitors: [],
    selectedMonitor: null,
    remoteClipboard: [],
    clipboardEchoes: 0,    // texts this page sent that the device's clipboard sent back
    offerAt: null,         // performance.now() when the offer was made
    answerMs: null,        // from the offer to the device's answer
    connectedMs: null,     // from the offer to the connection's "connected" state
    firstFrameMs: null,    // from the offer to the first decoded frame
    stats: { ...NO_STATS },
    inbound: null,         // the video's inbound-rtp statistics
    path: null,            // the selected ICE candidate pair
    errors: [],
    warnings: [],
    problem: null,         // why nothing happens: {code, text}; code is no_candidates,
                           // device_absent, connection_failed or busy
    ended: null,           // how a session that worked ended: {code, text, afterMs}; code is
                           // local_stop, agent_stopped, connection_lost, remote_failure,
                           // remote_ended or viewer_left
    interrupted: false,    // the connection went quiet and may come back
    connectedAt: null,     // performance.now() at the first "connected"
    candidatesGathered: 0, // the browser's own ICE candidates
    answered: false,       // the first answer is applied: later offers renegotiate
    reoffers: 0,           // offers after the first (pc.restartIce() makes one)
    reofferAt: null,       // performance.now() when the last of them was sent
  };
}

const viewer = {
  state: "idle",  // idle, requesting, waiting_consent, connecting, connected, ended, failed
  ...attemptState(),
};
window.quorinViewer = viewer;

let pc = null;
let peerFrame = null;
let ws = null;
let channels = {};
let sentClipboard = null;  // the last text sent, until the device's clipboard sends it back
let statsTimer = null;
let earlyCandidates = [];
let joinTimer = null;
let gatherTimer = null;

// How long the device may take to join the room: it takes the session at its
// next poll (every few seconds); more than this means it is not polling.
const DEVICE_JOIN_MS = 15000;
// A browser that found no interface gathers nothing; say so even if it never
// reports the end of gathering.
const GATHER_MS = 10000;

const NO_CANDIDATES =
  "this browser found no network interface for WebRTC (it gathered no ICE candidate). " +
  "Chromium gathers only on an interface that has a default route: this computer has " +
  "no default route, or no interface but loopback. Give it one (connect it to a " +
  "network, or add a default route), or open the page in a browser on a computer " +
  "that has one";
const DEVICE_ABSENT =
  `The remote computer has not joined the session within ${DEVICE_JOIN_MS / 1000} s. ` +
  "Is its agent running, enrolled with this backend (the address above) and online? " +
  "Still waiting for it…";
const CONNECTION_FAILED =
  "the connection failed (ICE or DTLS): this browser and the remote computer found no " +
  "network path to each other. They need addresses that reach each other (the same " +
  "network, or a TURN server among the session's ICE servers)";
const BUSY =
  "the remote computer is busy: it is in a session with another viewer. Try again when " +
  "that session has ended";
const INTERRUPTED =
  "The connection to the remote computer is interrupted (nothing arrives from it); " +
  "waiting for it to come back…";

// A session that had worked and ended, in words: who ended it and why. The
// device's own bye names its reason; the room's bye ("from": "server") says how
// the device's connection to it ended when the device left without one.
const ENDINGS = {
  local_stop: "The remote computer ended the session: the person there stopped it.",
  agent_stopped: "The remote computer ended the session: its agent stopped.",
  connection_lost: "The connection to the remote computer was lost: it stopped answering " +
    "(its network or the computer went away).",
  remote_failure: "The remote computer ended the session after a failure on its side " +
    "(its agent's log says which).",
  viewer_left: "Disconnected.",
};
const BYE_REASONS = {
  device: { client_stop: "local_stop" },
  server: {
    "device stopped": "agent_stopped",
    "device connection lost": "connection_lost",
    "device left": "remote_failure",
  },
};

function setProblem(code, text) {
  viewer.problem = { code, text };
}

function setStatus(text, isError = false) {
  const el = $("status");
  el.textContent = text;
  el.classList.toggle("error", isError);
  if (isError) viewer.errors.push(text);
}

function setState(state) {
  viewer.state = state;
  const busy = state !== "idle" && state !== "ended" && state !== "failed";
  $("connectButton").disabled = busy;
  $("disconnectButton").disabled = !busy;
}

async function api(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  let envelope = null;
  try {
    envelope = await response.json();
  } catch (_) {
    throw new Error(`backend answered HTTP ${response.status}`);
  }
  if (!envelope.success) {
    const error = new Error(envelope.error?.message || `HTTP ${response.status}`);
    error.code = envelope.error?.code;
    throw error;
  }
  return envelope.data;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- connecting

async function connect(address, password) {
  setState("requesting");
  setStatus("Asking the backend for a session…");
  const session = await api("POST", "/api/viewer/sessions", {
    quorinId: address,
    password: password || null,
  });
  viewer.sessionId = session.sessionId;
  if (session.status === "PENDING_CONSENT") {
    setState("waiting_consent");
    setStatus("Waiting for the remote user to allow the connection…");
    for (;;) {
      if (viewer.state !== "waiting_consent") return;  // disconnected meanwhile
      await sleep(1000);
      const { status } = await api("GET",
        `/api/viewer/sessions/${encodeURIComponent(session.sessionId)}?token=${encodeURIComponent(session.viewerToken)}`);
      if (status === "READY") break;
      if (status === "REJECTED") throw new Error("the remote user denied the connection");
    }
  }
  setState("connecting");
  setStatus("Connecting…");
  await startPeer(session);
}

function send(message) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}

function openSignaling(session) {
  const url = new URL(session.signalingUrl, location.href);
  url.protocol = url.protocol === "http:" ? "ws:" : "wss:";
  url.searchParams.set("role", "viewer");
  url.searchParams.set("token", session.viewerToken);
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    socket.onopen = () => resolve(socket);
    socket.onerror = () => reject(new Error("the signaling connection failed"));
  });
}

// Each attempt's peer lives in a frame of its own. The browser keeps what a
// document learnt of the network interfaces and does not look again for its
// later peers: a tab whose attempt found none (no default route yet) would go on
// finding none after the network was mended, until it was reloaded.
function newPeerConnection(configuration) {
  peerFrame = document.createElement("iframe");
  peerFrame.hidden = true;
  document.body.append(peerFrame);
  return new peerFrame.contentWindow.RTCPeerConnection(configuration);
}

async function startPeer(session) {
  ws = await openSignaling(session);
  joinTimer = setTimeout(() => {
    joinTimer = null;
    if (viewer.state !== "connecting") return;
    setProblem("device_absent", DEVICE_ABSENT);
    setStatus(DEVICE_ABSENT, true);
  }, DEVICE_JOIN_MS);
  // One message at a time: a candidate must not overtake the answer it belongs to.
  let queue = Promise.resolve();
  ws.onmessage = (event) => {
    queue = queue.then(() => onSignal(JSON.parse(event.data))).catch((e) => fail(e.message));
  };
  ws.onclose = () => {
    if (viewer.state === "connected") {
      finish("connection_lost", "The connection to the backend was lost (its signaling " +
        "connection closed), and with it the session.");
    } else if (viewer.state === "connecting") {
      fail("the backend closed the signaling connection");
    }
  };
  send({ type: "register_viewer", sessionId: session.sessionId });

  pc = newPeerConnection({ iceServers: session.iceServers || [] });
  pc.addTransceiver("video", { direction: "recvonly" });
  for (const label of ["input", "control", "clipboard"]) channels[label] = pc.createDataChannel(label);
  channels.control.onmessage = (event) => onControl(event.data);
  channels.clipboard.onmessage = (event) => onClipboard(event.data);
  channels.clipboard.onopen = () => { $("clipboardSend").disabled = false; };

  pc.ontrack = (event) => {
    video.srcObject = event.streams[0] || new peerFrame.contentWindow.MediaStream([event.track]);
    // A play() cut short by the end of the attempt (AbortError) is no fault.
    video.play().catch((e) => { if (e.name !== "AbortError") viewer.errors.push(`video: ${e.message}`); });
    video.requestVideoFrameCallback(() => {
      viewer.firstFrameMs = Math.round(performance.now() - viewer.offerAt);
    });
  };
  pc.onicecandidate = (event) => {
    if (!event.candidate || !event.candidate.candidate) {  // end of candidates
      if (viewer.candidatesGathered === 0) noCandidates();
      return;
    }
    viewer.candidatesGathered++;
    send({ type: "ice_candidate", sessionId: viewer.sessionId, candidate: event.candidate.toJSON(), from: "viewer" });
  };
  pc.onicegatheringstatechange = () => {
    if (pc && pc.iceGatheringState === "complete" && viewer.candidatesGathered === 0) noCandidates();
  };
  pc.onconnectionstatechange = () => {
    const worked = viewer.connectedAt !== null;
    if (pc.connectionState === "connected") {
      if (!worked) {
        viewer.connectedAt = performance.now();
        viewer.connectedMs = Math.round(viewer.connectedAt - viewer.offerAt);
      }
      setState("connected");
      setStatus(viewer.interrupted ? "Connected again." :
        "Connected. Click the picture to control the remote computer.");
      viewer.interrupted = false;
    } else if (pc.connectionState === "disconnected" && worked) {
      viewer.interrupted = true;
      setStatus(INTERRUPTED, true);
    } else if (pc.connectionState === "failed" && worked) {
      sayBye("viewer gave up: connection lost");  // the device may not have noticed yet
      finish("connection_lost");
    } else if (pc.connectionState === "failed") {
      setProblem("connection_failed", CONNECTION_FAILED);
      fail(CONNECTION_FAILED);
    }
  };
  // An ICE restart (pc.restartIce(), after a network change) or any other
  // change renegotiates the same connection with a new offer.
  pc.onnegotiationneeded = async () => {
    if (!viewer.answered || pc.signalingState !== "stable") return;
    try {
      await pc.setLocalDescription(await pc.createOffer());
      viewer.reoffers++;
      viewer.reofferAt = performance.now();
      send({ type: "offer", sessionId: viewer.sessionId, sdp: pc.localDescription.sdp, from: "viewer" });
    } catch (e) {
      viewer.warnings.push(`renegotiation: ${e.message}`);
    }
  };
  gatherTimer = setTimeout(() => {
    gatherTimer = null;
    if (viewer.candidatesGathered === 0) noCandidates();
  }, GATHER_MS);

  viewer.offerAt = performance.now();
  await pc.setLocalDescription(await pc.createOffer());
  send({ type: "offer", sessionId: viewer.sessionId, sdp: pc.localDescription.sdp, from: "viewer" });
  statsTimer = setInterval(updateStats, 1000);
}

function noCandidates() {
  if (viewer.state !== "connecting") return;
  setProblem("no_candidates", NO_CANDIDATES);
  fail(NO_CANDIDATES);
}

function deviceJoined() {
  clearTimeout(joinTimer);
  joinTimer = null;
  if (viewer.problem && viewer.problem.code === "device_absent") {
    viewer.problem = null;
    setStatus("The remote computer joined. Connecting…");
  }
}

async function onSignal(message) {
  switch (message.type) {
    case "peer_ready":
      deviceJoined();
      break;
    case "answer":
      deviceJoined();
      if (!viewer.answered) viewer.answerMs = Math.round(performance.now() - viewer.offerAt);
      await pc.setRemoteDescription({ type: "answer", sdp: tolerateZeroSsrc(message.sdp) });
      viewer.answered = true;
      for (const c of earlyCandidates.splice(0)) await pc.addIceCandidate(c);
      break;
    case "ice_candidate": {
      const c = message.candidate || {};
      if (!c.candidate) return;
      // The device may name no mid (or an empty one) and give only the m-line index.
      const candidate = {
        candidate: c.candidate,
        sdpMid: c.sdpMid || null,
        sdpMLineIndex: c.sdpMid ? c.sdpMLineIndex ?? null : c.sdpMLineIndex ?? 0,
      };
      // The device may send candidates before its answer: keep them until it is applied.
      if (pc.remoteDescription) await pc.addIceCandidate(candidate);
      else earlyCandidates.push(candidate);
      break;
    }
    case "bye":
      onBye(message);
      break;
    case "error":
      fail(`signaling error ${message.code}: ${message.message}`);
      break;
    default:
      break;  // others: nothing to do
  }
}

function onBye(message) {
  const code = (BYE_REASONS[message.from] || {})[message.reason];
  if (code) {
    finish(code);
  } else {
    // A reason this page has no words for: say it as it came.
    finish("remote_ended", "The remote computer ended the session" +
      (message.reason ? ` (its reason: "${message.reason}").` : "."));
  }
}

// An answer whose RTX group names media SSRC 0 binds the track to a stream that
// never comes: the real one arrives unsignalled and is decoded but never shown.
// Without the SSRC lines the browser binds the first stream of the m-line.
function tolerateZeroSsrc(sdp) {
  if (!/^a=ssrc-group:FID 0 /m.test(sdp)) return sdp;
  const warning = "the answer's ssrc-group names SSRC 0; its SSRC lines are ignored";
  viewer.warnings.push(warning);
  console.warn(warning);
  return sdp.split("\r\n").filter((line) => !/^a=ssrc(-group)?:/.test(line)).join("\r\n");
}

function onControl(text) {
  let message;
  try { message = JSON.parse(text); } catch (_) { return; }
  if (message.type !== "monitor_list" || !Array.isArray(message.monitors)) return;
  viewer.monitors = message.monitors;
  viewer.selectedMonitor = message.selected ?? null;
  const select = $("monitor");
  select.replaceChildren(...message.monitors.map((m) => {
    const option = document.createElement("option");
    option.value = m.id;
    option.textContent = m.label + (m.primary ? " (primary)" : "");
    return option;
  }));
  if (viewer.selectedMonitor !== null) select.value = viewer.selectedMonitor;
  select.disabled = message.monitors.length < 2;
}

function onClipboard(text) {
  let message;
  try { message = JSON.parse(text); } catch (_) { return; }
  if (message.type !== "clipboard" || typeof message.text !== "string") return;
  // The device's clipboard took the text this page sent and reports it as its
  // change: that is no news from the remote computer.
  if (sentClipboard !== null && message.text === sentClipboard) {
    sentClipboard = null;
    viewer.clipboardEchoes++;
    return;
  }
  viewer.remoteClipboard.push(message.text);
  $("clipboardIn").value = message.text;
  // Only allowed while the page has the focus and the permission; the box shows it anyway.
  navigator.clipboard?.writeText(message.text).catch(() => {});
}

// The rate is counted over the last STILL_MS: the agent sends a picture only
// when the screen changes, so a still screen sends none, and that is no fault.
const STILL_MS = 2000;
let decodedHistory = [];  // [performance.now(), framesDecoded], newest last

function frameRate(framesDecoded, browserFps) {
  const now = performance.now();
  decodedHistory.push([now, framesDecoded]);
  while (decodedHistory.length > 2 && now - decodedHistory[1][0] >= STILL_MS) decodedHistory.shift();
  const [then, before] = decodedHistory[0];
  const seconds = (now - then) / 1000;
  // Until a second of history is there, the browser's own count.
  const fps = seconds >= 0.9 ? (framesDecoded - before) / seconds : browserFps || 0;
  return {
    fps: Math.round(fps * 10) / 10,
    still: now - then >= STILL_MS - 100 && framesDecoded === before,
  };
}

async function updateStats() {
  if (!pc) return;
  const report = await pc.getStats();
  report.forEach((s) => {
    if (s.type !== "inbound-rtp" || s.kind !== "video") return;
    viewer.inbound = s;
    const framesDecoded = s.framesDecoded || 0;
    viewer.stats = {
      framesDecoded,
      frameWidth: s.frameWidth || 0,
      frameHeight: s.frameHeight || 0,
      ...frameRate(framesDecoded, s.framesPerSecond),
    };
  });
  report.forEach((t) => {
    if (t.type !== "transport" || !t.selectedCandidatePairId) return;
    const pair = report.get(t.selectedCandidatePairId);
    const local = pair && report.get(pair.localCandidateId);
    const remote = pair && report.get(pair.remoteCandidateId);
    if (local && remote) {
      viewer.path = {
        local: `${local.candidateType} ${local.address ?? ""}:${local.port}`,
        remote: `${remote.candidateType} ${remote.address ?? ""}:${remote.port}`,
      };
    }
  });
  showStats();
}

// Short lines: the panel is narrow.
function showStats() {
  const s = viewer.stats;
  const el = $("stats");
  if (!s.framesDecoded) {
    el.textContent = "No video yet.";
    el.title = "";
    return;
  }
  const rate = s.still ? "still picture" : `${s.fps < 10 ? s.fps.toFixed(1) : Math.round(s.fps)} fps`;
  el.textContent = `${s.frameWidth}×${s.frameHeight}, ${rate}\n${s.framesDecoded} frames decoded` +
    (viewer.firstFrameMs !== null ? `\nfirst frame: ${viewer.firstFrameMs} ms` : "");
  el.title = (s.still ? "Nothing changes on the remote screen: the agent sends a picture when it " +
    "changes. " : "") + (viewer.firstFrameMs !== null ? "The first frame came " +
    `${viewer.firstFrameMs} ms after this page's offer.` : "");
}

// The device learns at once that this page has given up or left, instead of
// waiting out the connection's deadline with the computer held.
function sayBye(reason) {
  if (viewer.sessionId) send({ type: "bye", sessionId: viewer.sessionId, from: "viewer", reason });
}

function teardown() {
  clearInterval(statsTimer);
  statsTimer = null;
  clearTimeout(joinTimer);
  joinTimer = null;
  clearTimeout(gatherTimer);
  gatherTimer = null;
  if (pc) pc.close();
  if (peerFrame) peerFrame.remove();
  if (ws) { ws.onclose = null; ws.close(); }
  pc = null;
  peerFrame = null;
  ws = null;
  channels = {};
  earlyCandidates = [];
  decodedHistory = [];
  sentClipboard = null;
  video.srcObject = null;
  viewer.stats = { ...NO_STATS };
  showStats();
  $("clipboardSend").disabled = true;
  $("monitor").disabled = true;
}

// The end of a session that had started: code from ENDINGS, the text its
// words unless given, and how long the session lasted.
function finish(code, text = ENDINGS[code]) {
  if (viewer.state === "ended" || viewer.state === "failed") return;
  const afterMs = viewer.connectedAt !== null ? Math.round(performance.now() - viewer.connectedAt) : null;
  teardown();
  viewer.ended = { code, text, afterMs };
  setState("ended");
  setStatus(afterMs !== null && code !== "viewer_left" ? `${text} (The session lasted ${duration(afterMs)}.)` : text,
    code !== "viewer_left" && code !== "local_stop");
}

function duration(ms) {
  const s = Math.round(ms / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

function fail(text) {
  if (viewer.state === "failed") return;
  sayBye(`viewer gave up: ${viewer.problem ? viewer.problem.code : "failure"}`);
  teardown();
  setState("failed");
  setStatus(`Could not connect: ${text}`, true);
}

// ---- input: positions are fractions of the picture, not of the element

function pictureFraction(event) {
  const rect = video.getBoundingClientRect();
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!vw || !vh) return null;
  const scale = Math.min(rect.width / vw, rect.height / vh);
  const width = vw * scale;
  const height = vh * scale;
  const x = (event.clientX - (rect.left + (rect.width - width) / 2)) / width;
  const y = (event.clientY - (rect.top + (rect.height - height) / 2)) / height;
  return { x, y, inside: x >= 0 && x <= 1 && y >= 0 && y <= 1 };
}

const clamp = (v) => Math.min(1, Math.max(0, v));

function sendInput(message) {
  const channel = channels.input;
  if (channel && channel.readyState === "open") channel.send(JSON.stringify(message));
}

function mouse(action, event, extra = {}) {
  const p = pictureFraction(event);
  if (!p || (action !== "move" && action !== "up" && !p.inside)) return;
  sendInput({ kind: "mouse", x: clamp(p.x), y: clamp(p.y), action, ...extra });
}

let pendingMove = null;
video.addEventListener("mousemove", (event) => {
  // At most one move per animation frame: the newest position wins.
  if (pendingMove === null) {
    requestAnimationFrame(() => {
      const e = pendingMove;
      pendingMove = null;
      mouse("move", e);
    });
  }
  pendingMove = event;
});
video.addEventListener("mousedown", (event) => {
  screenBox.focus();
  mouse("down", event, { button: event.button });
  event.preventDefault();
});
video.addEventListener("mouseup", (event) => mouse("up", event, { button: event.button }));
video.addEventListener("contextmenu", (event) => event.preventDefault());
video.addEventListener("wheel", (event) => {
  event.preventDefault();
  const notches = Math.sign(event.deltaY) * Math.max(1, Math.round(Math.abs(event.deltaY) / 100));
  if (notches) mouse("wheel", event, { wheel_dy: notches });
}, { passive: false });

const MODIFIER_CODES = new Set(["ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
  "AltLeft", "AltRight", "MetaLeft", "MetaRight"]);

function key(action, event) {
  if (!channels.input) return;
  event.preventDefault();
  // Modifiers travel as the mask of the key they change, not as keys of their own.
  if (MODIFIER_CODES.has(event.code) || !event.code) return;
  const modifiers = (event.ctrlKey ? 1 : 0) | (event.shiftKey ? 2 : 0) | (event.altKey ? 4 : 0) |
    (event.metaKey ? 8 : 0);
  const message = { kind: "key", code: event.code, action };
  if (modifiers) message.modifiers = modifiers;
  sendInput(message);
}
screenBox.addEventListener("keydown", (event) => key("down", event));
screenBox.addEventListener("keyup", (event) => key("up", event));

// ---- monitor and clipboard controls

$("monitor").addEventListener("change", (event) => {
  const channel = channels.control;
  if (!channel || channel.readyState !== "open") return;
  viewer.selectedMonitor = event.target.value;
  channel.send(JSON.stringify({ type: "switch_monitor", monitorId: event.target.value }));
});

$("clipboardSend").addEventListener("click", () => {
  const channel = channels.clipboard;
  if (channel && channel.readyState === "open") {
    sentClipboard = $("clipboardOut").value;
    channel.send(JSON.stringify({ type: "clipboard", text: sentClipboard }));
  }
});

// ---- the form

$("connectForm").addEventListener("submit", (event) => {
  event.preventDefault();
  const address = $("address").value.replace(/[\s-]/g, "");
  if (!/^[0-9]{9}$/.test(address)) {
    setStatus("The address has nine digits.", true);
    return;
  }
  // Nothing of an earlier attempt carries over.
  Object.assign(viewer, attemptState());
  $("monitor").replaceChildren();
  connect(address, $("password").value).catch((e) => {
    if (e.code === "DEVICE_BUSY") {
      setProblem("busy", BUSY);
      fail(BUSY);
    } else {
      fail(e.message);
    }
  });
});

$("disconnectButton").addEventListener("click", () => {
  sayBye("viewer left");
  if (viewer.state === "connected") finish("viewer_left");
  else { teardown(); setState("ended"); setStatus("Disconnected."); }
});

// A closed or reloaded tab leaves its session too.
window.addEventListener("pagehide", () => {
  if (viewer.state !== "idle" && viewer.state !== "ended" && viewer.state !== "failed") sayBye("viewer left");
});

const given = new URLSearchParams(location.search).get("id");
if (given) {
  $("address").value = given;
  const digits = given.replace(/[\s-]/g, "");
  const shown = /^[0-9]{9}$/.test(digits) ? digits.replace(/(\d{3})(\d{3})(\d{3})/, "$1 $2 $3") : given;
  setStatus(`Address ${shown} is filled in: enter the computer's unattended password if it ` +
    "has one (or leave it empty to ask the person there), then press Connect.");
}
