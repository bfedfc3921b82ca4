"""The command dispatcher seen from the window: names, argument kinds and their refusals, for
every command of the table, through the test host's invoke op."""
import json

import pytest

from conftest import HostError

# Every command with the window's arguments in the order they are taken; None for the one
# answered inline, which takes none.
COMMANDS = [
    ("get_jobs", []),
    ("get_job", [("jobId", "text")]),
    ("create_job", [("name", "text"), ("sourcePath", "text"),
       ("destinationPath", "optional_text")]),
    ("update_job", [("job", "job_record")]),
    ("delete_job", [("jobId", "text")]),
    ("reset_settings", []),
    ("check_backup_folder", [("sourcePath", "text"), ("folder", "text")]),
    ("get_health_summary", []),
    ("get_backup_history", [("jobId", "optional_text"), ("limit", "optional_count")]),
    ("delete_history_record", [("recordId", "text")]),
    ("get_checks", [("jobId", "text"), ("limit", "optional_count")]),
    ("jobs_with_a_failed_check", []),
    ("backup_size", [("jobId", "text")]),
    ("estimate_backup", [("jobId", "text")]),
    ("get_desktop_notifications", []),
    ("toggle_desktop_notifications", [("enabled", "flag")]),
    ("get_ransomware_protection", []),
    ("toggle_ransomware_protection", [("enabled", "flag")]),
    ("get_upload_speed_limit", []),
    ("set_upload_speed_limit", [("kbps", "optional_rate")]),
    ("get_startup_warnings", None),
    ("check_for_update", []),
    ("install_update", []),
    ("cancel_update", []),
    ("print_this_window", []),
    ("start_scheduler", [("jobId", "text")]),
    ("stop_scheduler", [("jobId", "text")]),
    ("start_watching_job", [("jobId", "text")]),
    ("stop_watching_job", [("jobId", "text")]),
    ("get_watching_jobs", []),
    ("start_all_watchers", []),
    ("drive_of_folder", [("folder", "text")]),
    ("guess_postgres", [("project", "text")]),
    ("list_compose_projects", []),
    ("check_home_assistant", [("url", "text"), ("sourceId", "text")]),
    ("save_home_assistant_token", [("sourceId", "text"), ("token", "text")]),
    ("allow_privileged_folder", [("folder", "text")]),
    ("get_cloud_credentials", []),
    ("save_cloud_credentials", [("googleClientId", "text"), ("googleClientSecret", "text")]),
    ("connect_cloud_provider", [("provider", "text")]),
    ("connect_and_add_cloud_destination", [("jobId", "text"), ("provider", "text"),
       ("name", "text"), ("folderPath", "text")]),
    ("add_cloud_destination", [("jobId", "text"), ("provider", "text"), ("name", "text"),
       ("folderPath", "text"), ("refreshToken", "text")]),
    ("save_bucket_destination", [("jobId", "text"), ("destinationId", "optional_text"),
       ("provider", "text"), ("name", "text"), ("folderPath", "text"), ("settings", "bucket"),
       ("secretAccessKey", "text")]),
    ("test_bucket_destination", [("jobId", "text"), ("destinationId", "optional_text"),
       ("provider", "text"), ("folderPath", "text"), ("settings", "bucket"),
       ("secretAccessKey", "text")]),
    ("remove_cloud_destination", [("jobId", "text"), ("destinationId", "text")]),
    ("toggle_cloud_destination", [("jobId", "text"), ("destinationId", "text"),
       ("enabled", "flag")]),
    ("start_backup", [("jobId", "text"), ("backupType", "optional_text")]),
    ("start_all_backups", []),
    ("cancel_backup", [("jobId", "text")]),
    ("cancel_all_backups", []),
    ("ransomware_acknowledge", [("jobId", "text"), ("action", "text")]),
    ("start_restore", [("jobId", "text"), ("restoreTo", "optional_text"),
       ("conflictResolution", "optional_text"), ("snapshotId", "optional_text"),
       ("onlyUnder", "optional_text")]),
    ("cancel_restore", [("jobId", "text")]),
    ("restore_one_file", [("jobId", "text"), ("file", "text"), ("saveTo", "text"),
       ("snapshotId", "optional_text")]),
    ("list_snapshots", [("jobId", "text")]),
    ("list_snapshot_entries", [("jobId", "text"), ("snapshotId", "text"), ("dir", "optional_text"),
       ("contains", "optional_text")]),
    ("verify_backup", [("jobId", "text")]),
    ("check_by_restoring", [("jobId", "text")]),
    ("delete_backup_files", [("jobId", "text")]),
    ("plan_add_only_prune", [("jobId", "text"), ("keep", "count")]),
    ("carry_out_add_only_prune", [("jobId", "text"), ("keep", "count")]),
    ("reclaim_old_versions", [("jobId", "text")]),
    ("old_versions_offer", [("jobId", "text")]),
    ("version_store_stats", [("jobId", "text")]),
    ("set_up_repository_key", [("jobId", "text"), ("passphrase", "text"),
       ("keepUnlockedOnThisComputer", "flag")]),
    ("unlock_repository_key", [("jobId", "text"), ("kind", "text"), ("secret", "text")]),
    ("lock_repository_key", [("jobId", "text")]),
    ("get_repository_key_state", [("jobId", "text")]),
    ("change_repository_passphrase", [("jobId", "text"), ("current", "text"), ("next", "text")]),
    ("replace_recovery_key", [("jobId", "text"), ("passphrase", "text")]),
    ("forget_repository_slot", [("jobId", "text"), ("slotId", "text")]),
    ("recovery_sheet_text", [("jobId", "text"), ("recoveryWords", "text"), ("keyIdShort", "text")]),
    ("save_recovery_sheet", [("jobId", "text"), ("saveTo", "text"), ("recoveryWords", "text"),
       ("keyIdShort", "text")]),
]

# A value each kind refuses, and the reader's words for it.
BAD = {
    "text": (5, "invalid type: integer `5`, expected a string"),
    "optional_text": (5, "invalid type: integer `5`, expected a string"),
    "flag": ("true", 'invalid type: string "true", expected a boolean'),
    "count": (-1, "invalid value: integer `-1`, expected u64"),
    "optional_count": (2.5, "invalid type: floating point `2.5`, expected u64"),
    "optional_rate": (4294967296, "invalid value: integer `4294967296`, expected u32"),
    "job_record": ("x", 'invalid type: string "x", expected struct BackupJob'),
    "bucket": ("x", 'invalid type: string "x", expected struct BucketSettings'),
}
# A value each kind takes.
GOOD = {"text": "x", "optional_text": None, "flag": False, "count": 0, "optional_count": None,
        "optional_rate": None, "job_record": {"id": "x", "name": "x", "source_path": "/x"},
        "bucket": {}}


def refusal(h, name, args=None, **call):
    with pytest.raises(HostError) as e:
        h.call("invoke", name=name, args={} if args is None else args, **call)
    return str(e.value)


def invalid(key, name, why):
    return f"invalid args `{key}` for command `{name}`: {why}"


def missing(key, name):
    return invalid(key, name, f"command {name} missing required key {key}")


def test_the_table_holds_seventy_three_commands_of_seven_to_thirty_three_characters():
    names = [n for n, _ in COMMANDS]
    assert len(names) == len(set(names)) == 73
    assert min(map(len, names)) == 7 and max(map(len, names)) == 33


@pytest.mark.parametrize("name", ["GET_JOBS", "get_jobs ", " get_jobs", "Get_jobs", "get_job_",
                                  "getjobs", "get", "plugin:window|focus", "x" * 34, ""])
def test_unknown_or_miscased_names_are_not_found(host, name):
    assert refusal(host, name) == f"Command {name} not found"


def test_each_argument_is_taken_in_order_by_its_kind(host):
    """For every command and every argument: the arguments before it are good, it and the ones
    after it are bad, and the refusal names it, in the reader's words for its kind."""
    for name, args in COMMANDS:
        for i, (key, kind) in enumerate(args or []):
            sent = {k: GOOD[kd] for k, kd in args[:i]}
            sent.update({k: BAD[kd][0] for k, kd in args[i:]})
            assert refusal(host, name, sent) == invalid(key, name, BAD[kind][1]), (name, key)


def test_a_missing_required_key_is_named_and_absent_optional_ones_are_not(host):
    for name, args in COMMANDS:
        required = [k for k, kind in args or [] if not kind.startswith("optional")]
        if not required:
            continue
        # Optional arguments before it are left out: absent, not refused.
        assert refusal(host, name) == missing(required[0], name), name
        for not_an_object in (None, [1], "jobId"):
            assert refusal(host, name, not_an_object) == missing(required[0], name), name


def test_a_bytes_payload_is_refused_for_the_first_argument(host):
    for name, args in COMMANDS:
        if args:
            why = (f"command {name} expected a value for key {args[0][0]} but the IPC call used "
                   "a bytes payload")
            assert refusal(host, name, bytes="{}") == invalid(args[0][0], name, why), name
    # A command that takes no arguments reads nothing, so the bytes do not matter.
    assert host.call("invoke", name="get_jobs", bytes="\x00") == []


def test_get_jobs_and_get_job_on_the_same_empty_arguments(host):
    assert host.call("invoke", name="get_jobs", args={}) == []
    assert refusal(host, "get_job") == missing("jobId", "get_job")
    # Keys a command does not take are ignored.
    assert host.call("invoke", name="get_jobs", args={"jobId": "a", "limit": -1}) == []


@pytest.mark.parametrize("limit,why", [
    (-1, "invalid value: integer `-1`, expected u64"),
    (2.5, "invalid type: floating point `2.5`, expected u64"),
    (3.0, "invalid type: floating point `3.0`, expected u64"),
    ("3", 'invalid type: string "3", expected u64'),
])
def test_counts_are_whole_numbers_without_a_fraction(host, limit, why):
    assert refusal(host, "get_backup_history", {"limit": limit}) == invalid(
        "limit", "get_backup_history", why)
    assert refusal(host, "plan_add_only_prune", {"jobId": "j", "keep": limit}) == invalid(
        "keep", "plan_add_only_prune", why)


def test_optional_arguments_may_be_absent_or_null(host):
    for args in ({}, {"limit": None}, {"jobId": None, "limit": None}, {"limit": 0},
                 {"limit": 18446744073709551615}):
        try:
            host.call("invoke", name="get_backup_history", args=args)
        except HostError as e:
            assert not str(e).startswith("invalid args"), (args, str(e))


def test_the_upload_limit_is_an_unsigned_32_bit_rate(host, config_dir):
    assert host.call("invoke", name="set_upload_speed_limit", args={"kbps": 4294967295}) is None
    assert host.call("invoke", name="get_upload_speed_limit") == 4294967295
    assert refusal(host, "set_upload_speed_limit", {"kbps": 4294967296}) == invalid(
        "kbps", "set_upload_speed_limit", "invalid value: integer `4294967296`, expected u32")
    assert host.call("invoke", name="get_upload_speed_limit") == 4294967295
    assert host.call("invoke", name="set_upload_speed_limit", args={"kbps": None}) is None
    assert host.call("invoke", name="get_upload_speed_limit") is None


@pytest.mark.parametrize("enabled,found", [
    ("true", 'string "true"'), (1, "integer `1`"), (None, "null"), (0.0, "floating point `0.0`")])
def test_only_true_and_false_are_flags(host, config_dir, enabled, found):
    assert refusal(host, "toggle_desktop_notifications", {"enabled": enabled}) == invalid(
        "enabled", "toggle_desktop_notifications", f"invalid type: {found}, expected a boolean")
    # The body did not run: nothing was written.
    assert not (config_dir / "TuckVault" / "config.json").exists()


def test_the_first_bad_argument_in_table_order_decides(host, config_dir):
    assert refusal(host, "create_job", {"sourcePath": 1, "name": 2}) == invalid(
        "name", "create_job", "invalid type: integer `2`, expected a string")
    assert refusal(host, "create_job", {"name": "n", "destinationPath": 1}) == missing(
        "sourcePath", "create_job")
    assert host.call("invoke", name="get_jobs") == []
