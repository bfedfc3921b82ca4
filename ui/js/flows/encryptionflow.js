// Encryption: reading a job's key state, unlocking, and the key dialogs the job settings screen
// opens (set-up, passphrase change, a new recovery key, locking, forgetting a way in). The
// recovery words travel only from the issuing reply into the sheet on screen and into the two
// commands that print or save it; no toast, log line or stored value ever carries them.
//
// deps: invoke(cmd, args), keyStates (the controller's table of the last key state read, by job;
//   written here, read by every flow), keyStateRead(jobId) (a new state landed),
//   unlocked(jobId) (the person unlocked the job's backup),
//   saveDialog (the bridge's save dialog) | null, showToast(title, message, type),
//   holdStatus(text, type).

import { clear } from "../dom.js";
import { showDialog, hideDialog } from "../dialog.js";
import { renderEncryptionSetup, renderNewRecoveryKey, renderPassphraseChange, recoverySheetFileName } from "../encryptionsetup.js";
import { nameInText } from "../names.js";
import { refusalText } from "../refusal.js";
import { offersRecovery, renderUnlockPrompt } from "../unlockprompt.js";

const NO_DIALOG_PLUGIN =
  "This build is missing the dialog plugin, so the recovery key cannot be saved to a file. Write the words down instead.";
const REPLACE_RECOVERY_WHY =
  "Type this backup\u2019s passphrase to issue a new recovery key. The old one stops opening this copy of the key file \u2014 but it is not revoked: anyone holding an older copy of that file and the old words can still open the backup they have.";

const byId = (id) => document.getElementById(id);

const sheetFailure = (err) => (err instanceof Error ? `Error: ${err.message}` : refusalText(err));

// Emptying the host destroys the field, and the secret typed into it.
function closeUnlockModal() {
  const host = byId("unlock-body");
  if (host) clear(host);
  const overlay = byId("unlock-modal");
  if (overlay) hideDialog(overlay);
}

// Unhidden before the focus: focusing inside a hidden element does nothing, and a passphrase
// must never be typed into whatever had focus behind the overlay.
function openUnlockPrompt(options) {
  const host = byId("unlock-body");
  if (!host) return false;
  clear(host);
  const prompt = renderUnlockPrompt(host, options);
  showDialog(byId("unlock-modal"));
  prompt.focus();
  return true;
}

function openEncryptionModal() {
  const host = byId("encryption-body");
  clear(host);
  showDialog(byId("encryption-modal"));
  return host;
}

export function createEncryptionFlow(deps) {
  const { invoke, keyStates, showToast, holdStatus } = deps;
  // The encryption dialog's open screen: its dismiss() forgets what that screen holds.
  let openWizard = null;

  // Filled on demand, never on a timer: each read opens a file on what is usually an external drive.
  async function refreshKeyState(jobId) {
    try {
      keyStates[jobId] = await invoke("get_repository_key_state", { jobId });
      deps.keyStateRead(jobId);
    } catch (err) {
      console.warn("get_repository_key_state failed:", refusalText(err));
    }
    return keyStates[jobId] ?? null;
  }

  function askToUnlock(job, why) {
    return new Promise((resolve) => {
      const shown = openUnlockPrompt({
        jobName: job.name,
        hasRecovery: offersRecovery(keyStates[job.id]),
        why,
        onUnlock: async (kind, secret) => {
          await invoke("unlock_repository_key", { jobId: job.id, kind, secret });
          await refreshKeyState(job.id);
          // A refusal that waited on this key is gone from the core's standing problems.
          deps.unlocked?.(job.id);
          closeUnlockModal();
          resolve(true);
        },
        onCancel: () => {
          closeUnlockModal();
          resolve(false);
        },
      });
      if (!shown) resolve(false);
    });
  }

  function closeEncryptionModal() {
    openWizard?.dismiss();
    openWizard = null;
    hideDialog(byId("encryption-modal"));
  }

  // A sheet text that cannot be fetched is no error on screen: the sheet still shows and prints.
  async function recoverySheetText(jobId, words, keyIdShort) {
    try {
      return await invoke("recovery_sheet_text", { jobId, recoveryWords: words, keyIdShort: keyIdShort ?? "" });
    } catch (err) {
      console.warn("recovery_sheet_text failed:", refusalText(err));
      return null;
    }
  }

  // The core writes the file; the page only asks where. A failure the window raises itself is an
  // Error, a refusal of the core its sentence.
  async function saveRecoverySheet(jobId, words, keyIdShort) {
    if (typeof deps.saveDialog !== "function") throw new Error(NO_DIALOG_PLUGIN);
    const saveTo = await deps.saveDialog({
      title: "Save the recovery key",
      defaultPath: recoverySheetFileName(keyIdShort),
      filters: [{ name: "Text", extensions: ["txt"] }],
    });
    if (!saveTo) return null;
    return invoke("save_recovery_sheet", { jobId, saveTo, recoveryWords: words, keyIdShort: keyIdShort ?? "" });
  }

  function runEncryptionSetup(job) {
    return new Promise((resolve) => {
      let created = false;
      const finish = () => {
        closeEncryptionModal();
        resolve(created);
      };
      openWizard = renderEncryptionSetup(openEncryptionModal(), {
        jobName: job.name,
        destination: job.destination_path ?? "",
        onCreate: async (passphrase, keepUnlocked) => {
          const issued = await invoke("set_up_repository_key", {
            jobId: job.id,
            passphrase,
            keepUnlockedOnThisComputer: keepUnlocked,
          });
          created = true;
          await refreshKeyState(job.id);
          if (!issued?.recoveryWords) return issued;
          const sheetText = await recoverySheetText(job.id, issued.recoveryWords, issued.keyIdShort);
          return { ...issued, sheetText };
        },
        onSaveSheet: (words, keyIdShort) => saveRecoverySheet(job.id, words, keyIdShort),
        onPrintSheet: () => printSheet(job),
        onFinish: finish,
        onCancel: finish,
      });
    });
  }

  // Printed to a file, the sheet is offered under the job's name, in the home folder.
  const printSheet = (job) => invoke("print_this_window", { fileName: `TuckVault recovery key - ${job.name}` });

  // The sheet text is fetched before anything is drawn, so the words are drawn once.
  async function showRecoverySheetOnly(job, issued) {
    const sheetText = await recoverySheetText(job.id, issued?.recoveryWords, issued?.keyIdShort);
    let held = { ...issued, sheetText };
    closeEncryptionModal();
    const host = openEncryptionModal();
    openWizard = {
      dismiss: () => {
        held = null;
        clear(host);
      },
    };
    renderNewRecoveryKey(host, {
      issued: held,
      jobName: job.name,
      onSave: async () => {
        if (!held) return;
        try {
          if (await saveRecoverySheet(job.id, held.recoveryWords, held.keyIdShort)) holdStatus("Recovery key saved", "success");
        } catch (err) {
          holdStatus(sheetFailure(err), "error");
        }
      },
      onPrint: async () => {
        try {
          await printSheet(job);
        } catch (err) {
          holdStatus(sheetFailure(err), "error");
        }
      },
      onDone: closeEncryptionModal,
    });
  }

  function runReplaceRecovery(job) {
    return new Promise((resolve) => {
      const shown = openUnlockPrompt({
        jobName: job.name,
        hasRecovery: false,
        why: REPLACE_RECOVERY_WHY,
        onUnlock: async (_kind, passphrase) => {
          const issued = await invoke("replace_recovery_key", { jobId: job.id, passphrase });
          closeUnlockModal();
          await refreshKeyState(job.id);
          await showRecoverySheetOnly(job, issued);
          resolve(true);
        },
        onCancel: () => {
          closeUnlockModal();
          resolve(false);
        },
      });
      if (!shown) resolve(false);
    });
  }

  function runChangePassphrase(job) {
    return new Promise((resolve) => {
      const host = openEncryptionModal();
      openWizard = { dismiss: () => clear(host) };
      renderPassphraseChange(host, {
        jobName: job.name,
        onChange: async (current, next) => {
          await invoke("change_repository_passphrase", { jobId: job.id, current, next });
          closeEncryptionModal();
          await refreshKeyState(job.id);
          showToast(
            "Passphrase changed",
            `The new passphrase opens ${nameInText(job.name)}. Nothing already encrypted had to be rewritten, and the recovery key still works.`,
            "success",
          );
          resolve(true);
        },
        onCancel: () => {
          closeEncryptionModal();
          resolve(false);
        },
      });
      host.querySelector("input")?.focus();
    });
  }

  async function lockKey(job) {
    try {
      await invoke("lock_repository_key", { jobId: job.id });
    } catch (err) {
      showToast("Could not lock this backup", refusalText(err), "warning");
    }
    await refreshKeyState(job.id);
    return true;
  }

  // Forgetting a way in re-encrypts nothing, so it is never called revoking.
  async function forgetSlot(job, slotId) {
    try {
      await invoke("forget_repository_slot", { jobId: job.id, slotId });
      showToast(
        "Removed",
        `That way into ${nameInText(job.name)} no longer opens this copy of the key file. It is not revoked: anyone holding an older copy of the file and that secret can still open the backup they have.`,
        "success",
      );
    } catch (err) {
      showToast("Could not remove that way in", refusalText(err), "warning");
    }
    await refreshKeyState(job.id);
    return true;
  }

  // The job settings screen's one entry point; it repaints when the promise settles.
  function handleAction(job, what, arg) {
    switch (what) {
      case "setUp":
        return runEncryptionSetup(job);
      case "unlock":
        return askToUnlock(job);
      case "lock":
        return lockKey(job);
      case "changePassphrase":
        return runChangePassphrase(job);
      case "replaceRecovery":
        return runReplaceRecovery(job);
      case "forgetSlot":
        return forgetSlot(job, arg);
      default:
        return Promise.resolve(false);
    }
  }

  return { refreshKeyState, askToUnlock, handleAction };
}
