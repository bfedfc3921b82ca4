"""A job that failed and then backed up fine, as the person sees it in the real window: the day in
its 30-day band and the status line stop saying red once the later run has succeeded."""
import subprocess

from test_first_start import PAGE_HELPERS

SCRIPT = PAGE_HELPERS + """
(async () => {
  if (!sessionStorage.getItem("made")) {
    sessionStorage.setItem("made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    await tv.core.invoke("create_job", {name: "Letters", sourcePath: "%(source)s",
                                        destinationPath: "%(blocked)s"});
    location.reload();
    return;
  }
  const run = () => until(() => $('.dp-b-run[data-action="run"]')).then((button) => button.click());
  // The first run is refused: its backup folder lies under a plain file.
  await run();
  // Said in the banner, the refusal leaves the status line to step back to "Ready".
  await until(() => $(".dp-layer.top.bad") && $("#standing-problems-host .standing-problem"));
  const failed = $(".sb-day:last-child").dataset.state;
  const job = (await tv.core.invoke("get_jobs"))[0];
  await tv.core.invoke("update_job", {job: {...job, destination_path: "%(good)s"}});
  await run();
  await until(() => $(".dp-b-cancel"));
  await until(() => $(".dp-b-run") && $(".dp-layer.top") && !$(".dp-layer.top.bad"));
  const after = $(".sb-day:last-child").dataset.state;
  // The failure's own message had five seconds on the line; the success after it does not
  // inherit its red for longer than that.
  await new Promise((resolve) => setTimeout(resolve, 5600));
  report("seen", failed, after, $("#status").textContent, $("#status").className,
         getComputedStyle($("#status")).color);
})().catch((err) => report("seen", "failed", String(err)));
"""


def test_a_success_after_a_failure_is_not_shown_red(launch, home, bus, tmp_path, artifacts):
    source, good = tmp_path / "Letters", tmp_path / "Copies"
    source.mkdir()
    good.mkdir()
    (source / "to-ann.txt").write_text("Dear Ann")
    blocker = tmp_path / "not a folder"
    blocker.write_text("a file")
    program = launch(home, bus, page_script=SCRIPT % {
        "source": source, "blocked": blocker / "copies", "good": good})
    seen = program.report("seen", timeout=60)
    subprocess.run(["import", "-window", program.window(), str(artifacts / "after-a-failure.png")],
                   check=True, timeout=30)
    failed, after, status, status_class, colour = seen
    # The day: red while the failure is the last word, a warning once a run put it right.
    assert (failed, after) == ("fail", "warn"), seen
    # "Ready", in the line's own colour, not the error colour (--error).
    assert (status, status_class) == ("Ready", ""), seen
    assert colour != "rgb(204, 110, 91)", seen
