// Debian's Chromium, headless, with the shell's document-start bridge added to every page the
// way the window adds it, over the harness's transport: calls posted in order, replies and
// events from one event stream per page load.
import { chromium } from "playwright-core";

export const chromiumProgram = process.env.TUCKVAULT_CHROMIUM ?? "/usr/bin/chromium";

// The document-start script: the bridge's function expression called with the key and a post
// function. Each page load gets a session of its own, so a reloaded page never receives the
// replies owed to the page before it.
export function bridgeInitScript(bridge, key) {
  return `(() => {
  const key = ${JSON.stringify(key)};
  const session = Array.from(crypto.getRandomValues(new Uint8Array(16)),
    (b) => b.toString(16).padStart(2, "0")).join("");
  let sending = Promise.resolve();
  // What the page sent, by call id, for a test's hold rule to read.
  window.__TUCKVAULT_SENT__ = new Map();
  // The bridge hands over each message as its JSON text.
  const post = (body) => {
    const message = JSON.parse(body);
    window.__TUCKVAULT_SENT__.set(message.id, message);
    sending = sending.then(() => fetch("/bridge/call?session=" + session,
      { method: "POST", body, headers: { "Content-Type": "application/json" } })).catch(() => {});
  };
  const stream = new EventSource("/bridge/events?key=" + key + "&session=" + session);
  // Every item is also kept, in arrival order and with its arrival time, for the test to read.
  window.__TUCKVAULT_ITEMS__ = [];
  window.__TUCKVAULT_ITEM_TIMES__ = [];
  stream.onmessage = (e) => {
    const items = JSON.parse(e.data);
    const at = performance.now();
    window.__TUCKVAULT_ITEMS__.push(...items);
    window.__TUCKVAULT_ITEM_TIMES__.push(...items.map(() => at));
    // A test may hold items back (a slow answer) by setting __TUCKVAULT_HOLD__(item, sent) and
    // later hand them over itself through __TUCKVAULT_DELIVER__.
    const hold = window.__TUCKVAULT_HOLD__;
    const now = typeof hold === "function" ? items.filter((i) => !hold(i, window.__TUCKVAULT_SENT__)) : items;
    if (now.length) window.__TUCKVAULT_DELIVER__(now);
  };
  (${bridge.trim().replace(/;$/, "")})({ key, post });
})();`;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumProgram, headless: true });
}

// A page of the harness's interface with the bridge, at the window's size; its console and
// page errors are kept in `page.logs` for a failing test to show.
// `initScripts`: more document-start scripts, added after the bridge.
export async function openPage(browser, harness, { width = 1080, height = 704, path = "/", initScripts = [] } = {}) {
  const response = await fetch(`${harness.origin}/bridge/script?key=${harness.key}`);
  const bridge = await response.text();
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript({ content: bridgeInitScript(bridge, harness.key) });
  for (const script of initScripts) await context.addInitScript(script);
  const page = await context.newPage();
  page.logs = [];
  page.on("console", (m) => page.logs.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => page.logs.push(`pageerror: ${e.message}`));
  await page.goto(harness.origin + path);
  return page;
}

// A page of the interface past its first-run cards (unless `firstRun`), once its status line
// reads "Ready".
export async function openReadyPage(browser, harness, { firstRun = false, ...options } = {}) {
  const page = await openPage(browser, harness, options);
  if (!firstRun) {
    await page.evaluate(() => localStorage.setItem("tuckvault.onboarded", "1"));
    await page.reload();
  }
  await page.locator("#status", { hasText: "Ready" }).waitFor();
  return page;
}
