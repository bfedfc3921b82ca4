// The question the core asks before an attended backup when the source looks attacked, and the
// word it leaves after one that nobody was asked about.
//
// deps: invoke(cmd, args), showToast(title, message, type), jobName(jobId) -> name | null.

import { el, clear } from "../dom.js";
import { nameElement, nameInText } from "../names.js";
import { showDialog, hideDialog } from "../dialog.js";

const byId = (id) => document.getElementById(id);

export function createRansomwareFlow({ invoke, showToast, jobName }) {
  let ransomwareJobId = null;

  function onWarning(payload) {
    const risk = String(payload?.riskLevel ?? "").toUpperCase();
    const reasons = Array.isArray(payload?.reasons) ? payload.reasons : [];
    if (!payload?.awaitingAnswer) {
      // The run may be the person's own (the tray's Backup All asks nobody either), so it is
      // named by its job, not called automatic.
      const name = jobName(payload?.jobId);
      showToast(
        name === null ? "Suspicious activity before a backup" : `Suspicious activity before backing up ${nameInText(name)}`,
        `${risk} risk \u2014 ${reasons.length} warning(s). ` +
          "The backup went ahead; earlier versions are kept if versioning is on.",
        "warning",
      );
      return;
    }
    ransomwareJobId = payload.jobId;
    byId("ransomware-message").textContent =
      `Risk level: ${risk} \u2014 ${reasons.length} warning(s) detected before backup.`;
    const list = byId("ransomware-reasons");
    clear(list);
    const items = reasons.map((reason) => nameElement(String(reason), {}, "li"));
    list.append(el("ul", { class: "risk-reasons-list" }, items));
    // Abort is where the focus starts: no key may answer "proceed" by itself.
    showDialog(byId("ransomware-modal"), { focus: byId("ransomware-abort") });
  }

  // The core goes on only on "proceed"; any other answer, or none within its wait, cancels.
  async function answer(action) {
    if (ransomwareJobId) {
      try {
        await invoke("ransomware_acknowledge", { jobId: ransomwareJobId, action });
      } catch (err) {
        console.warn("ransomware answer failed:", err);
      }
    }
    hideDialog(byId("ransomware-modal"));
    ransomwareJobId = null;
  }

  function bind() {
    byId("ransomware-abort").addEventListener("click", () => answer("abort"));
    byId("ransomware-proceed").addEventListener("click", () => answer("proceed"));
  }

  return { onWarning, bind };
}
