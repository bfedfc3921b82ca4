// The interface in Chromium against the real core: onboarding, run tracking (own, adopted,
// refused as busy), the ransomware question, a refused switch, and the window at its two sizes.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { launchBrowser, openReadyPage } from "./lib/browser.mjs";
import { makeJob, statusText, toastTitles, until } from "./lib/fixtures.mjs";
import { startHarness } from "./lib/harness.mjs";

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), "artifacts");

describe("the interface against the real core", () => {
  let browser, harness;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => browser?.close());
  beforeEach(async () => {
    harness = await startHarness();
  });
  afterEach(async () => harness?.stop());

  // A page that has loaded its jobs; the tour is marked as seen unless `firstRun`.
  const loadedPage = (options) => openReadyPage(browser, harness, options);

  test("onboarding: Skip leaves the empty pane, and the tour stays away after a reload", async () => {
    const page = await loadedPage({ firstRun: true });
    await page.locator(".ob").waitFor();
    assert.equal(await page.locator(".ob-card").count(), 3);
    await page.locator('.ob [data-action="skip"]').click();
    assert.equal(await page.locator(".ob").count(), 0);
    assert.equal(await page.locator("#detail-empty-title").textContent(), "No backup jobs yet");

    await page.reload();
    await page.locator("#status", { hasText: "Ready" }).waitFor();
    assert.equal(await page.locator(".ob, .ob-card, .sb-row").count(), 0);
    assert.equal(await page.locator("#detail-empty-title").textContent(), "No backup jobs yet");
    assert.ok(await page.locator("#detail-empty").isVisible());
  });

  test("a run started here: its terminal event comes before its reply, and the line shows it without a toast", async () => {
    const job = await makeJob(harness, "Documents", { "a.txt": "one", "sub/b.txt": "two" });
    const page = await loadedPage();
    const loadsBefore = (await harness.argsOf("get_jobs")).length;
    await page.locator('[data-action="run"]').click();
    await page.locator("#status", { hasText: "Backup completed" }).waitFor();
    // Both reloads, the listener's and the run's own after its display pad, have gone out.
    await until(async () => (await harness.argsOf("get_jobs")).length >= loadsBefore + 2, "the reloads");

    const calls = await harness.calls();
    const started = calls.find((c) => c.cmd === "start_backup");
    assert.equal(started.args.jobId, job.id);
    const items = await page.evaluate(() => window.__TUCKVAULT_ITEMS__);
    const completed = items.findIndex((i) => i.event === "backup-complete" && i.payload.jobId === job.id);
    const replied = items.findIndex((i) => i.id === started.id);
    assert.ok(completed !== -1 && replied !== -1, JSON.stringify(items.map((i) => i.event ?? i.id)));
    assert.ok(completed < replied, "the terminal event comes first");

    assert.match(await statusText(page), /^Backup completed: /);
    // The core's notices of the run's start and end have come too, and are not said again.
    const notices = () => page.evaluate((id) => window.__TUCKVAULT_ITEMS__.filter((i) => i.event === "notification" && i.payload.jobId === id).length, job.id);
    await until(async () => (await notices()) >= 2, "the run's notices");
    await new Promise((done) => setTimeout(done, 300));
    assert.deepEqual(await toastTitles(page), []);
    await page.locator('[data-action="run"]').waitFor();
    assert.equal(await page.locator(".sb-row").count(), 1);
  });

  test("a run started in the background is adopted, and its end is told once, in a toast", async () => {
    const job = await makeJob(harness, "Photos", { "p1.jpg": "x".repeat(1000) });
    const page = await loadedPage();
    const answer = await harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    assert.equal(answer.ok, true);
    const toast = page.locator(".toast", { hasText: "Backup complete" });
    await toast.waitFor();
    assert.match(await toast.locator(".toast-message").textContent(), /^Backup completed: /);
    // Neither the core's notice of its start nor that of its end is a second toast.
    const notices = () => page.evaluate((id) => window.__TUCKVAULT_ITEMS__.filter((i) => i.event === "notification" && i.payload.jobId === id).length, job.id);
    await until(async () => (await notices()) >= 2, "the run's notices");
    await new Promise((done) => setTimeout(done, 300));
    assert.deepEqual(await toastTitles(page), ["Backup complete"]);
    assert.ok(["Backup complete", "Ready"].includes(await statusText(page)), await statusText(page));
    assert.ok((await page.locator("#btn-backup-all").isEnabled()), "Backup All is free again");
    assert.equal((await harness.argsOf("start_backup")).length, 0, "the page started nothing");
  });

  test("a run held at the ransomware question: another page's run is refused as busy, and Abort answers \"abort\"", async () => {
    const job = await makeJob(harness, "Shared", { "notes.txt": "plain", "report.locked": "??" });
    const watching = await loadedPage();
    const running = harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    await watching.locator("#ransomware-modal:not(.hidden)").waitFor();
    assert.match(await watching.locator("#ransomware-message").textContent(), /^Risk level: MEDIUM/);

    // A page loaded after the run began does not know of it; the core turns its run away.
    const late = await loadedPage();
    await late.locator('[data-action="run"]').click();
    const toast = late.locator(".toast-warning", { hasText: "Backup not started" });
    await toast.waitFor();
    const sentence = await toast.locator(".toast-message").textContent();
    assert.ok(sentence.length > 0 && !sentence.includes("busy:"), sentence);
    // Said once, in the toast: the line keeps only what it is about (and after a while "Ready").
    assert.ok(["Backup not started", "Ready"].includes(await statusText(late)), await statusText(late));
    await late.context().close();

    await watching.locator("#ransomware-abort").click();
    await watching.locator("#ransomware-modal.hidden").waitFor({ state: "attached" });
    assert.deepEqual(await harness.argsOf("ransomware_acknowledge"), [{ jobId: job.id, action: "abort" }]);
    await running;
    await watching.locator("#status", { hasText: "Cancelled" }).waitFor();
  });

  test("a toast covers no control at either size, and one sentence sent twice is one toast", async () => {
    const job = await makeJob(harness, "Documents", { "a.txt": "one" });
    await harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    const notice = (title, message = "The drive that holds this backup is almost full: 200 MB are left of 2 TB.") =>
      harness.control("event", {
        event: "notification",
        payload: { title, message, notificationType: "warning", jobId: job.id },
      });
    const covered = (page) =>
      page.evaluate(() => {
        const shown = (n) => n.getClientRects().length > 0;
        const toasts = [...document.querySelectorAll(".toast")].map((t) => t.getBoundingClientRect());
        return [...document.querySelectorAll("button, input, select, [tabindex='0']")]
          .filter((n) => shown(n) && !n.closest(".toast"))
          .filter((n) => {
            const r = n.getBoundingClientRect();
            return toasts.some((t) => Math.min(r.right, t.right) > Math.max(r.left, t.left) && Math.min(r.bottom, t.bottom) > Math.max(r.top, t.top));
          })
          .map((n) => n.textContent.trim() || n.id);
      });
    for (const [width, height] of [[1080, 704], [820, 560]]) {
      const page = await loadedPage({ width, height });
      await page.locator(".dp-plate").waitFor();
      await notice("Drive almost full");
      // A toast where one finds room clear of the detail's figures, else the status line.
      const toldOnce = async () =>
        (await page.locator(".toast").count()) === 1 || (await statusText(page)).includes("200 MB are left");
      await until(toldOnce, `${width}×${height}: the first notice`);
      await notice("Drive almost full");
      await new Promise((done) => setTimeout(done, 300));
      assert.ok(await page.locator(".toast").count() <= 1, `${width}×${height}: the same sentence twice`);
      assert.deepEqual(await covered(page), [], `${width}×${height}: controls under the toast`);
      await page.screenshot({ path: path.join(artifacts, `toast-${width}x${height}.png`) });
      // The add-job wizard's foot holds its main button where the toasts start.
      await page.locator("#btn-add-job").click();
      await page.locator(".add-panel").waitFor();
      await notice("Drive still almost full", "Only 100 MB are left now on the drive that holds this backup.");
      // Shown where it covers nothing, or, with no such place, on the status line instead.
      const told = async () =>
        (await page.locator(".toast", { hasText: "Only 100 MB" }).count()) === 1 || (await statusText(page)).includes("Only 100 MB");
      await until(told, `${width}×${height}: the second notice`);
      assert.deepEqual(await covered(page), [], `${width}×${height}: controls of the wizard under a toast`);
      await page.screenshot({ path: path.join(artifacts, `toast-wizard-${width}x${height}.png`) });
      await page.context().close();
    }
  });

  test("a switch the desktop refuses goes back to where it was; one it accepts stays", async () => {
    await harness.control("fail", { cmd: "plugin:autostart|enable", error: "The session refused it." });
    const page = await loadedPage();
    await page.locator("#btn-settings").click();
    const autostart = page.locator('input[data-field="autostart"]');
    await autostart.waitFor();
    assert.equal(await autostart.isChecked(), false);

    await page.locator('[data-row="autostart"] .set-toggle').click();
    await page.locator(".toast-message", { hasText: "The session refused it." }).waitFor();
    assert.equal(await autostart.isChecked(), false);

    await page.locator('[data-row="autostart"] .set-toggle').click();
    await until(async () => (await harness.argsOf("plugin:autostart|enable")).length === 2, "the second enable");
    assert.equal(await autostart.isChecked(), true);
    const state = await page.evaluate(() => window.__TUCKVAULT__.autostart.isEnabled());
    assert.equal(state, true);
  });

  test("the window at 1080×704 and at 820×560 fits without sideways scrolling (screenshots kept)", async () => {
    for (const [name, files] of [
      ["Documents", { "a.txt": "one" }],
      ["A job with a rather long name that has to be cut short", { "b.txt": "two" }],
    ]) {
      const job = await makeJob(harness, name, files);
      await harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    }
    await mkdir(artifacts, { recursive: true });
    for (const [width, height] of [[1080, 704], [820, 560]]) {
      const page = await loadedPage({ width, height });
      await page.locator(".sb-row").nth(1).waitFor();
      await page.screenshot({ path: path.join(artifacts, `jobs-${width}x${height}.png`) });
      await page.locator("#btn-settings").click();
      await page.locator(".set-panel").waitFor();
      await page.screenshot({ path: path.join(artifacts, `settings-${width}x${height}.png`) });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${width}×${height}: ${overflow}px wider than the window`);
      await page.context().close();
    }
  });
});
