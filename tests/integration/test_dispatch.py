"""Backups run end to end through the queue dispatcher and "Back up now", driven through the
test host with the dispatcher running."""
import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import Host, HostError, keyring_host
from test_keys import PASSPHRASE
from test_sources import env, pg_server  # noqa: F401 (fixtures)
from test_sources2 import set_containers
from test_triggers import mounted

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from home_assistant import FakeHomeAssistant, tar_bytes  # noqa: E402


def tv(config_dir):
    return config_dir / "TuckVault"


def write_jobs(config_dir, jobs):
    h = Host(config_dir)
    try:
        config = json.loads(h.call("default_config"))
    finally:
        h.close()
    config["ransomware_protection"] = False
    config["jobs"] = jobs
    tv(config_dir).mkdir(exist_ok=True)
    (tv(config_dir) / "config.json").write_text(json.dumps(config))


def read_jobs(config_dir):
    return {j["id"]: j for j in json.loads((tv(config_dir) / "config.json").read_text())["jobs"]}


def history(config_dir):
    path = tv(config_dir) / "history.json"
    return json.loads(path.read_text())["records"] if path.exists() else []


def job(job_id, src, dst, **extra):
    j = {"id": job_id, "name": job_id.title(), "source_path": str(src),
         "destination_path": str(dst), "enabled": True}
    j.update(extra)
    return j


def start(h, **args):
    h.call("init_logging")
    h.call("start_run_coordination", **args)
    h.call("start_dispatcher", resume_after_ms=100)


def wait_until(h, done, timeout=60):
    deadline = time.time() + timeout
    while not done():
        assert time.time() < deadline, "the dispatcher did not get there in time"
        time.sleep(0.1)
        h.call("dispatch_state")  # collects the events sent meanwhile


def events(h, name):
    return [json.loads(e["payload"]) if isinstance(e["payload"], str) else e["payload"]
            for e in h.events if e["event"] == name]


def tree(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


def test_a_plain_job_and_a_job_with_sources_run_to_the_end(config_dir, tmp_path, env):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "sub/b.txt": "beta"})
    photos = tmp_path / "photos"
    tree(photos, {"p1.jpg": "one"})
    sources = [
        {"id": "ph", "name": "Photos", "kind": "folder", "path": str(photos), "priority": 5},
        {"id": "db", "name": "Database", "kind": "postgres", "container": "pg",
         "database": "shop", "user": "postgres", "priority": 200},
        {"id": "sys", "name": "System", "kind": "system_info", "at_most_every_days": 4294967295,
         "last_success": "2000-01-01T00:00:00+00:00"},
    ]
    write_jobs(config_dir, [job("plain", src, dst / "plain"),
                            job("multi", "", dst / "multi", sources=sources)])
    h = Host(config_dir, env)
    try:
        start(h)
        assert h.call("queue_backup", job_id="plain", trigger="scheduled") == "Accepted"
        assert h.call("queue_backup", job_id="multi", trigger="manual") == "Accepted"
        wait_until(h, lambda: len(history(config_dir)) == 2)
        wait_until(h, lambda: h.call("dispatch_state") == {"waiting": 0, "running": 0})
        # The stamps are saved after the folder is freed.
        wait_until(h, lambda: all(j.get("last_backup") for j in read_jobs(config_dir).values()))
    finally:
        h.close()
    records = {r["jobId"]: r for r in history(config_dir)}
    assert records["plain"]["status"] == "success"
    assert records["multi"]["status"] == "success", records["multi"]
    jobs = read_jobs(config_dir)
    assert jobs["plain"]["last_backup_type"] == "scheduled"
    assert jobs["plain"]["last_scheduled_run"] == jobs["plain"]["last_backup"]
    assert "+00:00" in jobs["plain"]["last_success"]
    assert (dst / "plain" / "sub" / "b.txt").read_text() == "beta"
    # Each due source has its own folder; the system description was not due (and its huge
    # interval did not overflow), so it has none.
    assert (dst / "multi" / "Photos" / "p1.jpg").read_text() == "one"
    assert (dst / "multi" / "Database" / "shop.sql").exists()
    assert not (dst / "multi" / "System").exists()
    assert (dst / "multi" / "RESTORE.md").exists()
    by_id = {s["id"]: s for s in jobs["multi"]["sources"]}
    assert by_id["ph"].get("last_success") and by_id["db"].get("last_success")
    assert by_id["sys"]["last_success"] == "2000-01-01T00:00:00+00:00"
    assert jobs["multi"]["last_backup_type"] == "manual"
    started = [e for e in events(h, "backup-started") if e["jobId"] == "multi"]
    complete = [e for e in events(h, "backup-complete") if e["jobId"] == "multi"]
    assert len(started) == 1 and len(complete) == 1
    warnings = [e["message"] for e in events(h, "backup-warning") if e["jobId"] == "multi"]
    assert any(m.startswith("System was not due this time, and is next backed up on ")
               and m.endswith(" 9999.") for m in warnings)
    # The staging folders were undone at once.
    assert json.loads((tv(config_dir) / "releases.json").read_text())["owed"] == []


def test_a_run_that_throws_is_reported_and_the_next_still_runs(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    write_jobs(config_dir, [job("boom", src, dst / "boom"), job("fine", src, dst / "fine")])
    h = Host(config_dir)
    try:
        h.call("init_logging")
        h.call("start_run_coordination")
        h.call("start_dispatcher", panic_job_ids=["boom"], resume_after_ms=100)
        h.call("queue_backup", job_id="boom", trigger="manual")
        h.call("queue_backup", job_id="fine", trigger="manual")
        wait_until(h, lambda: len(history(config_dir)) == 1)
        assert events(h, "backup-failed") == [{
            "jobId": "boom", "jobName": "Boom",
            "message": "The backup stopped unexpectedly. Nothing was lost, but it did not finish."}]
        assert history(config_dir)[0]["jobId"] == "fine"
    finally:
        h.close()


def test_a_run_of_several_sources_that_throws_is_reported_and_recorded(config_dir, tmp_path):
    photos, dst = tmp_path / "photos", tmp_path / "dst"
    tree(photos, {"p1.jpg": "one"})
    sources = [{"id": "ph", "name": "Photos", "kind": "folder", "path": str(photos),
                "priority": 1},
               {"id": "ha", "name": "House", "kind": "home_assistant",
                "url": "http://127.0.0.1:9/", "priority": 2}]
    write_jobs(config_dir, [job("multi", "", dst, sources=sources)])
    crashed = "The backup stopped unexpectedly. Nothing was lost, but it did not finish."
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory"})
    try:
        h.call("init_logging")
        h.call("start_run_coordination")
        h.call("start_dispatcher", panic_source_ids=["ha"], resume_after_ms=100)
        h.call("queue_backup", job_id="multi", trigger="manual")
        wait_until(h, lambda: len(history(config_dir)) == 1)
        wait_until(h, lambda: events(h, "backup-failed"))
        # "Back up now" and Backup All of the same job: their replies say so too.
        with pytest.raises(HostError, match="^" + crashed + "$"):
            h.call("start_backup", job_id="multi")
        with pytest.raises(HostError, match="^" + crashed + "$"):
            h.call("start_all_backups")
        wait_until(h, lambda: h.call("dispatch_state") == {"waiting": 0, "running": 0})
    finally:
        h.close()
    assert [(r["status"], r["errorMessages"]) for r in history(config_dir)] == [
        ("failed", [crashed])] * 3
    assert events(h, "backup-failed") == [
        {"jobId": "multi", "jobName": "Multi", "message": crashed}] * 3
    assert len(events(h, "backup-started")) == 3 and events(h, "backup-complete") == []
    assert (dst / "Photos" / "p1.jpg").read_text() == "one"  # the source before it ran
    assert read_jobs(config_dir)["multi"].get("last_backup") is None


def test_a_job_with_sources_on_a_drive_named_by_its_uuid_backs_up_onto_that_drive(
        config_dir, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    fs_uuid = str(uuid.uuid4())
    image, drive = tmp_path / "disk.img", tmp_path / "media" / "USB"
    subprocess.run(["truncate", "-s", "16M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-U", fs_uuid, str(image)], check=True)
    photos = tmp_path / "photos"
    tree(photos, {"p1.jpg": "one"})
    sources = [{"id": "ph", "name": "Photos", "kind": "folder", "path": str(photos)}]
    other_uuid = str(uuid.uuid4())
    with mounted("-o", "loop", str(image), target=drive):
        write_jobs(config_dir, [
            job("multi", "", drive / "backup", sources=sources, destination_uuid=fs_uuid.upper()),
            job("elsewhere", "", drive / "other", sources=sources, destination_uuid=other_uuid)])
        h = Host(config_dir)
        try:
            start(h)
            assert h.call("start_backup", job_id="multi") is None
            assert h.call("queue_backup", job_id="elsewhere", trigger="manual") == "Accepted"
            wait_until(h, lambda: len(history(config_dir)) == 2)
        finally:
            h.close()
        copied = (drive / "backup" / "Photos" / "p1.jpg").read_text()
        other_written = (drive / "other").exists()
    records = {r["jobId"]: r for r in history(config_dir)}
    assert records["multi"]["status"] == "success", records["multi"]
    assert copied == "one"
    # Bound to another drive, each source's own run refuses, and nothing is written.
    assert records["elsewhere"]["status"] == "failed"
    [refusal] = records["elsewhere"]["errorMessages"]
    assert refusal.startswith(
        f"Photos: This job backs up only to the drive with filesystem {other_uuid}, but its "
        f"backup folder {drive / 'other' / 'Photos'} is on another drive (filesystem {fs_uuid}, "
        f"mounted at {drive})")
    assert not other_written


def test_back_up_now_and_its_replies(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    write_jobs(config_dir, [job("a", src, dst / "a"), job("off", src, dst / "off", enabled=False)])
    h = Host(config_dir)
    try:
        start(h)
        with pytest.raises(HostError, match="^Job not found$"):
            h.call("start_backup", job_id="nope")
        with pytest.raises(HostError, match="^Job is disabled$"):
            h.call("start_backup", job_id="off")
        claim = h.call("claim_folder", kind="Restore", job_id="a", job_name="A",
                       folder=str(dst / "a"))["claim"]
        with pytest.raises(HostError, match="^busy: "):
            h.call("start_backup", job_id="a")
        h.call("release_claim", claim=claim)
        assert h.call("start_backup", job_id="a") is None
        assert read_jobs(config_dir)["a"]["last_backup_type"] == "manual"
        assert h.call("start_all_backups") == {"completed": 1, "skipped": 0}
    finally:
        h.close()
    assert [r["status"] for r in history(config_dir)] == ["success", "success"]


def test_an_encrypted_job_gets_this_computers_key_and_backs_off_a_hanging_keyring(
        config_dir, tmp_path, keyring):  # noqa: F811
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    dst.mkdir()
    write_jobs(config_dir, [job("enc", src, dst, encryption_enabled=True)])
    h = keyring_host(config_dir, keyring)
    try:
        h.call("create_repository", folder=str(dst), passphrase=PASSPHRASE, keep_unlocked=True)
    finally:
        h.close()
    # A new start holds no key: the queued run gets it from the keyring.
    h = keyring_host(config_dir, keyring)
    try:
        start(h, credential_store_wait_ms=2000)
        h.call("queue_backup", job_id="enc", trigger="auto")
        wait_until(h, lambda: len(history(config_dir)) == 1)
        assert history(config_dir)[0]["status"] == "success"
        # Copied, and under this computer's key: the encrypted copy only, not the plain bytes.
        assert (dst / "a.txt.enc").exists() and not (dst / "a.txt").exists()
        assert b"alpha" not in (dst / "a.txt.enc").read_bytes()
    finally:
        h.close()
    silent = ("This computer's password store did not answer within 2 seconds, so TuckVault "
              "could not get this backup's encryption key and nothing was copied.")
    h = keyring_host(config_dir, keyring)
    try:
        start(h, credential_store_wait_ms=2000)
        os.kill(keyring["daemon"].pid, signal.SIGSTOP)
        h.call("queue_backup", job_id="enc", trigger="auto")
        wait_until(h, lambda: len(history(config_dir)) == 2)
        h.call("queue_backup", job_id="enc", trigger="auto")
        began = time.time()
        wait_until(h, lambda: len(history(config_dir)) == 3)
        assert time.time() - began < 2  # the back-off refuses at once
        # The history is written before the run's event is sent: the event may come a beat later.
        wait_until(h, lambda: len(events(h, "backup-failed")) >= 2, timeout=10)
        failed = [e["message"] for e in events(h, "backup-failed")]
        assert len(failed) == 2 and all(m.startswith(silent) for m in failed)
        # A person's run asks again; the keyring answers once it is let go.
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        assert h.call("start_backup", job_id="enc") is None
        assert history(config_dir)[-1]["status"] == "success"
    finally:
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        h.close()


def test_sigkill_mid_run_then_a_restart_undoes_what_was_owed_and_runs_again(
        config_dir, tmp_path, env):  # noqa: F811
    photos, dst = tmp_path / "photos", tmp_path / "dst"
    tree(photos, {"p1.jpg": "one"})
    sources = [
        {"id": "ph", "name": "Photos", "kind": "folder", "path": str(photos)},
        {"id": "db", "name": "Database", "kind": "postgres", "container": "pg",
         "database": "shop", "user": "postgres"},
    ]
    write_jobs(config_dir, [job("multi", "", dst, sources=sources)])
    pidfile = tmp_path / "dump.pid"
    h = Host(config_dir, {**env, "TUCKVAULT_FAKE_DUMP_MODE": "hang",
                          "TUCKVAULT_FAKE_DUMP_PIDFILE": str(pidfile)})
    start(h)
    h.call("queue_backup", job_id="multi", trigger="manual")
    deadline = time.monotonic() + 30
    while not pidfile.exists() or not pidfile.read_text():
        assert time.monotonic() < deadline, "the dump never started"
        time.sleep(0.05)
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait()
    os.kill(int(pidfile.read_text()), signal.SIGKILL)
    [owed] = json.loads((tv(config_dir) / "releases.json").read_text())["owed"]
    assert owed["release"]["kind"] == "remove_dir"
    assert history(config_dir) == []

    again = Host(config_dir, env)
    try:
        again.call("init_logging")
        again.call("retry_owed_releases_at_start")
        assert not os.path.exists(owed["release"]["path"])
        again.call("start_run_coordination")
        again.call("start_dispatcher", resume_after_ms=100)
        again.call("queue_backup", job_id="multi", trigger="manual")
        wait_until(again, lambda: len(history(config_dir)) == 1)
    finally:
        again.close()
    assert history(config_dir)[0]["status"] == "success"
    assert (dst / "Database" / "shop.sql").exists() and (dst / "Photos" / "p1.jpg").exists()
    assert json.loads((tv(config_dir) / "releases.json").read_text())["owed"] == []


def test_a_compose_app_and_home_assistant_go_through_the_real_stagers_and_notice(
        config_dir, tmp_path):
    fakes = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fakes"))
    docker = tmp_path / "docker"
    docker.mkdir()
    env = {"PATH": fakes + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
           "TUCKVAULT_FAKE_DOCKER_LOG": str(tmp_path / "docker.log"),
           "TUCKVAULT_FAKE_DOCKER_STATE": str(docker), "XDG_DATA_HOME": str(tmp_path / "data"),
           "TUCKVAULT_CREDENTIAL_STORE": "memory", "TUCKVAULT_TEST_HA_POLL_MS": "5"}
    a = "a" * 64
    set_containers(env, [a])
    app, dst = tmp_path / "app", tmp_path / "dst"
    tree(app, {"data/keep.db": "rows"})
    ha = FakeHomeAssistant({"agents": ["backup.local"], "polls": [{"state": "create_backup"}],
                            "appear_after": 2})
    sources = [
        {"id": "app", "name": "Shop", "kind": "docker_app", "project": "shop",
         "working_dir": str(app)},
        {"id": "ha", "name": "Home Assistant", "kind": "home_assistant", "url": ha.url + "/"},
    ]
    write_jobs(config_dir, [job("mixed", "", dst, sources=sources,
                                notify_home_assistant={"source": "ha",
                                                       "service": "mobile_app_phone"})])
    h = Host(config_dir, env)
    try:
        h.call("keep_home_assistant_token", source_id="ha", token="secret-token")
        start(h)
        h.call("queue_backup", job_id="mixed", trigger="manual")
        wait_until(h, lambda: len(history(config_dir)) == 1)
        wait_until(h, lambda: any(r["method"] == "POST" for r in ha.requests))
    finally:
        h.close()
        ha.close()
    assert history(config_dir)[0]["status"] == "success", history(config_dir)
    assert (dst / "Shop" / "project" / "data" / "keep.db").read_text() == "rows"
    assert (dst / "Home Assistant" / "home-assistant-backup.tar").read_bytes() == tar_bytes()
    # The server's backup was deleted after its copy, and nothing stays owed.
    assert ha.deleted == ["abc123"]
    assert json.loads((tv(config_dir) / "releases.json").read_text())["owed"] == []
    [post] = [r for r in ha.requests if r["method"] == "POST"]
    assert post["path"] == "/api/services/notify/mobile_app_phone"
    assert json.loads(post["body"]) == {"title": "TuckVault: Mixed",
                                        "message": "The backup is complete."}
    guide = (dst / "RESTORE.md").read_text()
    assert "Shop" in guide and "Home Assistant" in guide
