"""The ransomware question in the real window: a flagged "Back up now" waits for the user's answer
while the window is in view, and goes on without asking when nobody can see it."""
import time

import pytest

from conftest import press, run, wait_map_state

# The job is made on the first load and the page loaded again, so the interface lists it; then
# the detail screen's "Back up now" is pressed once the test's condition holds (at once, or once
# the page is out of sight).
FLAGGED_RUN = """
const waitFor = (test) => new Promise(done => {
  const check = () => test() ? done() : setTimeout(check, 100);
  check();
});
(async () => {
  const jobs = await tv.core.invoke("get_jobs");
  if (!jobs.length) {
    await tv.core.invoke("create_job", {name: "Flagged", sourcePath: "%s",
                                        destinationPath: "%s"});
    location.reload();
    return;
  }
  await tv.event.listen("ransomware-warning", e => {
    setTimeout(() => {
      const abort = document.getElementById("ransomware-abort").getBoundingClientRect();
      report("warning", e.payload.awaitingAnswer,
             !document.getElementById("ransomware-modal").classList.contains("hidden"),
             Math.round(abort.left + abort.width / 2), Math.round(abort.top + abort.height / 2),
             document.getElementById("status").textContent);
    }, 300);
  });
  await tv.event.listen("backup-cancelled", e => {
    report("cancelled", e.payload);
    // What the job's screen says of the stopped run once its record is in.
    waitFor(() => document.querySelector(".dp-layer.top")).then(() => report("stopped run",
      document.querySelector(".dp-status").textContent,
      document.querySelector(".dp-layer.top").textContent));
  });
  await tv.event.listen("backup-complete", e => report("complete", e.payload.filesCopied));
  await waitFor(() => document.querySelector('[data-action="run"]'));
  report("ready");
  await waitFor(() => %s);
  document.querySelector('[data-action="run"]').click();
})();
"""


def flagged_source(tmp_path):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    (source / "notes.txt").write_text("plain")
    (source / "report.locked").write_text("??")
    return source, backups


def note_copied(backups):
    return any(p.name == "notes.txt" for p in backups.rglob("*"))


def test_a_flagged_run_in_view_waits_for_the_answer_and_abort_cancels_it(
        launch, home, bus, tmp_path, artifacts):
    source, backups = flagged_source(tmp_path)
    program = launch(home, bus, page_script=FLAGGED_RUN % (source, backups, "true"))
    window = program.window()
    wait_map_state(window, "IsViewable")
    awaiting, shown, x, y, status = program.report("warning")
    assert (awaiting, shown) == (True, True)
    # The run stands still, waiting: the status line does not count files being backed up.
    assert status.startswith("Waiting for your answer before backing up Flagged"), status
    # The run holds before copying anything until somebody answers.
    time.sleep(2)
    assert not [v for v in program.reports() if v[0] in ("cancelled", "complete")]
    assert not note_copied(backups)
    run("import", "-window", "root", str(artifacts / "ransomware-question.png"))

    # "Abort Backup", clicked as a user does.
    run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")
    program.report("cancelled")
    program.wait_log("Backup aborted due to ransomware warning")
    assert not note_copied(backups)
    # Nothing was copied, and the job's screen does not say the run stopped part-way.
    headline, layer = program.report("stopped run")
    assert headline.startswith("Stopped before anything was copied"), headline
    assert "Stopped, nothing copied" in layer, layer


@pytest.mark.parametrize("out_of_view", ["minimised", "closed"])
def test_a_flagged_run_out_of_view_goes_on_without_asking(launch, home, bus, tmp_path, tray_host,
                                                          out_of_view):
    # With a tray host, closing the window hides it and the program runs on.
    source, backups = flagged_source(tmp_path)
    program = launch(home, bus,
                     page_script=FLAGGED_RUN % (source, backups, 'document.hidden'))
    window = program.window()
    program.report("ready")
    wait_map_state(window, "IsViewable")
    if out_of_view == "minimised":
        run("xdotool", "windowminimize", "--sync", window)
    else:
        press(window, "alt+F4")
        wait_map_state(window, "IsUnMapped")
    assert program.report("warning")[:2] == [False, False]
    program.report("complete")
    assert note_copied(backups)
    assert ("Ransomware scan flagged suspicious activity during unattended backup — proceeding"
            in program.log_text())
