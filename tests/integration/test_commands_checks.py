"""The check-record commands through the command dispatcher, against a "checks.json" the tests
write with Python's json module."""
from test_checks import record, write_doc
from test_dispatch import tv


def invoke(host, name, **args):
    return host.call("invoke", name=name, args=args)


def checks_file(config_dir):
    tv(config_dir).mkdir(exist_ok=True)
    return tv(config_dir) / "checks.json"


def ids(records):
    return [r["id"] for r in records]


def test_one_jobs_newest_checks_with_the_default_and_the_cap(host, config_dir):
    records = []
    for i in range(120):
        records.append(record(f"a{i:03}", "a", f"2025-02-01T10:{i // 60:02}:{i % 60:02}+00:00"))
        records.append(record(f"b{i:03}", "b", f"2025-02-01T09:00:{i % 60:02}+00:00"))
    records.append(record("a119-again", "a", "2025-02-01T10:01:59+00:00"))  # an equal time
    write_doc(checks_file(config_dir), records)

    ten = invoke(host, "get_checks", jobId="a")
    assert ids(ten) == ["a119", "a119-again"] + [f"a{i:03}" for i in range(118, 110, -1)]
    assert ten[0] == records[-3] and list(ten[0]) == list(records[-3])
    capped = invoke(host, "get_checks", jobId="a", limit=250)
    assert len(capped) == 100 and {r["jobId"] for r in capped} == {"a"}
    assert ids(invoke(host, "get_checks", jobId="a", limit=4)) == ["a119", "a119-again", "a118",
                                                                   "a117"]
    assert invoke(host, "get_checks", jobId="a", limit=0) == []
    assert invoke(host, "get_checks", jobId="nobody", limit=None) == []


def test_a_job_is_listed_when_its_newest_check_found_a_problem(host, config_dir):
    write_doc(checks_file(config_dir), [
        record("1", "zeta", "2025-02-01T10:00:00+00:00", problem=True),
        record("2", "mended", "2025-02-01T10:00:00+00:00", problem=True),
        record("3", "mended", "2025-02-02T10:00:00+00:00"),
        record("4", "alpha", "2025-02-01T10:00:00+00:00", problem=True),
        record("5", "tie", "2025-02-03T10:00:00+00:00"),
        record("6", "tie", "2025-02-03T10:00:00+00:00", problem=True),
        record("7", "Beta", "2025-02-01T10:00:00+00:00", problem=True),
    ])
    assert invoke(host, "jobs_with_a_failed_check") == ["Beta", "alpha", "zeta"]


def test_a_missing_or_damaged_file_has_no_records_is_not_written_and_mends(host, config_dir):
    assert invoke(host, "get_checks", jobId="a") == []
    assert invoke(host, "jobs_with_a_failed_check") == []
    assert not (tv(config_dir) / "checks.json").exists()

    damaged = '{"version": 1, "records": [{"id": "1"'
    checks_file(config_dir).write_text(damaged)
    assert invoke(host, "get_checks", jobId="a") == []
    assert invoke(host, "jobs_with_a_failed_check") == []
    assert checks_file(config_dir).read_text() == damaged

    write_doc(checks_file(config_dir), [record("1", "a", problem=True)])
    assert ids(invoke(host, "get_checks", jobId="a")) == ["1"]
    assert invoke(host, "jobs_with_a_failed_check") == ["a"]
