"""The program's own forms of what the test host and the browser harness play: the system clock
under the start-up's wait before the saved waiting line comes back, and the desktop's keyring
(Secret Service) for the secrets the window saves."""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

MAKE_JOB = """
(async () => {
  const job = await tv.core.invoke("create_job", {name: "Later", sourcePath: "%s",
                                                  destinationPath: "%s"});
  report("created", job.id);
})();
"""


def test_a_run_saved_in_the_queue_file_starts_again_about_5_s_after_start(
        launch, home, bus, tmp_path):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    (source / "a.txt").write_text("alpha")
    first = launch(home, bus, page_script=MAKE_JOB % (source, backups))
    [job_id] = first.report("created")
    first.stop()
    (home.config / "TuckVault" / "queue.json").write_text(json.dumps(
        {"version": 1, "waiting": [{"job_id": job_id, "backup_type": "manual",
                                    "covers_auto": False, "work": "backup"}]}))

    started = time.monotonic()
    again = launch(home, bus)
    deadline = started + 20
    while not (backups / "a.txt").exists():
        assert time.monotonic() < deadline, again.log_text()[-2000:]
        time.sleep(0.1)
    assert time.monotonic() - started >= 5
    assert (backups / "a.txt").read_text() == "alpha"


@pytest.fixture
def keyring(home, bus):
    if not shutil.which("gnome-keyring-daemon"):
        pytest.skip("gnome-keyring-daemon is not installed")
    env = dict(os.environ, **home.env(), DBUS_SESSION_BUS_ADDRESS=bus.address)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    daemon.stdin.write(b"test")
    daemon.stdin.close()
    deadline = time.monotonic() + 20
    while "true" not in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.freedesktop.secrets"], env=env, capture_output=True, text=True).stdout:
        assert time.monotonic() < deadline, "gnome-keyring did not come up"
        time.sleep(0.1)
    yield env
    os.kill(daemon.pid, signal.SIGCONT)
    daemon.terminate()
    daemon.wait(10)


SAVE_CLOUD_SECRET = MAKE_JOB.replace('report("created", job.id);', """
  await tv.core.invoke("add_cloud_destination", {jobId: job.id, provider: "google_drive",
      name: "Drive", folderPath: "/TuckVault", refreshToken: "window drive token"});
  report("saved");
""")


def test_a_cloud_secret_saved_in_the_window_lands_in_the_desktop_keyring(
        launch, home, bus, keyring, tmp_path):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    program = launch(home, bus, page_script=SAVE_CLOUD_SECRET % (source, backups))
    program.report("saved")
    config = json.loads((home.config / "TuckVault" / "config.json").read_text())
    [destination] = config["jobs"][0]["cloud_destinations"]
    account = "cloud_" + destination["id"]
    assert destination["refresh_token"] == "keyring:" + account
    found = subprocess.run(["secret-tool", "lookup", "service", "TuckVault", "account", account],
                           env=keyring, capture_output=True, text=True)
    assert found.stdout == "window drive token"
