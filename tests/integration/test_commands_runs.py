"""Backups started, cancelled and answered from the window: the commands driven through the
test host's `invoke` as the window calls them, with real folders, and what they leave on disk
checked with b3sum and by reading the settings and the history as files."""
import json
import random
import subprocess
import time

import pytest

from conftest import Host, HostError


def tv(config_dir):
    return config_dir / "TuckVault"


def write_config(config_dir, jobs, **settings):
    h = Host(config_dir)
    try:
        config = json.loads(h.call("default_config"))
    finally:
        h.close()
    config["ransomware_protection"] = False
    config.update(settings)
    config["jobs"] = jobs
    tv(config_dir).mkdir(exist_ok=True)
    (tv(config_dir) / "config.json").write_text(json.dumps(config))


def set_setting(config_dir, key, value):
    path = tv(config_dir) / "config.json"
    config = json.loads(path.read_text())
    config[key] = value
    path.write_text(json.dumps(config))


def read_jobs(config_dir):
    return {j["id"]: j for j in json.loads((tv(config_dir) / "config.json").read_text())["jobs"]}


def history(config_dir):
    path = tv(config_dir) / "history.json"
    return json.loads(path.read_text())["records"] if path.exists() else []


def job(job_id, src, dst, **extra):
    j = {"id": job_id, "name": job_id.title(), "source_path": str(src),
         "destination_path": str(dst) if dst is not None else None, "enabled": True,
         "exclusion_patterns": []}
    j.update(extra)
    return j


def tree(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())


OWN = (".tuckvault_canary", ".backup-manifest.json", ".tuckvault", ".tuckvault-key.json",
       ".tuckvault-key.json.bak")


def b3sums(root, skip=OWN):
    """{relative path: BLAKE3} of every plain file under root, by b3sum, the program's own
    records (the ransomware canary, the record of a backup, its store and key) left out unless
    `skip` says otherwise."""
    files = sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink()
                   and not set(p.relative_to(root).parts) & set(skip))
    if not files:
        return {}
    out = subprocess.run(["b3sum", "--no-names"] + [str(p) for p in files], capture_output=True,
                         check=True).stdout.decode().split()
    return {p.relative_to(root).as_posix(): h for p, h in zip(files, out)}


def flagged_tree(src, seed=7):
    """A source that looks attacked: text files rewritten with random bytes, one renamed copy."""
    rng = random.Random(seed)
    tree(src, {f"page{i}.txt": rng.randbytes(8192) for i in range(8)})
    tree(src, {"letter.docx.locked": rng.randbytes(100)})


def invoke(h, name, **args):
    return h.call("invoke", name=name, args=args)


def invoke_later(h, name, **args):
    return h.call("invoke_later", name=name, args=args)["call"]


def payloads(h, name):
    return [e["payload"] for e in h.events if e["event"] == name]


def wait_for(h, found, timeout=60):
    """Polls the host (which collects the events sent meanwhile) until found() holds."""
    deadline = time.time() + timeout
    while True:
        value = found()
        if value:
            return value
        assert time.time() < deadline, "it did not happen in time"
        time.sleep(0.05)
        h.call("dispatch_state")


def answer_of(h, call):
    """The answer of an `invoke_later` call, once it has come."""
    answer = wait_for(h, lambda: next((a for a in payloads(h, "invoke-answer")
                                       if a["call"] == call), None))
    return answer


def started(config_dir):
    h = Host(config_dir)
    h.call("init_logging")
    h.call("start_run_coordination")
    return h


def test_back_up_now_answers_after_the_run_with_its_events_before(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "sub/b.bin": bytes(range(256)) * 40})
    write_config(config_dir, [job("a", src, dst), job("off", src, tmp_path / "off", enabled=False)])
    h = started(config_dir)
    try:
        with pytest.raises(HostError, match="^Job not found$"):
            invoke(h, "start_backup", jobId="nope")
        with pytest.raises(HostError, match="^Job is disabled$"):
            invoke(h, "start_backup", jobId="off")
        with pytest.raises(HostError, match="jobId"):
            invoke(h, "start_backup")  # the dispatcher's own refusal
        assert h.events == []
        assert invoke(h, "start_backup", jobId="a", backupType=None) is None
        # The run's end event was written before the reply's line.
        assert [p["jobId"] for p in payloads(h, "backup-complete")] == ["a"]
        assert h.call("dispatch_state")["running"] == 0
    finally:
        h.close()
    assert b3sums(dst) == b3sums(src)
    assert not (tmp_path / "off").exists()
    records = history(config_dir)
    assert [(r["jobId"], r["status"]) for r in records] == [("a", "success")]
    assert read_jobs(config_dir)["a"]["last_backup_type"] == "manual"


def test_backup_all_skips_a_busy_job_and_stamps_the_rest_with_one_time(config_dir, tmp_path):
    jobs = []
    for name in ("one", "two", "three"):
        tree(tmp_path / name, {"f.txt": name})
        jobs.append(job(name, tmp_path / name, tmp_path / f"dst-{name}"))
    jobs.insert(2, job("off", tmp_path / "one", tmp_path / "dst-off", enabled=False))
    write_config(config_dir, jobs)
    h = started(config_dir)
    try:
        claim = h.call("claim_folder", kind="Restore", job_id="two", job_name="Two",
                       folder=str(tmp_path / "dst-two"))["claim"]
        assert invoke(h, "start_all_backups") == {"completed": 2, "skipped": 1}
        warnings = payloads(h, "backup-warning")
        assert len(warnings) == 1 and warnings[0]["jobId"] == "two"
        assert not warnings[0]["message"].startswith("busy: ")
        assert "Two" in warnings[0]["message"]
        h.call("release_claim", claim=claim)
    finally:
        h.close()
    stamps = read_jobs(config_dir)
    assert stamps["one"]["last_backup"] == stamps["three"]["last_backup"]
    assert stamps["one"]["last_backup_type"] == "manual"
    assert stamps["two"].get("last_backup") is None and stamps["off"].get("last_backup") is None
    assert b3sums(tmp_path / "dst-three") == b3sums(tmp_path / "three")
    assert not (tmp_path / "dst-two").exists() and not (tmp_path / "dst-off").exists()


def test_backup_all_ends_at_a_run_that_could_not_be_carried_out(config_dir, tmp_path):
    tree(tmp_path / "one", {"f.txt": "one"})
    tree(tmp_path / "three", {"f.txt": "three"})
    write_config(config_dir, [job("one", tmp_path / "one", tmp_path / "d1"),
                              job("two", tmp_path / "missing", tmp_path / "d2"),
                              job("three", tmp_path / "three", tmp_path / "d3")])
    h = started(config_dir)
    try:
        with pytest.raises(HostError, match="^Source folder not found: "):
            invoke(h, "start_all_backups")
        assert [p["jobId"] for p in payloads(h, "backup-failed")] == ["two"]
    finally:
        h.close()
    stamps = read_jobs(config_dir)
    assert stamps["one"]["last_backup"] and stamps["one"]["last_backup_type"] == "manual"
    assert stamps["three"].get("last_backup") is None
    assert not (tmp_path / "d3").exists()


def test_backup_all_without_an_enabled_job(config_dir, tmp_path):
    write_config(config_dir, [job("off", tmp_path, tmp_path / "d", enabled=False)])
    h = started(config_dir)
    try:
        with pytest.raises(HostError, match="^No enabled backup jobs$"):
            invoke(h, "start_all_backups")
        assert h.events == []
    finally:
        h.close()


def test_a_backup_waiting_for_its_ransomware_answer_holds_its_folder(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    write_config(config_dir, [job("a", src, dst)])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        flagged_tree(src)
        set_setting(config_dir, "ransomware_protection", True)
        h.call("set_main_window_in_view", in_view=True)
        call = invoke_later(h, "start_backup", jobId="a")
        warning = wait_for(h, lambda: next((w for w in payloads(h, "ransomware-warning")
                                            if w["awaitingAnswer"]), None))
        assert warning["jobId"] == "a"
        # While it waits, its folder is held: a second backup and a restore are declined.
        for name, args in (("start_backup", {"jobId": "a"}),
                           ("start_restore", {"jobId": "a", "restoreTo": str(tmp_path / "to")})):
            with pytest.raises(HostError, match="^busy: "):
                invoke(h, name, **args)
        assert not (tmp_path / "to").exists()
        # "Proceed" with a capital is no "proceed": the run is cancelled, and answers null.
        assert invoke(h, "ransomware_acknowledge", jobId="a", action="Proceed") is None
        assert answer_of(h, call) == {"call": call, "ok": None}
        assert payloads(h, "backup-cancelled") == ["a"]
        assert invoke(h, "ransomware_acknowledge", jobId="a", action="proceed") is None

        call = invoke_later(h, "start_backup", jobId="a")
        wait_for(h, lambda: len([w for w in payloads(h, "ransomware-warning")
                                 if w["awaitingAnswer"]]) == 2)
        assert invoke(h, "ransomware_acknowledge", jobId="a", action="proceed") is None
        assert answer_of(h, call) == {"call": call, "ok": None}
        assert payloads(h, "backup-complete")[-1]["jobId"] == "a"
    finally:
        h.close()
    assert b3sums(dst) == b3sums(src)
    assert [r["status"] for r in history(config_dir)] == ["success", "cancelled", "success"]


def test_cancel_backup_stops_the_running_backup_and_only_it(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {f"d{i // 100}/f{i}.bin": bytes([i % 256]) * 16384 for i in range(4000)})
    write_config(config_dir, [job("a", src, dst)])
    h = started(config_dir)
    try:
        call = invoke_later(h, "start_backup", jobId="a")
        wait_for(h, lambda: payloads(h, "backup-progress") or payloads(h, "invoke-answer"))
        # A restore's cancel never reaches a backup.
        assert invoke(h, "cancel_restore", jobId="a") is None
        assert invoke(h, "cancel_backup", jobId="a") is None
        assert answer_of(h, call) == {"call": call, "ok": None}
        assert payloads(h, "backup-cancelled") == ["a"]
        assert invoke(h, "cancel_backup", jobId="a") is None  # nothing runs any more
        assert invoke(h, "cancel_all_backups") is None
    finally:
        h.close()
    assert [r["status"] for r in history(config_dir)] == ["cancelled"]
    assert len(b3sums(dst)) < 4000
