"""Desktop notices from the real window, counted by a stand-in notification server on the
session bus: one notice per event, whoever else hears of it."""
import json

RUN_ONE_BACKUP = """
(async () => {
  const job = await tv.core.invoke("create_job", {name: "Small", sourcePath: "%s",
                                                  destinationPath: "%s"});
  await tv.core.invoke("start_backup", {jobId: job.id});
  report("done", Notification.permission);
})();
"""


def test_a_finished_backup_posts_one_desktop_notice(launch, home, bus, stand_in, tmp_path):
    notifications = stand_in("fake_notifications.py", bus)
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    (source / "a.txt").write_text("alpha")
    program = launch(home, bus, page_script=RUN_ONE_BACKUP % (source, backups))
    [permission] = program.report("done")
    summary, body = json.loads(notifications.next("notify", timeout=10))
    assert summary == "Backup Complete: Small"
    assert body.startswith("1 file backed up, 0 unchanged")
    # The page hears of the same event; a second notice would come within moments.
    assert notifications.quiet("notify", 2)
    assert permission == "denied"
