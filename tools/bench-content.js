#!/usr/bin/env node
// Renders the desktop-like pictures media_bench composes its frames from, into
// bench/content/: a tall page of text paragraphs and headings (page.png, 1920
// wide), the desktop's top bar (topbar.png, 1920x32) and a terminal window
// (window.png, 640x400). Chromium's own text rendering, anti-aliased, so that
// the encoder sees what it sees on a real desktop. The text is seeded: a rerun
// draws the same words.
//
//   node tools/bench-content.js
//
// Needs /usr/bin/chromium and playwright-core in tests/browser/node_modules
// (npm ci there).
"use strict";

const path = require("path");
const { chromium } = require("../tests/browser/node_modules/playwright-core");

const OUT = path.join(__dirname, "..", "bench", "content");
const PAGE_ROWS = 3600;

const STYLE = `
body{margin:0;font:15px/1.45 "DejaVu Sans",sans-serif;background:#f6f6f4;color:#222;overflow:hidden}
#doc{width:900px;margin:0 auto;padding:20px 40px;background:#fff}
h2{font-size:20px;color:#124}
#top{height:32px;background:#2b2b2b;color:#ddd;font:13px "DejaVu Sans",sans-serif;line-height:32px;padding-left:12px}
#win{box-sizing:border-box;width:640px;height:400px;background:#fdfdfd;border:1px solid #888;font:13px "DejaVu Sans Mono",monospace;overflow:hidden}
#bar{height:28px;background:linear-gradient(#4a6fa5,#2f4f7f);color:#fff;font:bold 13px "DejaVu Sans",sans-serif;line-height:28px;padding-left:10px}
pre{margin:4px}`;

const SCRIPT = `
const words = ("the agent streams the screen as video to a viewer that asks for it while the " +
  "person at the computer sees a banner and may end the session at any time quality follows " +
  "the link capacity remote support desk").split(" ");
let s = 1;
const r = () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
const word = () => words[Math.floor(r() * words.length)];
const doc = document.getElementById("doc");
if (doc) {
  for (let p = 0; p < 200; p++) {
    if (p % 6 == 0) {
      const h = document.createElement("h2");
      h.textContent = "Section " + (p / 6 + 1) + ": " + word();
      doc.appendChild(h);
    }
    const e = document.createElement("p");
    let t = "";
    for (let i = 0; i < 60 + r() * 60; i++) t += word() + " ";
    e.textContent = t;
    doc.appendChild(e);
  }
}
const term = document.getElementById("term");
if (term) {
  let t = "";
  for (let i = 0; i < 40; i++)
    t += "drwxr-xr-x 2 root root 4096 Dec 16 20:" + String(i).padStart(2, "0") +
         " build-" + Math.floor(r() * 1e6) + "\\n";
  term.textContent = t;
}`;

function html(body) {
  return `<!doctype html><html><head><meta charset="utf-8"><style>${STYLE}</style></head>` +
    `<body>${body}<script>${SCRIPT}</script></body></html>`;
}

async function shot(browser, width, height, body, file) {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.setContent(html(body));
  await page.screenshot({ path: path.join(OUT, file) });
  await page.close();
}

(async () => {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  try {
    await shot(browser, 1920, PAGE_ROWS, '<div id="doc"></div>', "page.png");
    await shot(browser, 1920, 32,
               '<div id="top">Activities &nbsp;&nbsp; Files &nbsp; Terminal &nbsp; Browser</div>',
               "topbar.png");
    await shot(browser, 640, 400,
               '<div id="win"><div id="bar">Terminal — bash</div><pre id="term"></pre></div>',
               "window.png");
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
