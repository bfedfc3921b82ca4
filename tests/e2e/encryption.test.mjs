// Encryption from the job settings screen against the real core: a set-up with its recovery sheet
// saved and printed, locking, unlocking with the passphrase and with the words, a passphrase
// change and a new recovery key. After every dialog closes, no recovery word is left in the
// document, the page's storage, the console, the harness's output or its configuration folder.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";

import { launchBrowser, openReadyPage } from "./lib/browser.mjs";
import { makeJob, until } from "./lib/fixtures.mjs";
import { startHarness } from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, "artifacts");
const uiFolder = path.join(here, "../../ui");

const PASSPHRASE = "a sentence I will still know";
const NEW_PASSPHRASE = "another sentence, just as long";
const WRONG_UNLOCK = "That did not unlock this backup. Check the passphrase or recovery key, and that this is the drive you set it up on.";

async function filesUnder(folder) {
  const entries = await readdir(folder, { recursive: true, withFileTypes: true });
  return entries.filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name));
}

// Every word the interface's own files hold: such a word may be on the page for reasons of its
// own ("copy", "key"), so only the others are looked for one by one. The whole phrase, and any
// two neighbouring words of it, are looked for whatever they are.
async function interfaceVocabulary() {
  const words = new Set();
  for (const file of await filesUnder(uiFolder)) {
    if (!/\.(js|html)$/.test(file)) continue;
    for (const word of (await readFile(file, "utf8")).toLowerCase().match(/[a-z]+/g) ?? []) words.add(word);
  }
  return words;
}

// The recovery words found in `text`, as a list of findings (empty when none). Without a
// vocabulary only the neighbouring pairs are looked for: a log line or a stored file is prose and
// names of the program's own, where any single word of the list may stand ("monitor", "salt").
function wordsIn(text, words, vocabulary = null) {
  const flat = ` ${text.toLowerCase().replace(/[^a-z]+/g, " ")} `;
  const found = [];
  for (const word of words) {
    if (vocabulary && !vocabulary.has(word) && flat.includes(` ${word} `)) found.push(word);
  }
  for (let i = 0; i + 1 < words.length; i++) {
    const pair = ` ${words[i]} ${words[i + 1]} `;
    if (flat.includes(pair)) found.push(pair.trim());
  }
  return found;
}

// All the page holds: the markup with its attributes, what every field holds, and its storage.
function pageText(page) {
  return page.evaluate(() => {
    const values = [...document.querySelectorAll("input, textarea")].map((f) => f.value);
    return [document.documentElement.outerHTML, ...values, JSON.stringify(localStorage), JSON.stringify(sessionStorage)].join("\n");
  });
}

describe("encryption in the interface against the real core", () => {
  let browser, harness, vocabulary, sheetFolder;
  before(async () => {
    browser = await launchBrowser();
    vocabulary = await interfaceVocabulary();
    await mkdir(artifacts, { recursive: true });
  });
  after(async () => browser?.close());
  beforeEach(async () => {
    harness = await startHarness();
    sheetFolder = await mkdtemp(path.join(tmpdir(), "tuckvault-e2e-sheet-"));
  });
  afterEach(async () => {
    await harness?.stop();
    await rm(sheetFolder, { recursive: true, force: true });
  });

  const loadedPage = (options) => openReadyPage(browser, harness, options);

  async function openSafety(page) {
    await page.locator('[data-action="edit"]').click();
    await page.locator('.set-rail-i[data-section="Safety"]').click();
    await page.locator('[data-row="encryptionEnabled"]').waitFor();
  }

  const headline = (page) => page.locator(".enc-state[data-tone] .set-label").first().textContent();

  // Nothing of the words anywhere the page, its console or the harness could have kept them.
  async function assertNoWordLeft(page, words, when) {
    assert.deepEqual(wordsIn(await pageText(page), words, vocabulary), [], `the page ${when}`);
    assert.deepEqual(wordsIn(page.logs.join("\n"), words), [], `the console ${when}`);
    assert.deepEqual(wordsIn(harness.stderr(), words), [], `the harness's output ${when}`);
    for (const file of await filesUnder(harness.configDir)) {
      const text = await readFile(file, "latin1");
      assert.deepEqual(wordsIn(text, words), [], `${file} ${when}`);
    }
  }

  async function drawnWords(page) {
    const items = await page.locator("#encryption-body .enc-words li").allTextContents();
    return items.map((item) => item.replace(/^\s*\d+\.\s*/, "").trim());
  }

  async function setUp(page) {
    await page.locator('[data-row="encryptionEnabled"] .set-toggle').click();
    await page.locator("#encryption-modal:not(.hidden)").waitFor();
    await page.screenshot({ path: path.join(artifacts, "encryption-1-what.png") });
    await page.locator('#encryption-body [data-action="continue"]').click();

    const next = page.locator('#encryption-body [data-action="continue"]');
    await page.fill("#enc-next", PASSPHRASE.slice(0, 14));
    assert.equal(await page.locator('[data-role="counter"]').textContent(), "1 more character");
    await page.fill("#enc-again", PASSPHRASE.slice(0, 14));
    assert.equal(await next.isDisabled(), true, "14 characters are too few");
    await page.fill("#enc-next", PASSPHRASE);
    assert.equal(await page.locator('[data-role="mismatch"]').textContent(), "The two do not match yet.");
    await page.fill("#enc-again", PASSPHRASE);
    assert.equal(await page.locator('[data-role="counter"]').textContent(), `${PASSPHRASE.length} characters`);
    assert.equal(await page.locator("#enc-next").getAttribute("autocomplete"), "new-password");
    await page.screenshot({ path: path.join(artifacts, "encryption-2-passphrase.png") });
    await next.click();

    // Back keeps both fields; this harness has no credential store, so the machine slot is left out.
    await page.locator('#encryption-body [data-action="back"]').click();
    assert.equal(await page.locator("#enc-again").inputValue(), PASSPHRASE);
    await next.click();
    await page.locator('#encryption-body .enc-opt').click();
    // This browser says it runs on Linux, so the account is named as a Linux one.
    const disclosure = await page.locator("#encryption-body").textContent();
    assert.ok(disclosure.includes("Anyone signed in to this Linux account can read"), "the account named for this platform");
    assert.ok(!disclosure.includes("Windows or Linux"));
    await page.screenshot({ path: path.join(artifacts, "encryption-3-machine.png") });
    await page.locator('#encryption-body [data-action="set-up"]').click();
    await page.locator("#encryption-body .enc-words").waitFor({ timeout: 60000 });
  }

  // Save (with the core's sheet on disk), print (which this harness refuses), then Done.
  async function keepSheet(page, words, keyId) {
    const saveTo = path.join(sheetFolder, "recovery.txt");
    await harness.control("dialog", { dialog: "save", answer: saveTo });
    await page.locator('#encryption-body [data-action="save-sheet"]').click();
    await page.locator('#encryption-body [data-role="saved"]', { hasText: saveTo }).waitFor();
    const [asked] = await harness.argsOf("plugin:dialog|save");
    assert.equal(asked.options?.defaultPath ?? asked.defaultPath, `tuckvault-recovery-${keyId}.txt`);
    const sheet = await readFile(saveTo, "utf8");
    words.forEach((word, i) => assert.ok(sheet.includes(`${String(i + 1).padStart(2)}. ${word}\n`), word));

    await page.locator("#encryption-body .enc-words").evaluate((grid) => (grid.dataset.drawnOnce = "yes"));
    await page.locator('#encryption-body [data-action="print-sheet"]').click();
    await page.locator('#encryption-body [data-role="failure"]', { hasText: "Could not open the print dialog" }).waitFor();
    assert.equal(await page.locator("#encryption-body .enc-words").getAttribute("data-drawn-once"), "yes", "printing redraws nothing");

    // On paper, the core's sheet text alone: no grid, no buttons, no explanations.
    await page.emulateMedia({ media: "print" });
    const paper = page.locator("#encryption-body .enc-sheet-print");
    assert.equal(await paper.isVisible(), true);
    assert.match(await paper.textContent(), /KEEP THIS\. IT CANNOT BE SHOWN AGAIN\./);
    for (const hidden of [".enc-sheet", '[data-action="save-sheet"]', '[data-field="stored"]', ".enc-dots"]) {
      assert.equal(await page.locator(`#encryption-body ${hidden}`).isVisible(), false, hidden);
    }
    await page.screenshot({ path: path.join(artifacts, "encryption-4-sheet-printed.png") });
    await page.emulateMedia({ media: "screen" });

    const done = page.locator('#encryption-body [data-action="done"]');
    assert.equal(await done.isDisabled(), true, "Done waits for the switch");
    await page.locator('#encryption-body [data-field="stored"]').check();
    await page.screenshot({ path: path.join(artifacts, "encryption-4-sheet.png") });
    await done.click();
    await page.locator("#encryption-modal.hidden").waitFor({ state: "attached" });
  }

  async function unlockWith(page, mode, secret) {
    await page.locator('[data-row="keyActions"] [data-action="unlock"]').click();
    await page.locator("#unlock-modal:not(.hidden)").waitFor();
    if (mode === "recovery") await page.locator('#unlock-body [data-action="switch-mode"]').click();
    await page.fill("#unlock-secret", secret);
    await page.locator('#unlock-body [data-action="unlock"]').click();
  }

  const unlockError = (page) => page.locator('#unlock-body [data-role="unlock-error"]');

  test("set up with a saved sheet, lock, and unlock with the passphrase and with the words", async () => {
    const job = await makeJob(harness, "Documents", { "a.txt": "one", "sub/b.txt": "two" });
    const page = await loadedPage();
    await openSafety(page);
    assert.equal(await headline(page), "Not encrypted");
    await setUp(page);

    const words = await drawnWords(page);
    assert.equal(words.length, 24);
    assert.ok(wordsIn(await pageText(page), words, vocabulary).length > 0, "the search finds words that are there");
    const keyId = (await harness.control("invoke", { cmd: "get_repository_key_state", args: { jobId: job.id } })).value.keyIdShort;
    await keepSheet(page, words, keyId);
    await assertNoWordLeft(page, words, "after the set-up closed");
    // The words went to the sheet's two commands and nowhere else.
    for (const call of await harness.calls()) {
      if (JSON.stringify(call.args).includes(words.join(" "))) {
        assert.ok(["recovery_sheet_text", "save_recovery_sheet"].includes(call.cmd), call.cmd);
      }
    }

    assert.equal(await page.locator('input[data-field="encryptionEnabled"]').isChecked(), true);
    assert.match(await headline(page), /^Encrypted and unlocked/);
    // Each way in says when it was added as the window writes moments, not as the core stores it.
    const slotHints = await page.locator('[data-row="slot"] .set-hint').allTextContents();
    assert.ok(slotHints.length > 0);
    for (const hint of slotHints) {
      assert.match(hint, / Added [A-Z][a-z]{2}, [A-Z][a-z]{2} \d{1,2}, \d{4}, \d{2}:\d{2}/, hint);
      assert.doesNotMatch(hint, /\d{4}-\d{2}-\d{2}T/, hint);
    }
    await page.locator('[data-section="encryption"]').screenshot({ path: path.join(artifacts, "encryption-5-unlocked.png") });
    await page.locator('[data-action="save"]').click();
    await page.locator(".toast-title", { hasText: "Saved" }).waitFor();
    await openSafety(page);

    await page.locator('[data-row="keyActions"] [data-action="lock"]').click();
    await page.locator('[data-row="keyActions"] [data-action="unlock"]').waitFor();
    assert.match(await headline(page), /^Encrypted and locked/);

    // Spaces only are refused in the page; a trailing space goes to the core as typed.
    const unlockCalls = async () => (await harness.argsOf("unlock_repository_key")).length;
    await unlockWith(page, "passphrase", "   ");
    assert.equal(await unlockError(page).textContent(), "Type the passphrase for this backup.");
    assert.equal(await unlockCalls(), 0);
    await page.fill("#unlock-secret", `${PASSPHRASE} `);
    await page.locator('#unlock-body [data-action="unlock"]').click();
    await unlockError(page).filter({ hasText: WRONG_UNLOCK }).waitFor();
    assert.equal((await harness.argsOf("unlock_repository_key")).at(-1).secret, `${PASSPHRASE} `);
    assert.equal(await page.locator("#unlock-secret").inputValue(), `${PASSPHRASE} `, "the refused text stays");

    // Switching clears the refusal and starts an empty, focused, unmasked field.
    await page.locator('#unlock-body [data-action="switch-mode"]').click();
    assert.equal(await unlockError(page).isHidden(), true);
    const area = page.locator("textarea#unlock-secret");
    assert.equal(await area.inputValue(), "");
    assert.equal(await area.evaluate((node) => node === document.activeElement), true);
    assert.equal(await area.getAttribute("spellcheck"), "false");
    assert.equal(await area.getAttribute("autocomplete"), "off");
    const swapped = [words[1], words[0], ...words.slice(2)].join(" ");
    await area.fill(swapped);
    await area.press("Control+Enter");
    await until(async () => (await unlockError(page).isVisible()), "the refusal of swapped words");
    assert.equal(await area.inputValue(), swapped, "24 words typed by hand are kept");
    await page.screenshot({ path: path.join(artifacts, "encryption-6-unlock-refused.png") });
    await area.fill(words.join(" "));
    await page.locator('#unlock-body [data-action="unlock"]').click();
    await page.locator("#unlock-modal.hidden").waitFor({ state: "attached" });
    await page.locator('[data-row="keyActions"] [data-action="lock"]').waitFor();
    assert.match(await headline(page), /^Encrypted and unlocked/);
    await assertNoWordLeft(page, words, "after unlocking with the words");

    await page.locator('[data-row="keyActions"] [data-action="lock"]').click();
    await unlockWith(page, "passphrase", PASSPHRASE);
    await page.locator("#unlock-modal.hidden").waitFor({ state: "attached" });
    await page.locator('[data-row="keyActions"] [data-action="lock"]').waitFor();
    assert.ok(!page.logs.some((line) => line.includes(PASSPHRASE)), "no passphrase in the console");
  });

  test("a changed passphrase refuses the old one; a new recovery key replaces the old words", async () => {
    await makeJob(harness, "Photos", { "p.jpg": "x".repeat(500) });
    const page = await loadedPage();
    await openSafety(page);
    await setUp(page);
    const oldWords = await drawnWords(page);
    await page.locator('#encryption-body [data-field="stored"]').check();
    await page.locator('#encryption-body [data-action="done"]').click();
    await page.locator("#encryption-modal.hidden").waitFor({ state: "attached" });

    await page.locator('[data-row="keyActions"] [data-action="changePassphrase"]').click();
    await page.locator("#encryption-modal:not(.hidden)").waitFor();
    const change = page.locator('#encryption-body [data-action="change"]');
    await page.fill("#enc-current", "not the passphrase at all");
    await page.fill("#enc-next", NEW_PASSPHRASE);
    await page.fill("#enc-again", NEW_PASSPHRASE);
    await change.click();
    await page.locator('#encryption-body [data-role="failure"]:not([hidden])').waitFor();
    assert.equal(await change.textContent(), "Change passphrase");
    await page.fill("#enc-current", PASSPHRASE);
    await page.screenshot({ path: path.join(artifacts, "encryption-7-change.png") });
    await change.click();
    await page.locator(".toast-title", { hasText: "Passphrase changed" }).waitFor();
    assert.equal(await page.locator("#encryption-body").innerHTML(), "", "the form and its fields are gone");

    await page.locator('[data-row="keyActions"] [data-action="lock"]').click();
    await unlockWith(page, "passphrase", PASSPHRASE);
    await unlockError(page).filter({ hasText: WRONG_UNLOCK }).waitFor();
    await page.fill("#unlock-secret", NEW_PASSPHRASE);
    await page.locator('#unlock-body [data-action="unlock"]').click();
    await page.locator("#unlock-modal.hidden").waitFor({ state: "attached" });

    // A new recovery key: a passphrase-only prompt, then the new words on their own sheet.
    await page.locator('[data-row="keyActions"] [data-action="replaceRecovery"]').click();
    await page.locator("#unlock-modal:not(.hidden)").waitFor();
    assert.equal(await page.locator('#unlock-body [data-action="switch-mode"]').count(), 0);
    await page.fill("#unlock-secret", PASSPHRASE);
    await page.locator('#unlock-body [data-action="unlock"]').click();
    await unlockError(page).filter({ hasText: /\S/ }).waitFor();
    await page.fill("#unlock-secret", NEW_PASSPHRASE);
    await page.locator('#unlock-body [data-action="unlock"]').click();
    await page.locator("#encryption-body .enc-words").waitFor();
    assert.equal(await page.locator("#unlock-modal").getAttribute("class"), "modal-overlay hidden");
    const newWords = await drawnWords(page);
    assert.equal(newWords.length, 24);
    assert.notDeepEqual(newWords, oldWords);
    await page.screenshot({ path: path.join(artifacts, "encryption-8-new-recovery.png") });
    const done = page.locator('#encryption-body [data-action="done"]');
    assert.equal(await done.isDisabled(), true);
    await page.locator('#encryption-body [data-field="stored"]').check();
    await done.click();
    await page.locator("#encryption-modal.hidden").waitFor({ state: "attached" });
    await assertNoWordLeft(page, [...oldWords, ...newWords], "after the new recovery key closed");

    await page.locator('[data-row="keyActions"] [data-action="lock"]').click();
    await unlockWith(page, "recovery", oldWords.join(" "));
    await unlockError(page).filter({ hasText: /\S/ }).waitFor();
    await page.locator("textarea#unlock-secret").fill(newWords.join(" "));
    await page.locator('#unlock-body [data-action="unlock"]').click();
    await page.locator("#unlock-modal.hidden").waitFor({ state: "attached" });
    await assertNoWordLeft(page, [...oldWords, ...newWords], "after unlocking with the new words");
  });

  test("the switch stays Off: an enabled cloud copy, a key file that cannot be read, a refused and a cancelled set-up", async () => {
    const job = await makeJob(harness, "Mixed", { "m.txt": "m" });
    const cloud = { id: "c1", provider: "GoogleDrive", name: "Family Drive", enabled: true, folder_path: "TuckVault", refresh_token: "" };
    const withCloud = await harness.control("invoke", { cmd: "update_job", args: { job: { ...job, cloud_destinations: [cloud] } } });
    assert.equal(withCloud.ok, true, JSON.stringify(withCloud));
    const page = await loadedPage();
    await openSafety(page);
    const encryptSwitch = page.locator('input[data-field="encryptionEnabled"]');
    await page.locator('[data-row="encryptionEnabled"] .set-toggle').click();
    await page.locator(".set-errors", { hasText: "This backup copies to Family Drive, and TuckVault cannot encrypt" }).waitFor();
    assert.equal(await encryptSwitch.isChecked(), false);
    assert.equal(await page.locator("#encryption-modal").getAttribute("class"), "modal-overlay hidden");

    // Characters outside the basic plane count twice in the page and once in the core.
    await harness.control("invoke", { cmd: "update_job", args: { job: { ...job, cloud_destinations: [] } } });
    await page.reload();
    await page.locator("#status", { hasText: "Ready" }).waitFor();
    await openSafety(page);
    await page.locator('[data-row="encryptionEnabled"] .set-toggle').click();
    await page.locator('#encryption-body [data-action="continue"]').click();
    const short = "\u{1F511}".repeat(8);
    await page.fill("#enc-next", short);
    await page.fill("#enc-again", short);
    await page.locator('#encryption-body [data-action="continue"]').click();
    await page.locator('#encryption-body .enc-opt').click();
    await page.locator('#encryption-body [data-action="set-up"]').click();
    await page.locator('#encryption-body [data-role="failure"]:not([hidden])').waitFor();
    assert.equal(await page.locator("#encryption-body .enc-words").count(), 0);
    await page.screenshot({ path: path.join(artifacts, "encryption-9-refused-set-up.png") });
    await page.locator('#encryption-body [data-action="back"]').click();
    await page.locator('#encryption-body [data-action="back"]').click();
    await page.locator('#encryption-body [data-action="cancel"]').click();
    await page.locator("#encryption-modal.hidden").waitFor({ state: "attached" });
    assert.equal(await encryptSwitch.isChecked(), false);
    assert.equal(await headline(page), "Not encrypted");

    // A key file that is there but unreadable: the folder may be encrypted, so no set-up.
    await writeFile(path.join(job.destination_path, ".tuckvault-key.json"), "{ not a key file");
    await page.locator('[data-action="cancel"]').click();
    await openSafety(page);
    await page.locator(".enc-state-unknown").waitFor();
    assert.equal(await headline(page), "TuckVault could not tell whether this folder is encrypted");
    assert.equal(await encryptSwitch.isDisabled(), true);
    assert.match(await page.locator('[data-hint="encryptionEnabled"]').textContent(), /will not set up a new key here/);
    await page.locator('[data-section="encryption"]').screenshot({ path: path.join(artifacts, "encryption-10-could-not-tell.png") });
    assert.equal((await harness.argsOf("set_up_repository_key")).length, 1, "only the refused attempt");
  });
});
