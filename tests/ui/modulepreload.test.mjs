// The page asks for every module ahead (index.html's modulepreload links), so that no level of
// imports waits for the level above it to arrive. A module added to the import graph but not to
// the list would go back to waiting; one left in the list after it is gone would be fetched for
// nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
const IMPORT = /^\s*(?:import|export)\s[^;]*?from\s+["'](\.[^"']+)["']/gm;

function importClosure(entry) {
  const seen = new Set();
  const visit = (file) => {
    for (const [, spec] of readFileSync(join(UI, file), "utf8").matchAll(IMPORT)) {
      const target = relative(UI, normalize(join(UI, dirname(file), spec)));
      if (!seen.has(target)) {
        seen.add(target);
        visit(target);
      }
    }
  };
  visit(entry);
  return seen;
}

test("index.html asks ahead for exactly the modules main.js imports, however deep", () => {
  const html = readFileSync(join(UI, "index.html"), "utf8");
  const listed = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.equal(new Set(listed).size, listed.length, "a module is listed twice");
  const imported = importClosure("main.js");
  assert.ok(imported.has("js/pruneprompt.js"), "the deepest imports are found");
  assert.deepEqual(new Set(listed), imported);
});
