// A busy refusal is the core declining for now (another run holds the job's folder, or an
// update is installing); every other rejection is a failure. The six characters below are
// the only thing that tells the two apart, on both sides of the bridge.

import { textFromOutside } from "./names.js";

export const BUSY_MARKER = "busy: ";

function errorText(err) {
  if (err === null || err === undefined) return "";
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

export function isBusyRefusal(err) {
  return errorText(err).startsWith(BUSY_MARKER);
}

// The sentence to show for either kind of error: the marker is protocol, not wording. A
// sentence of the core may quote a path, a job or a server's answer, so the characters that
// steer text are shown as marks here, once for every place an error is shown.
export function refusalText(err) {
  const text = errorText(err);
  return textFromOutside(text.startsWith(BUSY_MARKER) ? text.slice(BUSY_MARKER.length) : text);
}
