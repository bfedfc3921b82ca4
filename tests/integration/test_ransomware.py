"""The ransomware scan of a real source tree, seen from outside."""
import datetime
import os

import pytest

from conftest import HostError  # noqa: F401  (the host raises it for err replies)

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
    assert reasons[1] == "Found 30 file(s) with known ransomware extensions"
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
    assert result["reasons"] == ["Found 1 file(s) with known ransomware extensions",
                                 "Canary file exists but could not be read: Is a directory"]
    assert result["suspicious_files"] == [str(tmp_path / "x" / "notes.WNCRY")]


def test_answers_without_a_question_and_the_window(host):
    assert host.call("ransomware_acknowledge", jobId="job-1", action="proceed") is None
    assert host.call("set_main_window_in_view") is False
    assert host.call("set_main_window_in_view", in_view=False) is False
    assert host.call("set_main_window_in_view", in_view=True) is True
