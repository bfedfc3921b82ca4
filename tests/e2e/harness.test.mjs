// The harness itself, as the page meets it: the page under its policy, calls answered only from
// the page's own origin with the key, one ordered stream of replies and events, and the
// desktop facilities the test scripts.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, openPage } from "./lib/browser.mjs";
import { startHarness } from "./lib/harness.mjs";

describe("the browser harness", () => {
  let harness, browser;
  before(async () => {
    harness = await startHarness();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
  });

  test("the page comes with its policy, which lets only the harness's own origin connect besides", async () => {
    const response = await fetch(harness.origin + "/");
    const policy = response.headers.get("content-security-policy");
    const script = policy.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src"));
    assert.doesNotMatch(script, /unsafe-inline|unsafe-eval/);
    const connect = policy.split(";").map((d) => d.trim()).find((d) => d.startsWith("connect-src"));
    assert.equal(connect, `connect-src ipc: ${harness.origin}`);
  });

  test("an inline script is blocked by the policy", async () => {
    const page = await openPage(browser, harness);
    const outcome = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true";
      document.body.append(script);
      await new Promise((resolve) => setTimeout(resolve, 50));
      return { inlineRan: window.inlineRan === true, violations };
    });
    assert.equal(outcome.inlineRan, false);
    assert.ok(outcome.violations.some((d) => d.startsWith("script-src")), outcome.violations.join());
    await page.context().close();
  });

  test("the page's calls reach the core and the facilities; refusals come back as their sentence", async () => {
    const page = await openPage(browser, harness);
    const answers = await page.evaluate(async () => {
      const bridge = window.__TUCKVAULT__;
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      return {
        warnings: await settle(bridge.core.invoke("get_startup_warnings")),
        unknown: await settle(bridge.core.invoke("no_such_command", { a: 1 })),
        version: await settle(bridge.app.getVersion()),
        refused: await settle(bridge.core.invoke("plugin:updater|check")),
      };
    });
    assert.equal(answers.warnings.value?.configRecovery, "ok", JSON.stringify(answers.warnings));
    assert.deepEqual(answers.unknown, { error: "Command no_such_command not found" });
    assert.deepEqual(answers.version, { value: "1.4.0" });
    assert.deepEqual(answers.refused, { error: "Command plugin:updater|check not allowed by ACL" });
    await page.context().close();
  });

  test("events and replies reach the page in the order they were produced", async () => {
    const page = await openPage(browser, harness);
    await page.evaluate(async () => {
      window.seen = [];
      await window.__TUCKVAULT__.event.listen("harness-probe", (e) => window.seen.push(e.payload.n));
    });
    for (const n of [1, 2, 3]) await harness.control("event", { event: "harness-probe", payload: { n } });
    const seen = await page.evaluate(async () => {
      await window.__TUCKVAULT__.core.invoke("get_startup_warnings");
      return window.seen;
    });
    assert.deepEqual(seen, [1, 2, 3]);
    await page.context().close();
  });

  test("file dialogs answer from the test's queue, then as cancelled; questions and focus are recorded", async () => {
    await harness.control("dialog", { dialog: "open", answer: "/srv/photos" });
    await harness.control("dialog", { dialog: "confirm", answer: true });
    const page = await openPage(browser, harness);
    const answers = await page.evaluate(async () => {
      const bridge = window.__TUCKVAULT__;
      const first = await bridge.dialog.open({ directory: true, title: "Choose a folder" });
      const second = await bridge.dialog.open({ directory: true, title: "Choose a folder" });
      const confirmed = await window.confirm("Replace it?");
      const unconfirmed = await window.confirm("Replace it again?");
      await bridge.window.getCurrentWindow().setFocus();
      return { first, second, confirmed, unconfirmed };
    });
    assert.deepEqual(answers, { first: "/srv/photos", second: null, confirmed: true, unconfirmed: false });
    const opened = await harness.argsOf("plugin:dialog|open");
    assert.equal(opened.length, 2);
    assert.equal(opened[0].title, "Choose a folder");
    assert.equal((await harness.argsOf("plugin:window|set_focus")).length, 1);
    await page.context().close();
  });

  test("calls and streams without the page's origin or the key are dropped unanswered", async () => {
    const before = (await harness.calls()).length;
    const call = (origin, key) =>
      fetch(`${harness.origin}/bridge/call?session=outsider`, {
        method: "POST",
        headers: { Origin: origin, "Content-Type": "application/json" },
        body: JSON.stringify({ key, id: 1, cmd: "get_jobs", args: {} }),
      });
    assert.equal((await call("http://127.0.0.1:1", harness.key)).status, 403);
    assert.equal((await call(harness.origin, "0".repeat(32))).status, 403);
    assert.equal((await fetch(`${harness.origin}/bridge/events?key=wrong&session=outsider`)).status, 403);
    assert.equal((await fetch(`${harness.origin}/control/calls?key=wrong`)).status, 403);
    assert.equal((await harness.calls()).length, before);
  });
});
