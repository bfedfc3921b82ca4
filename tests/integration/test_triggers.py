"""Schedulers, folder watchers, the drive monitor and the overdue reminder, driven through the
test host on its test clock. Drive tests mount real tmpfs and loop-device filesystems (the tests
run as root) and always unmount them."""
import contextlib
import json
import os
import resource
import shutil
import subprocess
import sys
import time
import uuid

import pytest

from conftest import Host
from test_queue import log_lines

BERLIN = {"TZ": "Europe/Berlin"}


def start(config_dir, now="2025-06-10T08:00:00Z", env=BERLIN):
    h = Host(config_dir, extra_env=env)
    h.call("init_logging")
    h.call("start_run_coordination")
    h.call("start_test_clock", now=now)
    return h


def job(job_id, **keys):
    return {"id": job_id, "name": "Job " + job_id, "source_path": "/data/" + job_id, **keys}


def waiting(h):
    return [(r["job_id"], r["backup_type"], r["work"]) for r in h.call("waiting_runs")["waiting"]]


def events(h, name):
    h.call("running_triggers")  # collects the events written meanwhile
    return [e["payload"] for e in h.events if e["event"] == name]


def until(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def wait_for_sleep(h, seconds, count=1):
    """Waits (real time) until exactly `count` sleeps of about `seconds` are pending on the test
    clock: a trigger's task starts asynchronously, and one just stopped ends asynchronously, so
    time must not move before the new ones sleep and the stopped ones have let go."""
    assert until(lambda: sum(abs(s - seconds) < 0.01 for s in h.call("test_clock_pending"))
                 == count), h.call("test_clock_pending")


def test_schedules_queue_once_per_slot_and_follow_a_save(config_dir):
    h = start(config_dir)  # 10:00 in Berlin
    try:
        daily = {"enabled": True, "scheduleType": "daily", "time": "02:00", "days": []}
        late = dict(daily, time="23:00")
        bad = dict(daily, time="7:60")
        h.call("update_config", edits=[
            {"add_job": job("a", schedule=daily)},
            {"add_job": job("b", schedule=late)},
            {"add_job": job("c", schedule=bad)},
            {"add_job": job("d", schedule=daily, enabled=False)},
            {"add_job": job("e")},
        ])
        assert h.call("start_triggers_at_launch")["schedulers"] == ["a", "b", "c"]
        wait_for_sleep(h, 60, count=3)
        h.call("advance_test_clock", seconds=59)
        assert waiting(h) == []
        h.call("advance_test_clock", seconds=1)
        assert waiting(h) == [("a", "scheduled", "backup")]
        h.call("advance_test_clock", seconds=13 * 3600)  # to 23:00: b's slot
        assert waiting(h) == [("a", "scheduled", "backup"), ("b", "scheduled", "backup")]
        bad_lines = [l for l in log_lines(config_dir) if "Invalid schedule time format" in l]
        assert len(bad_lines) >= 13 * 60

        # Switching the check on restarts the scheduler at once; its first look is a minute on.
        h.call("take_next_run"), h.call("take_next_run")
        before = job("a", schedule=daily)
        saved = job("a", schedule=daily, last_scheduled_run="2025-06-10T08:01:00Z",
                    verification={"enabled": True, "every_days": 7, "share_percent": 20})
        assert h.call("triggers_after_save", before=before, saved=saved) == []
        # The old scheduler's sleep is gone once it has said it stops; then b, c and a's new one.
        assert until(lambda: any("Stopping scheduler" in l for l in log_lines(config_dir)))
        wait_for_sleep(h, 60, count=3)
        h.call("advance_test_clock", seconds=60)
        assert waiting(h) == [("a", "scheduled", "verify")]
        h.call("stop_triggers", job_id="a")
        assert "a" not in h.call("running_triggers")["schedulers"]
    finally:
        h.close()


def test_a_watcher_counts_changes_holds_back_and_hands_over_on_a_save(config_dir, tmp_path):
    src = tmp_path / "src"
    (src / "node_modules").mkdir(parents=True)
    h = start(config_dir)
    try:
        w = job("w", source_path=str(src), auto_sync=True, sync_delay_secs=30,
                exclusion_patterns=["node_modules", "*.tmp"])
        h.call("update_config", edits=[{"add_job": w}])
        assert h.call("start_triggers_at_launch")["watchers"] == ["w"]
        wait_for_sleep(h, 0.1)
        (src / "node_modules" / "x.js").write_text("x")
        (src / "x.tmp").write_text("x")
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=60)
        assert waiting(h) == []  # only excluded paths changed

        # A new folder is watched and what it holds when it appears counts as changed.
        deep = src / "new" / "deeper"
        deep.mkdir(parents=True)
        (deep / "f.txt").write_text("x")
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=0.1)
        h.call("advance_test_clock", seconds=29.8)
        assert waiting(h) == []
        h.call("advance_test_clock", seconds=0.2)
        assert waiting(h) == [("w", "auto", "backup")]
        first = events(h, "file-changed")
        assert len(first) == 1 and first[0]["jobId"] == "w" and first[0]["changedCount"] >= 2
        (deep / "g.txt").write_text("x")  # inside the folder that appeared: watched
        time.sleep(0.3)
        h.call("take_next_run")
        h.call("advance_test_clock", seconds=60)
        assert waiting(h) == []  # held back
        h.call("advance_test_clock", seconds=61)
        assert waiting(h) == [("w", "auto", "backup")]
        h.call("take_next_run")

        # A save that changes the delay replaces the watcher and hands its changes on.
        (src / "h.txt").write_text("x")
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=0.1)
        assert h.call("triggers_after_save", before=w, saved=dict(w, sync_delay_secs=5)) == []
        assert until(lambda: waiting(h) == [("w", "auto", "backup")])
        assert any("Handing this job's pending changes to the queue" in l
                   for l in log_lines(config_dir))
        # A save the watcher cannot take keeps the running one.
        broken = dict(w, sync_delay_secs=5, exclusion_patterns=["[z-a"])
        warnings = h.call("triggers_after_save", before=dict(w, sync_delay_secs=5), saved=broken)
        assert warnings and warnings[0].startswith(
            "Auto-sync is still using the previous settings: Invalid exclusion pattern")
        assert h.call("running_triggers")["watchers"] == ["w"]
    finally:
        h.close()


def test_a_full_queue_is_retried_every_five_seconds(config_dir, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    h = start(config_dir)
    try:
        for i in range(32):
            h.call("queue_backup", job_id=f"filler-{i}", trigger="manual")
        w = job("w", source_path=str(src), auto_sync=True, sync_delay_secs=0)
        assert h.call("triggers_after_save", saved=w) == []
        wait_for_sleep(h, 0.1)
        (src / "a").write_text("x")
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=0.1)
        h.call("advance_test_clock", seconds=10)
        refusals = [l for l in log_lines(config_dir) if "Auto-sync could not be queued" in l]
        assert len(refusals) == 3  # at 0, 5 and 10 s
        assert len(events(h, "file-changed")) == 3
        h.call("take_next_run")
        h.call("advance_test_clock", seconds=5)
        assert waiting(h)[-1] == ("w", "auto", "backup")
    finally:
        h.close()


def test_past_the_watch_limit_the_source_is_polled_and_a_vanished_source_is_logged(
        config_dir, tmp_path):
    src = tmp_path / "src"
    for i in range(3):
        (src / f"d{i}").mkdir(parents=True)
    h = start(config_dir)
    try:
        w = job("w", source_path=str(src), auto_sync=True, sync_delay_secs=1)
        assert h.call("triggers_after_save", saved=w, watch_limit=2) == []
        wait_for_sleep(h, 0.1)
        (src / "d2" / "new.txt").write_text("x")
        h.call("advance_test_clock", seconds=29)
        assert waiting(h) == []
        h.call("advance_test_clock", seconds=3)  # the poll at 30 s sees it
        assert waiting(h) == [("w", "auto", "backup")]
        h.call("advance_test_clock", seconds=60)
        told = [l for l in log_lines(config_dir) if "limit of folder watches is reached" in l]
        assert len(told) == 1
        h.call("stop_triggers", job_id="w")

        other = tmp_path / "other"
        other.mkdir()
        o = job("o", source_path=str(other), auto_sync=True)
        assert h.call("triggers_after_save", saved=o) == []
        wait_for_sleep(h, 0.1)
        shutil.rmtree(other)
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=1)
        assert until(lambda: any("The watched source folder has gone away" in l
                                 for l in log_lines(config_dir)))
        assert h.call("running_triggers")["watchers"] == ["o"]
        missing = h.call("triggers_after_save", saved=job("m", source_path=str(other),
                                                          auto_sync=True))
        assert missing == ["Auto-sync could not be started: Source path does not exist: "
                           + str(other)]
    finally:
        h.close()


@contextlib.contextmanager
def mounted(*args, target):
    target.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", *args, str(target)], check=True)
    try:
        yield target
    finally:
        subprocess.run(["umount", "-l", str(target)], check=False)


def test_plugging_in_a_drive_queues_the_jobs_that_back_up_to_it(config_dir, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    media = tmp_path / "media"
    usb, usb2 = media / "USB", media / "USB2"
    fs_uuid = str(uuid.uuid4())
    image = tmp_path / "disk.img"
    subprocess.run(["truncate", "-s", "8M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-U", fs_uuid, str(image)], check=True)
    h = start(config_dir)
    try:
        h.call("update_config", edits=[
            {"add_job": job("under", destination_path=str(usb / "b"), auto_backup_on_connect=True)},
            {"add_job": job("longer", destination_path=str(usb2 / "b"),
                            auto_backup_on_connect=True)},
            {"add_job": job("off", destination_path=str(usb / "c"))},
            {"add_job": job("by-uuid", destination_path="/elsewhere", destination_uuid=fs_uuid.upper(),
                            auto_backup_on_connect=True)},
            {"add_job": job("blank", destination_path="", auto_backup_on_connect=True)},
        ])
        assert h.call("start_drive_monitor") is True
        with mounted("-t", "tmpfs", "tmpfs", target=usb):
            wait_for_sleep(h, 3)
            h.call("advance_test_clock", seconds=2.9)
            assert events(h, "drive-connected") == []
            h.call("advance_test_clock", seconds=0.1)
            assert events(h, "drive-connected") == [
                {"driveLetter": str(usb), "matchingJobs": ["under"]}]
            assert waiting(h) == [("under", "auto", "backup")]
        assert until(lambda: events(h, "drive-disconnected") == [{"driveLetter": str(usb)}])
        with mounted("-o", "loop", str(image), target=usb2):
            wait_for_sleep(h, 3)
            h.call("advance_test_clock", seconds=3)
            assert events(h, "drive-connected")[-1] == {
                "driveLetter": str(usb2), "matchingJobs": ["longer", "by-uuid"]}
            assert waiting(h)[1:] == [("longer", "auto", "backup"), ("by-uuid", "auto", "backup")]
        h.call("stop_drive_monitor")
    finally:
        h.close()


MOUNT_LINE = "36 35 98:0 / {} rw,noatime master:1 - ext4 /dev/nothing rw\n"


def mount_table(tmp_path):
    """A mount table file that lists the root alone, for the drive monitor to watch."""
    table = tmp_path / "table" / "mountinfo"
    table.parent.mkdir()
    table.write_text(MOUNT_LINE.format("/"))
    return table


def plug_in(table, mount_point):
    """The table replaced whole by one that also lists `mount_point`."""
    new = table.with_name("next")
    new.write_text(MOUNT_LINE.format("/") + MOUNT_LINE.format(mount_point))
    new.rename(table)


def test_a_mount_table_file_elsewhere_is_watched(config_dir, tmp_path):
    table = mount_table(tmp_path)
    h = start(config_dir)
    try:
        h.call("update_config", edits=[
            {"add_job": job("x", destination_path="/mnt/x/b", auto_backup_on_connect=True)}])
        assert h.call("start_drive_monitor", mountinfo=str(table)) is True
        plug_in(table, "/mnt/x")
        wait_for_sleep(h, 3)
        h.call("advance_test_clock", seconds=3)
        assert events(h, "drive-connected") == [{"driveLetter": "/mnt/x", "matchingJobs": ["x"]}]
        h.call("stop_drive_monitor")
    finally:
        h.close()


def test_a_refusal_waiting_on_a_drive_goes_when_the_drive_comes_back(config_dir, tmp_path):
    """Two jobs back up to a drive that is away; one was refused for that, the other for its
    key. The drive arrives: the standing problem of the first goes, the key's stays."""
    table = mount_table(tmp_path)
    h = start(config_dir)
    try:
        h.call("update_config", edits=[
            {"add_job": job("away", destination_path="/mnt/x/away")},
            {"add_job": job("locked", destination_path="/mnt/x/locked")}])
        h.call("notify", notice="run_refused", job_id="away", job_name="Away",
               reason="The backup drive is not connected.")
        h.call("notify", notice="key_unavailable", job_id="locked", job_name="Locked",
               reason="This computer does not have its key.")
        problems = lambda: [(p["jobId"], p["reason"]) for p in
                            h.call("invoke", name="get_startup_warnings", args={})["standingProblems"]]
        assert [job_id for job_id, _ in problems()] == ["away", "locked"]
        assert h.call("start_drive_monitor", mountinfo=str(table)) is True
        plug_in(table, "/mnt/x")
        wait_for_sleep(h, 3)
        assert problems() == [("locked", "This computer does not have its key.")]
        h.call("stop_drive_monitor")
    finally:
        h.close()


def test_the_overdue_reminder_tells_once_a_day(config_dir):
    h = start(config_dir, now="2025-06-10T12:00:00Z")
    try:
        ha = {"source": "ha-1", "service": "mobile_app_phone"}
        h.call("update_config", edits=[
            {"add_job": job("late", stale_after_days=3, last_success="2025-06-06T12:00:00Z",
                            notify_home_assistant=ha)},
            {"add_job": job("fine", stale_after_days=3, last_success="2025-06-08T12:00:00Z")},
        ])
        h.call("start_overdue_reminder")
        wait_for_sleep(h, 600)
        h.call("advance_test_clock", seconds=599)
        assert events(h, "notification") == []
        h.call("advance_test_clock", seconds=1)
        told = [e for e in events(h, "notification") if e["jobId"] == "late"]
        assert len(told) == 1
        assert told[0]["message"] == ("Job late has not had a complete backup for 4 days. If its "
                                      "backup drive is only plugged in now and then, it has not "
                                      "been.")
        assert events(h, "test-home-assistant-notice") == [
            {"jobId": "late", "title": "Job late", "message": told[0]["message"]}]
        h.call("advance_test_clock", seconds=23 * 3600)
        assert len([e for e in events(h, "notification") if e["jobId"] == "late"]) == 1
        h.call("advance_test_clock", seconds=3600)
        assert len([e for e in events(h, "notification") if e["jobId"] == "late"]) == 2
    finally:
        h.close()


def test_the_overdue_reminder_posts_its_notice_to_home_assistant(config_dir):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
    from home_assistant import FakeHomeAssistant
    ha = FakeHomeAssistant({})
    h = start(config_dir, now="2025-06-10T12:00:00Z",
              env={**BERLIN, "TUCKVAULT_CREDENTIAL_STORE": "memory"})
    try:
        h.call("keep_home_assistant_token", source_id="ha-1", token="secret-token")
        source = {"id": "ha-1", "name": "House", "kind": "home_assistant", "url": ha.url}
        h.call("update_config", edits=[{"add_job": job(
            "late", source_path="", destination_path="/mnt/b", sources=[source],
            stale_after_days=3, last_success="2025-06-06T12:00:00Z",
            notify_home_assistant={"source": "ha-1", "service": "mobile_app_phone"})}])
        h.call("start_overdue_reminder", home_assistant=True)
        wait_for_sleep(h, 600)
        h.call("advance_test_clock", seconds=600)
        assert until(lambda: any(r["method"] == "POST" for r in ha.requests))
        [post] = [r for r in ha.requests if r["method"] == "POST"]
        assert post["path"] == "/api/services/notify/mobile_app_phone"
        body = json.loads(post["body"])
        assert body["title"] == "TuckVault: Job late"
        assert body["message"].startswith("Job late has not had a complete backup for 4 days.")
    finally:
        h.close()
        ha.close()


def test_a_folder_moved_out_of_the_source_is_no_longer_watched(config_dir, tmp_path):
    src, away = tmp_path / "src", tmp_path / "away"
    (src / "leaving" / "inner").mkdir(parents=True)
    (src / "renamed").mkdir()
    h = start(config_dir)
    try:
        w = job("w", source_path=str(src), auto_sync=True, sync_delay_secs=0)
        assert h.call("triggers_after_save", saved=w) == []
        wait_for_sleep(h, 0.1)
        (src / "leaving").rename(away)
        (src / "renamed").rename(src / "kept")  # a rename inside the source stays watched
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=0.1)
        assert waiting(h) == [("w", "auto", "backup")]  # the moves themselves are changes
        h.call("take_next_run")
        h.call("advance_test_clock", seconds=121)  # past the hold-back

        (away / "a.txt").write_text("x")
        (away / "inner" / "b.txt").write_text("x")
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=1)
        assert waiting(h) == []
        assert len(events(h, "file-changed")) == 1

        (src / "kept" / "c.txt").write_text("x")
        time.sleep(0.3)
        h.call("advance_test_clock", seconds=0.1)
        assert waiting(h) == [("w", "auto", "backup")]
    finally:
        h.close()


def test_the_drive_monitor_says_why_it_cannot_listen(config_dir, tmp_path):
    h = start(config_dir)
    try:
        # A folder in the mount table's place opens, but cannot be read.
        assert h.call("start_drive_monitor", mountinfo=str(tmp_path)) is False
        assert any("Drive monitor: the list of mounted drives could not be read: " in line
                   for line in log_lines(config_dir))

        # With the table open and watched, no file descriptor is left for the monitor's stop
        # signal: the process's limit is set just above the two it needs first.
        table = tmp_path / "table" / "mountinfo"
        table.parent.mkdir()
        table.write_text("36 35 98:0 / / rw - ext4 /dev/nothing rw\n")
        h.call("log_event", level="info", module="test", message="the log file is open",
               fields=[])
        pid = h.proc.pid
        used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
        free = [n for n in range(max(used) + 4) if n not in used]
        limit = free[2]  # the first two free numbers stay below it
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, old[1]))
        try:
            assert h.call("start_drive_monitor", mountinfo=str(table)) is False
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        assert any("Drive monitor: listening for mount changes could not be set up: " in line
                   for line in log_lines(config_dir))
    finally:
        h.close()


@pytest.mark.parametrize("pending, now, delay, fired", [
    ({"event_count": 0, "first_change": 0, "last_change": 0}, 100, 30, None),
    ({"event_count": 1, "first_change": 0, "last_change": 0}, 29.9, 30, None),
    ({"event_count": 1, "first_change": 0, "last_change": 0}, 30, 30, "Quiet"),
    # saved every 10 s without a pause: fires 30 s after the first save
    ({"event_count": 3, "first_change": 0, "last_change": 20}, 30, 30, "MaxWait"),
    ({"event_count": 3, "first_change": 0, "last_change": 0, "cooldown_until": 120}, 119, 30,
     None),
    ({"event_count": 3, "first_change": 0, "last_change": 0, "cooldown_until": 120}, 120, 30,
     "Quiet"),
    ({"event_count": 3, "first_change": 0, "last_change": 0, "retry_at": 35}, 34, 30, None),
    ({"event_count": 1, "first_change": 5, "last_change": 5}, 5, 0, "Quiet"),
])
def test_the_watchers_fire_rule(host, pending, now, delay, fired):
    assert host.call("decide_watch_fire", now=now, delay_secs=delay, **pending) == fired


@pytest.mark.parametrize("path, patterns, counts", [
    ("/src/node_modules/a.js", ["node_modules"], False),  # a component
    ("/src/x.tmp", ["*.tmp"], False),  # the whole path
    ("/src/sub/x.txt", ["*.tmp"], True),
    ("/elsewhere/x.txt", [], False),  # outside the source
    ("/src", [], True),  # the source itself
])
def test_which_changes_a_watcher_counts(host, path, patterns, counts):
    assert host.call("change_counts", source="/src", path=path,
                     exclusion_patterns=patterns) is counts


def test_the_overdue_reminders_selection(host):
    assert [host.call("effective_stale_after_days", job=job("j", **keys)) for keys in (
        {}, {"stale_after_days": 0}, {"stale_after_days": 4}, {"destination_uuid": "1234-ABCD"},
        {"sources": [{"id": "s", "name": "S", "kind": "system_info"}], "source_path": ""},
        {"destination_uuid": "1234-ABCD", "stale_after_days": 0},
    )] == [None, None, 4, 10, 10, None]

    jobs = [job("late", stale_after_days=3, last_success="2025-06-06T11:00:00Z"),
            job("never", stale_after_days=3),
            job("new", stale_after_days=3),
            job("off", stale_after_days=3, last_success="2025-01-01T00:00:00Z", enabled=False),
            job("plain", last_success="2025-01-01T00:00:00Z")]
    first_runs = {"never": "2025-06-01T12:00:00Z", "new": "2025-06-08T12:00:00Z"}
    now = "2025-06-10T12:00:00Z"
    first = host.call("stale_jobs", jobs=jobs, first_runs=first_runs, now=now)
    assert first["stale"] == [
        {"jobId": "late", "jobName": "Job late", "message": (
            "Job late has not had a complete backup for 4 days. If its backup drive is only "
            "plugged in now and then, it has not been.")},
        {"jobId": "never", "jobName": "Job never", "message": (
            "Job never has been backing up for 9 days and has never had a complete backup.")}]
    assert first["last_reminded"] == {"late": "2025-06-10T12:00:00+00:00",
                                      "never": "2025-06-10T12:00:00+00:00"}
    # Told once a day: not again within 24 hours, again once they have passed.
    again = host.call("stale_jobs", jobs=jobs, first_runs=first_runs,
                      last_reminded=first["last_reminded"], now="2025-06-11T11:59:59Z")
    assert again["stale"] == []
    day_later = host.call("stale_jobs", jobs=jobs, first_runs=first_runs,
                          last_reminded=first["last_reminded"], now="2025-06-11T12:00:00Z")
    assert [s["jobId"] for s in day_later["stale"]] == ["late", "never"]
    # A job that is no longer overdue is forgotten, so it is told at once when it is again.
    fixed = [dict(jobs[0], last_success=now)] + jobs[1:]
    assert host.call("stale_jobs", jobs=fixed, first_runs=first_runs,
                     last_reminded=first["last_reminded"], now=now)["last_reminded"] == {
        "never": "2025-06-10T12:00:00+00:00"}
