"""The record of past checks ("checks.json") driven through the test host and read back with
Python's own json module."""
import glob
import json
import os

import pytest
from conftest import HostError

RECORD_KEYS = ["id", "jobId", "startedAt", "durationSecs", "trigger", "kind", "checksums",
               "foundAProblem"]
RESULT_KEYS = ["total", "verifiedOk", "mismatched", "missing", "skipped", "notCheckable",
               "mismatchedFiles", "missingFiles", "durationSecs", "encryptionKeyProblem"]


def result(missing=0):
    return {"total": 2, "verifiedOk": 2 - missing, "mismatched": 0, "missing": missing,
            "skipped": 0, "notCheckable": 0, "mismatchedFiles": [],
            "missingFiles": ["gone.txt"] * missing, "durationSecs": 3,
            "encryptionKeyProblem": None}


def record(rid, job, started="2025-01-01T00:00:00+00:00", problem=False):
    return {"id": rid, "jobId": job, "startedAt": started, "durationSecs": 3,
            "trigger": "manual", "kind": "checksums", "checksums": result(1 if problem else 0),
            "foundAProblem": problem}


def write_doc(path, records, version=1, **extra):
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"version": version, **extra, "records": records}, f, indent=2)


def read_doc(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return text, json.loads(text)


@pytest.fixture
def path(host):
    return host.call("checks_file_path")


def test_first_add_writes_an_indented_version_one_document(host, path, config_dir):
    assert path == str(config_dir / "TuckVault" / "checks.json")
    host.call("forget_job_checks", path=path, job_id="job")
    assert not os.path.exists(path)

    made = host.call("make_check_record", job_id="job", started_at="2025-05-01T10:00:00.250+00:00",
                     trigger="scheduled", checksums=result(missing=1))
    host.call("add_check_record", path=path, record=made)

    text, doc = read_doc(path)
    assert list(doc) == ["version", "records"] and doc["version"] == 1
    [rec] = doc["records"]
    assert list(rec) == RECORD_KEYS
    assert list(rec["checksums"]) == RESULT_KEYS
    assert rec["kind"] == "checksums" and rec["trigger"] == "scheduled"
    assert rec["foundAProblem"] is True and rec["durationSecs"] == 3
    assert rec["checksums"]["encryptionKeyProblem"] is None
    # Two-space indent, ": " after keys, [] for empty lists, no line feed after the brace.
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("a_before,b_before,added_for,a_first,a_last", [
    (100, 2, "a", "a1", "new"),
    (130, 2, "b", "a30", "a129"),
])
def test_each_job_keeps_its_hundred_newest(host, path, a_before, b_before, added_for, a_first,
                                           a_last):
    records = [record(f"a{i}", "a") for i in range(a_before)]
    records[5:5] = [record(f"b{i}", "b") for i in range(b_before)]
    write_doc(path, records)

    host.call("add_check_record", path=path, record=record("new", added_for))

    _, doc = read_doc(path)
    a_ids = [r["id"] for r in doc["records"] if r["jobId"] == "a"]
    b_ids = [r["id"] for r in doc["records"] if r["jobId"] == "b"]
    assert len(a_ids) == 100 and a_ids[0] == a_first and a_ids[-1] == a_last
    assert b_ids == ["b0", "b1"] + (["new"] if added_for == "b" else [])
    assert doc["records"][-1]["id"] == "new"


def test_rewrite_keeps_the_version_read_and_drops_unknown_keys(host, path):
    old = record("old", "j")
    old["checksums"] = None
    old["note"] = "from a newer build"
    write_doc(path, [old], version=7, comment="x")

    host.call("add_check_record", path=path, record=record("new", "k"))

    _, doc = read_doc(path)
    assert list(doc) == ["version", "records"] and doc["version"] == 7
    assert list(doc["records"][0]) == [k for k in RECORD_KEYS if k != "checksums"]


def test_forgetting_nothing_leaves_the_file_as_it_was(host, path):
    write_doc(path, [record("a1", "a"), record("b1", "b")])
    os.utime(path, ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
    before = open(path, "rb").read()

    host.call("forget_job_checks", path=path, job_id="c")
    assert open(path, "rb").read() == before
    assert os.stat(path).st_mtime_ns == 1_600_000_000_000_000_000

    host.call("forget_job_checks", path=path, job_id="a")
    _, doc = read_doc(path)
    assert [r["id"] for r in doc["records"]] == ["b1"]


def test_a_damaged_file_falls_back_to_its_bak_copy(host, path):
    host.call("add_check_record", path=path, record=record("kept", "job"))
    host.call("list_job_checks", path=path, job_id="job", limit=10)  # a clean load refreshes .bak
    assert read_doc(path + ".bak")[1]["records"][0]["id"] == "kept"

    broken = record("broken", "job")
    del broken["foundAProblem"]
    write_doc(path, [broken])

    listed = host.call("list_job_checks", path=path, job_id="job", limit=10)
    assert [r["id"] for r in listed] == ["kept"]
    assert glob.glob(path + ".corrupt-*")

    host.call("add_check_record", path=path, record=record("new", "job"))
    _, doc = read_doc(path)
    assert [r["id"] for r in doc["records"]] == ["kept", "new"]


# A pipe in the file's place is refused like a folder, never waited on.
@pytest.mark.parametrize("put, reason", [(os.mkdir, "Is a directory"),
                                         (os.mkfifo, "Not a regular file")],
                         ids=["folder", "pipe"])
def test_an_unreadable_file_refuses_changes_and_lists_from_bak(host, path, put, reason):
    write_doc(path + ".bak", [record("kept", "job", problem=True)])
    put(path)

    with pytest.raises(HostError) as refused:
        host.call_within(10, "add_check_record", path=path, record=record("new", "job"))
    assert str(refused.value) == (
        "The record of past checks could not be read, so it was not updated (another program "
        "may be holding the file open): " + reason)

    latest = host.call_within(10, "latest_check_per_job", path=path)
    assert list(latest) == ["job"] and latest["job"]["foundAProblem"] is True


def test_listings_sort_by_start_time_and_keep_file_order_on_ties(host, path):
    write_doc(path, [
        record("old", "a", "2025-01-01T00:00:00+00:00", problem=True),
        record("tie1", "a", "2025-03-01T00:00:00+00:00"),
        record("tie2", "a", "2025-03-01T00:00:00+00:00", problem=True),
        record("b", "b", "2025-02-01T00:00:00+00:00", problem=True),
    ])
    listed = host.call("list_job_checks", path=path, job_id="a", limit=3)
    assert [r["id"] for r in listed] == ["tie1", "tie2", "old"]
    assert host.call("list_job_checks", path=path, job_id="a", limit=0) == []

    latest = host.call("latest_check_per_job", path=path)
    failed = sorted(job for job, r in latest.items() if r["foundAProblem"])
    assert failed == ["b"]


def test_proof_is_normalised_with_the_verdict_kind_first(host):
    text = json.dumps({
        "durationSecs": 4, "scratchCleaned": False, "nothingToTry": [
            {"why": "Every file has a checksum.", "stratum": "neverChecksummed"}],
        "tried": [
            {"verdict": {"restored_hash": "b" * 64, "x": [1], "kind": "differed",
                         "source_hash": "a" * 64},
             "bytes": 10, "covers": ["largest", "storedNameDiffers"], "key": "dir/é.txt"},
            {"key": "README", "covers": ["noExtension"], "bytes": 0,
             "verdict": {"why": "No room for the copy.", "kind": "unchecked"}},
        ]})
    proof = host.call("deserialize_proof", text=text)
    assert list(proof) == ["tried", "nothingToTry", "scratchCleaned", "durationSecs"]
    assert list(proof["tried"][0]) == ["key", "covers", "bytes", "verdict"]
    assert list(proof["tried"][0]["verdict"]) == ["kind", "source_hash", "restored_hash"]
    assert list(proof["tried"][1]["verdict"]) == ["kind", "why"]
    assert list(proof["nothingToTry"][0]) == ["stratum", "why"]
    assert proof["tried"][0]["key"] == "dir/é.txt"
    assert host.call("serialize_proof", proof=proof) == proof


@pytest.mark.parametrize("verdict,message", [
    ({"kind": "Failed", "why": "x"}, "unknown variant `Failed`, expected one of `matchedSource`"),
    ({"kind": "differed", "source_hash": "a"}, "missing field `restored_hash`"),
    ({"why": "x"}, "missing field `kind`"),
])
def test_a_bad_verdict_refuses_the_proof(host, verdict, message):
    text = json.dumps({"tried": [{"key": "k", "covers": [], "bytes": 0, "verdict": verdict}],
                       "nothingToTry": [], "scratchCleaned": True, "durationSecs": 0})
    with pytest.raises(HostError, match=message):
        host.call("deserialize_proof", text=text)
