"""Desktop notices from the real window, counted by a stand-in notification server on the
session bus: one notice per event, whoever else hears of it."""
import json
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

RUN_ONE_BACKUP = """
(async () => {
  const job = await tv.core.invoke("create_job", {name: "Small", sourcePath: "%s",
                                                  destinationPath: "%s"});
  await tv.core.invoke("start_backup", {jobId: job.id});
  report("done", Notification.permission);
})();
"""


@pytest.fixture
def notification_server(bus):
    server = subprocess.Popen([sys.executable,
                               str(Path(__file__).with_name("fake_notifications.py")),
                               bus.address], stdout=subprocess.PIPE, text=True)
    assert server.stdout.readline().strip() == "serving"
    shown = queue.Queue()
    threading.Thread(target=lambda: [shown.put(json.loads(line)) for line in server.stdout],
                     daemon=True).start()
    yield shown
    server.terminate()
    server.wait()


def test_a_finished_backup_posts_one_desktop_notice(launch, home, bus, notification_server,
                                                   tmp_path):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    (source / "a.txt").write_text("alpha")
    program = launch(home, bus, page_script=RUN_ONE_BACKUP % (source, backups))
    [permission] = program.report("done")
    first = notification_server.get(timeout=10)
    assert first["summary"] == "Backup Complete: Small"
    assert first["body"].startswith("1 files backed up")
    # The page hears of the same event; a second notice would come within moments.
    time.sleep(2)
    assert notification_server.empty()
    assert permission == "denied"
