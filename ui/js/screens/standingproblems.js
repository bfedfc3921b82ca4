// The standing-problems banner: one line per job that is stuck or whose key needs the user, for
// as long as the core keeps reporting it. The core notifies such a problem once; this banner is
// what keeps saying it.

import { el, clear } from "../dom.js";
import { nameInText } from "../names.js";
import { drawableProblems, standingProblemHeadline } from "../startupbanners.js";

export {
  standingProblemHeadline,
  drawableProblems,
  standingProblemsKey,
} from "../startupbanners.js";

function problemLine(problem, handlers) {
  const name = handlers.jobName(problem.jobId);
  const title = standingProblemHeadline(problem.kind) + (name ? `: ${nameInText(name)}` : "");
  return el(
    "div",
    { class: "standing-problem", dataset: { kind: problem.kind, jobId: problem.jobId } },
    [
      el("strong", { class: "standing-problem-title", text: title }),
      " ",
      el("span", { class: "standing-problem-reason", text: problem.reason }),
      el("button", {
        type: "button",
        class: "standing-problem-open",
        dataset: { action: "open" },
        text: "Open backup",
        onClick: () => handlers.onOpen(problem.jobId),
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
