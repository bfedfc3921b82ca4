// The settings-recovery banner: a strip across the top edge saying that the settings file was
// damaged, and, when nothing could be restored, offering the reset that ends the refuse-all-saves
// mode.

import { el, clear } from "../dom.js";
import { isRecoveryWarning, recoveryMessage } from "../startupbanners.js";

export {
  shouldShowRecoveryBanner,
  recoveryBannerAction,
  recoveryMessage,
} from "../startupbanners.js";

export function renderRecoveryBanner(host, status, handlers) {
  clear(host);
  if (!isRecoveryWarning(status)) return;
  const degraded = status === "degraded";
  host.append(
    el("div", { class: "recovery-banner", role: "alert", dataset: { status } }, [
      el("span", { class: "recovery-message", text: recoveryMessage(status) }),
      // "recovered" settings were already restored, so discarding them is not offered.
      degraded &&
        el("button", {
          type: "button",
          class: "recovery-reset",
          dataset: { action: "reset" },
          text: "Reset settings",
          onClick: () => handlers.onReset(),
        }),
      el("button", {
        type: "button",
        class: "recovery-dismiss",
        dataset: { action: "dismiss" },
        "aria-label": "Dismiss",
        text: "\u2715",
        onClick: () => handlers.onDismiss(),
      }),
    ]),
  );
}
