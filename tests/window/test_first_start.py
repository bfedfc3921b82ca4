"""A new user's first start in the real window, and a start after "Reset all settings": what the
detail pane says before and after the tour."""
import subprocess

# What the page scripts of these tests share: waiting for what the page comes to show.
PAGE_HELPERS = """
const until = async (find, ms = 20000) => {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error("never appeared: " + find);
};
const $ = (selector) => document.querySelector(selector);
"""

SCRIPT = PAGE_HELPERS + """
const shown = (node) => node && node.getClientRects().length > 0;
// Every text the empty pane shows in a painted frame, from the page's first parse on.
const said = [];
const note = () => {
  const empty = $("#detail-empty");
  if (shown(empty) && said.at(-1) !== empty.textContent.trim()) said.push(empty.textContent.trim());
  if (!$(".ob")) requestAnimationFrame(note);
};
note();
(async () => {
  await until(() => $(".ob"));
  const beforeTour = [...said];
  $('.ob [data-action="skip"]').click();
  await until(() => shown($("#detail-empty")));
  const hint = $("#detail-empty-hint").textContent;
  await tv.core.invoke("create_job", {name: "Letters", sourcePath: "/tmp", destinationPath: "/nonexistent/copies"});
  $("#btn-settings").click();
  (await until(() => $('[data-action="reset"]'))).click();
  (await until(() => shown($('[data-action="reset-confirm"]')) && $('[data-action="reset-confirm"]'))).click();
  const tourAgain = await until(() => $(".ob"), 5000).then(() => true, () => false);
  report("seen", beforeTour, hint, tourAgain, $("#btn-add-job").textContent.trim(), $("#btn-add-job").getAttribute("aria-label"),
         localStorage.getItem("tuckvault.onboarded"));
})().catch((err) => report("seen", "failed", String(err)));
"""


def test_a_new_user_meets_the_tour_first_and_again_after_a_reset(launch, home, bus, artifacts):
    program = launch(home, bus, page_script=SCRIPT)
    seen = program.report("seen", timeout=40)
    subprocess.run(["import", "-window", program.window(), str(artifacts / "tour-after-reset.png")],
                   check=True, timeout=30)
    assert seen[0] != "failed", seen
    before_tour, hint, tour_again, button_text, button_name, flag = seen
    # Nothing of the empty pane before the tour: no "Select a job" while the jobs load.
    assert before_tour == [], seen
    # The hint names the button as the person sees it: a "+" with no words on it.
    assert button_text == "" and button_name == "Add backup job"
    assert hint == "Press + at the top left to pick a folder and say where its copies should go."
    # The tour is open again after the reset, and its mark waits for this tour to be passed.
    assert tour_again and flag is None, seen


FIRST_RUN = PAGE_HELPERS + """
(async () => {
  if (!(await tv.core.invoke("get_jobs")).length) {
    localStorage.setItem("tuckvault.onboarded", "1");
    await tv.core.invoke("create_job", {name: "Letters", sourcePath: "%s", destinationPath: "%s"});
    location.reload();
    return;
  }
  (await until(() => $('.dp-b-run[data-action="run"]'))).click();
  await until(() => $(".dp-b-cancel"));
  report("running", $(".dp-plate").textContent, $(".dp-stack-wrap").textContent);
})().catch((err) => report("running", "failed", String(err)));
"""


def test_a_first_backup_under_way_is_not_called_never_backed_up(launch, home, bus, tmp_path,
                                                                artifacts):
    source, copies = tmp_path / "Letters", tmp_path / "Copies"
    source.mkdir()
    copies.mkdir()
    for i in range(2000):
        (source / f"letter {i}.txt").write_text("Dear Ann, " * 50)
    program = launch(home, bus, page_script=FIRST_RUN % (source, copies))
    plate, stack = program.report("running", timeout=40)
    subprocess.run(["import", "-window", program.window(), str(artifacts / "first-backup.png")],
                   check=True, timeout=30)
    for text in (plate, stack):
        assert "Never backed up" not in text and "Press Back up now" not in text, (plate, stack)
    assert "First backup under way" in plate


RETURNING = PAGE_HELPERS + """
// What each painted frame shows, from the page's first parse on, until the start is over.
const frames = [];
const look = () => {
  const layout = $(".app-layout");
  const shown = layout && layout.getClientRects().length > 0;
  frames.push(shown ? {rows: document.querySelectorAll("#job-list .sb-row").length,
                       held: $('[data-kpi="held"]')?.textContent ?? null,
                       protected: $(".dp-held")?.textContent ?? null,
                       status: $("#status").textContent} : null);
  if (frames.length < 90) requestAnimationFrame(look);
  else report("frames", frames.filter(Boolean).slice(0, 1), frames.filter(Boolean).at(-1));
};
(async () => {
  if (!sessionStorage.getItem("made")) {
    sessionStorage.setItem("made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    for (const name of ["Letters", "Photos"]) {
      const job = await tv.core.invoke("create_job", {name, sourcePath: "%s", destinationPath: "%s/" + name});
      await tv.core.invoke("start_backup", {jobId: job.id});
    }
    location.reload();
    return;
  }
  look();
})();
"""


def test_a_returning_users_first_painted_frame_is_the_finished_start(launch, home, bus,
                                                                    tmp_path):
    source, copies = tmp_path / "Letters", tmp_path / "Copies"
    source.mkdir()
    copies.mkdir()
    (source / "to-ann.txt").write_text("Dear Ann")
    program = launch(home, bus, page_script=RETURNING % (source, copies))
    [first], last = program.report("frames", timeout=40)
    # No shell filling in over several paints: the first frame with anything of the interface
    # holds the job list, the shown job's figures and the status line's last word.
    assert first == last, (first, last)
    assert first["rows"] == 2 and first["held"] not in (None, "\u2014"), first
    assert first["protected"] == "1 file protected" and first["status"] == "Ready", first
