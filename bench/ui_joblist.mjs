// The job list under load, in Chromium through the browser harness against the real core:
//   draw    200 jobs with 500 history records each, then with 50 each (10,000 in all, the most
//           the history keeps): the time from get_jobs answering to the list drawn (its 200 rows
//           in the page and a frame painted), the part of it after the last history reply (the
//           page's own work), and the job list's drawing alone, called in the page on the same
//           data; target 150 ms. Medians of a few loads.
//   typing  keystrokes in a text field of a full-pane screen, with the job list and the pane
//           watched: every change they see outside the field is a repaint the typing caused.
//           Then a background refresh (a run of another job completing) while the field has text:
//           the screen must stay the one the user types in.
//
//   node bench/ui_joblist.mjs        (TUCKVAULT_UI_HARNESS=build-bench/tuckvault-ui-harness, as scripts/bench sets it)
//   BENCH_ROWS="500 typing" node bench/ui_joblist.mjs   (rows: 500, 50, typing)
//
// The history keeps at most 10,000 records in all, so 200 × 500 is more than a real folder holds;
// the file is written here directly, and the core reads it as it reads any history.
import { mkdir, rename, writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser, openPage } from "../tests/e2e/lib/browser.mjs";
import { startHarness } from "../tests/e2e/lib/harness.mjs";

const JOBS = 200;
const ROWS = (process.env.BENCH_ROWS ?? "500 50 typing").split(/\s+/);
const TARGET_MS = 150;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function makeJobs(harness) {
  const jobs = [];
  for (let i = 0; i < JOBS; i++) {
    const folder = path.join(harness.configDir, "data", `job-${i}`);
    await mkdir(path.join(folder, "source"), { recursive: true });
    const made = await harness.control("invoke", {
      cmd: "create_job",
      args: { name: `Job ${i}`, sourcePath: path.join(folder, "source"), destinationPath: path.join(folder, "copies") },
    });
    if (!made.ok) throw new Error(`create_job: ${made.error}`);
    jobs.push(made.value);
  }
  return jobs;
}

// RECORDS runs per job, spread over the last 60 days, a few of them failed or partial.
async function writeHistory(harness, jobs, RECORDS) {
  const now = Date.now();
  const records = [];
  for (let r = 0; r < RECORDS; r++) {
    for (const job of jobs) {
      const started = new Date(now - (RECORDS - r) * ((60 * 86400e3) / RECORDS));
      const status = r % 37 === 0 ? "failed" : r % 23 === 0 ? "partial_failure" : "success";
      records.push({
        id: `${job.id.slice(0, 8)}-${r}`,
        jobId: job.id,
        jobName: job.name,
        startedAt: started.toISOString(),
        completedAt: new Date(started.getTime() + 4000).toISOString(),
        durationSecs: 4,
        backupType: r % 5 === 0 ? "scheduled" : "manual",
        status,
        filesCopied: r % 11,
        filesSkipped: 100,
        errorsCount: status === "success" ? 0 : 1,
        errorMessages: status === "success" ? [] : ["Could not read a file"],
        sourcePath: job.source_path,
        destinationPath: job.destination_path,
        cloudFilesUploaded: 0,
        bytesCopied: 1024 * (r % 11),
        filesVerified: null,
      });
    }
  }
  const file = path.join(harness.configDir, "TuckVault", "history.json");
  await writeFile(file + ".new", JSON.stringify({ version: 1, records }));
  await rename(file + ".new", file);
}

// Notes when the list holds every row, and the frame after it.
const drawProbe = (jobs) => `(() => {
  window.__drawn = null;
  const look = () => {
    const list = document.getElementById("job-list");
    if (!list || list.querySelectorAll(".sb-row").length < ${jobs}) return false;
    const inserted = performance.now();
    requestAnimationFrame(() => setTimeout(() => (window.__drawn = { inserted, painted: performance.now() })));
    return true;
  };
  const watch = new MutationObserver(() => look() && watch.disconnect());
  document.addEventListener("DOMContentLoaded", () => watch.observe(document.body, { childList: true, subtree: true }));
})();`;

async function measureLoad(page, harness) {
  await page.waitForFunction(() => window.__drawn !== null, null, { timeout: 120000 });
  const { drawn, items, times } = await page.evaluate(() => ({
    drawn: window.__drawn,
    items: window.__TUCKVAULT_ITEMS__,
    times: window.__TUCKVAULT_ITEM_TIMES__,
  }));
  const calls = await harness.calls();
  const ids = (cmd) => new Set(calls.filter((c) => c.cmd === cmd).map((c) => c.id));
  const arrival = (set) => items.map((item, i) => (set.has(item.id) && "ok" in item ? times[i] : null)).filter((t) => t !== null);
  const jobsAt = Math.min(...arrival(ids("get_jobs")));
  const historyIds = new Set([...ids("get_backup_history"), ...ids("get_checks")]);
  const lastHistory = Math.max(...arrival(historyIds).filter((t) => t <= drawn.inserted));
  const firstHistory = items.find((item) => ids("get_backup_history").has(item.id) && item.ok);
  return {
    total: drawn.painted - jobsAt,
    drawing: drawn.painted - lastHistory,
    recordsPerJob: Array.isArray(firstHistory?.value) ? firstHistory.value.length : 0,
    listAlone: await listDrawingAlone(page),
  };
}

// The job list's own drawing, on the data the page was given, into a list element of the same
// page: the median of 5 calls, each followed by a layout.
async function listDrawingAlone(page) {
  return page.evaluate(async () => {
    const { renderSidebarList } = await import("/js/screens/sidebar.js");
    const items = window.__TUCKVAULT_ITEMS__;
    const jobs = items.find((item) => Array.isArray(item.value) && item.value[0]?.exclusion_patterns)?.value ?? [];
    const history = {};
    for (const item of items) {
      if (!Array.isArray(item.value) || !item.value[0]?.jobId || !("filesCopied" in item.value[0])) continue;
      history[item.value[0].jobId] = item.value;
    }
    const list = document.getElementById("job-list");
    const times = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      renderSidebarList(list, jobs, history, jobs[0]?.id ?? null, Date.now(), { onSelect: () => {} });
      void list.offsetHeight;
      times.push(performance.now() - start);
    }
    return times.sort((a, b) => a - b)[2];
  });
}

async function measureDraw(browser, harness, loads) {
  const figures = [];
  for (let i = 0; i < loads; i++) {
    const page = await openPage(browser, harness, { initScripts: [{ content: drawProbe(JOBS) }] });
    await page.evaluate(() => localStorage.setItem("tuckvault.onboarded", "1"));
    figures.push(await measureLoad(page, harness));
    await page.context().close();
  }
  return figures;
}

async function drawRow(browser, harness, jobs, records, loads) {
  await writeHistory(harness, jobs, records);
  const draws = await measureDraw(browser, harness, loads);
  const value = (key) => median(draws.map((d) => d[key]));
  const figure = (key) => value(key).toFixed(1);
  const verdict = (key) => (value(key) <= TARGET_MS ? "met" : "NOT MET");
  console.log(`job list: ${JOBS} jobs, ${draws[0].recordsPerJob} history records each (as the core answered), median of ${loads} loads`);
  console.log(`  get_jobs answered -> list drawn:    ${figure("total")} ms (the history's ${JOBS * 2} replies included)`);
  console.log(`  last history reply -> list drawn:  ${figure("drawing")} ms (target ${TARGET_MS} ms: ${verdict("drawing")})`);
  console.log(`  the list's drawing alone:          ${figure("listAlone")} ms (target ${TARGET_MS} ms: ${verdict("listAlone")})`);
}

// The first text field of a full-pane screen this build offers, or null.
async function openTextField(page) {
  for (const opener of ["#btn-settings", "#btn-add-job"]) {
    await page.locator(opener).click();
    // A field the user can type into: a read-only path box is filled by the folder picker.
    const field = page
      .locator(['input[type="text"]', "input:not([type])", "textarea"].map((f) => `.detail-content ${f}:not([readonly]):not([disabled])`).join(", "))
      .first();
    if (await field.count()) return field;
  }
  return null;
}

async function measureTyping(browser, harness, jobs) {
  const page = await openPage(browser, harness, { initScripts: [{ content: drawProbe(JOBS) }] });
  await page.waitForFunction(() => window.__drawn !== null, null, { timeout: 120000 });
  const field = await openTextField(page);
  if (!field) {
    await page.context().close();
    return null;
  }
  await field.click();
  await page.evaluate(() => {
    window.__repaints = 0;
    const field = document.activeElement;
    // Writing an attribute or a text the value it already has changes nothing on screen.
    const visible = (change) =>
      change.type === "childList" ||
      (change.type === "attributes"
        ? change.oldValue !== change.target.getAttribute(change.attributeName)
        : change.oldValue !== change.target.data);
    const watch = new MutationObserver((changes) => {
      for (const change of changes) if (!field.contains(change.target) && visible(change)) window.__repaints++;
    });
    for (const id of ["job-list", "detail-panel"]) watch.observe(document.getElementById(id), {
        childList: true,
        subtree: true,
        attributes: true,
        attributeOldValue: true,
        characterData: true,
        characterDataOldValue: true,
      });
  });
  const text = "Typing into the field, one key at a time";
  await page.keyboard.type(text);
  const repaints = await page.evaluate(() => window.__repaints);
  const screen = await page.evaluate(() => (window.__screen = document.querySelector(".detail-content")) !== null);
  await harness.control("event", { event: "backup-complete", payload: { jobId: jobs[1].id, status: "success", filesCopied: 1 } });
  await page.waitForTimeout(1000);
  const kept = await page.evaluate(() => document.querySelector(".detail-content") === window.__screen);
  const value = await field.inputValue();
  await page.context().close();
  return { keys: text.length, repaints, kept: screen && kept && value.endsWith(text) };
}

const harness = await startHarness({ maxSeconds: 600 });
const browser = await launchBrowser();
try {
  const jobs = await makeJobs(harness);
  if (ROWS.includes("500")) await drawRow(browser, harness, jobs, 500, 3);
  if (ROWS.includes("50")) await drawRow(browser, harness, jobs, 50, 5);
  const typing = ROWS.includes("typing") ? await measureTyping(browser, harness, jobs) : undefined;
  if (typing === null) console.log("typing: this build has no text field on a full-pane screen yet");
  else if (typing) {
    console.log(`typing: ${typing.keys} keys, ${typing.repaints} repaints of the list or pane (target 0: ${typing.repaints === 0 ? "met" : "NOT MET"})`);
    console.log(`  background refresh while typing: screen and its text ${typing.kept ? "kept (target met)" : "LOST (target NOT MET)"}`);
  }
} finally {
  await browser.close();
  await harness.stop();
}
