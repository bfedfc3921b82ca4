"""The configuration folder, state files and logs, driven through the test host and checked on
disk with Python's own file, JSON and hashing tools."""
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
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
    """Every entry of a folder: a file's hash, or "folder"."""
    out = {}
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        out[name] = "folder" if os.path.isdir(p) else sha256(p)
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

# Each writer rewrites one state file in a loop, alternating two documents, until the host is
# killed. The settings store and the run history join this table with their own ops.
WRITERS = {
    "write_file_atomically": lambda path, docs: (
        "write_file_atomically", {"path": str(path), "texts": docs, "repeat": 10**12}),
}


@pytest.fixture(params=["disk", "memory"])
def crash_folder(request, tmp_path):
    """A folder on the disk, and one on a tmpfs: there syncing costs nothing, so most kills land
    in the middle of writing the bytes, where a writer that is not atomic shows it."""
    if request.param == "disk":
        yield tmp_path / "cfg"
        return
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no tmpfs at /dev/shm")
    folder = tempfile.mkdtemp(dir="/dev/shm", prefix="tuckvault-crash-")
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_killed_writer_leaves_the_old_or_the_new_document(config_dir, crash_folder, writer):
    folder = crash_folder / "state"
    folder.mkdir()
    target = folder / "state.json"
    old, new = document("o", 1_000_000), document("n", 1_400_000)
    rng = random.Random(20250131)
    for _ in range(25):
        target.write_text(old)  # no writer runs yet
        h = Host(config_dir)
        try:
            op, args = WRITERS[writer](target, [new, old])
            h.proc.stdin.write(json.dumps({"id": 99, "op": op, "args": args}) + "\n")
            h.proc.stdin.flush()
            # The loop writes `new` first: once it shows, the kill lands inside the loop. A
            # reader meanwhile must see one document or the other, whole.
            deadline = time.monotonic() + 60
            while (content := target.read_text()) != new:
                assert content == old, f"a reader saw a document of {len(content)} bytes"
                assert time.monotonic() < deadline, "the rewrite loop never started"
                time.sleep(0.001)
            time.sleep(rng.uniform(0, 0.05))
        finally:
            h.proc.kill()
            h.proc.wait()
        content = target.read_text()
        assert content in (old, new), f"mixed or truncated document of {len(content)} bytes"
        for name in os.listdir(folder):
            assert name == "state.json" or re.fullmatch(r"\.state\.json\.[A-Za-z0-9]{6}", name)

    # Temporaries left by the kills do not disturb the next load or write.
    h = Host(config_dir)
    assert h.call("load_state_file", path=str(target))["outcome"] == "loaded"
    h.call("write_file_atomically", path=str(target), text=old)
    assert target.read_text() == old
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


@pytest.mark.parametrize("damage,with_bak,outcome,error", [
    (put_garbage, True, "recovered", None),
    (put_garbage, False, "damaged", None),
    (put_truncated, True, "recovered", None),
    (put_truncated, False, "damaged", None),
    (put_folder, True, "unreadable", "Is a directory"),
    (put_oversized, True, "unreadable", REFUSAL),
], ids=["garbage", "garbage-no-bak", "truncated", "truncated-no-bak", "folder", "oversized"])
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

    reply = host.call("load_state_file", path=str(path))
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
