// The unlock prompt's rules. The typed secret is never held here: it lives in the input element
// and is passed through exactly as typed, trailing spaces included.

import { append, clear, el } from "./dom.js";
import { nameInText } from "./names.js";
import { refusalText } from "./refusal.js";

export function promptTitle(jobName) {
  return jobName ? `Unlock ${nameInText(jobName)}` : "Unlock this backup";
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

// ---- the prompt ----

const RECOVERY_PLACEHOLDER = "The 24 words from your recovery sheet, in order";

function onEnter(node, withModifier, submit) {
  node.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    if (withModifier && !(event.ctrlKey || event.metaKey)) return;
    event.preventDefault();
    submit();
  });
}

// The recovery field is not masked: 24 words typed from paper cannot be checked blind, and
// masking would turn every misread word into a refusal that looks like any other.
function secretField(mode, submit) {
  if (mode === "recovery") {
    const area = el("textarea", {
      rows: "3",
      autocomplete: "off",
      spellcheck: "false",
      autocapitalize: "off",
      placeholder: RECOVERY_PLACEHOLDER,
      dataset: { field: "secret" },
    });
    onEnter(area, true, submit);
    return area;
  }
  const input = el("input", {
    type: "password",
    autocomplete: "current-password",
    spellcheck: "false",
    dataset: { field: "secret" },
  });
  onEnter(input, false, submit);
  return input;
}

// Draws the prompt into `host`. The secret is read from its field only at the moment of
// submitting; a refusal patches the error line and the button and leaves the field as typed.
export function renderUnlockPrompt(host, { jobName, hasRecovery, why, onUnlock, onCancel }) {
  let mode = "passphrase";
  let busy = false;
  let field = null;
  let errorLine = null;
  let unlockButton = null;

  function showFailure(text) {
    errorLine.textContent = text;
    errorLine.hidden = false;
  }

  async function submit() {
    if (busy) return;
    const refusal = unlockRefusal(mode, field.value);
    if (refusal) {
      showFailure(refusal);
      return;
    }
    busy = true;
    errorLine.hidden = true;
    unlockButton.disabled = true;
    unlockButton.textContent = "Unlocking\u2026";
    try {
      await onUnlock(mode, field.value);
    } catch (err) {
      showFailure(refusalText(err));
    } finally {
      busy = false;
      if (unlockButton.isConnected) {
        unlockButton.disabled = false;
        unlockButton.textContent = "Unlock";
      }
    }
  }

  function switchLink() {
    const text = switchLinkText(mode, hasRecovery);
    if (!text) return null;
    return el("button", {
      type: "button",
      class: "enc-link",
      dataset: { action: "switch-mode" },
      text,
      onClick: () => {
        mode = mode === "recovery" ? "passphrase" : "recovery";
        paint();
        field.focus();
      },
    });
  }

  function paint() {
    clear(host);
    field = secretField(mode, submit);
    field.id = "unlock-secret";
    errorLine = el("div", { class: "enc-error", role: "alert", dataset: { role: "unlock-error" } });
    errorLine.hidden = true;
    unlockButton = el("button", {
      type: "button",
      class: "btn-primary",
      dataset: { action: "unlock" },
      text: "Unlock",
      onClick: submit,
    });
    append(host,
      el("p", { class: "set-label", text: promptTitle(jobName) }),
      why ? el("p", { class: "set-hint", text: why }) : null,
      el("div", { class: "form-group" }, [
        el("label", { for: "unlock-secret", text: mode === "recovery" ? "Recovery key" : "Passphrase" }),
        field,
      ]),
      errorLine,
      switchLink(),
      el("div", { class: "modal-actions" }, [
        el("button", { type: "button", class: "btn-secondary", dataset: { action: "cancel", escape: "" }, text: "Cancel", onClick: () => onCancel() }),
        unlockButton,
      ]),
    );
  }

  // The first drawing focuses nothing: the dialog is still hidden.
  paint();
  return {
    mode: () => mode,
    focus: () => field.focus(),
  };
}
