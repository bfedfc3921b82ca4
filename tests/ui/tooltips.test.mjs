import { test } from "node:test";
import assert from "node:assert/strict";

import { tipPosition } from "../../ui/js/tooltips.js";

const box = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });

test("a tip stands below its element, or above it, and always inside the window", () => {
  const view = { width: 820, height: 560 };
  const tip = { width: 340, height: 30 };
  const cases = [
    // [where, element, tip's left and top]
    ["in the middle: centred below", box(300, 100, 80, 32), { left: 170, top: 138 }],
    ["at the right-hand edge: pulled in", box(720, 100, 80, 32), { left: 472, top: 138 }],
    ["at the left-hand edge: pulled in", box(0, 100, 40, 32), { left: 8, top: 138 }],
    ["at the foot: above", box(300, 510, 80, 32), { left: 170, top: 474 }],
  ];
  for (const [where, element, expected] of cases) assert.deepEqual(tipPosition(element, tip, view), expected, where);
  // A tip wider than the window starts at its margin.
  assert.equal(tipPosition(box(10, 10, 20, 20), { width: 900, height: 30 }, view).left, 8);
});
