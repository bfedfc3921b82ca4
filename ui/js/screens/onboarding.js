// The first-run tour: three cards on a genuine first run, then the first job or the empty pane.

import { el, clear } from "../dom.js";

export { shouldShowOnboarding } from "../startupbanners.js";

const CARDS = [
  {
    title: "It copies folders you choose",
    text:
      "Pick a folder and where it should go. TuckVault copies what changed, not everything, so " +
      "later backups are quick.",
  },
  {
    title: "It keeps running in the tray",
    text:
      "Closing the window does not stop it. TuckVault sits in the system tray so scheduled and " +
      "automatic backups still run.",
  },
  {
    title: "Your backup is just files",
    text:
      "No archive, no database. Open the destination in your file manager and your files are " +
      "there, exactly as they were.",
  },
];

export function renderOnboarding(container, handlers) {
  clear(container);
  container.append(
    el("div", { class: "ob" }, [
      el("h1", { class: "ob-title", text: "Welcome to TuckVault" }),
      el("p", {
        class: "ob-sub",
        text: "Three things worth knowing, then we will set up your first backup.",
      }),
      CARDS.map((card, i) =>
        el("div", { class: "ob-card", dataset: { card: String(i) } }, [
          el("div", { class: "ob-card-t", text: card.title }),
          el("div", { class: "ob-card-b", text: card.text }),
        ]),
      ),
      el("div", { class: "ob-foot" }, [
        el("button", {
          type: "button",
          class: "ob-skip",
          dataset: { action: "skip" },
          text: "Skip",
          onClick: () => handlers.onSkip(),
        }),
        el("button", {
          type: "button",
          class: "set-b-save",
          dataset: { action: "start" },
          text: "Set up my first backup",
          onClick: () => handlers.onStart(),
        }),
      ]),
    ]),
  );
}
