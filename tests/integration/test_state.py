"""The configuration folder, state files and logs, driven through the test host and checked on
disk with Python's own file, JSON and hashing tools."""
import datetime
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import HOST, Host, HostError

LOG_LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d)T\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def snapshot(folder):
    """Every entry of a folder: a file's hash, or "folder", or "pipe" (never opened)."""
    out = {}
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        out[name] = ("folder" if os.path.isdir(p) else
                     "pipe" if stat.S_ISFIFO(os.lstat(p).st_mode) else sha256(p))
    return out


def document(fill, size):
    return json.dumps({"version": 1, "fill": fill * size}, indent=2)


# ---- configuration folder -------------------------------------------------------------------

def test_paths_lie_in_tuckvault_under_the_config_dir_variable(host, config_dir):
    assert host.call("config_file_path") == str(config_dir / "TuckVault" / "config.json")
    assert host.call("keys_dir") == str(config_dir / "TuckVault" / "keys")
    assert host.call("log_dir") == str(config_dir / "TuckVault" / "logs")


@pytest.mark.parametrize("logs_first", [False, True], ids=["renamed", "copied"])
def test_former_folder_moves_in_once(host, config_dir, logs_first):
    former = config_dir / "Nestledger"
    (former / "keys").mkdir(parents=True)
    (former / "keys" / "k.json").write_text("key copy")
    (former / "history.json").write_text('{"version": 1, "records": []}')
    (former / "config.json").write_text('{"version": 3}')
    current = config_dir / "TuckVault"
    if logs_first:
        host.call("init_logging")  # as at start-up: "logs" exists before the settings are read
    host.call("migrate_former_config_dir")

    assert (current / "config.json").read_text() == '{"version": 3}'
    assert (current / "history.json").read_text() == '{"version": 1, "records": []}'
    if logs_first:
        assert sorted(os.listdir(current)) == ["config.json", "history.json", "logs"]
        assert sorted(os.listdir(former)) == ["config.json", "history.json", "keys"]
        log = read_log(current / "logs")
        assert [m for _, lvl, t, m in log if t == "tuckvault_lib::config"] == [
            "Migrated config from Nestledger to TuckVault"]
    else:
        assert sorted(os.listdir(current)) == ["config.json", "history.json", "keys"]
        assert not former.exists()

    # Done once: a later change in the former folder is not brought over again.
    if former.exists():
        (former / "config.json").write_text("newer")
    host.call("migrate_former_config_dir")
    assert (current / "config.json").read_text() == '{"version": 3}'


# ---- crash safety ---------------------------------------------------------------------------

@pytest.fixture(params=["disk", "memory"])
def crash_folder(request, tmp_path):
    """A folder on the disk, and one on a tmpfs: there syncing costs nothing, so most kills land
    in the middle of writing the bytes, where a writer that is not atomic shows it."""
    if request.param == "disk":
        folder = tmp_path / "crash"
        folder.mkdir()
        yield folder
        return
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no tmpfs at /dev/shm")
    folder = tempfile.mkdtemp(dir="/dev/shm", prefix="tuckvault-crash-")
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


def kill_inside_loop(config_dir, op, args, target, reset, started, whole, rounds=25):
    """Round after round: `reset` puts the old document in place, a host starts `op` rewriting
    `target` in a loop, and once `started` sees the loop's first write it is killed with SIGKILL
    after a random delay (so kills land inside the loop). Every read of `target`, meanwhile and
    after the kill, must pass `whole`."""
    rng = random.Random(20250131)
    for _ in range(rounds):
        reset()  # no writer runs yet
        h = Host(config_dir)
        try:
            h.proc.stdin.write(json.dumps({"id": 99, "op": op, "args": args}) + "\n")
            h.proc.stdin.flush()
            deadline = time.monotonic() + 60
            while not started(content := target.read_text()):
                assert whole(content), f"a reader saw a document of {len(content)} bytes"
                assert time.monotonic() < deadline, "the rewrite loop never started"
                time.sleep(0.001)
            time.sleep(rng.uniform(0, 0.05))
        finally:
            h.proc.kill()
            h.proc.wait()
        content = target.read_text()
        assert whole(content), f"mixed or truncated document of {len(content)} bytes"


def only_state_files(folder, name):
    """Nothing but the file, its ".bak" copy and their write temporaries lies in the folder."""
    for entry in os.listdir(folder):
        assert entry in (name, name + ".bak") or re.fullmatch(
            re.escape("." + name) + r"(\.bak)?\.[A-Za-z0-9]{6}", entry), entry


def test_a_killed_atomic_writer_leaves_the_old_or_the_new_document(config_dir, crash_folder):
    target = crash_folder / "state.json"
    old, new = document("o", 1_000_000), document("n", 1_400_000)
    # The loop writes `new` first.
    kill_inside_loop(config_dir, "write_file_atomically",
                     {"path": str(target), "texts": [new, old], "repeat": 10**12}, target,
                     reset=lambda: target.write_text(old), started=lambda c: c == new,
                     whole=lambda c: c in (old, new))
    only_state_files(crash_folder, "state.json")

    # Temporaries left by the kills do not disturb the next load or write.
    h = Host(config_dir)
    assert h.call("load_state_file", path=str(target))["outcome"] == "loaded"
    h.call("write_file_atomically", path=str(target), text=old)
    assert target.read_text() == old
    h.close()


def big_job(fill, size):
    return {"id": "job-1", "name": fill * size, "source_path": "/data", "destination_path": "/b"}


def test_a_killed_settings_update_leaves_the_old_or_the_new_settings(crash_folder):
    target = crash_folder / "TuckVault" / "config.json"
    h = Host(crash_folder)
    h.call("update_config", edits=[{"add_job": big_job("n", 1_400_000)}])
    new = target.read_text()
    h.call("update_config", edits=[{"replace_job": big_job("o", 1_000_000)}])
    old = target.read_text()
    h.close()

    bak = pathlib.Path(str(target) + ".bak")

    def whole(content):
        return content in (old, new) and bak.read_text() in (old, new)

    kill_inside_loop(crash_folder, "update_config",
                     {"cycle": [{"replace_job": big_job("n", 1_400_000)},
                                {"replace_job": big_job("o", 1_000_000)}], "repeat": 10**12},
                     target, reset=lambda: target.write_text(old), started=lambda c: c == new,
                     whole=whole)
    only_state_files(target.parent, "config.json")

    h = Host(crash_folder)
    assert h.call("load_config")["jobs"][0]["name"][:1] in ("o", "n")
    assert h.call("config_health") == "ok"
    h.close()


def full_record(run_id, job_id, message_size):
    """A record as the history writes it: every key, in order (`copiedFiles` left out empty)."""
    return {"id": run_id, "jobId": job_id, "jobName": "Photos",
            "startedAt": "2025-01-31T09:45:12+00:00", "completedAt": "2025-01-31T09:46:12+00:00",
            "durationSecs": 60, "backupType": "auto", "status": "partial_failure",
            "filesCopied": 12, "filesSkipped": 3, "errorsCount": 1,
            "errorMessages": [job_id * message_size], "sourcePath": "/data",
            "destinationPath": "/backup", "cloudFilesUploaded": 0, "bytesCopied": 4096,
            "filesVerified": None}


RECORD_KEYS = ["id", "jobId", "jobName", "startedAt", "completedAt", "durationSecs", "backupType",
               "status", "filesCopied", "filesSkipped", "errorsCount", "errorMessages",
               "copiedFiles", "sourcePath", "destinationPath", "cloudFilesUploaded",
               "bytesCopied", "filesVerified"]


def test_a_killed_history_writer_leaves_the_old_or_the_new_history(crash_folder):
    a, b = full_record("run-a", "a", 20_000), full_record("run-b", "b", 20_000)
    path = crash_folder / "TuckVault" / "history.json"
    path.parent.mkdir()

    def text_after(adds):
        return json.dumps({"version": 1, "records": [(a, b)[i % 2] for i in range(adds)]},
                          indent=2)

    def whole(content):
        try:
            adds = len(json.loads(content)["records"])
        except ValueError:
            return False
        return adds >= 1 and content == text_after(adds)

    # From a history of `a` alone, the loop adds b, a, b, ...
    kill_inside_loop(crash_folder, "add_history_record",
                     {"path": str(path), "records": [b, a], "repeat": 10**12}, path,
                     reset=lambda: path.write_text(text_after(1)),
                     started=lambda c: c != text_after(1), whole=whole)
    only_state_files(path.parent, "history.json")

    h = Host(crash_folder)
    listed = h.call("job_history", path=str(path), job_id="a", limit=1)
    assert listed == [a]
    h.close()


# ---- loading damaged files ------------------------------------------------------------------

REFUSAL = (" is 67108865 bytes, which is larger than TuckVault reads for a file of this kind "
           "(67108864 bytes). It has not been changed.")


def put_garbage(p):
    p.write_bytes(b"\x00\xff{garbage")


def put_truncated(p):
    p.write_text(document("t", 1000)[:500])


def put_folder(p):
    p.mkdir()
    (p / "inside").write_text("kept")


def put_oversized(p):
    with open(p, "wb") as f:
        f.truncate(67_108_865)


def put_pipe(p):
    os.mkfifo(p)


@pytest.mark.parametrize("damage,with_bak,outcome,error", [
    (put_garbage, True, "recovered", None),
    (put_garbage, False, "damaged", None),
    (put_truncated, True, "recovered", None),
    (put_truncated, False, "damaged", None),
    (put_folder, True, "unreadable", "Is a directory"),
    (put_oversized, True, "unreadable", REFUSAL),
    (put_pipe, True, "unreadable", "Not a regular file"),
], ids=["garbage", "garbage-no-bak", "truncated", "truncated-no-bak", "folder", "oversized",
        "pipe"])
def test_damaged_file_gives_its_outcome_and_loses_nothing(host, config_dir, damage, with_bak,
                                                          outcome, error):
    folder = config_dir / "state"
    folder.mkdir()
    path = folder / "history.json"
    damage(path)
    bak = document("b", 10)
    if with_bak:
        (folder / "history.json.bak").write_text(bak)
    before = snapshot(folder)

    reply = host.call_within(10, "load_state_file", path=str(path))
    assert reply["outcome"] == outcome
    if outcome == "recovered":
        assert reply["document"] == json.loads(bak)
    if error == REFUSAL:
        assert reply["error"] == str(path) + REFUSAL
    elif error:
        assert reply["error"] == error

    after = snapshot(folder)
    for name, digest in before.items():
        assert after[name] == digest, f"{name} changed"
    added = sorted(set(after) - set(before))
    if outcome in ("recovered", "damaged"):
        assert len(added) == 1 and re.fullmatch(r"history\.json\.corrupt-\d{8}T\d{6}Z", added[0])
        assert after[added[0]] == before["history.json"]
    else:
        assert added == []


def test_good_load_keeps_the_exact_bytes_as_bak_even_at_the_size_cap(host, config_dir):
    path = config_dir / "checks.json"
    head = b'{"version": 7}'
    path.write_bytes(head + b" " * (67_108_864 - len(head)))
    reply = host.call("load_state_file", path=str(path))
    assert reply == {"outcome": "loaded", "document": {"version": 7}}
    assert sha256(str(path) + ".bak") == sha256(path)
    assert host.call("read_state_file", path=str(path)) == {"size": 67_108_864,
                                                            "sha256": sha256(path)}


def test_unreadable_file_is_retried_with_a_warning_per_try(host, config_dir):
    host.call("init_logging")
    path = config_dir / "TuckVault" / "queue.json"
    path.mkdir()
    with pytest.raises(HostError, match="^Is a directory$"):
        host.call("read_state_file", path=str(path))
    warnings = [(lvl, t, m) for _, lvl, t, m in read_log(config_dir / "TuckVault" / "logs")
                if lvl == " WARN"]
    assert warnings == [
        (" WARN", "tuckvault_lib::persist",
         f"state file could not be read; retrying path={path} attempt={n} error=Is a directory")
        for n in (1, 2, 3)]


# ---- logs -----------------------------------------------------------------------------------

def read_log(logs, skip=()):
    """The parsed lines of the log folder's daily files (but those named in skip), checking each
    file is named by its lines' UTC date."""
    lines = []
    for name in sorted(os.listdir(logs)):
        if name in skip or not re.fullmatch(r"backup\.log\.\d{4}-\d\d-\d\d", name):
            continue
        with open(logs / name, encoding="utf-8") as f:
            text = f.read()
        assert text.endswith("\n")
        for line in text.splitlines():
            m = LOG_LINE.match(line)
            assert m, f"line not in the log format: {line!r}"
            assert name == "backup.log." + m.group(1)
            lines.append(m.groups())
    return lines


def test_init_logging_trims_the_folder_and_writes_the_days_file(host, config_dir):
    logs = config_dir / "TuckVault" / "logs"
    logs.mkdir(parents=True)
    for day in range(1, 21):
        with open(logs / f"backup.log.2020-01-{day:02}", "wb") as f:
            f.truncate(1024 * 1024)
    (logs / "notes.txt").write_text("not a log")

    host.call("init_logging")
    host.call("log_event", level="warn", module="persist", message="a warning",
              fields=[["path", "/x/y"], ["attempt", "2"]])
    host.call("log_event", level="debug", module="persist", message="not at the default level")

    dated = sorted(n for n in os.listdir(logs) if n.startswith("backup.log."))
    # 14 left by the trimming; the daily writer keeps 13 of them beside the day's file.
    assert len(dated) == 14 and dated[:13] == [f"backup.log.2020-01-{d:02}" for d in range(8, 21)]
    assert (logs / "notes.txt").exists()
    events = [(lvl, t, m) for _, lvl, t, m in read_log(logs, skip=dated[:13])]
    assert events == [
        (" INFO", "tuckvault_lib::logging", f"Logging initialized at {logs}"),
        (" INFO", "tuckvault_lib::logging",
         "Trimmed the log directory removed=6 bytes_freed=6291456 kept=14"),
        (" WARN", "tuckvault_lib::persist", "a warning path=/x/y attempt=2"),
    ]


@pytest.mark.parametrize("directives,debug_written", [
    ("debug", True), ("warn,tuckvault_lib::persist=debug", True), ("not a filter", False),
    ("", False)])
def test_log_level_comes_from_the_filter_variable(config_dir, directives, debug_written):
    h = Host(config_dir, {"TUCKVAULT_LOG": directives})
    h.call("init_logging")
    h.call("log_event", level="debug", module="persist", message="detail")
    h.close()
    messages = [m for _, _, _, m in read_log(config_dir / "TuckVault" / "logs")]
    assert ("detail" in messages) == debug_written


def run_start_logging(config_dir):
    env = dict(os.environ, TUCKVAULT_CONFIG_DIR=str(config_dir))
    done = subprocess.run([HOST], input='{"id":1,"op":"start_logging"}\n', env=env,
                          capture_output=True, text=True, timeout=30)
    assert json.loads(done.stdout) == {"id": 1, "ok": None}  # start-up goes on
    return done.stderr


def test_set_up_failures_are_printed_and_start_up_goes_on(config_dir):
    (config_dir / "TuckVault").write_text("a file where the folder belongs")
    assert re.fullmatch(r"Failed to initialize logging: Failed to create log directory: .+\n",
                        run_start_logging(config_dir))

    (config_dir / "TuckVault").unlink()
    logs = config_dir / "TuckVault" / "logs"
    logs.mkdir(parents=True)
    now = time.time()
    for t in (now - 86400, now, now + 86400):  # whatever the date when the host starts
        (logs / ("backup.log." + time.strftime("%Y-%m-%d", time.gmtime(t)))).mkdir(exist_ok=True)
    assert run_start_logging(config_dir) == (
        "Failed to initialize logging: Failed to create log file appender: Is a directory\n")


# ---- settings store -------------------------------------------------------------------------

DEFAULT_SETTINGS = """{
  "version": 3,
  "jobs": [],
  "cloud_credentials": {
    "google_client_id": null,
    "google_client_secret": null
  },
  "desktop_notifications": true,
  "upload_speed_limit_kbps": null,
  "ransomware_protection": true
}"""

DEGRADED = ("Settings were not saved: TuckVault is in recovery mode because its settings file was "
            "corrupted and no usable backup existed. The damaged file is preserved as "
            "config.json.corrupt-*. Use Reset settings to start from a clean config.")
UNREADABLE = ("Settings were not saved: TuckVault could not read its settings file, so it could "
              "not safely update it. This is usually another program holding the file open "
              "briefly \u2014 try again. (")
HISTORY_UNREADABLE = ("History could not be read, so it was not updated (another program may be "
                      "holding the file open): ")


def job(job_id, **keys):
    return {"id": job_id, "name": "Job " + job_id, "source_path": "/data/" + job_id, **keys}


def settings_file(config_dir):
    return config_dir / "TuckVault" / "config.json"


def test_settings_start_as_defaults_and_are_written_whole(host, config_dir):
    settings = host.call("load_config")
    assert settings == json.loads(DEFAULT_SETTINGS)
    assert host.call("config_health") == "ok"
    assert not settings_file(config_dir).exists()

    assert host.call("update_config", edits=[]) == []  # a change that alters nothing still saves
    assert settings_file(config_dir).read_text() == DEFAULT_SETTINGS

    host.call("update_config", edits=[{"add_job": job("a")}])
    assert host.call("reset_config") is None
    assert settings_file(config_dir).read_text() == DEFAULT_SETTINGS


def test_run_stamps_are_written_into_the_jobs(host, config_dir):
    sources = [{"id": i, "name": "s" + i, "kind": "folder", "path": "/d" + i} for i in "aba"]
    host.call("update_config", edits=[{"add_job": job("a")}, {"add_job": job("b", sources=sources)},
                                      {"add_job": job("a", name="second a")}])
    stamp = "2025-01-31T09:45:12.123456700+00:00"
    before = time.time()
    host.call("update_config", edits=[
        {"record_run_time": {"job_id": "a", "backup_type": "scheduled", "covers_auto": True,
                             "stamp": stamp}},
        {"record_backup_all_time": {"job_ids": ["b", "gone"], "stamp": stamp}},
        {"set_job_last_success": {"job_id": "a", "stamp": stamp}},
        {"set_sources_last_success": {"job_id": "b", "source_ids": ["a", "c"], "stamp": stamp}},
        {"stamp_last_verification": {"job_id": "b"}},
        {"set_job_last_success": {"job_id": "gone", "stamp": stamp}},
    ])
    first, second, third = json.loads(settings_file(config_dir).read_text())["jobs"]
    assert (first["last_backup"], first["last_backup_type"], first["last_auto_sync"],
            first["last_scheduled_run"], first["last_success"]) == (
        stamp, "scheduled", stamp, stamp, stamp)
    assert third["last_backup"] is None and "last_success" not in third  # only the first "a"
    assert (second["last_backup"], second["last_backup_type"], second["last_auto_sync"]) == (
        stamp, "manual", None)
    assert [s.get("last_success") for s in second["sources"]] == [stamp, None, stamp]
    checked = second["last_verification"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", checked)
    assert before - 1 <= datetime.datetime.fromisoformat(checked[:26] + "+00:00").timestamp() \
        <= time.time() + 1


def test_nested_update_is_refused_and_the_outer_change_saved(host, config_dir):
    values = host.call("update_config", edits=[{"nested_update": {}}, {"nested_reset": {}},
                                               {"add_job": job("a")}])
    assert values == [
        "Internal error: nested config update. The closure passed to update() must not itself "
        "update config.",
        "Internal error: reset attempted from inside a config update.", None]
    assert [j["id"] for j in json.loads(settings_file(config_dir).read_text())["jobs"]] == ["a"]

    saved = settings_file(config_dir).read_bytes()
    with pytest.raises(HostError, match="^That job is busy.$"):
        host.call("update_config", edits=[{"remove_job": "a"}, {"fail": "That job is busy."}])
    assert settings_file(config_dir).read_bytes() == saved


def test_stored_refresh_tokens_survive_a_job_edit(host):
    dest = {"provider": "GoogleDrive", "name": "Drive", "enabled": True, "folder_path": "/tv"}
    stored = job("a", cloud_destinations=[{"id": "d1", **dest, "refresh_token": "keyring:cloud_d1"}])
    incoming = job("a", cloud_destinations=[{"id": "d1", **dest, "refresh_token": "from window"},
                                            {"id": "d2", **dest, "refresh_token": "from window"}])
    kept = host.call("keep_stored_refresh_tokens", incoming=incoming, stored=stored)
    assert [d["refresh_token"] for d in kept["cloud_destinations"]] == ["keyring:cloud_d1", ""]


def test_a_job_with_sources_is_refused_a_one_folder_backup(host, tmp_path):
    sources = [{"id": "s", "name": "s", "kind": "folder", "path": "/d"}]
    (tmp_path / "old" / ".versions").mkdir(parents=True)
    (tmp_path / "empty").mkdir()
    refusal = host.call("single_folder_backup_refusal",
                        job=job("a", destination_path=f"  {tmp_path / 'old'} ", sources=sources))
    assert refusal == (f"{tmp_path / 'old'} already holds a backup of one folder. A job with "
                       "sources keeps each source in a folder of its own, so choose a new, empty "
                       "folder for it.")
    for folder in ("empty", "not yet"):
        assert host.call("single_folder_backup_refusal",
                         job=job("a", destination_path=str(tmp_path / folder),
                                 sources=sources)) is None


def put_damage(kind, path):
    {"garbage": put_garbage, "truncated": put_truncated, "folder": put_folder,
     "oversized": put_oversized, "pipe": put_pipe}[kind](path)


DAMAGED_KINDS = ("garbage", "truncated")  # the file reads and does not parse


def refusal_reason(kind, path):
    return {"folder": "Is a directory", "pipe": "Not a regular file"}.get(kind,
                                                                         str(path) + REFUSAL)


def corrupt_copies(folder, name):
    return [n for n in os.listdir(folder) if re.fullmatch(re.escape(name) + r"\.corrupt-\d{8}T\d{6}Z", n)]


# A file that cannot be read at all leaves the ".bak" settings in use and refuses every update:
# the health says degraded then too, as for a damaged file without a usable copy.
@pytest.mark.parametrize("kind,with_bak,health", [
    ("garbage", True, "recovered"), ("garbage", False, "degraded"),
    ("truncated", True, "recovered"), ("truncated", False, "degraded"),
    ("folder", True, "degraded"), ("oversized", True, "degraded"), ("pipe", True, "degraded"),
])
def test_damaged_settings_give_their_outcome_and_lose_nothing(host, config_dir, kind, with_bak,
                                                             health):
    folder = config_dir / "TuckVault"
    path = folder / "config.json"
    folder.mkdir()
    put_damage(kind, path)
    bak_settings = json.loads(DEFAULT_SETTINGS)
    bak_settings["jobs"] = [job("from-bak")]
    if with_bak:
        (folder / "config.json.bak").write_text(json.dumps(bak_settings, indent=2))
    before = snapshot(folder)

    loaded = host.call_within(10, "load_config")
    assert [j["id"] for j in loaded["jobs"]] == (["from-bak"] if with_bak else [])
    assert host.call("config_health") == health

    if health == "recovered":
        host.call("update_config", edits=[{"add_job": job("new")}])
        saved = json.loads(path.read_text())
        assert [j["id"] for j in saved["jobs"]] == ["from-bak", "new"]
    else:
        with pytest.raises(HostError) as refused:
            host.call_within(10, "update_config", edits=[{"add_job": job("new")}])
        assert str(refused.value) == (DEGRADED if kind in DAMAGED_KINDS else
                                      UNREADABLE + refusal_reason(kind, path) + ")")
    assert host.call("config_health") == health

    # Nothing the user had is lost: every file is as it was, or its bytes are in the one
    # ".corrupt-" copy when the update replaced it.
    after = snapshot(folder)
    copies = corrupt_copies(folder, "config.json")
    assert len(copies) == (1 if kind in DAMAGED_KINDS else 0)
    for name, digest in before.items():
        if name == "config.json" and health == "recovered":
            assert after[copies[0]] == digest
        else:
            assert after[name] == digest, f"{name} changed"
    assert set(after) - set(before) - set(copies) == set()


def test_reset_leaves_the_degraded_state_and_keeps_the_corrupt_copy(host, config_dir):
    path = settings_file(config_dir)
    path.parent.mkdir()
    put_garbage(path)
    host.call("load_config")
    assert host.call("config_health") == "degraded"
    host.call("reset_config")
    assert host.call("config_health") == "ok"
    assert path.read_text() == DEFAULT_SETTINGS
    copies = corrupt_copies(path.parent, "config.json")
    assert [(path.parent / c).read_bytes() for c in copies] == [b"\x00\xff{garbage"]
    host.call("update_config", edits=[{"add_job": job("a")}])
    assert host.call("config_health") == "ok"


# ---- run history ----------------------------------------------------------------------------

def stamp_ago(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    return t.isoformat(timespec="seconds")


def test_history_is_listed_newest_first_and_removed_by_id(host, config_dir):
    path = host.call("history_file_path")
    assert path == str(config_dir / "TuckVault" / "history.json")
    records = [dict(full_record(f"r{i}", "j", 10), startedAt=f"2025-01-0{d}T00:00:00+00:00")
               for i, d in enumerate([1, 3, 2, 3])]
    records.append(dict(full_record("other", "k", 10), copiedFiles=["x"], bytesCopied=None))
    for r in records:
        host.call("add_history_record", record=r)

    on_disk = json.loads(pathlib.Path(path).read_text())
    assert on_disk == {"version": 1, "records": records}
    assert list(on_disk["records"][4]) == RECORD_KEYS
    assert [r["id"] for r in host.call("job_history", job_id="j", limit=3)] == ["r1", "r3", "r2"]
    assert host.call("job_history", job_id="j", limit=0) == []

    host.call("remove_history_record", id="r3")
    host.call("remove_history_record", id="absent")
    assert [r["id"] for r in host.call("load_history")["records"]] == ["r0", "r1", "r2", "other"]


def test_health_summary_grades_the_settings_jobs(host):
    daily = {"enabled": True, "scheduleType": "weekly", "time": "06:15", "days": [0]}
    host.call("update_config", edits=[
        {"add_job": job("fresh")}, {"add_job": job("stale", enabled=False, schedule=daily)},
        {"add_job": job("never")}, {"add_job": job("failed")}])
    for run_id, job_id, ago, status, copied, uploaded in [
            ("1", "fresh", 3600, "success", 10, 5), ("0", "fresh", 60, "success", 1000, 0),
            ("2", "stale", 100_000, "success", 3, 0), ("3", "failed", 600, "failed", 0, 0)]:
        host.call("add_history_record", record=dict(
            full_record(run_id, job_id, 1), startedAt=stamp_ago(ago), status=status,
            filesCopied=copied, cloudFilesUploaded=uploaded))
    # "fresh": its latest run (60 s ago, not the one added last) counts.
    assert host.call("health_summary") == {
        "totalJobs": 4, "healthy": 1, "warning": 2, "critical": 1, "totalFilesBacked": 1003,
        "nextScheduled": "Weekly at 06:15"}
    assert host.call("first_run_per_job", records=[
        dict(full_record("a", "j", 1), startedAt="2025-01-31T10:00:00+02:00"),
        dict(full_record("b", "j", 1), startedAt="2025-01-31T09:00:00+00:00"),
        dict(full_record("c", "k", 1), startedAt="soon")]) == {"j": "2025-01-31T10:00:00+02:00"}


@pytest.mark.parametrize("kind,with_bak,changes", [
    ("garbage", True, True), ("garbage", False, True),
    ("truncated", True, True), ("truncated", False, True),
    ("folder", True, False), ("oversized", True, False),
])
def test_damaged_history_gives_its_outcome_and_loses_nothing(host, config_dir, kind, with_bak,
                                                            changes):
    host.call("init_logging")
    folder = config_dir / "TuckVault"
    path = folder / "history.json"
    put_damage(kind, path)
    bak = {"version": 1, "records": [full_record("from-bak", "j", 10)]}
    if with_bak:
        (folder / "history.json.bak").write_text(json.dumps(bak, indent=2))
    before = snapshot(folder)
    kept = ["from-bak"] if with_bak else []

    assert [r["id"] for r in host.call("job_history", path=str(path), job_id="j", limit=10)] == kept
    new = full_record("new", "j", 10)
    if changes:
        host.call("add_history_record", path=str(path), record=new)
        assert json.loads(path.read_text())["records"] == bak["records"][:len(kept)] + [new]
    else:
        with pytest.raises(HostError) as refused:
            host.call("add_history_record", path=str(path), record=new)
        assert str(refused.value) == HISTORY_UNREADABLE + refusal_reason(kind, path)
        errors = [(t, m) for _, lvl, t, m in read_log(folder / "logs") if lvl == "ERROR"]
        assert errors == [("tuckvault_lib::history",
                           "history.json could not be read; using last-known-good error="
                           + refusal_reason(kind, path))]

    after = snapshot(folder)
    copies = corrupt_copies(folder, "history.json")
    assert len(copies) == (1 if changes else 0)
    for name, digest in before.items():
        if name == "history.json" and changes:
            assert after[copies[0]] == digest
        elif name != "logs":
            assert after[name] == digest, f"{name} changed"
    assert set(after) - set(before) - set(copies) == set()
