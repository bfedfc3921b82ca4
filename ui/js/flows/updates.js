// The update check and its banner. The banner is the one element inserted above the layout,
// taking its own height so that it pushes the window's content down rather than covering it.
//
// deps: invoke(cmd, args), listen(event, handler) | null, showToast(title, message, type).

import { el } from "../dom.js";
import { formatBytes, timeAgo } from "../format.js";
import { refusalText } from "../refusal.js";

// Styled inline: the banner belongs to no screen of the stylesheet.
const UPDATE_BANNER_STYLE = [
  "flex: none",
  "padding: 10px 16px",
  "font-size: 13px",
  "display: flex",
  "align-items: center",
  "gap: 12px",
  "box-shadow: var(--shadow-md)",
  "background: var(--bg-elevated)",
  "color: var(--text)",
  "border-bottom: 1px solid var(--border-strong)",
].join("; ");
const UPDATE_INSTALL_STYLE = [
  "padding: 5px 12px",
  "border: none",
  "border-radius: var(--radius-sm)",
  "background: var(--accent-gradient)",
  "color: var(--bg-base)",
  "font-size: 12px",
].join("; ");

function downloadText(event) {
  const { downloaded, total } = event?.payload ?? {};
  if (total) return `Downloading ${Math.round((downloaded / total) * 100)}%`;
  return `Downloading ${formatBytes(downloaded)}\u2026`;
}

// How the core answers a check in a build made without an update address: no check can be made
// there, so the settings say where its updates come from rather than offer one.
const NO_UPDATER = "This build of TuckVault does not check for updates";
export const isNoUpdaterRefusal = (err) => refusalText(err).startsWith(NO_UPDATER);

export function createUpdates({ invoke, listen, showToast }) {
  let lastUpdateCheckAt = null;
  // Learnt from the first check, the one at start-up: the core answers it at once in such a build.
  let checksForUpdates = true;

  async function installUpdate(button, message) {
    button.disabled = true;
    button.textContent = "Downloading\u2026";
    let unlisten = null;
    if (listen) {
      try {
        unlisten = await listen("update-download-progress", (event) => {
          button.textContent = downloadText(event);
        });
      } catch (err) {
        console.warn("could not follow the download:", err);
      }
    }
    try {
      await invoke("install_update");
    } catch (err) {
      button.disabled = false;
      button.textContent = "Install & Restart";
      // The commonest refusal, a backup still running, is a wait-and-retry answer: it stays in
      // the banner rather than in a toast that goes away.
      const text = refusalText(err);
      const at = text.indexOf("Error: ");
      message.textContent = at === -1 ? text : text.slice(at + "Error: ".length);
      message.style.color = "var(--warning)";
    } finally {
      unlisten?.();
    }
  }

  function showUpdateBanner(info) {
    if (document.getElementById("update-banner")) return;
    const message = el("span", {
      style: "flex: 1",
      text: `Update available: v${info.newVersion} (you have v${info.currentVersion}).`,
    });
    const install = el("button", {
      type: "button",
      style: UPDATE_INSTALL_STYLE,
      text: "Install & Restart",
    });
    install.addEventListener("click", () => installUpdate(install, message));
    const banner = el(
      "div",
      {
        id: "update-banner",
        style: UPDATE_BANNER_STYLE,
      },
      [
        message,
        install,
        el("button", {
          type: "button",
          style: "background: transparent; border: none; color: inherit; font-size: 12px",
          text: "Later",
          // While the package downloads, "Later" stops the download; the banner stays to say so.
          onClick: () => {
            if (!install.disabled) return banner.remove();
            invoke("cancel_update").catch((err) => console.warn("could not cancel:", err));
          },
        }),
      ],
    );
    document.body.prepend(banner);
  }

  async function checkForUpdates(manual) {
    let info;
    try {
      info = await invoke("check_for_update");
    } catch (err) {
      if (isNoUpdaterRefusal(err)) checksForUpdates = false;
      if (manual) showToast("Update check failed", refusalText(err), "error");
      else console.warn("update check failed:", err);
      return;
    }
    lastUpdateCheckAt = Date.now();
    if (info?.available) showUpdateBanner(info);
    else if (manual) {
      showToast("Up to date", `You have the latest version (v${info?.currentVersion}).`, "success");
    }
  }

  const lastCheckedAgo = () => (lastUpdateCheckAt === null ? null : timeAgo(lastUpdateCheckAt));

  return { checkForUpdates, lastCheckedAgo, checksForUpdates: () => checksForUpdates };
}
