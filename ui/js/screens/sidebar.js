import { clear, el } from "../dom.js";
import { timeAgo } from "../format.js";
import { buildBand, dayTitle } from "../runband.js";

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

function band(records, now) {
  const days = buildBand(records, now).map((cell) =>
    el("span", { class: "sb-day", title: dayTitle(cell), dataset: { day: cell.date, state: cell.state } }),
  );
  return el("div", { class: "sb-band" }, days);
}

function row(job, records, selected, now, onSelect) {
  const latest = records[0];
  const ago = latest
    ? el("span", { class: "sb-ago", text: timeAgo(latest.startedAt, now) })
    : el("span", { class: "sb-ago never", text: "never" });
  return el(
    "div",
    {
      class: selected ? "sb-row on" : "sb-row",
      dataset: { job: job.id },
      onClick: () => onSelect?.(job.id),
    },
    [el("div", { class: "sb-top" }, [el("span", { class: "sb-name", text: job.name }), ago]), band(records, now)],
  );
}

// Redraws the whole list from the controller's state; the list keeps none of its own.
export function renderSidebarList(container, jobs, historyByJob, selectedJobId, now, handlers) {
  clear(container);
  if (!Array.isArray(jobs) || jobs.length === 0) {
    container.appendChild(emptyState());
    return;
  }
  for (const job of jobs) {
    const records = historyOf(historyByJob, job.id);
    container.appendChild(row(job, records, job.id === selectedJobId, now, handlers?.onSelect));
  }
}
