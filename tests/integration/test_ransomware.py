"""The ransomware scan of a real source tree, seen from outside."""
import datetime
import os

import pytest

from conftest import HostError

CANARY = ".tuckvault_canary"


def scan(host, source, **kw):
    return host.call("scan_source_for_ransomware", source=str(source), **kw)


def make_tree(root, names, size=8192, random=True):
    for name in names:
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(os.urandom(size) if random else b"plain words " * (size // 12))


def test_first_scan_writes_the_canary_and_finds_nothing(host, tmp_path):
    make_tree(tmp_path / "src", ["notes.txt", "a/b/letter.md"], random=False)
    result = scan(host, tmp_path / "src", files_to_copy=2, total_files=2, velocity_applies=True)
    assert result["risk_level"] == "low" and result["reasons"] == []
    assert result["is_suspicious"] is False

    text = (tmp_path / "src" / CANARY).read_bytes().decode("utf-8")
    head, stamp = text.split("\n")
    assert head == "TuckVault canary file - DO NOT DELETE"
    assert stamp.startswith("Created: ") and stamp.endswith("+00:00")
    created = datetime.datetime.fromisoformat(stamp[len("Created: "):])
    assert abs(datetime.datetime.now(datetime.timezone.utc) - created).total_seconds() < 60

    again = scan(host, tmp_path / "src")
    assert again["reasons"] == []
    assert (tmp_path / "src" / CANARY).read_bytes().decode() == text


def test_mass_encryption_is_high_risk(host, tmp_path):
    src = tmp_path / "src"
    # What an attack leaves: renamed copies with a known extension, and text files turned random.
    make_tree(src, [f"docs/report{i}.docx.locky" for i in range(30)], size=100)
    make_tree(src, [f"docs/page{i}.txt" for i in range(25)])
    scan(host, src)  # leaves the canary
    (src / CANARY).write_bytes(os.urandom(64))

    result = scan(host, src, files_to_copy=150, total_files=200, velocity_applies=True)
    assert result["risk_level"] == "high" and result["is_suspicious"] is True
    reasons = result["reasons"]
    assert reasons[0] == "High change velocity: 150 of 200 files (75.0%) need copying"
    assert reasons[1] == "Found 30 files with known ransomware extensions"
    assert reasons[2] == "Canary file exists but contents are corrupted — possible tampering"
    assert reasons[3].startswith("High average file entropy (") and \
        reasons[3].endswith("/8.0 across 20 files) suggests encryption")
    assert sorted(result["suspicious_files"]) == sorted(
        str(src / "docs" / f"report{i}.docx.locky") for i in range(30))
    payload = result["warning_payload"]
    assert list(payload) == ["jobId", "riskLevel", "reasons", "suspiciousFiles", "awaitingAnswer"]
    assert payload["awaitingAnswer"] is False and payload["reasons"] == reasons


@pytest.mark.parametrize("count,fires", [(4, False), (5, True)])
def test_entropy_needs_five_samples(host, tmp_path, count, fires):
    make_tree(tmp_path, [f"f{i}.json" for i in range(count)])
    make_tree(tmp_path, ["empty.txt"], size=0)
    reasons = scan(host, tmp_path)["reasons"]
    assert any(r.startswith("High average file entropy") for r in reasons) == fires


def test_pipes_and_devices_never_block_the_scan(host, tmp_path):
    make_tree(tmp_path, [f"f{i}.txt" for i in range(5)])
    os.mkfifo(tmp_path / "pipe.txt")
    os.mkfifo(tmp_path / CANARY)
    os.symlink("/dev/zero", tmp_path / "zero.log")
    result = scan(host, tmp_path)
    assert result["reasons"][0] == "Canary file exists but could not be read: not a regular file"
    assert result["reasons"][1].endswith("/8.0 across 5 files) suggests encryption")


def test_folder_at_canary_name_and_case_of_extensions(host, tmp_path):
    (tmp_path / CANARY).mkdir()
    make_tree(tmp_path, ["notes.wncry", "x/notes.WNCRY"], size=10)
    result = scan(host, tmp_path)
    assert result["risk_level"] == "high"
    assert result["reasons"] == ["Found 1 file with a known ransomware extension",
                                 "Canary file exists but could not be read: Is a directory"]
    assert result["suspicious_files"] == [str(tmp_path / "x" / "notes.WNCRY")]


def test_answers_without_a_question_and_the_window(host):
    assert host.call("ransomware_acknowledge", jobId="job-1", action="proceed") is None
    assert host.call("set_main_window_in_view") is False
    assert host.call("set_main_window_in_view", in_view=False) is False
    assert host.call("set_main_window_in_view", in_view=True) is True


# ---- the scan inside a backup run ---------------------------------------------------------

import json  # noqa: E402
import random  # noqa: E402


def job(src, dst, **settings):
    j = {"id": "job-1", "name": "Docs", "source_path": str(src), "destination_path": str(dst),
         "exclusion_patterns": []}
    j.update(settings)
    return j


def flagged_tree(src, seed=7):
    """A source that looks attacked: text files rewritten with random bytes, one renamed copy."""
    rng = random.Random(seed)
    for i in range(8):
        (src / f"page{i}.txt").parent.mkdir(parents=True, exist_ok=True)
        (src / f"page{i}.txt").write_bytes(rng.randbytes(8192))
    (src / "letter.docx.locked").write_bytes(rng.randbytes(100))


def send(host, op, **args):
    host.next_id += 1
    host.proc.stdin.write(json.dumps({"id": host.next_id, "op": op, "args": args}) + "\n")
    host.proc.stdin.flush()
    return host.next_id


def read_until_reply(host, want_id, on_event=None):
    while True:
        msg = json.loads(host.proc.stdout.readline())
        if "event" in msg:
            host.events.append(msg)
            if on_event:
                on_event(msg)
            continue
        if msg["id"] == want_id:
            return msg


def backup_answering(host, answer_with, **run_args):
    """Runs perform_backup; when the run asks, sends the request `answer_with(host)` makes."""
    replies = {}
    run_id = send(host, "perform_backup", **run_args)

    def on_event(msg):
        if msg["event"] == "ransomware-warning" and msg["payload"]["awaitingAnswer"]:
            answer_id = answer_with(host)
            replies["answer"] = read_until_reply(host, answer_id)

    replies["run"] = read_until_reply(host, run_id, on_event)
    return replies


def events_named(host, *names):
    return [e for e in host.events if e["event"] in names]


def test_watched_run_goes_on_only_after_proceed(host, tmp_path, config_dir):
    src, dst = tmp_path / "src", tmp_path / "dst"
    flagged_tree(src)
    assert host.call("set_main_window_in_view", in_view=True) is True

    r = backup_answering(host, lambda h: send(h, "ransomware_acknowledge", jobId="job-1",
                                              action="proceed"),
                         job=job(src, dst), attended=True)
    assert r["answer"] == {"id": r["answer"]["id"], "ok": None}
    assert r["run"]["ok"]["kind"] == "completed" and r["run"]["ok"]["filesCopied"] == 9
    warning = events_named(host, "ransomware-warning")[0]["payload"]
    assert list(warning) == ["jobId", "riskLevel", "reasons", "suspiciousFiles", "awaitingAnswer"]
    assert warning["jobId"] == "job-1" and warning["riskLevel"] == "high"
    assert warning["reasons"][0] == "Found 1 file with a known ransomware extension"
    assert warning["reasons"][1].endswith("/8.0 across 8 files) suggests encryption")
    assert warning["suspiciousFiles"] == [str(src / "letter.docx.locked")]
    # The copies are the very bytes of the source.
    for p in src.glob("*.txt"):
        assert (dst / p.name).read_bytes() == p.read_bytes()


@pytest.mark.parametrize("answer", ["abort", "time-out"])
def test_watched_run_is_cancelled_without_proceed(host, tmp_path, config_dir, answer):
    src, dst = tmp_path / "src", tmp_path / "dst"
    flagged_tree(src)
    host.call("set_main_window_in_view", in_view=True)
    host.call("set_ransomware_answer_timeout_for_tests", ms=200)

    def answer_with(h):
        if answer == "abort":
            return send(h, "ransomware_acknowledge", jobId="job-1", action="abort")
        return send(h, "set_main_window_in_view", in_view=True)  # says nothing to the run

    r = backup_answering(host, answer_with, job=job(src, dst), attended=True)
    assert r["run"]["ok"] == {"kind": "cancelled", "filesCopied": 0, "filesSkipped": 0, "errors": 0}
    assert [e["event"] for e in events_named(host, "ransomware-warning", "backup-cancelled",
                                              "backup-complete")] == \
        ["ransomware-warning", "backup-cancelled"]
    assert events_named(host, "backup-cancelled")[0]["payload"] == "job-1"
    assert not (dst / "page0.txt").exists()
    history = json.loads((config_dir / "TuckVault" / "history.json").read_text())
    record = history["records"][-1]
    assert record["status"] == "cancelled" and record["filesCopied"] == 0
    assert record["errorMessages"] == []
    # A late answer finds no question and does nothing.
    assert host.call("ransomware_acknowledge", jobId="job-1", action="proceed") is None


@pytest.mark.parametrize("attended,in_view", [(False, True), (True, False)])
def test_unwatched_run_warns_and_goes_on(host, tmp_path, attended, in_view):
    src, dst = tmp_path / "src", tmp_path / "dst"
    flagged_tree(src)
    host.call("set_main_window_in_view", in_view=in_view)
    reply = host.call("perform_backup", job=job(src, dst), attended=attended)
    assert reply["kind"] == "completed" and reply["filesCopied"] == 9
    warning = events_named(host, "ransomware-warning")[0]["payload"]
    assert warning["awaitingAnswer"] is False and warning["riskLevel"] == "high"
    assert (src / CANARY).read_bytes().startswith(b"TuckVault canary")


def test_altered_canary_flags_the_next_run(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, ["a.txt", "b.md"], random=False)
    host.call("perform_backup", job=job(src, dst))
    assert not events_named(host, "ransomware-warning")
    (src / CANARY).write_bytes(b"encrypted by someone")
    host.call("perform_backup", job=job(src, dst))
    assert events_named(host, "ransomware-warning")[0]["payload"]["reasons"] == [
        "Canary file exists but contents are corrupted — possible tampering"]


# ---- the estimate ------------------------------------------------------------------------------

def tree_counts(src, excluded_suffix):
    """The person's files under src: the canary the program leaves there is not counted."""
    files = [p for p in src.rglob("*") if p.is_file() and not p.name.endswith(excluded_suffix)
             and p.name != ".tuckvault_canary"]
    return len(files), sum(p.stat().st_size for p in files)


def test_estimate_counts_a_real_tree(host, tmp_path):
    rng = random.Random(11)
    src, dst = tmp_path / "src", tmp_path / "dst"
    for i in range(40):
        p = src / f"d{i % 5}" / f"f{i}.{'tmp' if i % 7 == 0 else 'dat'}"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(rng.randbytes(rng.randrange(0, 5000)))
    total, size = tree_counts(src, ".tmp")
    args = dict(source=str(src), backup_folder=str(dst), exclusion_patterns=["*.tmp"])

    first = host.call("estimate_backup", **args)
    assert first == {"totalFiles": total, "totalBytes": size, "filesToCopy": total,
                     "bytesToCopy": size}

    settings = job(src, dst, exclusion_patterns=["*.tmp"])
    host.call("perform_backup", job=settings)
    host.call("perform_backup", job=settings)  # takes in the canary the first run left
    total, size = tree_counts(src, ".tmp")
    assert host.call("estimate_backup", **args) == {
        "totalFiles": total, "totalBytes": size, "filesToCopy": 0, "bytesToCopy": 0}

    changed = src / "d1" / "f1.dat"
    changed.write_bytes(b"new content")
    total, size = tree_counts(src, ".tmp")
    assert host.call("estimate_backup", **args) == {
        "totalFiles": total, "totalBytes": size, "filesToCopy": 1, "bytesToCopy": 11}
    no_folder = host.call("estimate_backup", source=str(src), exclusion_patterns=["*.tmp"])
    assert no_folder["filesToCopy"] == total and no_folder["bytesToCopy"] == size


def test_estimate_refuses_a_bad_pattern(host, tmp_path):
    with pytest.raises(HostError) as err:
        host.call("estimate_backup", source=str(tmp_path), exclusion_patterns=["[abc"])
    assert str(err.value).startswith("Invalid exclusion pattern '[abc': ")
    assert host.call("estimate_backup", source=str(tmp_path / "none")) == {
        "totalFiles": 0, "totalBytes": 0, "filesToCopy": 0, "bytesToCopy": 0}
