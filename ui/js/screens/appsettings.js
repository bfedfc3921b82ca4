// The application's own settings, drawn as a full-pane screen. Reading the values and acting on
// the rows is the controller's; this module only draws and reports what the user did.

import { el, clear } from "../dom.js";
import { lastCheckedText, startAtLoginLabel, toggleWasStored } from "../appsettingsmodel.js";

function onOffWord(checked) {
  return checked ? "On" : "Off";
}

// Nothing redraws the screen after a change, so the row keeps its own word in step with the box
// and puts both back when the core did not store the change.
function toggleRow(key, label, hint, checked, handlers) {
  const word = el("span", { class: "set-toggle-word", text: onOffWord(checked) });
  const box = el("input", { type: "checkbox", checked, dataset: { field: key } });
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    word.textContent = onOffWord(wanted);
    let stored;
    try {
      stored = toggleWasStored(await handlers.onToggle(key, wanted));
    } catch {
      stored = false;
    }
    if (!stored) {
      box.checked = !wanted;
      word.textContent = onOffWord(!wanted);
    }
  });
  return settingRow(key, label, hint, [
    el("label", { class: "set-toggle" }, [box, el("span", { class: "set-track" }), word]),
  ]);
}

function settingRow(key, label, hint, controls, extraClass) {
  return el("div", { class: extraClass ? `set-row ${extraClass}` : "set-row", dataset: { row: key } }, [
    el("div", { class: "set-row-label" }, [label, el("div", { class: "set-hint", text: hint })]),
    el("div", { class: "set-ctl" }, controls),
  ]);
}

function labelText(text) {
  return el("div", { class: "set-label", text });
}

function uploadLimitRow() {
  return settingRow(
    "uploadLimit",
    el("div", { class: "set-label" }, [
      "Limit cloud upload speed ",
      el("span", { class: "set-tag set-tag-soon", text: "Coming soon" }),
    ]),
    "Applies once cloud backup is available.",
    [el("select", { class: "set-sel", disabled: true }, [el("option", { text: "Unlimited" })])],
    "set-row-off",
  );
}

// A build made without an update address cannot check: its row says where updates come from.
const FROM_THE_PACKAGE =
  "This build does not check for updates itself. Its updates come with the package it was installed from: install a newer package the same way.";

function versionRow(values, handlers) {
  if (values.checksForUpdates === false) {
    return settingRow("version", labelText("Version"), FROM_THE_PACKAGE, [
      el("span", { class: "set-version", dataset: { role: "version" }, text: values.version }),
    ]);
  }
  const lastChecked = el("div", {
    class: "set-hint",
    dataset: { role: "last-checked" },
    text: lastCheckedText(values.lastChecked),
  });
  const button = el("button", {
    type: "button",
    class: "set-browse",
    dataset: { action: "check-updates" },
    text: "Check for updates",
  });
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = "Checking\u2026";
    try {
      const answer = await handlers.onCheckUpdates();
      if (typeof answer === "string" && answer !== "") {
        lastChecked.textContent = lastCheckedText(answer);
      }
    } catch {
      // The controller reports its own errors.
    } finally {
      button.disabled = false;
      button.textContent = "Check for updates";
    }
  });
  return settingRow(
    "version",
    labelText("Version"),
    "Updates are signed and installed with your permission.",
    [el("span", { class: "set-version", dataset: { role: "version" }, text: values.version }), button, lastChecked],
  );
}

// Resetting deletes every job, so it takes a second, deliberate press on a button of its own.
function dangerZone(handlers) {
  const confirm = el("div", { class: "set-danger-confirm hidden" }, [
    el("p", {
      class: "set-hint",
      text: "Every job will be deleted. Your backed-up files stay where they are.",
    }),
    el("button", {
      type: "button",
      class: "set-b-cancel",
      dataset: { action: "reset-cancel" },
      text: "Keep my settings",
      onClick: () => {
        confirm.classList.add("hidden");
        ask.classList.remove("hidden");
      },
    }),
    el("button", {
      type: "button",
      class: "set-b-danger",
      dataset: { action: "reset-confirm" },
      text: "Reset everything",
      onClick: () => handlers.onReset(),
    }),
  ]);
  const ask = el("button", {
    type: "button",
    class: "set-b-danger",
    dataset: { action: "reset" },
    text: "Reset",
    onClick: () => {
      ask.classList.add("hidden");
      confirm.classList.remove("hidden");
    },
  });
  return el("div", { class: "set-danger" }, [
    el("div", { class: "set-danger-t", text: "Reset all settings" }),
    el("p", {
      class: "set-hint",
      text:
        "Deletes every job and returns TuckVault to a clean state. Your backed-up files are not touched.",
    }),
    ask,
    confirm,
  ]);
}

export function renderAppSettings(container, values, handlers) {
  clear(container);
  container.append(
    el("div", { class: "set-panel" }, [
      el("div", { class: "set-head" }, [
        el("div", { class: "set-title", text: "Settings" }),
        el("button", {
          type: "button",
          class: "set-b-cancel",
          dataset: { action: "close" },
          text: "Close",
          onClick: () => handlers.onClose(),
        }),
      ]),
      el("div", { class: "set-body" }, [
        el("div", { class: "set-pane" }, [
          el("h3", { class: "set-sect-h", text: "General" }),
          toggleRow(
            "autostart",
            labelText(startAtLoginLabel(handlers.userAgent)),
            "Opens minimised to the tray so scheduled backups run without you.",
            values.autostart,
            handlers,
          ),
          toggleRow(
            "notifications",
            labelText("Tell me when a backup finishes"),
            "Desktop notifications for completed, failed and skipped runs.",
            values.notifications,
            handlers,
          ),
          el("h3", { class: "set-sect-h", text: "Safety" }),
          toggleRow(
            "ransomware",
            labelText("Watch for ransomware"),
            "Checks for mass file changes and suspicious extensions before a backup, and asks " +
              "before copying over good files with bad ones.",
            values.ransomware,
            handlers,
          ),
          uploadLimitRow(),
          el("h3", { class: "set-sect-h", text: "Updates" }),
          versionRow(values, handlers),
          dangerZone(handlers),
        ]),
      ]),
    ]),
  );
}
