// The program's own settings screen: reading what it shows, storing a switch, resetting.
//
// deps: invoke(cmd, args), app (the bridge's getVersion), autostart (the bridge's start-at-log-in
//   facility), showToast(title, message, type), loadJobs() -> Promise,
//   openFullPane(draw), closeSettingsPanel(), renderDetail(),
//   checkForUpdates(manual) -> Promise, lastCheckedAgo() -> text | null,
//   checksForUpdates() -> false in a build that cannot check, welcomeAfterReset().

import { refusalText } from "../refusal.js";
import { renderAppSettings } from "../screens/appsettings.js";

export function createAppSettingsFlow(deps) {
  const { invoke, showToast } = deps;

  async function readSetting(cmd) {
    try {
      const value = await invoke(cmd);
      return typeof value === "boolean" ? value : true;
    } catch (err) {
      console.warn(`${cmd} failed:`, err);
      return true;
    }
  }

  async function readVersion() {
    try {
      if (typeof deps.app?.getVersion === "function") return `v${await deps.app.getVersion()}`;
    } catch (err) {
      console.warn("version read failed:", err);
    }
    return "unknown";
  }

  async function readAutostart() {
    try {
      if (typeof deps.autostart?.isEnabled === "function") return Boolean(await deps.autostart.isEnabled());
    } catch (err) {
      console.warn("autostart read failed:", err);
    }
    return false;
  }

  async function storeSetting(call) {
    try {
      await call();
      return true;
    } catch (err) {
      showToast("Could not save that setting", refusalText(err), "error");
      return false;
    }
  }

  async function toggleAutostart(enabled) {
    const autostart = deps.autostart;
    if (typeof autostart?.enable !== "function" || typeof autostart?.disable !== "function") {
      showToast(
        "Could not change startup",
        "This build lacks the start-at-log-in facility, so nothing was changed. " +
          "Reinstall or update TuckVault to use this setting.",
        "error",
      );
      return false;
    }
    return storeSetting(() => (enabled ? autostart.enable() : autostart.disable()));
  }

  function toggleAppSetting(key, enabled) {
    if (key === "autostart") return toggleAutostart(enabled);
    const cmd = key === "notifications" ? "toggle_desktop_notifications" : "toggle_ransomware_protection";
    return storeSetting(() => invoke(cmd, { enabled }));
  }

  async function resetFromAppSettings() {
    try {
      await invoke("reset_settings");
    } catch (err) {
      showToast("Could not reset", refusalText(err), "error");
      return;
    }
    deps.closeSettingsPanel();
    await deps.loadJobs();
    deps.renderDetail();
    deps.welcomeAfterReset();
    showToast("Settings reset", "TuckVault is back to a clean state.", "success");
  }

  // Every read finishes before the screen is mounted: while one is pending the repaint guard
  // sees no screen, and a background repaint would detach a mount made earlier.
  async function openAppSettings() {
    const version = await readVersion();
    const notifications = await readSetting("get_desktop_notifications");
    const ransomware = await readSetting("get_ransomware_protection");
    const autostart = await readAutostart();
    const values = {
      version,
      notifications,
      ransomware,
      autostart,
      lastChecked: deps.lastCheckedAgo(),
      checksForUpdates: deps.checksForUpdates?.() ?? true,
    };
    deps.openFullPane((host) =>
      renderAppSettings(host, values, {
        onClose: () => {
          deps.closeSettingsPanel();
          deps.renderDetail();
        },
        onCheckUpdates: async () => {
          await deps.checkForUpdates(true);
          return deps.lastCheckedAgo();
        },
        onReset: resetFromAppSettings,
        onToggle: toggleAppSetting,
      }),
    );
  }

  return { openAppSettings };
}
