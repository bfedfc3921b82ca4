"""The history and health commands through the command dispatcher, against a configuration folder
whose "config.json" and "history.json" the tests write and read back with Python's json module."""
import datetime
import json

import pytest

from conftest import HostError
from test_dispatch import job, tv, write_jobs


def invoke(host, name, **args):
    return host.call("invoke", name=name, args=args)


def record(rid, job_id, started, status="success", copied=0, uploaded=0):
    return {"id": rid, "jobId": job_id, "jobName": "Job " + job_id, "startedAt": started,
            "completedAt": None, "durationSecs": 1, "backupType": "manual", "status": status,
            "filesCopied": copied, "filesSkipped": 0, "errorsCount": 0, "errorMessages": [],
            "sourcePath": "/src", "destinationPath": "/dst", "cloudFilesUploaded": uploaded,
            "bytesCopied": None, "filesVerified": None}


def write_history(config_dir, records):
    tv(config_dir).mkdir(parents=True, exist_ok=True)
    (tv(config_dir) / "history.json").write_text(
        json.dumps({"version": 1, "records": records}, indent=2))


def read_history(config_dir):
    return json.loads((tv(config_dir) / "history.json").read_text())


def ago(hours):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours)
    return t.strftime("%Y-%m-%dT%H:%M:%S+00:00")


def ids(records):
    return [r["id"] for r in records]


def test_history_comes_newest_first_with_the_limits_of_one_job_and_of_all(host, config_dir):
    records = [record(f"a{i}", "a", f"2025-03-01T10:{i:02d}:00Z") for i in range(60)]
    records += [record("b0", "b", "2025-03-01T10:30:30Z"), record("b1", "b", "2025-03-01T10:30:30Z")]
    write_history(config_dir, records)

    one_job = invoke(host, "get_backup_history", jobId="a")
    assert ids(one_job) == [f"a{i}" for i in range(59, 9, -1)]  # the newest 50
    assert len(invoke(host, "get_backup_history", jobId="a", limit=500)) == 60
    assert ids(invoke(host, "get_backup_history", jobId="b", limit=None)) == ["b0", "b1"]
    assert invoke(host, "get_backup_history", jobId="a", limit=0) == []
    assert invoke(host, "get_backup_history", jobId="A") == []  # ids are compared byte for byte

    # All jobs: every record, no default limit; equal times keep the file's order.
    everything = invoke(host, "get_backup_history")
    assert len(everything) == 62
    assert ids(everything)[28:32] == ["a31", "b0", "b1", "a30"]
    assert ids(invoke(host, "get_backup_history", jobId=None, limit=2)) == ["a59", "a58"]
    # Whole records, in the form and key order of the file.
    [b0] = invoke(host, "get_backup_history", jobId="b", limit=1)
    assert b0 == records[60] and list(b0) == list(records[60])


def test_arguments_of_the_wrong_kind_are_refused_and_the_next_call_works(host, config_dir):
    write_history(config_dir, [record("a0", "a", "2025-03-01T10:00:00Z")])
    for bad in ({"limit": -1}, {"limit": 2.5}, {"limit": "3"}, {"jobId": 7}):
        with pytest.raises(HostError, match=r"^invalid args `(limit|jobId)` for command "
                                            r"`get_backup_history`: "):
            host.call("invoke", name="get_backup_history", args=bad)
    with pytest.raises(HostError, match=r"^invalid args `recordId` for command "
                                        r"`delete_history_record`: "):
        invoke(host, "delete_history_record")
    assert ids(read_history(config_dir)["records"]) == ["a0"]
    assert ids(invoke(host, "get_backup_history", jobId="a")) == ["a0"]


def test_a_damaged_history_reads_as_empty_is_left_as_it_is_and_mends(host, config_dir):
    assert invoke(host, "get_backup_history") == []
    assert not (tv(config_dir) / "history.json").exists()

    damaged = '{"version": 1, "records": [{"id": '
    tv(config_dir).mkdir(exist_ok=True)
    (tv(config_dir) / "history.json").write_text(damaged)
    write_jobs(config_dir, [job("a", "/src", "/dst")])
    assert invoke(host, "get_backup_history", jobId="a") == []
    summary = invoke(host, "get_health_summary")
    assert (summary["totalJobs"], summary["critical"]) == (1, 1)
    assert (tv(config_dir) / "history.json").read_text() == damaged

    write_history(config_dir, [record("a0", "a", ago(1))])
    assert ids(invoke(host, "get_backup_history", jobId="a")) == ["a0"]
    assert invoke(host, "get_health_summary")["healthy"] == 1


def test_deleting_a_record_removes_every_record_with_its_id_and_always_saves(host, config_dir):
    write_history(config_dir, [record("x", "a", "2025-03-01T10:00:00Z"),
                               record("y", "a", "2025-03-01T11:00:00Z"),
                               record("x", "b", "2025-03-01T12:00:00Z")])
    assert invoke(host, "delete_history_record", recordId="x") is None
    assert ids(read_history(config_dir)["records"]) == ["y"]
    assert invoke(host, "delete_history_record", recordId="X") is None
    assert ids(read_history(config_dir)["records"]) == ["y"]

    # Without a file an empty history is written.
    (tv(config_dir) / "history.json").unlink()
    assert invoke(host, "delete_history_record", recordId="y") is None
    assert read_history(config_dir) == {"version": 1, "records": []}


def test_the_health_summary_grades_each_job_by_its_newest_run(host, config_dir):
    assert invoke(host, "get_health_summary") == {
        "totalJobs": 0, "healthy": 0, "warning": 0, "critical": 0, "totalFilesBacked": 0,
        "nextScheduled": None}

    runs = [("day", ago(24), "success"), ("late", ago(26), "success"),
            ("old", ago(96), "success"), ("old-partial", ago(96), "partial_failure"),
            ("old-failed", ago(96), "failed"), ("never", None, None),
            ("unreadable", "last Tuesday", "success"), ("future", ago(-5), "failed")]
    weekly = {"enabled": True, "scheduleType": "weekly", "time": "02:00", "days": [0]}
    daily = {"enabled": True, "scheduleType": "daily", "time": "05:30", "days": []}
    jobs = [job(name, "/src", "/dst") for name, _, _ in runs]
    jobs[1].update(enabled=False, schedule=weekly)  # a disabled job's schedule counts too
    jobs[2].update(schedule=daily)
    write_jobs(config_dir, jobs)
    history = [record(name + "-old", name, "2020-01-01T00:00:00Z", "success", copied=100)
               for name, started, _ in runs if started]
    history += [record(name + "-1", name, started, status, copied=2, uploaded=1)
                for name, started, status in runs if started]
    write_history(config_dir, history)

    summary = invoke(host, "get_health_summary")
    assert list(summary) == ["totalJobs", "healthy", "warning", "critical", "totalFilesBacked",
                             "nextScheduled"]
    # Healthy: day. Warning: late, old-partial, and the future failed run (a negative age).
    assert summary == {"totalJobs": 8, "healthy": 1, "warning": 3, "critical": 4,
                       "totalFilesBacked": 21, "nextScheduled": "Weekly at 02:00"}
