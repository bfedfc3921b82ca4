"""The run queue, folder claims, notices and quitting, driven through the test host."""
import json
import os
import random
import select
import signal
import time

import pytest

from conftest import Host, HostError


def queue_file(config_dir):
    return config_dir / "TuckVault" / "queue.json"


def log_lines(config_dir):
    logs = config_dir / "TuckVault" / "logs"
    if not logs.is_dir():
        return []
    lines = []
    for name in sorted(os.listdir(logs)):
        lines += (logs / name).read_text().splitlines()
    return lines


def start(config_dir, keep_queue_file=True):
    h = Host(config_dir)
    h.call("init_logging")
    h.call("start_run_coordination", keep_queue_file=keep_queue_file)
    return h


def quit_host(h, timeout=30):
    """Sends handle_exit and waits for the host to end; returns its exit status."""
    h.proc.stdin.write(json.dumps({"id": 999, "op": "handle_exit", "args": {}}) + "\n")
    h.proc.stdin.flush()
    return h.proc.wait(timeout=timeout)


def test_the_line_merges_and_survives_a_restart(config_dir):
    h = start(config_dir)
    try:
        assert h.call("queue_backup", job_id="a", trigger="manual") == "Accepted"
        assert h.call("queue_backup", job_id="a", trigger="scheduled") == "Upgraded"
        assert h.call("queue_backup", job_id="b", trigger="auto") == "Accepted"
        assert h.call("queue_backup", job_id="b", trigger="auto") == "Coalesced"
        assert h.call("queue_check", job_id="a") == "Accepted"
        assert h.call("queue_backup", job_id="  ", trigger="manual") == "Ignored"
        text = queue_file(config_dir).read_text()
        assert not text.endswith("\n") and text.startswith('{\n  "version": 1,\n  "waiting": [')
        assert json.loads(text)["waiting"] == [
            {"job_id": "a", "backup_type": "scheduled", "covers_auto": False, "work": "backup"},
            {"job_id": "b", "backup_type": "auto", "covers_auto": True, "work": "backup"},
            {"job_id": "a", "backup_type": "scheduled", "covers_auto": False, "work": "verify"},
        ]
    finally:
        h.close()
    again = start(config_dir)
    try:
        assert again.call("load_saved_queue") == 3
        assert again.call("take_next_run")["job_id"] == "a"
        assert len(json.loads(queue_file(config_dir).read_text())["waiting"]) == 2
    finally:
        again.close()


def test_without_a_queue_file_nothing_is_read_or_written(config_dir):
    h = start(config_dir, keep_queue_file=False)
    try:
        assert h.call("waiting_runs")["waiting"] == []
        assert h.call("queue_backup", job_id="a", trigger="auto") == "Accepted"
        assert h.call("load_saved_queue") == 0
        assert not queue_file(config_dir).exists()
    finally:
        h.close()


@pytest.mark.parametrize("bytes_, warning", [
    (b"garbage", "queue.json was damaged and could not be recovered; starting empty"),
    (b'{"version":2,"waiting":[]}',
     "queue.json was written by a different build; starting with an empty line"),
    (b'{"version":1,"waiting":[{"job_id":"a","backup_type":"manual","work":"sync"}]}',
     "queue.json was damaged and could not be recovered; starting empty"),
    (b'{"version":1,"version":1,"waiting":[]}',
     "queue.json was damaged and could not be recovered; starting empty"),
])
def test_a_damaged_or_foreign_file_starts_empty_and_keeps_its_bytes(config_dir, bytes_, warning):
    (config_dir / "TuckVault").mkdir()
    queue_file(config_dir).write_bytes(bytes_)
    h = start(config_dir)
    try:
        assert h.call("load_saved_queue") == 0
        assert h.call("queue_backup", job_id="a", trigger="manual") == "Accepted"
    finally:
        h.close()
    assert any(warning in line for line in log_lines(config_dir))
    if b'"version":2' not in bytes_:
        corrupt = [n for n in os.listdir(config_dir / "TuckVault")
                   if n.startswith("queue.json.corrupt-")]
        assert len(corrupt) == 1
        assert (config_dir / "TuckVault" / corrupt[0]).read_bytes() == bytes_


def test_ten_megabytes_of_runs_load_the_first_32(config_dir):
    (config_dir / "TuckVault").mkdir()
    runs = [{"job_id": f"job-{i:07d}", "backup_type": "manual"} for i in range(200_000)]
    queue_file(config_dir).write_text(json.dumps({"version": 1, "waiting": runs}))
    assert queue_file(config_dir).stat().st_size > 10_000_000
    h = start(config_dir)
    try:
        assert h.call("load_saved_queue") == 32
        waiting = json.loads(queue_file(config_dir).read_text())["waiting"]
        assert [r["job_id"] for r in waiting] == [f"job-{i:07d}" for i in range(32)]
    finally:
        h.close()


def test_sigkill_while_runs_wait_leaves_a_whole_file_that_a_restart_picks_up(config_dir):
    h = start(config_dir)
    for job in ("a", "b", "c"):
        assert h.call("queue_backup", job_id=job, trigger="manual") == "Accepted"
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait()
    again = start(config_dir)
    try:
        assert again.call("load_saved_queue") == 3
        assert [r["job_id"] for r in again.call("waiting_runs")["waiting"]] == ["a", "b", "c"]
    finally:
        again.close()

    # Killed in the middle of a stream of changes, the file is always one whole line, and the
    # line the last start left in it is still there.
    ids = [f"j{i}" for i in range(40)]
    for round_ in range(5):
        before = queue_file(config_dir).read_text()
        h = start(config_dir)
        h.proc.stdin.write(json.dumps({"id": 1, "op": "queue_churn",
                                       "args": {"job_ids": ids, "repeat": 10_000_000}}) + "\n")
        h.proc.stdin.flush()
        # The kill lands mid-change: the file has been rewritten more than once, and the op is
        # still running (it has not answered) when the host is killed.
        versions = {before}
        deadline = time.monotonic() + 30
        while len(versions) < 3:
            assert time.monotonic() < deadline, "the line never changed"
            versions.add(queue_file(config_dir).read_text())
        time.sleep(random.random() * 0.3)
        assert h.proc.poll() is None, "the host ended before the kill"
        assert select.select([h.proc.stdout], [], [], 0)[0] == [], "the churn ended before the kill"
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        text = queue_file(config_dir).read_text()
        assert text != before
        stored = json.loads(text)
        assert stored["version"] == 1
        saved = [r["job_id"] for r in json.loads(before)["waiting"]]
        stored_ids = [r["job_id"] for r in stored["waiting"]]
        assert stored_ids[len(stored_ids) - len(saved):] == saved
        # A restart merges the runs of each job, first place kept, up to 32.
        merged = list(dict.fromkeys(r["job_id"] for r in stored["waiting"]))[:32]
        again = start(config_dir)
        try:
            assert again.call("load_saved_queue") == len(merged)
            assert [r["job_id"] for r in again.call("waiting_runs")["waiting"]] == merged
        finally:
            again.close()


def test_runs_queued_before_the_start_up_load_keep_the_line_saved_at_the_last_quit(config_dir):
    h = start(config_dir)
    for job in ("a", "b", "c"):
        h.call("queue_backup", job_id=job, trigger="manual")
    assert quit_host(h) == 0

    # A drive plugged in at start queues a run before the load, and the host is killed: the
    # saved runs are still in the file.
    h = start(config_dir)
    assert h.call("queue_backup", job_id="usb", trigger="auto") == "Accepted"
    assert [r["job_id"] for r in json.loads(queue_file(config_dir).read_text())["waiting"]] == [
        "usb", "a", "b", "c"]
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait()

    # The program's own start: the dispatcher runs, a trigger queues at once, the line is
    # picked up five seconds later with everything that waited. The jobs are gone from the
    # settings, so the worker drops each run it takes, which the log shows.
    h = start(config_dir)
    try:
        h.call("start_dispatcher")
        assert h.call("queue_backup", job_id="late", trigger="auto") == "Accepted"
        deadline = time.monotonic() + 30
        dropped = set()
        while dropped != {"late", "usb", "a", "b", "c"}:
            assert time.monotonic() < deadline, f"only {dropped} were taken"
            time.sleep(0.1)
            dropped = {line.split("job_id=")[1].split(" ")[0] for line in log_lines(config_dir)
                       if "Queued run dropped: the job is gone or disabled" in line}
        [picked] = [line for line in log_lines(config_dir) if "Picked up backups" in line]
        assert int(picked.split("waiting=")[1]) >= 4
    finally:
        h.close()
    assert json.loads(queue_file(config_dir).read_text())["waiting"] == []


def test_claims_refuse_with_the_busy_sentences(config_dir):
    h = start(config_dir)
    try:
        a = h.call("claim_folder", kind="Backup", job_id="a", job_name="Photos", folder="/mnt/B/")
        with pytest.raises(HostError) as busy:
            h.call("claim_folder", kind="Backup", job_id="b", job_name="Music", folder="/mnt/b")
        assert str(busy.value) == (
            'busy: "Photos" is backing up into the same folder. Two jobs changing one folder '
            "at once would corrupt the file list they share.")
        check = h.call("claim_folder", kind="Verify", job_id="a", job_name="Photos")
        with pytest.raises(HostError) as twice:
            h.call("claim_folder", kind="Verify", job_id="a", job_name="Photos")
        assert str(twice.value) == (
            'busy: cannot check "Photos" right now \u2014 it is already being checked.')
        assert h.call("registered_runs") == ["Photos (Backup)", "Photos (Verify)"]
        assert h.call("release_claim", **a) is True
        assert h.call("release_claim", **check) is True
        assert h.call("claim_folder", kind="Backup", job_id="b", job_name="Music",
                      folder="/mnt/b")["claim"] == 3
    finally:
        h.close()


def test_notices_are_quieted_and_standing_problems_listed(config_dir):
    h = start(config_dir)
    try:
        for _ in range(3):
            h.call("notify", notice="run_refused", job_id="j", job_name="Job", reason="No drive.")
        h.call("notify", notice="key_problem", job_id="j", job_name="Job", problem="Old key.")
        h.call("notify", notice="backup_started", job_id="k", job_name="K", backup_type="auto")
        h.call("notify", notice="backup_complete", job_id="k", job_name="K",
               files_copied=3, files_skipped=5, duration_secs=0)
        h.call("notify", notice="backup_started", job_id="k", job_name="K", backup_type="auto")
        h.call("notify", notice="drive_release", job_id="k", job_name="K",
               message="You can unplug the drive.", safe=True)
        assert h.call("standing_problems") == [
            {"jobId": "j", "kind": "blocked", "reason": "No drive."},
            {"jobId": "j", "kind": "key", "reason": "Old key."},
        ]
    finally:
        h.close()
    told = [e["payload"] for e in h.events if e["event"] == "notification"]
    assert [(n["title"], n["message"]) for n in told] == [
        ("Job", "No drive."),
        ("Job", "Old key."),
        ("Auto-Sync: K", "Starting backup..."),
        ("K", "3 files backed up, 5 unchanged (0s)"),
        ("K", "You can unplug the drive."),
    ]
    assert list(told[0]) == ["title", "message", "notificationType", "jobId", "jobName", "icon"]
    assert told[4]["icon"] == "\u23cf" and told[4]["notificationType"] == "success"


def test_quit_with_nothing_in_flight_exits_at_once(config_dir):
    h = start(config_dir)
    assert quit_host(h) == 0
    assert not any("Quitting with work in flight" in line for line in log_lines(config_dir))


def test_quit_keeps_the_waiting_line_in_the_file_for_the_next_start(config_dir):
    h = start(config_dir)
    h.call("queue_backup", job_id="a", trigger="manual")
    h.call("queue_check", job_id="b")
    before = queue_file(config_dir).read_bytes()
    assert quit_host(h) == 0
    assert queue_file(config_dir).read_bytes() == before
    assert any("Quitting with work in flight; cancelling it queued_dropped=2" in line
               for line in log_lines(config_dir))
    again = start(config_dir)
    try:
        assert again.call("load_saved_queue") == 2
    finally:
        again.close()


def test_quit_during_a_run_exits_once_the_run_stops(config_dir):
    h = start(config_dir)
    h.call("claim_folder", kind="Backup", job_id="a", job_name="Photos", folder="/mnt/B",
           on_cancel="release", linger_ms=300)
    started = time.monotonic()
    assert quit_host(h) == 0
    assert 0.25 < time.monotonic() - started < 4
    assert not any("file boundary" in line for line in log_lines(config_dir))


def test_quit_gives_up_on_a_run_that_does_not_stop_after_five_seconds(config_dir):
    h = start(config_dir)
    h.call("claim_folder", kind="Restore", job_id="a", job_name="Photos", folder="/mnt/B")
    h.call("claim_folder", kind="Verify", job_id="b", job_name="Music")
    assert quit_host(h) == 0
    warned = [line for line in log_lines(config_dir) if "file boundary" in line]
    assert len(warned) == 1
    assert warned[0].endswith(
        "Quitting before the copy reached a file boundary; the destination is intact but this "
        'run has no history record still_running=["Music (Verify)","Photos (Restore)"] '
        "grace_secs=5")


def jobs_in(config_dir):
    config = json.loads((config_dir / "TuckVault" / "config.json").read_text())
    return {j["id"]: j for j in config["jobs"]}


def test_a_finished_run_stamps_its_job_and_its_sources(config_dir):
    h = start(config_dir)
    try:
        h.call("start_test_clock", now="2025-06-10T08:00:00.250Z")
        sources = [{"id": "s1", "name": "One", "kind": "folder", "path": "/data/1"},
                   {"id": "s2", "name": "Two", "kind": "folder", "path": "/data/2"}]
        h.call("update_config", edits=[
            {"add_job": {"id": "a", "name": "A", "source_path": "/data/a"}},
            {"add_job": {"id": "b", "name": "B", "source_path": "", "sources": sources,
                         "last_auto_sync": "2020-01-01T00:00:00+00:00"}}])
        t1, t2 = "2025-06-01T10:00:00+00:00", "2025-06-02T10:00:00+00:00"
        assert h.call("record_run_time", job_id="a", trigger="scheduled", time=t1) is None
        assert h.call("record_run_time", job_id="b", trigger="manual", time=t1,
                      covers_auto=True) is None
        assert h.call("record_run_time", job_id="gone", trigger="auto", time=t1) is None
        jobs = jobs_in(config_dir)
        assert (jobs["a"]["last_backup"], jobs["a"]["last_backup_type"],
                jobs["a"]["last_scheduled_run"], jobs["a"].get("last_auto_sync")) == (
            t1, "scheduled", t1, None)
        assert (jobs["b"]["last_backup_type"], jobs["b"]["last_auto_sync"]) == ("manual", t1)
        assert jobs["b"].get("last_scheduled_run") is None

        h.call("record_complete_backup", job_id="a")  # stamped on the test clock
        assert jobs_in(config_dir)["a"]["last_success"] == "2025-06-10T08:00:00.250+00:00"

        # Only the listed sources that the job has; an empty list saves nothing at all.
        assert h.call("save_source_dates", job_id="b", source_ids=["s2", "zz"], time=t2) is None
        by_id = {s["id"]: s for s in jobs_in(config_dir)["b"]["sources"]}
        assert by_id["s2"]["last_success"] == t2 and by_id["s1"].get("last_success") is None
        inode = os.stat(config_dir / "TuckVault" / "config.json").st_ino
        assert h.call("save_source_dates", job_id="b", source_ids=[], time=t2) is None
        assert os.stat(config_dir / "TuckVault" / "config.json").st_ino == inode

        assert h.call("save_backup_all_stamps", job_ids=["a", "b"], time=t2) is None
        jobs = jobs_in(config_dir)
        assert [(j["last_backup"], j["last_backup_type"]) for j in jobs.values()] == [
            (t2, "manual"), (t2, "manual")]
        assert jobs["b"]["last_auto_sync"] == t1 and jobs["a"]["last_scheduled_run"] == t1

        # Damaged settings with no good copy refuse every save: the stamp gives the refusal,
        # the complete backup warns with it.
        (config_dir / "TuckVault" / "config.json").write_text("garbage")
        for leftover in (config_dir / "TuckVault").glob("config.json.bak"):
            leftover.unlink()
        with pytest.raises(HostError) as refused:
            h.call("record_run_time", job_id="a", trigger="auto", time=t2)
        h.call("record_complete_backup", job_id="a")
        warned = [e["payload"] for e in h.events if e["event"] == "backup-warning"]
        assert warned == [{"jobId": "a", "message": (
            "The backup is complete, but that could not be saved, so TuckVault may say it is "
            "overdue. " + str(refused.value))}]
        assert (config_dir / "TuckVault" / "config.json").read_text() == "garbage"
    finally:
        h.close()


def test_the_drive_is_said_to_stay_connected_only_while_other_work_needs_it(config_dir):
    h = start(config_dir)
    release = dict(job_id="a", job_name="Photos", destination_uuid="1234-ABCD",
                   power_off_after_backup=True)
    said = "The backup drive was left connected: other backups are still running or waiting to run."
    try:
        h.call("check_drive_release", **release)  # nothing else runs or waits
        claim = h.call("claim_folder", kind="Restore", job_id="b", job_name="Music",
                       folder="/mnt/m")
        h.call("check_drive_release", **dict(release, destination_uuid=None))
        h.call("check_drive_release", **dict(release, power_off_after_backup=False))
        h.call("check_drive_release", **release)  # a restore of another job runs
        h.call("release_claim", **claim)
        h.call("queue_backup", job_id="c", trigger="manual")
        h.call("check_drive_release", **release)  # a run waits
    finally:
        h.close()
    told = [e["payload"] for e in h.events if e["event"] == "notification"]
    assert [(n["title"], n["message"]) for n in told] == [("Photos", said), ("Photos", said)]
    assert [e["payload"] for e in h.events if e["event"] == "test-home-assistant-notice"] == [
        {"jobId": "a", "message": said}] * 2


def test_while_an_update_installs_every_claim_is_refused(config_dir):
    h = start(config_dir)
    try:
        backup = h.call("claim_folder", kind="Backup", job_id="a", job_name="Photos",
                        folder="/mnt/b")
        assert h.call("mark_update_in_progress") is False  # a run is registered
        h.call("release_claim", **backup)
        assert h.call("mark_update_in_progress") is True
        assert h.call("mark_update_in_progress") is False  # already installing
        for kind, folder in (("Backup", "/mnt/b"), ("Restore", "/mnt/b"), ("Verify", None),
                             ("Delete", "/mnt/c")):
            with pytest.raises(HostError) as refused:
                h.call("claim_folder", kind=kind, job_id="x", job_name="X", folder=folder)
            assert str(refused.value) == (
                "busy: TuckVault is installing an update, which restarts it. Backups will start "
                "again once it has.")
        assert h.call("clear_update_in_progress") is True
        assert h.call("clear_update_in_progress") is False
        assert "claim" in h.call("claim_folder", kind="Backup", job_id="a", job_name="Photos",
                                 folder="/mnt/b")
    finally:
        h.close()
