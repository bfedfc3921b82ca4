// The unlock prompt's rules. The typed secret is never held here: it lives in the input element
// and is passed through exactly as typed, trailing spaces included.

export function promptTitle(jobName) {
  return jobName ? `Unlock ${jobName}` : "Unlock this backup";
}

// An absent key state offers the recovery link; only a state that says so takes it away.
export function offersRecovery(state) {
  return state?.hasRecovery !== false;
}

// No link to a recovery key the key file does not hold: 24 correct words would still be refused.
export function switchLinkText(mode, hasRecovery) {
  if (mode === "recovery") return "Use the passphrase instead";
  return hasRecovery === false ? null : "Use a recovery key instead";
}

// Refused in the page without calling the core: an empty field, or one of white space only.
export function unlockRefusal(mode, secret) {
  if (String(secret ?? "").trim() !== "") return null;
  return mode === "recovery" ? "Type the 24 words from your recovery sheet." : "Type the passphrase for this backup.";
}
