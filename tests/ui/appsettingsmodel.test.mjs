import { test } from "node:test";
import assert from "node:assert/strict";

import { lastCheckedText, startAtLoginLabel, toggleWasStored } from "../../ui/js/appsettingsmodel.js";

test("start at log-in names only a platform recognised for certain", () => {
  const cases = [
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "Start with Windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Start when I log in"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", "Start with the system"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "Start with the system"],
    ["", "Start with the system"],
  ];
  for (const [ua, label] of cases) assert.equal(startAtLoginLabel(ua), label, ua);
});

test("only an answer of exactly false means the switch's change was not stored", () => {
  const cases = [[false, false], [true, true], [undefined, true], [null, true], [0, true], ["", true]];
  for (const [answer, stored] of cases) assert.equal(toggleWasStored(answer), stored, String(answer));
});

test("the last-checked line says when, or that no check has completed", () => {
  const cases = [["5m ago", "Last checked 5m ago"], ["just now", "Last checked just now"], [null, "Never checked"], ["", "Never checked"]];
  for (const [ago, text] of cases) assert.equal(lastCheckedText(ago), text);
});
