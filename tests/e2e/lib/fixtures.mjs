// Real folders for the jobs a test makes, and small readers of what the page shows.
import { rmSync } from "node:fs";
import { mkdtemp, mkdir, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

// The folders makeJob made of its own, removed when the test file's process ends.
const madeRoots = [];
process.on("exit", () => {
  for (const root of madeRoots) rmSync(root, { recursive: true, force: true });
});

// A job made through the core as the add-job screen would make it, over a source folder holding
// `files` (name → content) and an empty destination folder, both in `root` (a fresh folder when
// none is given).
export async function makeJob(harness, name, files, root) {
  if (!root) {
    root = await mkdtemp(path.join(tmpdir(), "tuckvault-e2e-job-"));
    madeRoots.push(root);
  }
  const source = path.join(root, name, "source");
  const destination = path.join(root, name, "copies");
  await mkdir(destination, { recursive: true });
  for (const [file, content] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(source, file)), { recursive: true });
    await writeFile(path.join(source, file), content);
  }
  const made = await harness.control("invoke", {
    cmd: "create_job",
    args: { name, sourcePath: source, destinationPath: destination },
  });
  if (!made.ok) throw new Error(`create_job: ${made.error}`);
  return made.value;
}

export const statusText = (page) => page.locator("#status").textContent();
export const statusClass = (page) => page.locator("#status").getAttribute("class");
export const toastTitles = (page) => page.locator(".toast .toast-title").allTextContents();

// Waits until `check` (an async predicate) holds, polling; fails with `what` after `ms`.
export async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Every text the status line shows, in order, from the moment this is called.
export async function recordStatusLine(page) {
  await page.evaluate(() => {
    window.__STATUS_SEEN__ = [];
    const line = document.getElementById("status");
    new MutationObserver(() => window.__STATUS_SEEN__.push(line.textContent)).observe(line, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  return () => page.evaluate(() => window.__STATUS_SEEN__);
}
