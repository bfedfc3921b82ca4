// How the forms read the whole numbers typed into their boxes. A box may hold null (emptied), a
// number, or the raw text typed when it does not start with a number.

// For writing a record: the whole number the text starts with ("12 days" gives 12, 2.7 gives 2),
// else the fallback. A negative or oversized number passes through for the backend to refuse.
export function toInt(value, fallback) {
  const parsed = Number.parseInt(String(value), 10);
  return Number.isNaN(parsed) ? fallback : parsed;
}

// The value read as a number, an emptied box as 0. Rules test this reading, so letters or 2.7
// fail a "whole number" rule while an empty box counts as 0.
export function readNumber(value) {
  return value === null || value === undefined ? 0 : Number(value);
}

// For summaries and badges: a whole number of 0 or more as it is, anything else 0.
export function countInt(value) {
  const n = readNumber(value);
  return Number.isInteger(n) && n >= 0 ? n : 0;
}

export function isWholeIn(value, low, high) {
  const n = readNumber(value);
  return Number.isInteger(n) && n >= low && n <= high;
}

export function isBlank(text) {
  return String(text ?? "").trim() === "";
}

// Null, absent and empty text all mean "not set" for an optional number box.
export function isUnset(value) {
  return value === null || value === undefined || (typeof value === "string" && isBlank(value));
}
