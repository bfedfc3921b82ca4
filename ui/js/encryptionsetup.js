// The encryption dialogs' fixed texts and the rules of their passphrase fields. The disclosure
// texts are held once here for both the set-up wizard and the job settings screen.

// Nothing rate-limits a guess: anyone with the drive can try passphrases offline as fast as the
// key derivation runs, and only length scales against that. Counted as the typed text's length.
export const MIN_PASSPHRASE = 15;

export const PROTECTED = "The contents of your files, on the backup drive.";

export const NOT_PROTECTED = Object.freeze([
  "File names, folder names and the shape of your folders.",
  "File sizes and the dates files were changed.",
  "The fact that a particular file exists at all.",
]);

export const NOT_PROTECTED_WITH_HIDDEN_NAMES = "How many files there are, and roughly how big each one is.";

export const HIDDEN_NAMES_TRADE =
  "If this folder’s record is ever lost, TuckVault can still give you every file back using your key — but not what they were called. They come back in a folder called “recovered-without-names”, each under a long code.";

export const MACHINE_SLOT_DISCLOSURE =
  "This protects the drive, not this computer. Anyone signed in to this Windows or Linux account can read the backup without the passphrase. Turn it off and TuckVault will only be able to encrypt when you have unlocked the backup by hand this session — which means scheduled and automatic backups will stop rather than store your files unencrypted.";

export const NO_RECOVERY_KEY_HANDED_BACK =
  "TuckVault did not hand back a recovery key, so this backup has not been set up for encryption. Nothing was changed.";

// The counter beside the passphrase label; `ok` picks its style.
export function passphraseCounter(passphrase) {
  const length = String(passphrase ?? "").length;
  const missing = MIN_PASSPHRASE - length;
  if (missing > 0) return { text: `${missing} more ${missing === 1 ? "character" : "characters"}`, ok: false };
  return { text: `${length} characters`, ok: true };
}

export function mismatchNote(passphrase, again) {
  const second = String(again ?? "");
  return second !== "" && second !== String(passphrase ?? "") ? "The two do not match yet." : "";
}

export function passphraseAccepted(passphrase, again) {
  const first = String(passphrase ?? "");
  return first.length >= MIN_PASSPHRASE && String(again ?? "") === first;
}

export function passphraseChangeReady(current, next, again) {
  return String(current ?? "") !== "" && passphraseAccepted(next, again);
}

export function recoverySheetFileName(keyIdShort) {
  return `tuckvault-recovery-${keyIdShort || "key"}.txt`;
}

// Split on any white space, so the sheet never shows one enormous word whatever the separator.
export function recoveryWordList(words) {
  return String(words ?? "").split(/\s+/).filter((w) => w !== "");
}
