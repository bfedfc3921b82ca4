// The window's words and figures in Chromium against the real core: names that steer text
// direction, the progress bar beside its label, relative times and sizes after a run, chosen
// folders, a core sentence in paragraphs, and the sign of a notification.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { launchBrowser, openPage, openReadyPage } from "./lib/browser.mjs";
import { makeJob, recordStatusLine, statusText, until } from "./lib/fixtures.mjs";
import { startHarness } from "./lib/harness.mjs";

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), "artifacts");
const DASH = "\u2014";
const REVERSED = "\u202egnp.exe";

async function invoke(harness, cmd, args) {
  const answer = await harness.control("invoke", { cmd, args });
  if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
  return answer.value;
}

// The text an element draws: the marks in place of the controls, the controls themselves gone.
const shown = (locator) => locator.textContent();
// Whether the element is laid out apart from the text around it.
const isolated = (locator) =>
  locator.evaluate((node) => {
    const bidi = getComputedStyle(node).unicodeBidi;
    return bidi === "isolate" || bidi === "isolate-override" || bidi === "plaintext";
  });

describe("the window's words and figures against the real core", () => {
  let browser, harness, root;
  before(async () => {
    browser = await launchBrowser();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => browser?.close());
  beforeEach(async () => {
    harness = await startHarness();
    root = await mkdtemp(path.join(tmpdir(), "tuckvault-e2e-words-"));
  });
  afterEach(async () => {
    await harness?.stop();
    await rm(root, { recursive: true, force: true });
  });

  const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

  test("a name that steers text is drawn isolated with its controls shown, and restored by its exact name", async () => {
    const job = await makeJob(harness, REVERSED, { [REVERSED]: "not a picture", "plain.txt": "plain" }, root);
    await invoke(harness, "update_job", { job: { ...job, versioning: { ...job.versioning, enabled: true } } });
    await invoke(harness, "start_backup", { jobId: job.id });
    const page = await openReadyPage(browser, harness);

    const visible = "<U+202E>gnp.exe";
    for (const where of [".sb-name", ".dp-title bdi"]) {
      const name = page.locator(where).first();
      assert.equal(await shown(name), visible, where);
      assert.equal(await isolated(name), true, where);
    }
    assert.equal(await page.locator(".name-mark").first().textContent(), "<U+202E>");

    await page.locator('[data-action="snapshots"]').click();
    const row = page.locator(`.snap-row[data-path="${REVERSED}"]`);
    await row.waitFor();
    assert.equal(await shown(row.locator(".snap-name")), visible);
    assert.equal(await isolated(row.locator(".snap-name")), true);
    assert.equal(await shown(page.locator(".snap-title bdi")), visible);
    await shot(page, "words-bidi-names");

    const saveTo = path.join(root, "copy-back");
    await harness.control("dialog", { dialog: "save", answer: saveTo });
    await row.locator("button").click();
    await page.locator('[data-role="restore"]', { hasText: "written to" }).waitFor();
    const [asked] = await harness.argsOf("restore_one_file");
    assert.equal(asked.file, REVERSED, "the exact name goes back to the core");
    assert.equal(await readFile(saveTo, "utf8"), "not a picture");
  });

  test("the progress bar and its label come from one view, also when the screen is drawn again mid-run", async () => {
    const job = await makeJob(harness, "Photos", { "a.txt": "a" }, root);
    await makeJob(harness, "Other", { "b.txt": "b" }, root);
    const page = await openReadyPage(browser, harness);
    await page.locator(`.sb-row[data-job="${job.id}"]`).click();
    const progress = (payload) => harness.control("event", { event: "backup-progress", payload: { jobId: job.id, ...payload } });
    // The window follows a run the core announces, as it does one the tray started.
    await harness.control("event", { event: "backup-started", payload: { jobId: job.id, jobName: "Photos", backupType: "manual" } });
    await progress({ current: 0, total: 231, fileName: "first.jpg" });
    const label = page.locator('[data-role="progress-label"]');
    await until(async () => (await label.textContent()) === "0% \u00b7 0 of 231 files", "the first view");

    // The bar's width at the moment its label changes, as a viewer would see the two together.
    await page.evaluate(() => {
      window.__SEEN__ = [];
      const text = document.querySelector('[data-role="progress-label"]');
      new MutationObserver(() => {
        const fill = document.querySelector('[data-role="bar"]');
        const share = fill.getBoundingClientRect().width / fill.parentElement.clientWidth;
        window.__SEEN__.push([text.textContent, Math.round(share * 100)]);
      }).observe(text, { childList: true, characterData: true, subtree: true });
    });
    await progress({ current: 9, total: 231, fileName: "ninth.jpg" });
    await progress({ current: 231, total: 231, fileName: "last.jpg" });
    await until(async () => (await label.textContent()) === "100% \u00b7 231 of 231 files", "the last view");
    for (const [text, share] of await page.evaluate(() => window.__SEEN__)) {
      assert.equal(share, Number.parseInt(text, 10), `the bar beside "${text}"`);
    }

    // Another job and back: the screen is drawn anew where the run has got to.
    await page.locator(".sb-row").nth(1).click();
    await page.locator(`.sb-row[data-job="${job.id}"]`).click();
    assert.equal(await label.textContent(), "100% \u00b7 231 of 231 files");
    const share = await page.locator('[data-role="bar"]').evaluate((fill) => fill.getBoundingClientRect().width / fill.parentElement.clientWidth);
    assert.equal(Math.round(share * 100), 100);
    assert.equal(await page.locator('[data-role="progress-file"]').textContent(), "last.jpg");
    await shot(page, "words-progress");
  });

  test("relative times keep time while the window is open, and a finished run's size is shown when it ends", async () => {
    const job = await makeJob(harness, "Letters", { "a.txt": "one", "b.txt": "two" }, root);
    const page = await openPage(browser, harness);
    await page.evaluate(() => localStorage.setItem("tuckvault.onboarded", "1"));
    await page.clock.install();
    await page.reload();
    await page.locator("#status", { hasText: "Ready" }).waitFor();
    const held = page.locator('[data-kpi="held"]');
    await page.locator('[data-kpi="files"]').waitFor();
    assert.equal(await held.textContent(), DASH, "no backup yet");

    // Started from outside, as a schedule would: the window learns of it by its events only.
    await invoke(harness, "start_backup", { jobId: job.id });
    await until(async () => (await page.locator(".sb-ago").textContent()) === "just now", "the run in the list");
    await until(async () => (await held.textContent()) !== DASH, "the size the run backed up");
    assert.equal(await held.textContent(), "6 B");

    await page.clock.fastForward("13:00");
    const ago = [
      page.locator(".sb-ago"),
      page.locator('[data-kpi="last"]'),
      page.locator('.dp-layer[data-layer="0"] span').first(),
    ];
    await until(async () => (await ago[0].textContent()) === "13m ago", "the list to keep time");
    for (const where of ago) assert.equal(await where.textContent(), "13m ago");
    assert.match(await page.locator(".dp-status").textContent(), / \u00b7 13m ago$/);
  });

  test("a chosen folder is shown whole, cut in the middle only when it must be, and is chosen by pressing it", async () => {
    const deep = path.join(root, "an-unusually-long-folder-name-for-photographs", "taken-on-holiday-in-the-mountains", "2024");
    const source = path.join(deep, "Documents");
    const destination = path.join(root, "Copies");
    await mkdir(source, { recursive: true });
    await mkdir(destination, { recursive: true });
    await invoke(harness, "create_job", { name: "Deep", sourcePath: source, destinationPath: destination });
    const page = await openReadyPage(browser, harness, { width: 1080 });
    await page.locator('[data-action="edit"]').click();
    const box = page.locator('.set-path[data-field="sourcePath"]');
    await box.waitFor();
    assert.equal(await box.getAttribute("data-path"), source);
    assert.equal(await box.getAttribute("title"), source, "the whole path on hover");
    const fit = await box.evaluate((node) => {
      const head = node.querySelector(".set-path-head");
      const tail = node.querySelector(".set-path-tail");
      return {
        share: node.getBoundingClientRect().width / node.parentElement.getBoundingClientRect().width,
        headCut: head.scrollWidth > head.clientWidth,
        tailWhole: tail.scrollWidth <= tail.clientWidth,
        tail: tail.textContent,
      };
    });
    assert.ok(fit.share > 0.6, `the box fills its row (${fit.share})`);
    assert.deepEqual([fit.headCut, fit.tailWhole, fit.tail], [true, true, "/Documents"]);
    await shot(page, "words-folder-field");

    // Pressing the box is pressing Choose.
    const other = path.join(root, "Elsewhere");
    await mkdir(other);
    await harness.control("dialog", { dialog: "open", answer: other });
    await box.click();
    await until(async () => (await box.getAttribute("data-path")) === other, "the folder chosen from the box");
    assert.equal(await shown(box), other, "a short path is shown whole");

    await page.locator(".set-b-cancel").first().click();
    await page.locator("#btn-add-job").click();
    const empty = page.locator('.set-path[data-field="sourcePath"]');
    assert.equal(await empty.textContent(), "No folder chosen \u2014 press Choose");
    assert.equal(await empty.getAttribute("class"), "set-path is-empty");
  });

  test("one error, problem or file is counted in the singular on the job's screen", async () => {
    const job = await makeJob(harness, "Taxes", { "a.txt": "a" }, root);
    const at = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();
    const run = (id, startedAt, status, counts) => ({
      id, jobId: job.id, jobName: "Taxes", startedAt, completedAt: null, durationSecs: 1, backupType: "manual",
      status, filesCopied: 0, filesSkipped: 0, errorsCount: 0, errorMessages: [], sourcePath: job.source_path,
      destinationPath: job.destination_path, cloudFilesUploaded: 0, bytesCopied: null, filesVerified: null, ...counts,
    });
    const records = [
      run("r3", at(5), "failed", { errorsCount: 1, filesCopied: 1 }),
      run("r2", at(65), "partial_failure", { errorsCount: 1 }),
      run("r1", at(125), "cancelled", { filesCopied: 1 }),
      run("r0", at(185), "success", { filesCopied: 1 }),
    ];
    await writeFile(path.join(harness.configDir, "TuckVault", "history.json"), JSON.stringify({ version: 1, records }));
    const page = await openReadyPage(browser, harness);
    await page.locator('.dp-layer[data-layer="3"]').waitFor();
    assert.equal(await page.locator(".dp-status").textContent(), "Last backup failed \u2014 1 error \u00b7 5m ago");
    const layers = await page.locator(".dp-layer span:nth-child(2)").allTextContents();
    assert.deepEqual(layers, ["Failed", "1 problem", "Stopped after 1 file", "1 file copied"]);
  });

  test("a refused run is told once: its sentence with its full stop, then only where the pane shows it", async () => {
    const job = await makeJob(harness, "Documents", { "a.txt": "a" }, root);
    await rm(job.source_path, { recursive: true });
    const page = await openReadyPage(browser, harness);
    const seen = await recordStatusLine(page);
    await page.locator('[data-action="run"]').click();
    const sentence = `Source folder not found: ${job.source_path}. Make sure the folder exists and is accessible.`;
    const why = page.locator('.dp-layer[data-layer="0"] .dp-layer-why');
    await until(async () => (await why.count()) === 1 && (await why.textContent()).includes("Make sure"), "the failure in the version stack");
    // The pane says it, with its full stop; the line keeps only what it is about, and never
    // showed the sentence cut or without its stop.
    await until(async () => (await statusText(page)) === "Backup failed", "the line's short form");
    const said = await why.textContent();
    assert.ok(said.startsWith(`Source folder not found: ${job.source_path}`) && said.includes("Make sure the folder exists"), said);
    for (const line of await seen()) assert.ok(!line.startsWith("Backup failed: ") || line === `Backup failed: ${sentence}`, line);
    // The core's notice of the same refusal, and the run's own, make no toast.
    await new Promise((done) => setTimeout(done, 500));
    assert.equal(await page.locator(".toast").count(), 0);
  });

  test("a notification's sign is drawn as a shape, never as a character the fonts may lack", async () => {
    const page = await openReadyPage(browser, harness);
    const cases = [
      ["\u2713", "success", "check"],
      ["\u26A0", "warning", "warning"],
      ["\u{1F511}", "warning", "key"],
      ["\u{1F680}", "info", "dot"],
    ];
    for (const [icon, type, sign] of cases) {
      const title = `Sign ${sign}`;
      await harness.control("event", {
        event: "notification",
        payload: { icon, title, message: "m", notificationType: type, jobId: "j" },
      });
      const heading = page.locator(".toast-title", { hasText: title });
      await heading.waitFor();
      assert.equal(await heading.textContent(), title, "no sign character in the text");
      assert.equal(await heading.locator("svg.toast-sign").getAttribute("data-sign"), sign);
    }
    await shot(page, "words-toast-signs");
  });
});
