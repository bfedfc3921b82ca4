import { test } from "node:test";
import assert from "node:assert/strict";

import { machineSlotDisclosure } from "../../ui/js/encryptionsetup.js";
import { countText, momentText, oneLine } from "../../ui/js/format.js";
import { nameAsLabel, nameInText, nameParts, textFromOutside } from "../../ui/js/names.js";
import { describeProbe } from "../../ui/js/clouddest.js";
import { refusalText } from "../../ui/js/refusal.js";
import { pathParts } from "../../ui/js/pathfield.js";
import { signName } from "../../ui/js/signs.js";

const FSI = "\u2068";
const PDI = "\u2069";

test("every direction control in a name becomes a visible mark, and nothing else changes", () => {
  const cases = [
    ["\u202egnp.exe", [{ mark: "<U+202E>" }, { text: "gnp.exe" }]],
    ["a\u202ab\u202bc\u202cd\u202de", [
      { text: "a" }, { mark: "<U+202A>" }, { text: "b" }, { mark: "<U+202B>" }, { text: "c" },
      { mark: "<U+202C>" }, { text: "d" }, { mark: "<U+202D>" }, { text: "e" },
    ]],
    ["\u2066\u2067\u2068\u2069", ["<U+2066>", "<U+2067>", "<U+2068>", "<U+2069>"].map((mark) => ({ mark }))],
    ["x\u200ey\u200fz\u061c", [
      { text: "x" }, { mark: "<U+200E>" }, { text: "y" }, { mark: "<U+200F>" }, { text: "z" }, { mark: "<U+061C>" },
    ]],
    // Joiners and ordinary marks are part of the name, not steering.
    ["caf\u00e9 \u200d\u{1F600}.txt", [{ text: "caf\u00e9 \u200d\u{1F600}.txt" }]],
    ["", []],
  ];
  for (const [name, parts] of cases) {
    assert.deepEqual(nameParts(name), parts, JSON.stringify(name));
    // The marks stand for exactly the characters they replace.
    const back = parts.map((p) => p.text ?? String.fromCodePoint(parseInt(p.mark.slice(3, -1), 16))).join("");
    assert.equal(back, name);
  }
});

test("a name in a sentence is isolated only when it could turn the words around it", () => {
  const cases = [
    ["Documents", "Documents"],
    ["My files (2024)", "My files (2024)"],
    ["\u202egnp.exe", `${FSI}<U+202E>gnp.exe${PDI}`],
    ["\u05de\u05e1\u05de\u05db\u05d9\u05dd", `${FSI}\u05de\u05e1\u05de\u05db\u05d9\u05dd${PDI}`],
    ["\u062a\u0642\u0627\u0631\u064a\u0631 1", `${FSI}\u062a\u0642\u0627\u0631\u064a\u0631 1${PDI}`],
    [null, ""],
  ];
  for (const [name, text] of cases) assert.equal(nameInText(name), text, JSON.stringify(name));
});

test("text from outside never carries a live direction control, whoever made it", () => {
  const trip = "Trip\u202egpj.exe";
  const cases = [
    // [text, names it may quote, shown]
    ["Backup: Trip\u202egpj.exe", [trip], `Backup: ${FSI}Trip<U+202E>gpj.exe${PDI}`],
    ["Trip\u202egpj.exe was copied; Trip\u202egpj.exe again", [trip],
      `${FSI}Trip<U+202E>gpj.exe${PDI} was copied; ${FSI}Trip<U+202E>gpj.exe${PDI} again`],
    // The longer of two names that start at one place is the one quoted.
    ["Backup: Trip\u202egpj.exe (2)", [trip, `${trip} (2)`], `Backup: ${FSI}Trip<U+202E>gpj.exe (2)${PDI}`],
    // A control outside any known name (a server's error body) is shown as its mark.
    ["<Error>\u202eeulav dab</Error>", [], "<Error><U+202E>eulav dab</Error>"],
    ["Access denied \u2067x\u2069", ["nothing here"], "Access denied <U+2067>x<U+2069>"],
    ["Nothing to steer.", [trip, "", null], "Nothing to steer."],
    [null, [], ""],
  ];
  for (const [text, names, shown] of cases) assert.equal(textFromOutside(text, names), shown, JSON.stringify(text));
  // A label keeps its marks as text, with no isolates, so a name box shows what every other place shows.
  assert.equal(nameAsLabel(trip), "Trip<U+202E>gpj.exe");
  assert.equal(nameAsLabel("Documents"), "Documents");
  // The core's refusals and a bucket's answer go through the same rule.
  assert.equal(refusalText(new Error("busy: \u202eexe.txt is in use")), "<U+202E>exe.txt is in use");
  assert.deepEqual(describeProbe({ problem: "AccessDenied \u202etxt.exe", leftBehind: "tv-\u202eprobe" }), {
    ok: false,
    text: `AccessDenied <U+202E>txt.exe A test object was left at “${FSI}tv-<U+202E>probe${PDI}”; this key could not remove it.`,
  });
});

test("a chosen folder is split before its own name, which is never cut", () => {
  const cases = [
    ["/home/u/Documents", "/home/u", "/Documents"],
    ["/home/u/Documents/", "/home/u", "/Documents/"],
    ["/Documents", "", "/Documents"],
    ["/", "", "/"],
    ["Documents", "", "Documents"],
    ["C:\\Users\\u\\Docs", "C:\\Users\\u", "\\Docs"],
    ["", "", ""],
  ];
  for (const [path, head, tail] of cases) assert.deepEqual(pathParts(path), { head, tail }, path);
});

test("a core sentence in paragraphs reads as sentences on one line", () => {
  const cases = [
    ["Source folder not found: /home/u/Documents\n\nMake sure the folder exists and is accessible.",
      "Source folder not found: /home/u/Documents. Make sure the folder exists and is accessible."],
    ["Backup failed.\n\nTry again.", "Backup failed. Try again."],
    ["Why?\nBecause", "Why? Because"],
    ["One line", "One line"],
    ["Trailing\n\n", "Trailing"],
    [null, ""],
  ];
  for (const [text, line] of cases) assert.equal(oneLine(text), line, JSON.stringify(text));
});

test("one of anything is singular", () => {
  assert.deepEqual([0, 1, 2].map((n) => countText(n, "error", "errors")), ["0 errors", "1 error", "2 errors"]);
});

test("a moment is written as the window writes moments, whatever fraction the core sent", () => {
  const form = { weekday: "short", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
  const expected = new Date("2026-12-17T01:44:37.213Z").toLocaleString("en-GB", form);
  assert.equal(momentText("2026-12-17T01:44:37.213972404+00:00", "en-GB"), expected);
  assert.equal(momentText("2026-12-17T01:44:37Z", "en-GB"), new Date("2026-12-17T01:44:37Z").toLocaleString("en-GB", form));
  assert.doesNotMatch(expected, /T01|\.213/);
  for (const bad of [null, undefined, "", "yesterday"]) assert.equal(momentText(bad, "en-GB"), null, String(bad));
});

test("the key-on-this-computer disclosure names only the platform it identified", () => {
  const cases = [
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "this Linux account"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "this Windows account"],
    ["Mozilla/5.0 (Linux; Android 14)", "this user account"],
    ["", "this user account"],
  ];
  for (const [ua, words] of cases) {
    const text = machineSlotDisclosure(ua);
    assert.ok(text.includes(`Anyone signed in to ${words} can read`), ua);
    assert.doesNotMatch(text, /Windows or Linux/);
  }
});

test("the core's signs map to shapes the window draws itself", () => {
  const cases = [
    ["\u2713", "check"], ["\u26A0", "warning"], ["\u26A0\uFE0F", "warning"], ["\u25B6", "play"],
    ["\u23F0", "clock"], ["\u{1F504}", "sync"], ["\u23F9", "stop"], ["\u{1F511}", "key"],
    ["\u{1F512}", "lock"], ["\u{1F4CB}", "list"], ["\u{1F6D1}", "halt"], ["\u23CF", "eject"],
    ["\u{1F680}", "dot"], ["", null], [null, null],
  ];
  for (const [icon, name] of cases) assert.equal(signName(icon), name, JSON.stringify(icon));
});
