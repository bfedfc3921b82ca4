"""Quitting with a backup in flight: the run is cancelled, the program ends with code 0 within
about 5 s, and "queue.json" keeps the waiting line for the next start."""
import signal
import time

import pytest

from test_tray import Tray

MAKE_JOB = """
(async () => {
  const job = await tv.core.invoke("create_job", {name: "Big", sourcePath: "%s",
                                                  destinationPath: "%s"});
  report("created", job.id);
})();
"""


@pytest.mark.parametrize("how", ["SIGTERM", "Quit"])
def test_quitting_with_a_run_in_flight_ends_at_once_and_keeps_the_queue_file(
        launch, home, bus, tray_host, tmp_path, how):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    # Sparse: no room taken, but reading and hashing it takes far longer than the test.
    with open(source / "big.img", "wb") as f:
        f.truncate(64 << 30)
    program = launch(home, bus, page_script=MAKE_JOB % (source, backups))
    [job_id] = program.report("created")
    tray = Tray(bus.address, tray_host.next("registered"))

    tray.click("Backup All")
    program.wait_log("Starting backup operation")
    tray.click("Backup All")  # the job runs, so this one waits in line
    deadline = time.monotonic() + 10
    while program.log_text().count("Tray Backup All queued queued=1") < 2:
        assert time.monotonic() < deadline, program.log_text()[-2000:]
        time.sleep(0.1)
    queue_file = home.config / "TuckVault" / "queue.json"
    saved = queue_file.read_bytes()
    assert job_id.encode() in saved

    started = time.monotonic()
    if how == "SIGTERM":
        program.proc.send_signal(signal.SIGTERM)
    else:
        tray.click("Quit")
    assert program.wait_exit(timeout=10) == 0
    assert time.monotonic() - started < 6.5
    assert queue_file.read_bytes() == saved
    assert "Quitting with work in flight; cancelling it queued_dropped=1" in program.log_text()
