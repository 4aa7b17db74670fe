#!/usr/bin/env node
// The person at the computer sees a session and can end it: while a Chromium
// viewer is connected, the agent's page shows its banner and the tray (read
// through the StatusNotifier stand-in) the active-connection menu with the
// "being viewed" title; the banner's button, clicked on the X screen, ends the
// session: the viewer's page says the person there ended it, the banner goes
// and the tray is idle again.
//
//   node banner.js --device-binary PATH-TO-quorin-agent
"use strict";

const assert = require("assert/strict");
const stack = require("./stack");

const { log, waitFor } = stack;

// The banner's end button is filled with the page's error colour.
const END_BUTTON_RGB = [0xf8, 0x71, 0x71];
const VIEWED_TITLE = "Quorin Agent — Bu bilgisayar şu anda uzaktan görüntüleniyor";

function trayMenu(active) {
  const item = (label, enabled = true) => ({ label, enabled, type: "standard", visible: true });
  const separator = { label: "", enabled: true, type: "separator", visible: true };
  return [
    item("Service ile bağlantı yok", false), separator, item("Plan: —", false), separator,
    item("Hızlı Destek Kodu"), item("Bağlantı İstekleri"), item("İzinler"), separator,
    item("Aktif Bağlantı", active), item("Katılımcılar", active), item("Ekran Paylaşımı"),
    item("Bağlantıyı bildir", active), separator, item("Ayarlar"), item("Güvenlik Bildirimleri"),
    separator, item("Çıkış"),
  ];
}

function isTray(m, active) {
  if (m.type !== "tray") return false;
  try {
    const expected = trayMenu(active);
    assert.equal(m.menu.length, expected.length);
    m.menu.forEach((entry, i) => {
      assert.equal(entry.type, expected[i].type);
      assert.equal(entry.visible, true);
      if (entry.type !== "separator") {
        assert.equal(entry.label, expected[i].label);
        assert.equal(entry.enabled, expected[i].enabled);
      }
    });
    assert.equal(m.title, active ? VIEWED_TITLE : "Quorin Agent");
    return true;
  } catch (_) {
    return false;
  }
}

const regions = (desktop) => stack.findColour(desktop, END_BUTTON_RGB, 60);

async function main() {
  const binary = stack.option("--device-binary");
  if (stack.reexecInNetns()) return;
  const display = await stack.startXvfb(1280, 800);
  const desktop = await stack.startDesktop(display, [], 30, { passive: true });
  const backend = await stack.startBackend();
  const device = await stack.startDevice("agent", binary, display, backend, {}, { trayWatch: true });
  log(`device enrolled with address ${device.quorinId}`);

  // Idle: the fixed menu, the plain title, no banner.
  const first = await device.lines.next((m) => m.type === "tray", 60000, "the tray's first menu");
  assert.ok(isTray(first, false), `the idle tray: ${JSON.stringify(first)}`);
  assert.deepEqual(await regions(desktop), [], "no banner while idle");

  const password = await stack.setPassword(backend, device);
  const browser = await stack.launchChromium({ spki: backend.spki, hideLocalIps: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    // The passive desktop does not change: the agent sends a picture when it does.
    await stack.connectViewer(page, `${backend.base}/connect?id=${device.quorinId}`, password,
      { frames: 1, timeoutMs: 60000 });
    log("the viewer decodes the screen");

    // Live: the tray says so, and the page shows its banner with the end button.
    const live = await device.lines.next((m) => isTray(m, true), 20000, "the tray's active-connection menu");
    log(`tray while live: title "${live.title}", "Aktif Bağlantı" enabled`);
    // The banner's border is of the same colour: the button is the tall region.
    const [x0, y0, x1, y1] = await waitFor("the agent's session banner", async () => {
      const found = (await regions(desktop)).filter((r) => r[3] - r[1] >= 20);
      return found.length ? found[0] : null;
    }, 20000, 250);
    assert.ok(y0 < 120, `the banner is at the top of the window (its button at y=${y0})`);
    log(`end button at (${x0}, ${y0})-(${x1}, ${y1}); clicking it`);
    const seenTray = device.lines.items.length;
    desktop.command({ cmd: "click", x: (x0 + x1) / 2, y: (y0 + y1) / 2 });

    // Ended: the viewer sees it, the banner goes, the tray is idle again.
    const ended = await waitFor("the viewer to see the end", async () => {
      const v = await page.evaluate(() => window.quorinViewer);
      return v.state === "ended" || v.state === "failed" ? v : null;
    }, 30000, 250);
    // The page names who ended it, in words (not the agent's "client_stop").
    const status = await page.textContent("#status");
    log(`viewer state after the end: ${ended.state}; the page says: ${status}`);
    assert.equal(ended.state, "ended");
    assert.equal(ended.ended?.code, "local_stop");
    assert.match(status, /^The remote computer ended the session: the person there stopped it\./);
    const idle = await device.lines.next((m) => isTray(m, false) && device.lines.items.indexOf(m) >= seenTray,
      20000, "the idle tray after the session");
    assert.ok(idle);
    await waitFor("the banner to disappear", async () => (await regions(desktop)).length === 0, 20000, 250);
    log("RESULT banner and tray shown during the session; the banner's button ended it");
  } finally {
    await browser.close().catch(() => {});
  }
}

stack.run(main);
