import { agoElement } from "../agotext.js";
import { latestBackup } from "../jobsummary.js";
import { el } from "../dom.js";
import { nameElement } from "../names.js";
import { bandOf, dayTitle } from "../runband.js";

function historyOf(historyByJob, jobId) {
  const records = historyByJob instanceof Map ? historyByJob.get(jobId) : historyByJob?.[jobId];
  return Array.isArray(records) ? records : [];
}

function emptyState() {
  return el("div", { class: "sb-empty" }, [
    el("div", { class: "sb-empty-t", text: "Nothing is protected yet" }),
    el("div", { class: "sb-empty-h", text: "Add a folder to start backing it up." }),
  ]);
}

// Six thousand cells for two hundred jobs: each is made with plain attribute writes, which costs
// a fraction of the general builder's property walk.
function dayCell(cell) {
  const span = document.createElement("span");
  span.className = "sb-day";
  span.setAttribute("title", dayTitle(cell));
  span.setAttribute("data-day", cell.date);
  span.setAttribute("data-state", cell.state);
  return span;
}

function band(records, now) {
  return el("div", { class: "sb-band" }, bandOf(records, now).map(dayCell));
}

// A job with no record whose first run is under way is not "never" backed up: the detail says
// its first backup is under way, and the row agrees.
function lastRun(latest, running, now) {
  if (latest) return agoElement("span", { class: "sb-ago" }, latest.startedAt, now);
  if (running) return el("span", { class: "sb-ago", text: "first backup" });
  return el("span", { class: "sb-ago never", text: "never" });
}

function row(job, records, selected, now, onSelect, running) {
  const ago = lastRun(latestBackup(records), running, now);
  // A row is reached with Tab and chosen with Enter or Space, as a button would be.
  return el(
    "div",
    {
      class: selected ? "sb-row on" : "sb-row",
      dataset: { job: job.id },
      tabindex: "0",
      role: "button",
      "aria-pressed": selected ? "true" : "false",
      onClick: () => onSelect?.(job.id),
      onKeydown: (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        onSelect?.(job.id);
      },
    },
    [el("div", { class: "sb-top" }, [nameElement(job.name, { class: "sb-name" }, "span"), ago]), band(records, now)],
  );
}

// Redraws the whole list from the controller's state; the list keeps none of its own. The rows
// are built apart from the page and put in at once, so the page lays the list out once.
export function renderSidebarList(container, jobs, historyByJob, selectedJobId, now, handlers) {
  if (!Array.isArray(jobs) || jobs.length === 0) {
    container.replaceChildren(emptyState());
    return;
  }
  const rows = document.createDocumentFragment();
  for (const job of jobs) {
    const records = historyOf(historyByJob, job.id);
    rows.appendChild(row(job, records, job.id === selectedJobId, now, handlers?.onSelect, handlers?.runningJobId === job.id));
  }
  // A repaint under the keyboard leaves the focus on the same job's new row.
  const focusedJob = container.contains(document.activeElement) ? document.activeElement.dataset.job : null;
  container.replaceChildren(rows);
  if (focusedJob) [...container.children].find((node) => node.dataset.job === focusedJob)?.focus({ preventScroll: true });
}
