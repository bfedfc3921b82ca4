"""Starting, stopping and listing folder watchers and schedulers through the command dispatcher,
with real source folders and the host's run queue; the watchers run on the real clock."""
import time

import pytest

from conftest import Host, HostError
from test_dispatch import job, tv, write_jobs

SEVERAL_SOURCES = (
    "This job backs up several sources, each into a folder of its own inside the backup folder, "
    "and this version of TuckVault can only do this for a job with one folder. Every source's "
    "files are there, in the folder named after it.")


def invoke(host, name, **args):
    return host.call("invoke", name=name, args=args)


@pytest.fixture
def h(config_dir):
    host = Host(config_dir)
    host.call("start_run_coordination")
    yield host
    host.close()


def running(h):
    r = h.call("running_triggers")
    return sorted(r["watchers"]), sorted(r["schedulers"])


def waiting(h):
    return [(r["job_id"], r["backup_type"]) for r in h.call("waiting_runs")["waiting"]]


def refusal(h, name, **args):
    with pytest.raises(HostError) as refused:
        invoke(h, name, **args)
    return str(refused.value)


def test_schedulers_start_for_enabled_jobs_with_something_scheduled(h, config_dir, tmp_path):
    daily = {"enabled": True, "scheduleType": "daily", "time": "02:00", "days": []}
    write_jobs(config_dir, [
        job("daily", tmp_path, tmp_path / "d", schedule=daily),
        job("checked", tmp_path, tmp_path / "c", verification={"enabled": True}),
        job("off", tmp_path, tmp_path / "o", enabled=False),
        job("nothing", tmp_path, tmp_path / "n"),
    ])
    assert refusal(h, "start_scheduler", jobId="nobody") == "Job not found"
    assert refusal(h, "start_scheduler", jobId="off") == "Job is disabled"
    assert refusal(h, "start_scheduler", jobId="nothing") == "Schedule not enabled"
    assert refusal(h, "start_scheduler") .startswith(
        "invalid args `jobId` for command `start_scheduler`: ")
    for name in ("daily", "checked", "daily"):
        assert invoke(h, "start_scheduler", jobId=name) is None
    assert running(h) == ([], ["checked", "daily"])

    assert invoke(h, "stop_scheduler", jobId="daily") is None
    assert invoke(h, "stop_scheduler", jobId="never started") is None
    assert running(h) == ([], ["checked"])
    assert (tv(config_dir) / "config.json").exists() and not (tv(config_dir) / "queue.json").exists()


def test_a_watcher_queues_an_automatic_backup_and_a_plain_stop_drops_what_it_saw(
        h, config_dir, tmp_path):
    kept, stopped = tmp_path / "kept", tmp_path / "stopped"
    kept.mkdir()
    stopped.mkdir()
    write_jobs(config_dir, [job("kept", kept, tmp_path / "k", auto_sync=True, sync_delay_secs=1),
                            job("stopped", stopped, tmp_path / "s", auto_sync=True,
                                sync_delay_secs=1)])
    for name in ("kept", "stopped", "stopped"):
        assert invoke(h, "start_watching_job", jobId=name) is None
    assert invoke(h, "get_watching_jobs") in (["kept", "stopped"], ["stopped", "kept"])

    time.sleep(0.3)
    (kept / "new.txt").write_text("x")
    (stopped / "new.txt").write_text("x")
    time.sleep(0.3)
    assert invoke(h, "stop_watching_job", jobId="stopped") is None
    assert invoke(h, "get_watching_jobs") == ["kept"]
    deadline = time.monotonic() + 15
    while not waiting(h) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    assert waiting(h) == [("kept", "auto")]
    changed = [e["payload"] for e in h.events if e["event"] == "file-changed"]
    assert [c["jobId"] for c in changed] == ["kept"]
    assert invoke(h, "stop_watching_job", jobId="never started") is None


def test_watchers_are_refused_what_cannot_be_watched_and_all_missing_ones_start(
        h, config_dir, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    sources = [{"id": "s1", "name": "Docs", "kind": "folder", "path": str(src)}]
    write_jobs(config_dir, [
        job("multi", "", tmp_path / "m", sources=sources),
        job("off", src, tmp_path / "o", enabled=False, auto_sync=True),
        job("manual", src, tmp_path / "n"),
        job("gone", tmp_path / "gone", tmp_path / "g", auto_sync=True),
        job("one", src, tmp_path / "1", auto_sync=True),
        job("two", src, tmp_path / "2", auto_sync=True),
    ])
    assert refusal(h, "start_watching_job", jobId="Multi") == "Job not found"
    assert refusal(h, "start_watching_job", jobId="multi") == SEVERAL_SOURCES
    assert refusal(h, "start_watching_job", jobId="off") == "Job is disabled"
    assert refusal(h, "start_watching_job", jobId="manual") == (
        "Auto-sync is not enabled for this job")
    assert refusal(h, "start_watching_job", jobId="gone") == (
        "Source path does not exist: " + str(tmp_path / "gone"))
    assert invoke(h, "get_watching_jobs") == []

    assert invoke(h, "start_watching_job", jobId="one") is None
    assert invoke(h, "start_all_watchers") is None  # "gone" fails without a word
    assert running(h) == (["one", "two"], [])
    assert invoke(h, "start_all_watchers") is None
    assert running(h) == (["one", "two"], [])
