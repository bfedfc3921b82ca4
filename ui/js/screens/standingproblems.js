// The standing-problems banner: one line per job that is stuck or whose key needs the user, for
// as long as the core keeps reporting it. The core notifies such a problem once; this banner is
// what keeps saying it.

import { el, clear } from "../dom.js";
import { oneLine } from "../format.js";
import { nameInText } from "../names.js";
import { drawableProblems, offersRecordRebuild, standingProblemHeadline } from "../startupbanners.js";

export {
  standingProblemHeadline,
  drawableProblems,
  standingProblemsKey,
} from "../startupbanners.js";

// The job's settings open on screen are that job, with whatever was typed into them: they stay,
// and are brought into view like any other screen of the job.
function showsSettingsOf(pane, jobId) {
  return [...pane.querySelectorAll(".detail-content > .set-panel[data-job]")].some((node) => node.dataset.job === jobId);
}

// Pressed with the job already open, the button must still visibly answer: the job's row and
// its screen are scrolled into view, the screen's title takes the focus and the screen flashes.
export function revealJob(doc, jobId) {
  const row = [...doc.querySelectorAll("#job-list .sb-row")].find((node) => node.dataset.job === jobId);
  row?.scrollIntoView({ block: "nearest" });
  const pane = doc.getElementById("detail-panel");
  const host = pane?.querySelector(".detail-content");
  const shownJob = host?.dataset.job ?? host?.querySelector(":scope > .set-panel")?.dataset.job;
  if (shownJob !== jobId) return;
  pane.scrollTop = 0;
  const title = host.querySelector(".dp-title, .set-title");
  if (title) {
    title.tabIndex = -1;
    title.focus({ preventScroll: true });
  }
  host.classList.remove("is-revealed");
  // Read once so that a second press starts the flash again.
  void host.offsetWidth;
  host.classList.add("is-revealed");
}

// Opening the job draws its screen anew (after asking about unsaved settings, if any): the
// reveal waits for that, or it would mark a screen about to be replaced.
async function openJob(jobId, handlers) {
  const pane = document.getElementById("detail-panel");
  if (!pane || !showsSettingsOf(pane, jobId)) await handlers.onOpen(jobId);
  revealJob(document, jobId);
}

// The banner is a line across the top of every screen, so it says the reason's first sentence,
// what went wrong; the rest (what to do about it) is in its tooltip and on the job's screen.
// A sentence ends at a full stop followed by a capital, so the dots of a path or a file name
// do not end it.
export function firstSentence(text) {
  const found = /^(.+?[.!?])\s+(?=\p{Lu})/u.exec(text);
  return found ? found[1] : text;
}

// The way forward from a record that does not parse, where the refusal is said. While the core
// works (it reads every copy the point names) the button says so and takes no second press; a
// refusal gives it back.
function rebuildButton(problem, handlers) {
  const button = el("button", {
    type: "button",
    class: "standing-problem-rebuild",
    dataset: { action: "rebuild" },
    text: "Rebuild the record",
    title:
      "Write the record again from the newest point in time that reads whole, keeping the copies that still hold what it recorded",
    onClick: async () => {
      button.disabled = true;
      button.textContent = "Rebuilding\u2026";
      if (!(await handlers.onRebuild(problem.jobId))) {
        button.disabled = false;
        button.textContent = "Rebuild the record";
      }
    },
  });
  return button;
}

function problemLine(problem, handlers) {
  const name = handlers.jobName(problem.jobId);
  // The title is a sentence of its own, so that the reason after it does not run on from it.
  const title = `${standingProblemHeadline(problem.kind)}${name ? `: ${nameInText(name)}` : ""}.`;
  const reason = oneLine(problem.reason);
  const shown = firstSentence(reason);
  return el(
    "div",
    {
      class: "standing-problem",
      // The whole reason, for the window's messages: a toast or status line saying it again is
      // told by this line already, which points to the job's history where it stands in full.
      dataset: { kind: problem.kind, jobId: problem.jobId, reason },
      title: shown === reason ? null : reason,
    },
    [
      // One paragraph, so a long reason wraps under the title rather than beside it.
      el("span", { class: "standing-problem-text" }, [
        el("strong", { class: "standing-problem-title", text: title }),
        " ",
        el("span", { class: "standing-problem-reason", text: shown }),
      ]),
      offersRecordRebuild(problem) && handlers.onRebuild ? rebuildButton(problem, handlers) : null,
      el("button", {
        type: "button",
        class: "standing-problem-open",
        dataset: { action: "open" },
        text: "Open backup",
        onClick: () => openJob(problem.jobId, handlers),
      }),
    ],
  );
}

export function renderStandingProblems(host, problems, handlers) {
  clear(host);
  const drawable = drawableProblems(problems);
  if (drawable.length === 0) return;
  host.append(
    el(
      "div",
      { class: "standing-problems", role: "alert" },
      drawable.map((p) => problemLine(p, handlers)),
    ),
  );
}
