// The job screens in Chromium against the real core: the add-job wizard making a job and its
// first backup, the same folder refused as its own backup, a settings save racing a run's stamps,
// a job never run, Docker apps listed by the stand-in docker, typing without repaints, and a
// screenshot of every screen.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, unlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { launchBrowser, openReadyPage } from "./lib/browser.mjs";
import { makeJob, statusText, until } from "./lib/fixtures.mjs";
import { startHarness } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");
const fakes = path.join(here, "../fakes");

const DASH = "\u2014";
const SAME_FOLDER = "The backup cannot go into the same folder it is copying from. Choose a different destination.";
const DEFAULT_EXCLUSIONS = [
  "*.tmp", "*.log", "node_modules", "**/.git", "target", ".next", ".turbo", "dist", ".venv", "venv",
  "__pycache__", "*.pyc", ".pytest_cache", ".mypy_cache", ".ruff_cache",
];
// The keys of a job as the settings file writes them, in their fixed order; the optional ones
// (sources, drive, Home Assistant, staleness) are absent from a job that never set them.
const JOB_KEYS = [
  "id", "name", "source_path", "destination_path", "versioning", "verification", "change_detection",
  "last_verification", "last_backup", "enabled", "auto_sync", "sync_delay_secs", "last_backup_type",
  "last_auto_sync", "exclusion_patterns", "schedule", "last_scheduled_run", "cloud_destinations",
  "compression", "encryption_enabled", "name_encryption", "append_only", "verify_after_backup",
  "auto_backup_on_connect", "power_off_after_backup",
];
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

async function configJobs(harness) {
  const text = await readFile(path.join(harness.configDir, "TuckVault", "config.json"), "utf8");
  return JSON.parse(text).jobs;
}

async function folderWith(root, name, files) {
  const folder = path.join(root, name);
  await mkdir(folder, { recursive: true });
  for (const [file, content] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(folder, file)), { recursive: true });
    await writeFile(path.join(folder, file), content);
  }
  return folder;
}

describe("the job screens against the real core", () => {
  let browser, harness, root;
  before(async () => {
    browser = await launchBrowser();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => browser?.close());
  beforeEach(async () => {
    root = await mkdtemp(path.join(tmpdir(), "tuckvault-e2e-screens-"));
  });
  afterEach(async () => {
    await harness?.stop();
    harness = null;
    await rm(root, { recursive: true, force: true });
  });

  const loadedPage = (options) => openReadyPage(browser, harness, options);

  const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
  const chooseFolder = (answer) => harness.control("dialog", { dialog: "open", answer });

  // Steps 1 and 2 of the wizard with folders from the dialog queue; ends on step 3.
  async function wizardTo3(page, source, destination, shots = false) {
    await page.locator("#btn-add-job").click();
    await page.locator('.add-panel[data-step="0"]').waitFor();
    await chooseFolder(source);
    await page.locator('[data-action="choose-source"]').click();
    await until(async () => (await page.locator('input[data-field="name"]').inputValue()) !== "", "the name from the folder");
    if (shots) {
      await shot(page, "wizard-1-what");
      // Back has nowhere to go from the first step, and looks it.
      const back = page.locator('[data-action="back"]');
      assert.equal(await back.isDisabled(), true);
      assert.notEqual(await back.evaluate((node) => getComputedStyle(node).opacity), "1");
    }
    await page.locator('[data-action="continue"]').click();
    await page.locator('.add-panel[data-step="1"]').waitFor();
    await chooseFolder(destination);
    await page.locator('[data-action="choose-destination"]').click();
    await until(async () => (await page.locator('.set-path[data-field="destinationPath"]').getAttribute("data-path")) === destination, "the backup folder");
    if (shots) await shot(page, "wizard-2-where");
    await page.locator('[data-action="continue"]').click();
    await page.locator('.add-panel[data-step="2"]').waitFor();
  }

  async function openSection(page, section) {
    await page.locator(`.set-rail-i[data-section="${section}"]`).click();
    await page.locator(`.set-pane[data-pane="${section}"]`).waitFor();
  }

  test("the wizard makes one job for a double press, with exactly its defaults, and backs the folder up", async () => {
    harness = await startHarness();
    const source = await folderWith(root, "Documents", { "a.txt": "one", "sub/b.txt": "two" });
    const destination = await folderWith(root, "Backups", {});
    const page = await loadedPage();
    await wizardTo3(page, source, destination, true);
    assert.equal(await page.locator(".add-pick.on").getAttribute("data-mode"), "watch");
    await shot(page, "wizard-3-when");
    await page.locator('[data-action="create"]').dblclick();
    await page.locator(".toast-title", { hasText: "Job created" }).waitFor();
    await page.locator("#status", { hasText: "Backup completed" }).waitFor();

    assert.equal((await harness.argsOf("create_job")).length, 1, "one create for two presses");
    assert.deepEqual(await harness.argsOf("create_job"), [{ name: "Documents", sourcePath: source, destinationPath: destination }]);
    // The run stamps its job just after its last event.
    await until(async () => (await configJobs(harness))[0]?.last_success !== undefined, "the run's stamps");
    const jobs = await configJobs(harness);
    assert.equal(jobs.length, 1);
    const [job] = jobs;
    // A first complete run adds its stamps; everything else is the wizard's promise or the
    // backend's own default.
    assert.deepEqual(Object.keys(job), [...JOB_KEYS, "last_success"]);
    const expected = {
      name: "Documents",
      source_path: source,
      destination_path: destination,
      versioning: { enabled: true, max_versions: 5, keep_last: 10, keep_daily: 7, keep_weekly: 4, keep_monthly: 6 },
      verification: { enabled: false, every_days: 7, share_percent: 20 },
      change_detection: { mode: "stamps", share_percent: 20 },
      last_verification: null,
      enabled: true,
      auto_sync: true,
      sync_delay_secs: 5,
      last_backup_type: "manual",
      last_auto_sync: null,
      exclusion_patterns: DEFAULT_EXCLUSIONS,
      schedule: { enabled: false, scheduleType: "daily", time: "02:00", days: [], dayOfMonth: null },
      last_scheduled_run: null,
      cloud_destinations: [],
      compression: false,
      encryption_enabled: false,
      name_encryption: false,
      append_only: false,
      verify_after_backup: true,
      auto_backup_on_connect: false,
      power_off_after_backup: false,
    };
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(job[key], value, key);
    assert.match(job.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(job.last_backup, RFC3339);
    assert.match(job.last_success, RFC3339);

    assert.equal(await readFile(path.join(destination, "a.txt"), "utf8"), "one");
    assert.equal(await readFile(path.join(destination, "sub", "b.txt"), "utf8"), "two");
    await page.locator('.sb-row').first().waitFor();
    assert.equal(await page.locator(".dp-title").textContent(), "Documents");
    await page.locator('[data-kpi="files"]', { hasText: "2" }).waitFor();
    await shot(page, "detail-after-run");
  });

  test("the other run modes: by hand only, and weekly on the days in the order pressed", async () => {
    harness = await startHarness();
    const cases = [
      {
        mode: "manual",
        choose: async () => {},
        auto_sync: false,
        schedule: { enabled: false, scheduleType: "daily", time: "02:00", days: [], dayOfMonth: null },
      },
      {
        mode: "schedule",
        choose: async (page) => {
          await page.locator('select[data-field="scheduleType"]').selectOption("weekly");
          await page.locator('input[data-field="scheduleTime"]').fill("21:30");
          await page.locator('.set-day[data-day="2"]').click();
          await page.locator('.set-day[data-day="0"]').click();
        },
        auto_sync: false,
        schedule: { enabled: true, scheduleType: "weekly", time: "21:30", days: [2, 0], dayOfMonth: null },
      },
    ];
    const page = await loadedPage();
    for (const c of cases) {
      const source = await folderWith(root, `Folder ${c.mode}`, { "n.txt": c.mode });
      const destination = await folderWith(root, `Copies ${c.mode}`, {});
      await wizardTo3(page, source, destination);
      await page.locator(`.add-pick[data-mode="${c.mode}"]`).click();
      await c.choose(page);
      if (c.mode === "schedule") await shot(page, "wizard-3-weekly");
      await page.locator('[data-action="create"]').click();
      const made = async () => (await configJobs(harness)).find((j) => j.source_path === source);
      await until(async () => (await made())?.last_success !== undefined, `the first run of the ${c.mode} job`);
      const job = await made();
      assert.equal(job.auto_sync, c.auto_sync, c.mode);
      assert.equal(job.sync_delay_secs, 5, c.mode);
      assert.deepEqual(job.schedule, c.schedule, c.mode);
      assert.equal(job.versioning.enabled, true, c.mode);
      assert.equal(job.verify_after_backup, true, c.mode);
      assert.equal(await readFile(path.join(destination, "n.txt"), "utf8"), c.mode);
    }
  });

  test("the same folder as source and backup is refused with its sentence, in the wizard and in the settings", async () => {
    harness = await startHarness();
    const source = await folderWith(root, "Photos", { "p.jpg": "x" });
    const page = await loadedPage();
    // A trailing slash or another letter case is still the same folder to this rule.
    for (const same of [source, `${source}/`, source.replace("Photos", "PHOTOS")]) {
      await page.locator("#btn-add-job").click();
      await chooseFolder(source);
      await page.locator('[data-action="choose-source"]').click();
      await page.locator('input[data-field="name"]').waitFor();
      await until(async () => (await page.locator('input[data-field="name"]').inputValue()) === "Photos", "the name");
      await page.locator('[data-action="continue"]').click();
      await chooseFolder(same);
      await page.locator('[data-action="choose-destination"]').click();
      await until(async () => (await page.locator('.set-path[data-field="destinationPath"]').getAttribute("data-path")) === same, "the folder");
      await page.locator('[data-action="continue"]').click();
      const error = page.locator('[data-role="add-error"]');
      await error.filter({ hasText: SAME_FOLDER }).waitFor();
      assert.equal(await page.locator(".add-panel").getAttribute("data-step"), "1", same);
      await shot(page, "wizard-2-refused");
      await page.locator('[data-action="cancel"]').click();
    }
    assert.equal((await harness.argsOf("create_job")).length, 0);

    await makeJob(harness, "Music", { "m.mp3": "la" }, root);
    await page.reload();
    await page.locator("#status", { hasText: "Ready" }).waitFor();
    await page.locator('[data-action="edit"]').click();
    const sourcePath = await page.locator('.set-path[data-field="sourcePath"]').getAttribute("data-path");
    await chooseFolder(`${sourcePath}/`);
    await page.locator('[data-action="choose-destination"]').click();
    await until(async () => (await page.locator('.set-path[data-field="destinationPath"]').getAttribute("data-path")) === `${sourcePath}/`, "the folder");
    await page.locator('[data-action="save"]').click();
    await page.locator(".set-errors > div", { hasText: SAME_FOLDER }).waitFor();
    assert.deepEqual(await page.locator(".set-errors > div").allTextContents(), [SAME_FOLDER]);
    await shot(page, "settings-refused");
    assert.equal((await harness.argsOf("update_job")).length, 0, "nothing is sent");
  });

  test("a backup folder inside the source, or holding it, is refused on its step in the core's words", async () => {
    harness = await startHarness();
    const source = await folderWith(root, "Photos", { "p.jpg": "x", "Albums/a.jpg": "y" });
    const page = await loadedPage();
    await page.locator("#btn-add-job").click();
    await chooseFolder(source);
    await page.locator('[data-action="choose-source"]').click();
    await until(async () => (await page.locator('input[data-field="name"]').inputValue()) === "Photos", "the name");
    await page.locator('[data-action="continue"]').click();
    const error = page.locator('[data-role="add-error"]');
    const cases = [
      [path.join(source, "Albums"), `The backup folder ${path.join(source, "Albums")} is inside ${source}, the folder this job backs up,`],
      [root, `The folder this job backs up, ${source}, is inside its backup folder ${root},`],
    ];
    for (const [folder, opening] of cases) {
      await chooseFolder(folder);
      await page.locator('[data-action="choose-destination"]').click();
      // Said as soon as the folder is chosen, and Continue stays on the step.
      await until(async () => (await error.textContent()).startsWith(opening), `the refusal of ${folder}`);
      await page.locator('[data-action="continue"]').click();
      await new Promise((done) => setTimeout(done, 300));
      assert.equal(await page.locator(".add-panel").getAttribute("data-step"), "1", folder);
      assert.ok((await error.textContent()).startsWith(opening));
      assert.equal(await page.locator(".toast").count(), 0, "no toast besides the step's own line");
    }
    await shot(page, "wizard-2-inside-the-source");
    const elsewhere = await folderWith(path.dirname(root), path.basename(root) + "-copies", {});
    try {
      await chooseFolder(elsewhere);
      await page.locator('[data-action="choose-destination"]').click();
      await until(async () => (await error.isHidden()), "the refusal to go");
      await page.locator('[data-action="continue"]').click();
      await page.locator('.add-panel[data-step="2"]').waitFor();
    } finally {
      await rm(elsewhere, { recursive: true, force: true });
    }
    assert.equal((await harness.argsOf("create_job")).length, 0);
  });

  test("unsaved job settings are never dropped without asking when another job or screen is chosen", async () => {
    harness = await startHarness();
    const thesis = await makeJob(harness, "Thesis", { "a.txt": "a" }, root);
    const photos = await makeJob(harness, "Photos", { "p.jpg": "p" }, root);
    const page = await loadedPage();
    const row = (job) => page.locator(`.sb-row[data-job="${job.id}"]`);
    await row(thesis).click();
    await page.locator('[data-action="edit"]').click();
    const name = page.locator('input[data-field="name"]');
    await name.fill("Thesis drafts");
    const asked = async () => (await harness.argsOf("plugin:dialog|ask")).length;

    // No keeps the screen and what was typed; the sidebar, Add job and Settings all ask.
    for (const [what, press] of [
      ["another job", () => row(photos).click()],
      ["the same job", () => row(thesis).click()],
      ["Add job", () => page.locator("#btn-add-job").click()],
      ["Settings", () => page.locator("#btn-settings").click()],
    ]) {
      const before = await asked();
      await press();
      await until(async () => (await asked()) === before + 1, `the question for ${what}`);
      await new Promise((done) => setTimeout(done, 200));
      assert.equal(await name.inputValue(), "Thesis drafts", what);
    }
    const [question] = (await harness.argsOf("plugin:dialog|ask")).slice(-1);
    assert.equal(question.message, "Your changes to the settings of Thesis are not saved. Leave them unsaved?");

    // Yes leaves them unsaved and goes where the person pressed.
    await harness.control("dialog", { dialog: "ask", answer: true });
    await row(photos).click();
    await page.locator(".dp-title", { hasText: "Photos" }).waitFor();
    assert.equal((await harness.argsOf("update_job")).length, 0);
    assert.deepEqual((await configJobs(harness)).map((job) => job.name), ["Thesis", "Photos"]);

    // A screen opened and left as it was asks nothing.
    const before = await asked();
    await page.locator('[data-action="edit"]').click();
    await page.locator(".set-panel").waitFor();
    await row(thesis).click();
    await page.locator(".dp-title", { hasText: "Thesis" }).waitFor();
    assert.equal(await asked(), before);
  });

  test("an edit saved while runs write their stamps keeps both the edit and the stamps", async () => {
    harness = await startHarness();
    const job = await makeJob(harness, "Stamps", { "a.txt": "one" }, root);
    const editor = await loadedPage();
    await editor.locator('[data-action="edit"]').click();
    await editor.locator('input[data-field="name"]').fill("Stamps renamed");
    await openSection(editor, "Safety");
    await editor.locator('[data-row="compression"] .set-toggle').click();

    // A run finishes while the screen is open: the page reloads its jobs behind the screen.
    const loads = (await harness.argsOf("get_jobs")).length;
    assert.equal((await harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } })).ok, true);
    await until(async () => (await harness.argsOf("get_jobs")).length > loads, "the reload after the run");
    await until(async () => (await configJobs(harness))[0].last_success !== undefined, "the run's stamps");
    const [ran] = await configJobs(harness);
    assert.match(ran.last_backup, RFC3339);
    assert.equal(await editor.locator(".set-panel").count(), 1, "the screen survives the reload");
    await editor.locator('[data-action="save"]').click();
    await editor.locator(".toast-title", { hasText: "Saved" }).waitFor();
    let [saved] = await configJobs(harness);
    assert.equal(saved.name, "Stamps renamed");
    assert.equal(saved.compression, true);
    for (const stamp of ["last_backup", "last_backup_type", "last_success"]) assert.equal(saved[stamp], ran[stamp], stamp);

    // A run held at its ransomware question; a save lands before it writes its stamps.
    await writeFile(path.join(job.source_path, "report.locked"), "??");
    const running = harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    await editor.locator("#ransomware-modal:not(.hidden)").waitFor();
    const late = await loadedPage();
    await late.locator('[data-action="edit"]').click();
    await late.locator('input[data-field="name"]').fill("Stamps again");
    await late.locator('[data-action="save"]').click();
    await late.locator(".toast-title", { hasText: "Saved" }).waitFor();
    [saved] = await configJobs(harness);
    assert.equal(saved.name, "Stamps again");
    assert.equal(saved.last_backup, ran.last_backup, "the held run has written nothing yet");
    await editor.locator("#ransomware-proceed").click();
    assert.equal((await running).ok, true);
    const [after] = await configJobs(harness);
    assert.equal(after.name, "Stamps again");
    assert.equal(after.compression, true);
    assert.notEqual(after.last_backup, ran.last_backup);
    assert.ok(Date.parse(after.last_backup) > Date.parse(ran.last_backup));
    await late.context().close();
  });

  test("a job never run shows dashes, never zeros, and says it was never backed up or checked", async () => {
    harness = await startHarness();
    await makeJob(harness, "Fresh", { "f.txt": "f" }, root);
    const page = await loadedPage();
    await page.locator(".dp-plate").waitFor();
    // This page's size request has had its answer before the figures are read. The harness's
    // list of calls cannot tell: the page loaded before the first-run reload may have asked too.
    await until(
      () =>
        page.evaluate(() => {
          const asked = [...window.__TUCKVAULT_SENT__.values()].filter((m) => m.cmd === "backup_size");
          return asked.some((m) => window.__TUCKVAULT_ITEMS__.some((i) => i.id === m.id));
        }),
      "the size reply",
    );
    const figures = {};
    for (const kpi of ["held", "files", "stored", "last", "ran"]) {
      figures[kpi] = await page.locator(`[data-kpi="${kpi}"]`).textContent();
    }
    assert.deepEqual(figures, { held: DASH, files: DASH, stored: DASH, last: DASH, ran: DASH });
    assert.equal(await page.locator(".dp-status").textContent(), "Never backed up");
    assert.equal(await page.locator(".dp-held").count(), 0);
    assert.deepEqual(await page.locator(".dp-none").allTextContents(), [
      "Never backed upPress Back up now to make the first copy.",
      "This backup has never been checkedCheck integrity re-reads every recorded checksum. Browse history has a stronger one that puts a few files back and compares them.",
    ]);
    assert.equal(await page.locator(".dp-checks .dp-sect-r").textContent(), "never checked");
    assert.equal(await page.locator(".dp-stack-wrap .dp-sect-r").first().textContent(), "versioning off");
    await shot(page, "detail-never-run");
  });

  test("a run that was refused says why on its line in the version stack", async () => {
    harness = await startHarness();
    const job = await makeJob(harness, "Away", { "a.txt": "one" }, root);
    const page = await loadedPage();
    await page.locator('[data-action="run"]').click();
    await page.locator("#status", { hasText: "Backup completed" }).waitFor();
    // Its folder is gone from a disk that is still there, and the job has backed up into it before.
    await rm(job.destination_path, { recursive: true, force: true });
    await page.locator('[data-action="run"]').click();
    const top = page.locator('.dp-layer[data-layer="0"]');
    await top.locator(".dp-layer-why").waitFor();
    // Told there once: the line keeps only what it is about, and no toast says it again.
    await page.locator("#status", { hasText: /^Backup failed$/ }).waitFor();
    await until(async () => (await page.locator(".toast", { hasText: "is gone" }).count()) === 0, "no toast of it");
    assert.equal(await top.locator(":scope > span").nth(1).textContent(), "Failed");
    assert.equal(
      await top.locator(".dp-layer-why").textContent(),
      `The backup folder ${job.destination_path} is gone: this job has backed up into it before, and it is no longer there although the folder that held it is. Nothing was copied, and it is not made again on its own in case it was moved on purpose. To start the backup afresh there, create the folder ${job.destination_path} again, or choose another backup folder for this job.`,
    );
    // The successful run below it has nothing to explain.
    assert.equal(await page.locator('.dp-layer[data-layer="1"] .dp-layer-why').count(), 0);
    await shot(page, "detail-refused-run");
  });

  test("Docker apps come from the stand-in docker: a failed listing, then the picker fills an app and a database", async () => {
    const state = path.join(root, "docker");
    await mkdir(state);
    const immich = await folderWith(root, "immich", { ".env": "DB_DATABASE_NAME=immich\nDB_USERNAME=postgres\n" });
    const wiki = await folderWith(root, "wiki", {});
    await writeFile(
      path.join(state, "ps-all"),
      `immich\t${immich}\timmich_server\tghcr.io/immich-app/server\trunning\n` +
        `immich\t${immich}\timmich_db\tpostgres:14\texited\n` +
        `wiki\t${wiki}\twiki-db-1\tpostgres:16\trunning\n`,
    );
    const daemonDown = "Cannot connect to the Docker daemon. Is the docker daemon running?";
    await writeFile(path.join(state, "fail-ps"), daemonDown);
    harness = await startHarness({
      env: { PATH: `${fakes}:${process.env.PATH}`, TUCKVAULT_FAKE_DOCKER_STATE: state },
    });
    await makeJob(harness, "Server", { "s.txt": "s" }, root);
    const page = await loadedPage();
    await page.locator('[data-action="edit"]').click();
    await openSection(page, "Sources");

    await page.locator('[data-kind="docker_app"] [data-action="add"]').click();
    const appSource = page.locator('[data-row="source"][data-source="docker_app-1"]');
    await appSource.waitFor();
    await page.locator('[data-action="choose-app"]').click();
    await page.locator(".set-warn", { hasText: `Could not list the Docker apps: ${daemonDown}` }).waitFor();

    await unlink(path.join(state, "fail-ps"));
    await page.locator('[data-action="choose-app"]').click();
    const apps = page.locator('[data-row="project"]');
    await apps.nth(1).waitFor();
    assert.deepEqual(await apps.locator(".set-label").allTextContents(), ["immich", "wiki"]);
    assert.equal(
      await apps.first().locator(".set-hint").textContent(),
      `${immich} \u00b7 immich_db (exited), immich_server (running)`,
    );
    await shot(page, "sources-docker-picker");
    await apps.first().locator('[data-action="use"]').click();
    await page.locator('[data-row="project"]').first().waitFor({ state: "detached" });
    assert.equal(await appSource.locator(".set-label").textContent(), "immich Docker app");
    assert.equal(await page.locator('[data-hint="app"]').textContent(), `immich \u00b7 ${immich}`);
    // Reading with extra permission is offered here, on Linux; its Allow waits for the switch.
    assert.equal(await page.locator('[data-row="allowFolder"]').count(), 0);
    await page.locator('[data-row="privileged"] .set-toggle').click();
    assert.equal(await page.locator('[data-row="allowFolder"] [data-action="allow"]').isEnabled(), true);
    await page.locator('[data-row="privileged"] .set-toggle').click();

    await page.locator('[data-kind="postgres"] [data-action="add"]').click();
    await page.locator('[data-row="source"][data-source="postgres-1"]').waitFor();
    await page.locator('[data-action="choose-app"]').click();
    await page.locator('[data-row="project"]').first().locator('[data-action="use"]').click();
    await page.locator(".set-hint", { hasText: "Filled in from immich. Check the names before saving." }).waitFor();
    assert.equal(await page.locator('input[data-field="container"]').inputValue(), "immich_db");
    assert.equal(await page.locator('input[data-field="database"]').inputValue(), "immich");
    assert.equal(await page.locator('input[data-field="user"]').inputValue(), "postgres");
    await shot(page, "sources-postgres-filled");

    await page.locator('[data-action="save"]').click();
    await page.locator(".toast-title", { hasText: /^Saved/ }).waitFor();
    const [job] = await configJobs(harness);
    const sources = job.sources.map(({ id, name, kind, project, working_dir, container, database, user }) =>
      ({ id, name, kind, project, working_dir, container, database, user }));
    assert.deepEqual(sources, [
      { id: "docker_app-1", name: "immich", kind: "docker_app", project: "immich", working_dir: immich, container: undefined, database: undefined, user: undefined },
      { id: "postgres-1", name: "Postgres database", kind: "postgres", project: undefined, working_dir: undefined, container: "immich_db", database: "immich", user: "postgres" },
    ]);
  });

  test("typing in the settings never repaints: the box, its caret and its focus stay, and what follows it is patched", async () => {
    harness = await startHarness();
    await makeJob(harness, "Typing", { "t.txt": "t" }, root);
    const page = await loadedPage();
    await page.locator('[data-action="edit"]').click();
    await page.locator(".set-panel").waitFor();
    // Every element taken out of the screen is recorded; typing may take out only the refusals
    // and a badge that has dropped to nothing.
    await page.evaluate(() => {
      window.__REMOVED__ = [];
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.removedNodes) if (node.nodeType === 1) window.__REMOVED__.push(node.className);
        }
      }).observe(document.querySelector(".detail-content"), { childList: true, subtree: true });
    });

    // The refusal goes with the first character typed, and the box is the same one.
    const name = page.locator('input[data-field="name"]');
    await name.fill("");
    await page.locator('[data-action="save"]').click();
    await page.locator(".set-errors > div", { hasText: "Give this backup job a name." }).waitFor();
    await page.evaluate(() => (window.__REMOVED__ = []));

    const cases = [
      { section: "General", box: 'input[data-field="name"]', start: null, caret: 0, type: "Tying", patched: [".set-title", "Tying"] },
      { section: "General", box: 'input[data-field="name"]', start: null, caret: 2, type: "p", patched: [".set-title", "Typing"] },
      { section: "General", box: 'input[data-field="name"]', start: null, caret: 6, type: " job", patched: [".set-title", "Typing job"] },
      {
        section: "Versions",
        box: 'input[data-field="keepLast"]',
        before: async () => page.locator('[data-row="versioningEnabled"] .set-toggle').click(),
        start: null,
        caret: 2,
        type: "5",
        patched: ['[data-patch="retention"]', "Up to 122 snapshots: the last 105 runs, then one a day for 7 days, then one a week for 4 weeks, then one a month for 6 months."],
      },
      { section: "Exclusions", box: 'textarea[data-field="exclusionText"]', start: "*.tmp\n*.log", caret: 5, type: "\n*.bak", patched: ['[data-badge="Exclusions"]', "3"] },
      { section: "Schedule", box: 'input[data-field="staleAfterDays"]', start: null, caret: 0, type: "12", patched: ['[data-hint="staleAfterDays"]', "Says so after 12 days without a complete backup."] },
    ];
    let section = "General";
    for (const c of cases) {
      const what = `${c.section} ${c.box}`;
      if (c.section !== section) await openSection(page, c.section);
      section = c.section;
      await c.before?.();
      const box = page.locator(c.box);
      if (c.start !== null) {
        // Filling is typing too; the caret is then put where the case says.
        await box.fill(c.start);
      }
      await box.evaluate((node, caret) => {
        node.focus();
        node.setSelectionRange(caret, caret);
        window.__BOX__ = node;
        window.__PANEL__ = node.closest(".set-panel");
        window.__REMOVED__ = [];
      }, c.caret);
      let caret = c.caret;
      for (const ch of c.type) {
        await page.keyboard.type(ch);
        caret += 1;
        const seen = await page.evaluate(() => ({
          same: document.activeElement === window.__BOX__ && window.__BOX__.isConnected && window.__PANEL__.isConnected,
          caret: window.__BOX__.selectionStart,
        }));
        assert.deepEqual(seen, { same: true, caret }, `${what} after ${JSON.stringify(ch)}`);
      }
      const removed = await page.evaluate(() => window.__REMOVED__);
      assert.deepEqual(removed.filter((cls) => !/^set-(errors|badge)$/.test(cls)), [], `${what}: nothing rebuilt`);
      assert.equal(await page.locator(c.patched[0]).first().textContent(), c.patched[1], what);
      assert.equal(await page.locator(".set-errors").count(), 0, `${what}: the refusal is gone`);
    }
    // The examples under the patterns keep their spacing on screen.
    await openSection(page, "Exclusions");
    assert.equal(
      await page.locator('.set-pane[data-pane="Exclusions"] > .set-hint').innerText(),
      "Examples: *.tmp   node_modules   **/.git   target",
    );
    // What was typed is in the model: another section and back draws it again.
    await openSection(page, "General");
    assert.equal(await page.locator('input[data-field="name"]').inputValue(), "Typing job");
  });

  test("screenshots of the settings sections and the sources pane, at the window's size", async () => {
    harness = await startHarness();
    const job = await makeJob(harness, "Everything", { "e.txt": "e" }, root);
    await harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    const page = await loadedPage();
    await shot(page, "detail");
    await page.locator('[data-action="edit"]').click();
    for (const section of ["General", "Sources", "Schedule", "Versions", "Exclusions", "Safety", "Destinations"]) {
      await openSection(page, section);
      if (section === "Versions") await page.locator('[data-row="versioningEnabled"] .set-toggle').click();
      if (section === "Schedule") await page.locator('[data-row="scheduleEnabled"] .set-toggle').click();
      await shot(page, `settings-${section.toLowerCase()}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${section}: ${overflow}px wider than the window`);
      // Every control stays inside the row it belongs to.
      const outside = await page.evaluate(() =>
        [...document.querySelectorAll(".set-pane .set-row .set-ctl > *")]
          .filter((node) => node.getBoundingClientRect().right > node.closest(".set-row").getBoundingClientRect().right + 0.5)
          .map((node) => node.dataset.field ?? node.className),
      );
      assert.deepEqual(outside, [], `${section}: controls past their row`);
    }
    await openSection(page, "Sources");
    for (const kind of ["folder", "home_assistant", "system_info"]) {
      await page.locator(`[data-kind="${kind}"] [data-action="add"]`).click();
      await shot(page, `sources-${kind}`);
    }
    assert.equal(await statusText(page), "Ready");
  });
});
