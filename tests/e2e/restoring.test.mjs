// Getting files back and tidying up, in Chromium against the real core over real backup folders:
// a point in time restored into a new folder, a cancelled restore, a stale listing, one file
// through a scripted save dialog, a bucket tested against s3rver, and a delete with the files.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { launchBrowser, openReadyPage } from "./lib/browser.mjs";
import { makeJob, recordStatusLine, statusText, until } from "./lib/fixtures.mjs";
import { startHarness } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");

async function invoke(harness, cmd, args) {
  const answer = await harness.control("invoke", { cmd, args });
  if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
  return answer.value;
}

// A job that keeps a history, backed up once per state in `states` (each a map of file → content
// written over the source before that run); its points in time are returned newest first.
async function jobWithHistory(harness, name, states) {
  const job = await makeJob(harness, name, states[0]);
  const source = job.source_path;
  await invoke(harness, "update_job", { job: { ...job, versioning: { ...job.versioning, enabled: true } } });
  for (const [i, files] of states.entries()) {
    // Points in time are named to the second, and "newest first" cannot order two of one second.
    if (i > 0) await new Promise((resolve) => setTimeout(resolve, 1100));
    for (const [file, content] of Object.entries(i === 0 ? {} : files)) {
      await mkdir(path.dirname(path.join(source, file)), { recursive: true });
      await writeFile(path.join(source, file), content);
    }
    await invoke(harness, "start_backup", { jobId: job.id });
  }
  const moments = await invoke(harness, "list_snapshots", { jobId: job.id });
  assert.equal(moments.length, states.length, "one point in time per run");
  return { job, moments };
}

// Every file under `folder`, relative path → content.
async function treeOf(folder) {
  const found = {};
  for (const entry of await readdir(folder, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    found[path.relative(folder, full)] = await readFile(full, "utf8");
  }
  return found;
}

function startS3rver(folder, accessKeyId, secret, bucket) {
  const program = path.join(here, "..", "node", "s3rver.js");
  const child = spawn("node", [program, folder, accessKeyId, secret, bucket], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => {
      resolve({ endpoint: `http://127.0.0.1:${JSON.parse(line).port}`, stop: () => child.stdin.end() });
    });
    child.once("exit", (code) => reject(new Error(`s3rver ended (${code}) before it listened`)));
  });
}

describe("restoring, the point-in-time browser, cloud storage and deleting a job", () => {
  let browser, harness, root;
  before(async () => {
    browser = await launchBrowser();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => browser?.close());
  beforeEach(async () => {
    harness = await startHarness();
    root = await mkdtemp(path.join(tmpdir(), "tuckvault-e2e-restore-"));
  });
  afterEach(async () => {
    await harness?.stop();
    await rm(root, { recursive: true, force: true });
  });

  const loadedPage = (options) => openReadyPage(browser, harness, options);

  async function openBrowser(page) {
    await page.locator('[data-action="snapshots"]').click();
    await page.locator(".snap .snap-row").first().waitFor();
  }

  test("an earlier point in time is restored into a new folder, and the folder holds that day's files", async () => {
    const first = { "notes.txt": "first draft", "Photos/2023/beach.jpg": "sand" };
    const { job, moments } = await jobWithHistory(harness, "Documents", [
      first,
      { "notes.txt": "second draft", "later.txt": "made after" },
    ]);
    const page = await loadedPage();
    await openBrowser(page);
    assert.equal(await page.locator(".snap-pt").count(), 3, "Current contents and two points in time");
    await page.locator(`.snap-pt[data-id="${moments[1].id}"]`).click();
    await page.locator('.snap-row[data-path="notes.txt"]').waitFor();
    await page.screenshot({ path: path.join(artifacts, "browser-earlier-moment.png") });

    await page.getByRole("button", { name: "Restore everything from this point" }).click();
    await page.locator("#restore-modal:not(.hidden)").waitFor();
    const paragraph = await page.locator("#restore-moment").textContent();
    assert.match(paragraph, /^Putting back what this backup held on .+\. Anything created since is left where it is/);
    const target = path.join(root, "restored here");
    await mkdir(target);
    await harness.control("dialog", { dialog: "open", answer: target });
    await page.locator("#restore-location").selectOption("custom");
    await page.locator("#btn-browse-restore").click();
    await until(async () => (await page.locator("#restore-custom-path-input").getAttribute("data-path")) === target, "the folder");
    await page.screenshot({ path: path.join(artifacts, "restore-dialog-moment.png") });
    await page.locator("#btn-restore-start").click();
    // The dialog stays open on what the restore did, with only Close left to press.
    await page.locator("#restore-outcome").waitFor();
    assert.equal(await page.locator("#restore-outcome").textContent(), `Restore completed: 2 restored, 0 skipped. The files are in ${target}.`);
    assert.equal(await page.locator("#btn-restore-cancel").textContent(), "Close");
    assert.ok(await page.locator("#btn-restore-start").isHidden());
    await page.screenshot({ path: path.join(artifacts, "restore-dialog-finished.png") });
    assert.equal(await statusText(page), "Ready", "the line does not say it again");
    await page.locator("#btn-restore-cancel").click();
    await page.locator("#restore-modal.hidden").waitFor({ state: "attached" });
    assert.deepEqual(await treeOf(target), { "notes.txt": "first draft", [path.join("Photos", "2023", "beach.jpg")]: "sand" });
    const [sent] = await harness.argsOf("start_restore");
    assert.deepEqual(sent, {
      jobId: job.id,
      restoreTo: target,
      conflictResolution: "skip_newer",
      snapshotId: moments[1].id,
      onlyUnder: null,
    });

    // An ordinary restore afterwards does not inherit the day.
    await page.getByRole("button", { name: "Back", exact: true }).click();
    await page.locator('[data-action="restore"]').click();
    assert.ok(await page.locator("#restore-moment").isHidden());
    assert.equal(await page.locator("#restore-conflict").inputValue(), "skip_newer");
  });

  test("a cancelled restore says so, and the line never calls it a success", async () => {
    const many = {};
    for (let i = 0; i < 4000; i++) many[`bulk/file-${String(i).padStart(4, "0")}.txt`] = `content ${i}`.repeat(40);
    const job = await makeJob(harness, "Bulk", many, root);
    await invoke(harness, "start_backup", { jobId: job.id });
    const page = await loadedPage();
    const seen = await recordStatusLine(page);
    // The restore is cancelled as soon as its first file is reported, long before its end.
    await page.evaluate(() => {
      window.__TUCKVAULT__.event.listen("restore-progress", () => {
        if (!window.__CANCEL_SENT__) {
          window.__CANCEL_SENT__ = true;
          document.getElementById("btn-restore-cancel-running").click();
        }
      });
    });
    await page.locator('[data-action="restore"]').click();
    await page.locator("#restore-location").selectOption("custom");
    const target = path.join(root, "partial");
    await mkdir(target);
    await harness.control("dialog", { dialog: "open", answer: target });
    await page.locator("#btn-browse-restore").click();
    await until(async () => (await page.locator("#restore-custom-path-input").getAttribute("data-path")) === target, "the folder");
    await page.locator("#btn-restore-start").click();
    await page.locator("#restore-outcome").waitFor();
    assert.equal(await page.locator("#restore-outcome").textContent(), "Restore cancelled");
    const lines = await seen();
    assert.ok(!lines.some((line) => /success|completed/i.test(line)), lines.join(" | "));
    assert.equal((await harness.argsOf("cancel_restore")).length, 1);
    const restored = Object.keys(await treeOf(target)).length;
    assert.ok(restored < 4000, `${restored} files were restored before the cancel took hold`);
  });

  test("a listing that lands after the moment changed is dropped, and only the newer answer is drawn", async () => {
    const { moments } = await jobWithHistory(harness, "Drafts", [
      { "old-only.txt": "old" },
      { "new-only.txt": "new" },
    ]);
    const page = await loadedPage();
    await openBrowser(page);
    // The answer about the older moment is held back, as a slow folder would hold it.
    await page.evaluate((olderId) => {
      window.__HELD__ = [];
      window.__TUCKVAULT_HOLD__ = (item, sent) => {
        const asked = sent.get(item.id);
        if (asked?.cmd !== "list_snapshot_entries" || asked.args.snapshotId !== olderId) return false;
        window.__HELD__.push(item);
        return true;
      };
    }, moments[1].id);
    await page.locator(`.snap-pt[data-id="${moments[1].id}"]`).click();
    await until(() => page.evaluate(() => window.__HELD__.length === 1), "the held answer");
    await page.locator('.snap-pt[data-id="current"]').click();
    await page.locator('.snap-row[data-path="new-only.txt"]').waitFor();

    await page.evaluate(() => {
      window.__TUCKVAULT_HOLD__ = null;
      window.__TUCKVAULT_DELIVER__(window.__HELD__);
    });
    // The late answer had its chance to paint; the screen still shows the present contents.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    // The older moment never held new-only.txt; the present contents hold both files.
    assert.deepEqual(await page.locator(".snap-list .snap-row").evaluateAll((rows) => rows.map((r) => r.dataset.path)), [
      "new-only.txt",
      "old-only.txt",
    ]);
    assert.equal(await page.locator(".snap-pt.is-on").getAttribute("data-id"), "current");
  });

  test("one file comes back through the save dialog, and a search finds it first", async () => {
    const { job, moments } = await jobWithHistory(harness, "Letters", [
      { "letters/to-ann.txt": "Dear Ann, first", "letters/to-bob.txt": "Dear Bob" },
      { "letters/to-ann.txt": "Dear Ann, rewritten" },
    ]);
    const page = await loadedPage();
    await openBrowser(page);
    await page.locator(`.snap-pt[data-id="${moments[1].id}"]`).click();
    await page.locator('.snap-row[data-path="letters"]').waitFor();
    await page.locator('[data-role="search"]').fill("ann");
    await page.locator('.snap-row[data-path="letters/to-ann.txt"]').waitFor();
    assert.equal(await page.locator(".snap-list .snap-row").count(), 1);

    const saveTo = path.join(root, "ann-as-it-was.txt");
    await harness.control("dialog", { dialog: "save", answer: saveTo });
    await page.locator('.snap-row[data-path="letters/to-ann.txt"] button').click();
    await page.locator('[data-role="restore"]', { hasText: "written to" }).waitFor();
    await page.screenshot({ path: path.join(artifacts, "browser-one-file.png") });

    assert.equal(await readFile(saveTo, "utf8"), "Dear Ann, first");
    const [asked] = await harness.argsOf("plugin:dialog|save");
    assert.deepEqual(asked, { title: "Save the restored copy as", defaultPath: "to-ann.txt" });
    assert.deepEqual(await harness.argsOf("restore_one_file"), [
      { jobId: job.id, file: "letters/to-ann.txt", saveTo, snapshotId: moments[1].id },
    ]);
  });

  test("a bucket destination is refused without its secret, then tested against s3rver", async () => {
    const server = await startS3rver(path.join(root, "s3"), "AKIDTUCKVAULT", "test secret key", "backups");
    try {
      await makeJob(harness, "Offsite", { "a.txt": "one" }, root);
      const page = await loadedPage();
      await page.locator('[data-action="edit"]').click();
      await page.locator('.set-rail-i[data-section="Destinations"]').click();
      await page.locator('.set-panel [data-action="add-cloud"]').click();
      await page.locator("#cloud-modal:not(.hidden)").waitFor();
      assert.equal(await page.locator("#cloud-connect-btn").textContent(), "Connect & Authorize");
      await page.locator('#cloud-body [data-field="name"]').fill("Nightly bucket");
      await page.locator('#cloud-body [data-field="provider"]').selectOption("s3");
      assert.equal(await page.locator('#cloud-body [data-field="name"]').inputValue(), "Nightly bucket");
      assert.equal(await page.locator("#cloud-connect-btn").textContent(), "Add this bucket");
      await page.locator('#cloud-body [data-field="bucket"]').fill("backups");
      await page.locator('#cloud-body [data-field="region"]').fill("us-east-1");
      await page.locator('#cloud-body [data-field="endpoint"]').fill(server.endpoint);
      await page.locator('#cloud-body [data-field="accessKeyId"]').fill("AKIDTUCKVAULT");

      await page.locator("#cloud-test-btn").click();
      assert.equal(
        await page.locator("#cloud-said").textContent(),
        "Give the secret access key. It is stored in this computer\u2019s credential store, not in TuckVault\u2019s settings file.",
      );
      assert.equal((await harness.argsOf("test_bucket_destination")).length, 0, "nothing sent");

      await page.locator('#cloud-body [data-field="secretAccessKey"]').fill("test secret key");
      await page.locator("#cloud-test-btn").click();
      await page.locator("#cloud-said", { hasText: "This destination works." }).waitFor();
      assert.equal(await page.locator("#cloud-said").textContent(), "Uploaded, read back and removed again. This destination works.");
      assert.ok(await page.locator("#cloud-said").evaluate((line) => line.classList.contains("cloud-good")));
      await page.screenshot({ path: path.join(artifacts, "cloud-bucket-tested.png") });

      // A wrong secret is the service's own refusal, never a working destination.
      await page.locator('#cloud-body [data-field="secretAccessKey"]').fill("not the key");
      await page.locator("#cloud-test-btn").click();
      await page.locator("#cloud-said", { hasText: "SignatureDoesNotMatch" }).waitFor();
      assert.equal(await page.locator("#cloud-test-btn").textContent(), "Test this bucket");
      const [probe] = await harness.argsOf("test_bucket_destination");
      assert.equal(probe.settings.endpoint, server.endpoint);
      assert.equal(probe.destinationId, null);
    } finally {
      server.stop();
    }
  });

  test("a delete refused as busy keeps the job, and a job that watches its folder gets its watcher back", async () => {
    // A run held at the ransomware question holds the job's folder.
    const job = await makeJob(harness, "Watched", { "notes.txt": "plain", "report.locked": "??" }, root);
    await invoke(harness, "update_job", { job: { ...job, auto_sync: true } });
    const page = await loadedPage();
    const running = harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    await page.locator("#ransomware-modal:not(.hidden)").waitFor();
    // The question stays open in the core, as it would for a run this page did not start.
    await page.evaluate(() => document.getElementById("ransomware-modal").classList.add("hidden"));

    await page.locator('[data-action="delete"]').click();
    await page.locator('#delete-confirm-body [data-field="delete-files"]').check();
    await page.locator("#delete-confirm-yes").click();
    const toast = page.locator(".toast-warning", { hasText: "Could not delete the backup files" });
    await toast.waitFor();
    const message = await toast.locator(".toast-message").textContent();
    assert.ok(message.endsWith(" The job was left in place so you can try again.") && !message.includes("busy:"), message);

    const calls = (await harness.calls()).map((c) => c.cmd);
    assert.ok(calls.indexOf("start_watching_job") > calls.indexOf("delete_backup_files"), calls.join(", "));
    assert.ok(!calls.includes("delete_job"), "the job is not deleted when its files could not be");
    assert.deepEqual(await harness.argsOf("start_watching_job"), [{ jobId: job.id }]);
    await until(async () => (await page.locator(".sb-row").count()) === 1, "the job still listed");

    await invoke(harness, "ransomware_acknowledge", { jobId: job.id, action: "abort" });
    await running;
  });

  test("deleting a job with its files opted in removes the copies, then the job", async () => {
    const job = await makeJob(harness, "Old laptop", { "a.txt": "one", "deep/b.txt": "two" }, root);
    await invoke(harness, "start_backup", { jobId: job.id });
    const destination = job.destination_path;
    assert.ok(Object.keys(await treeOf(destination)).length > 0);
    await writeFile(path.join(destination, "mine.txt"), "not TuckVault's");
    const page = await loadedPage();

    await page.locator('[data-action="delete"]').click();
    await page.locator("#delete-confirm-overlay:not(.hidden)").waitFor();
    const body = page.locator("#delete-confirm-body");
    assert.match(await body.textContent(), /^Delete "Old laptop"\?The backup files are kept\. They stay in:/);
    assert.ok(!(await body.locator('[data-field="delete-files"]').isChecked()), "the switch starts off");
    assert.match(await body.locator('[data-role="key-hint"]').textContent(), /^If this folder holds a TuckVault encryption key/);
    await body.locator('[data-field="delete-files"]').check();
    await page.screenshot({ path: path.join(artifacts, "delete-dialog.png") });
    await page.locator("#delete-confirm-yes").click();
    await page.locator(".toast-title", { hasText: /^Job/ }).waitFor();

    const calls = (await harness.calls()).map((c) => c.cmd);
    const order = ["stop_watching_job", "delete_backup_files", "delete_job"].map((cmd) => calls.indexOf(cmd));
    assert.ok(order.every((at, i) => at !== -1 && (i === 0 || at > order[i - 1])), calls.join(", "));
    assert.equal(await page.locator(".sb-row").count(), 0);
    assert.equal(await statusText(page), "Deleted");
    // The file the record never named stays, and the toast says so rather than calling it clean.
    assert.deepEqual(Object.keys(await treeOf(destination)), ["mine.txt"]);
    assert.equal(await page.locator(".toast-title").first().textContent(), "Job deleted, some files remain");
    assert.match(await page.locator(".toast-message").first().textContent(), /^Deleted \d+ files? from .*1 file TuckVault did not record copying was left in place\./);
  });
});
