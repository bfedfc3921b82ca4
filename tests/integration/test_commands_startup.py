"""The start-up warnings and printing through the command dispatcher: the settings health as the
last read of a real "config.json" left it, and the standing problems the host's notices leave."""
from conftest import Host
from test_dispatch import job, tv, write_jobs


def invoke(host, name, **args):
    return host.call("invoke", name=name, args=args)


def test_the_warnings_report_the_settings_health_and_the_standing_problems(config_dir):
    write_jobs(config_dir, [job("a", "/src", "/dst")])
    h = Host(config_dir)
    try:
        h.call("start_run_coordination")
        assert invoke(h, "get_startup_warnings") == {"configRecovery": "ok",
                                                     "standingProblems": []}
        h.call("notify", notice="run_refused", job_id="b-job", job_name="B", reason="No drive.")
        h.call("notify", notice="key_problem", job_id="b-job", job_name="B", problem="Old key.")
        h.call("notify", notice="key_problem", job_id="A-job", job_name="A", problem="No key.")
        expected = {"configRecovery": "ok", "standingProblems": [
            {"jobId": "A-job", "kind": "key", "reason": "No key."},
            {"jobId": "b-job", "kind": "blocked", "reason": "No drive."},
            {"jobId": "b-job", "kind": "key", "reason": "Old key."}]}
        assert invoke(h, "get_startup_warnings") == expected
        assert invoke(h, "get_startup_warnings") == expected
        # Extra arguments are not looked at.
        assert h.call("invoke", name="get_startup_warnings", args={"jobId": 3}) == expected

        # A damaged settings file with its last-known-good copy beside it: recovered.
        assert invoke(h, "get_health_summary")["totalJobs"] == 1  # a good read keeps the copy
        (tv(config_dir) / "config.json").write_text("{ damaged")
        invoke(h, "get_health_summary")  # a command that reads the settings
        assert invoke(h, "get_startup_warnings")["configRecovery"] == "recovered"
    finally:
        h.close()


def test_a_damaged_settings_file_without_a_good_copy_leaves_the_settings_degraded(config_dir):
    tv(config_dir).mkdir()
    (tv(config_dir) / "config.json").write_text("{ damaged")
    h = Host(config_dir)
    try:
        h.call("start_run_coordination")
        assert invoke(h, "get_health_summary")["totalJobs"] == 0
        assert invoke(h, "get_startup_warnings") == {"configRecovery": "degraded",
                                                     "standingProblems": []}
        assert (tv(config_dir) / "config.json").read_text() == "{ damaged"
    finally:
        h.close()


def test_printing_asks_the_shell_for_the_calling_window(host):
    assert invoke(host, "print_this_window") is None
    assert host.call("print_calls") == {"printed": 1, "printed_without_window": 0}
