// The point-in-time browser over a 100,000-file point in time, in Chromium against the real core
// (the browser harness): how long after the listing's answer reaches the page its first 500 rows
// are drawn (target 100 ms), and how long from a keystroke in the search box to the redrawn rows,
// the 180 ms debounce included (target 250 ms). Prints the figures as JSON lines, with whether
// each target is met.
//
//   node bench/browser_snapshots.mjs [--files N] [--rounds R]
//
// Needs build-bench/tuckvault-ui-harness (scripts/bench builds it; TUCKVAULT_UI_HARNESS names it) and tests/e2e's packages (scripts/setup).
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { launchBrowser, openPage } from "../tests/e2e/lib/browser.mjs";
import { makeJob } from "../tests/e2e/lib/fixtures.mjs";
import { startHarness } from "../tests/e2e/lib/harness.mjs";
import { SEARCH_DEBOUNCE_MS } from "../ui/js/screens/snapshots.js";

const { values } = parseArgs({ options: { files: { type: "string", default: "100000" }, rounds: { type: "string", default: "5" } } });
const FILES = Number(values.files);
const ROUNDS = Number(values.rounds);
const PER_FOLDER = 1000;

async function writeSource(source) {
  for (let folder = 0; folder * PER_FOLDER < FILES; folder++) {
    const dir = path.join(source, `folder-${String(folder).padStart(3, "0")}`);
    await mkdir(dir, { recursive: true });
    const writes = [];
    for (let i = 0; i < PER_FOLDER && folder * PER_FOLDER + i < FILES; i++) {
      writes.push(writeFile(path.join(dir, `entry-${String(i).padStart(4, "0")}.txt`), `${folder}:${i}`));
    }
    await Promise.all(writes);
  }
}

// In the page: the time the listing's answer arrived, and the time its rows were drawn (the
// frame after they are in the document).
function watchListings(debounce) {
  window.__BENCH__ = { answers: [] };
  window.__BENCH_DEBOUNCE__ = debounce;
  window.__TUCKVAULT_HOLD__ = (item, sent) => {
    if (sent.get(item.id)?.cmd === "list_snapshot_entries") window.__BENCH__.answers.push(performance.now());
    return false;
  };
}

// In the page: resolves when the listing shows `count` rows (the first at `first`, when given),
// with the time they were in the document and the time of the frame after, when they were drawn.
function rowsDrawn({ count, first }) {
  return new Promise((resolve) => {
    const shown = () => {
      const rows = document.querySelectorAll(".snap-list .snap-row");
      return rows.length === count && (!first || rows[0].dataset.path === first);
    };
    const done = () => {
      const inDocument = performance.now();
      requestAnimationFrame(() => setTimeout(() => resolve({ inDocument, painted: performance.now() }), 0));
    };
    if (shown()) return done();
    const watcher = new MutationObserver(() => {
      if (!shown()) return;
      watcher.disconnect();
      done();
    });
    watcher.observe(document.getElementById("detail-panel"), { childList: true, subtree: true });
  });
}

// In the page: opens a folder of 1,000 files (the core answers 500 rows) and measures from the
// listing's answer to its rows drawn.
async function openFolder({ folder, draw }) {
  const rowsDrawn = new Function(`return (${draw})`)();
  const before = window.__BENCH__.answers.length;
  document.querySelector(`.snap-row[data-path="${folder}"]`).click();
  const { inDocument, painted } = await rowsDrawn({ count: 500, first: `${folder}/entry-0000.txt` });
  const answered = window.__BENCH__.answers[before];
  return { inDocument: inDocument - answered, painted: painted - answered };
}

// In the page: the search box holds "{folder}/entry-0" (1,000 matches, 500 rows); one more
// character, as a keystroke delivers it, narrows the search to that folder's entry-0700 …
// entry-0799, and the time runs to those rows drawn. A search covers the whole point in time.
async function narrowByOneKey({ folder, draw }) {
  const rowsDrawn = new Function(`return (${draw})`)();
  const box = document.querySelector('[data-role="search"]');
  const asked = window.__BENCH__.answers.length;
  box.focus();
  box.value = `${folder}/entry-0`;
  box.dispatchEvent(new Event("input", { bubbles: true }));
  // The folder already shows 500 rows: wait for the search's own answer, and its drawing.
  while (window.__BENCH__.answers.length === asked) await new Promise((resolve) => setTimeout(resolve, 20));
  await new Promise((resolve) => setTimeout(resolve, 100));
  // Every repaint rebuilds the screen, the search box included.
  const fresh = document.querySelector('[data-role="search"]');
  const before = window.__BENCH__.answers.length;
  const keyAt = performance.now();
  fresh.value = `${folder}/entry-07`;
  fresh.dispatchEvent(new Event("input", { bubbles: true }));
  const { painted } = await rowsDrawn({ count: 100, first: `${folder}/entry-0700.txt` });
  // The part the core took: from the request (the debounce after the key) to its answer.
  const core = window.__BENCH__.answers[before] - keyAt - window.__BENCH_DEBOUNCE__;
  return { total: painted - keyAt, core };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const round = (ms) => Math.round(ms * 10) / 10;

async function main() {
  const root = await mkdtemp(path.join(tmpdir(), "tuckvault-bench-snap-"));
  const harness = await startHarness({ maxSeconds: 1800 });
  const browser = await launchBrowser();
  try {
    const job = await makeJob(harness, "Bench", {}, root);
    await writeSource(job.source_path);
    const started = Date.now();
    const ran = await harness.control("invoke", { cmd: "start_backup", args: { jobId: job.id } });
    if (!ran.ok) throw new Error(`start_backup: ${ran.error}`);
    console.error(`backed up ${FILES} files in ${((Date.now() - started) / 1000).toFixed(1)} s`);

    const page = await openPage(browser, harness);
    await page.evaluate(() => localStorage.setItem("tuckvault.onboarded", "1"));
    await page.reload();
    await page.locator("#status", { hasText: "Ready" }).waitFor();
    await page.evaluate(watchListings, SEARCH_DEBOUNCE_MS);
    await page.locator('[data-action="snapshots"]').click();
    await page.locator('.snap-row[data-path="folder-000"]').waitFor();

    const firstRows = [];
    const keystrokes = [];
    const draw = rowsDrawn.toString();
    for (let r = 0; r < ROUNDS; r++) {
      const folder = `folder-${String(r).padStart(3, "0")}`;
      firstRows.push(await page.evaluate(openFolder, { folder, draw }));
      keystrokes.push(await page.evaluate(narrowByOneKey, { folder, draw }));
      await page.locator(".snap-crumbs button", { hasText: "Top" }).click();
      await page.locator('.snap-row[data-path="folder-000"]').waitFor();
    }
    const firstRowsPaintedMs = round(median(firstRows.map((f) => f.painted)));
    const keystrokeToRedrawnMs = round(median(keystrokes.map((k) => k.total)));
    const result = {
      files: FILES,
      rounds: ROUNDS,
      firstRowsInDocumentMs: round(median(firstRows.map((f) => f.inDocument))),
      firstRowsPaintedMs,
      firstRowsTargetMs: 100,
      firstRowsTargetMet: firstRowsPaintedMs <= 100,
      keystrokeToRedrawnMs,
      keystrokeCoreSearchMs: round(median(keystrokes.map((k) => k.core))),
      keystrokeTargetMs: 250,
      keystrokeTargetMet: keystrokeToRedrawnMs <= 250,
    };
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
    await harness.stop();
    await rm(root, { recursive: true, force: true });
  }
}

await main().catch((err) => {
  console.error(err.stack.split("\n").filter((l) => !l.includes("pid=")).slice(0, 8).join("\n"));
  process.exitCode = 1;
});
