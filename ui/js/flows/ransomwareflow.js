// The question the core asks before an attended backup when the source looks attacked. A run
// nobody was asked about is told by the core's own notice.
//
// deps: invoke(cmd, args), jobById(jobId) -> job | null, setStatus(text).

import { el, clear } from "../dom.js";
import { countText } from "../format.js";
import { nameElement, nameInText } from "../names.js";
import { showDialog, hideDialog } from "../dialog.js";

const byId = (id) => document.getElementById(id);

const warningsText = (reasons) => countText(reasons.length, "warning", "warnings");

// The question names the job and the folder it looked at: a person asked about "the backup"
// while several jobs run cannot tell which files are in danger.
function questionParts(risk, reasons, job) {
  const parts = [`Risk level: ${risk} \u2014 ${warningsText(reasons)} found`];
  const folder = Array.isArray(job?.sources) && job.sources.length > 0 ? "" : job?.source_path ?? "";
  if (folder) parts.push(" in ", nameElement(folder, { class: "ransomware-folder" }));
  parts.push(" before backing up ");
  parts.push(job ? nameElement(job.name ?? "") : "this job");
  parts.push(".");
  return parts;
}

// The run stands still while the question is open: the status line says what it waits for, not
// the count it was about to copy.
export function waitingLine(job) {
  return `Waiting for your answer before backing up ${job ? nameInText(job.name ?? "") : "this job"} \u2014 nothing has been copied`;
}

export function createRansomwareFlow({ invoke, jobById, setStatus }) {
  let ransomwareJobId = null;

  function onWarning(payload) {
    const risk = String(payload?.riskLevel ?? "").toUpperCase();
    const reasons = Array.isArray(payload?.reasons) ? payload.reasons : [];
    const job = jobById(payload?.jobId) ?? null;
    // A run that went on without asking is told by the core's notice, which names the job and
    // what was found, in the window and on the desktop alike.
    if (!payload?.awaitingAnswer) return;
    ransomwareJobId = payload.jobId;
    byId("ransomware-message").replaceChildren(...questionParts(risk, reasons, job));
    const list = byId("ransomware-reasons");
    clear(list);
    const items = reasons.map((reason) => nameElement(String(reason), {}, "li"));
    list.append(el("ul", { class: "risk-reasons-list" }, items));
    // Abort is where the focus starts: no key may answer "proceed" by itself.
    showDialog(byId("ransomware-modal"), { focus: byId("ransomware-abort") });
    setStatus?.(waitingLine(job));
  }

  // The core goes on only on "proceed"; any other answer, or none within its wait, cancels.
  async function answer(action) {
    const job = ransomwareJobId ? jobById(ransomwareJobId) : null;
    // Going on, the run copies again; stopping, the run's own end says so.
    if (ransomwareJobId && action === "proceed") setStatus?.(`Backing up ${job ? nameInText(job.name ?? "") : "this job"}\u2026`);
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
