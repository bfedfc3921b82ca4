// The first-run tour: three cards on a genuine first run, then the first job or the empty pane.

import { el, clear } from "../dom.js";

export { shouldShowOnboarding } from "../startupbanners.js";

const IN_THE_TRAY = {
  title: "It keeps running in the tray",
  text:
    "Closing the window does not stop it. TuckVault sits in the system tray so scheduled and " +
    "automatic backups still run.",
};
// A desktop with no tray to show the icon: closing the window quits there, as its notice says.
const WITHOUT_A_TRAY = {
  title: "It runs while its window is open",
  text:
    "This desktop shows no tray icon, so closing the window quits TuckVault. Leave the window open, " +
    "or minimised, for scheduled and automatic backups to run.",
};

const cards = (trayShown) => [
  {
    title: "It copies folders you choose",
    text:
      "Pick a folder and where it should go. TuckVault copies what changed, not everything, so " +
      "later backups are quick.",
  },
  trayShown ? IN_THE_TRAY : WITHOUT_A_TRAY,
  {
    title: "Your backup is just files",
    text:
      "No archive, no database. Open the destination in your file manager and your files are " +
      "there, exactly as they were, unless you turn on encryption: then only TuckVault, with your " +
      "passphrase, can open them.",
  },
];

function cardElement(card, i) {
  return el("div", { class: "ob-card", dataset: { card: String(i) } }, [
    el("div", { class: "ob-card-t", text: card.title }),
    el("div", { class: "ob-card-b", text: card.text }),
  ]);
}

// The tray's card of a tour already drawn, told in place that the desktop has no tray: the rest
// of the tour, and the focus on its buttons, stay as they are.
export function showNoTray(container) {
  container.querySelector('.ob-card[data-card="1"]')?.replaceWith(cardElement(WITHOUT_A_TRAY, 1));
}

// `handlers.trayShown`: false once the desktop was found to have no tray for the icon.
export function renderOnboarding(container, handlers) {
  clear(container);
  container.append(
    el("div", { class: "ob" }, [
      el("h1", { class: "ob-title", text: "Welcome to TuckVault" }),
      el("p", {
        class: "ob-sub",
        text: "Three things worth knowing, then we will set up your first backup.",
      }),
      cards(handlers.trayShown !== false).map(cardElement),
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
