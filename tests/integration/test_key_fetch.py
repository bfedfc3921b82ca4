"""The key fetch of runs and maintenance commands, driven through the test host with its
stand-ins: a credential store that can fall silent, hold nothing or fail, a key-file step that can
hang like a backup drive that stopped answering, and the test clock the back-off is measured on."""
import os
import time

import pytest

from conftest import Host, HostError
from test_keys import PASSPHRASE
from test_queue import log_lines

SILENT_FOR_RUN = ("This computer's password store did not answer within 1 seconds, so TuckVault "
                  "could not get this backup's encryption key and nothing was copied.")
NO_MACHINE_KEY = ("This backup is encrypted and this computer does not have its key, so nothing "
                  "was copied.")


def start(config_dir, **waits):
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory"})
    h.call("init_logging")
    h.call("start_run_coordination", credential_store_wait_ms=1000, key_file_wait_ms=1000, **waits)
    h.call("start_test_clock", now="2025-06-10T08:00:00Z")
    return h


@pytest.fixture
def backup(tmp_path):
    d = tmp_path / "backup"
    d.mkdir()
    return d


def encrypted(h, folder):
    """A repository whose key this computer keeps in its store, not held in this session."""
    key_id = h.call("create_repository", folder=str(folder), passphrase=PASSPHRASE,
                    keep_unlocked=True)["key_id"]
    assert h.call("drop_held_key", folder=str(folder)) is True
    return key_id


def fetch(h, folder, attended):
    return h.call("fetch_backup_key", encryption_enabled=True, backup_folder=str(folder),
                  attended=attended)


def refusals(config_dir):
    return [line for line in log_lines(config_dir) if "credential store did not answer" in line]


def test_keys_come_from_the_store_once_and_then_from_the_session(config_dir, backup):
    h = start(config_dir)
    try:
        assert h.call("fetch_backup_key", encryption_enabled=False, attended=False) == {
            "key": "not_needed", "key_file_notice": None}
        key_id = encrypted(h, backup)
        assert h.call("read_machine_key", backup_folder=str(backup), attended=False) == {
            "key_found": key_id}
        reads = h.call("set_credential_store_stand_in", answer="store")
        assert fetch(h, backup, False) == {"key": {"held": key_id}, "key_file_notice": None}
        # The key was kept: the next fetches do not ask the store, whatever it would say.
        assert h.call("set_credential_store_stand_in", answer="error", error="x") == reads + 1
        assert fetch(h, backup, False)["key"] == {"held": key_id}
        assert h.call("fetch_key_for_command", backup_folder=str(backup)) == key_id
        assert h.call("set_credential_store_stand_in", answer="store") == reads + 1

        # The store's other answers, each with its caller's sentence.
        h.call("drop_held_key", folder=str(backup))
        h.call("set_credential_store_stand_in", answer="nothing")
        assert fetch(h, backup, True)["key"]["unavailable"].startswith(NO_MACHINE_KEY)
        with pytest.raises(HostError, match="^This backup is encrypted and this computer does "
                                            "not have its key. Open the backup's settings"):
            h.call("fetch_key_for_command", backup_folder=str(backup))
        h.call("set_credential_store_stand_in", answer="error", error="the bus went away")
        failed = h.call("read_machine_key", backup_folder=str(backup), attended=True)
        assert "the bus went away" in failed["store_error"]
        assert fetch(h, backup, False)["key"] == {"unavailable": failed["store_error"]}
        assert h.call("key_store_backoff") is None  # an answer is no time-out
    finally:
        h.close()


def test_a_silent_store_backs_unattended_runs_off_on_the_clock_and_keeps_the_late_key(
        config_dir, backup):
    h = start(config_dir)
    try:
        key_id = encrypted(h, backup)
        h.call("set_credential_store_stand_in", answer="silent")
        began = time.monotonic()
        assert fetch(h, backup, False)["key"]["unavailable"].startswith(SILENT_FOR_RUN)
        assert 0.9 < time.monotonic() - began < 5
        assert h.call("key_store_backoff") == {"refusing": True, "period_secs": 1800}
        # During the back-off an unattended run refuses at once without asking; a person's run
        # asks, and its time-out does not lengthen the back-off.
        reads = h.call("set_credential_store_stand_in", answer="silent")
        began = time.monotonic()
        assert fetch(h, backup, False)["key"]["unavailable"].startswith(SILENT_FOR_RUN)
        assert time.monotonic() - began < 0.5
        assert h.call("set_credential_store_stand_in", answer="silent") == reads
        assert fetch(h, backup, True)["key"]["unavailable"].startswith(SILENT_FOR_RUN)
        assert h.call("set_credential_store_stand_in", answer="silent") == reads + 1
        assert h.call("key_store_backoff") == {"refusing": True, "period_secs": 1800}

        # Past the period, the next unattended run asks again and doubles it.
        h.call("advance_test_clock", seconds=1799)
        assert h.call("key_store_backoff")["refusing"] is True
        h.call("advance_test_clock", seconds=1)
        assert h.call("key_store_backoff")["refusing"] is False
        assert fetch(h, backup, False)["key"]["unavailable"].startswith(SILENT_FOR_RUN)
        assert h.call("key_store_backoff") == {"refusing": True, "period_secs": 3600}
        assert [line.split(" refusing_for_secs=")[-1] for line in refusals(config_dir)
                if "unattended" in line] == ["1800", "3600"]

        # The store answers the reads it was left with: the key is kept for the next run,
        # although the back-off still refuses.
        h.call("set_credential_store_stand_in", answer="store")
        deadline = time.monotonic() + 10
        while h.call("held_key_for_folder", folder=str(backup)) != key_id:
            assert time.monotonic() < deadline, "the late key was not kept"
            time.sleep(0.05)
        assert fetch(h, backup, False)["key"] == {"held": key_id}
        assert h.call("key_store_backoff")["refusing"] is True
        # The back-off's own doubling stops at twelve hours.
        assert [h.call("lengthen_key_store_backoff") for _ in range(5)] == [
            7200, 14400, 28800, 43200, 43200]
    finally:
        h.close()


def test_a_key_file_that_does_not_answer_refuses_a_run_but_a_command_waits(config_dir, backup):
    h = start(config_dir)
    try:
        key_id = encrypted(h, backup)
        h.call("set_key_file_stand_in", hang=True)
        began = time.monotonic()
        assert fetch(h, backup, False) == {"key": {"unavailable": (
            "The backup folder did not answer within 1 seconds when TuckVault asked whether it "
            "holds this backup's encryption key, so nothing was copied. Nothing was written to "
            "the backup folder unencrypted. Check that the backup drive is connected and "
            "working, then try again.")}, "key_file_notice": None}
        assert 0.9 < time.monotonic() - began < 5
        h.call("set_key_file_stand_in", hang=False)
        assert fetch(h, backup, False)["key"] == {"held": key_id}

        # A key file gone from the drive, opened from this computer's copy: the key, and the
        # notice that says so.
        os.rename(backup / ".tuckvault-key.json", backup / "gone.json")
        os.rename(backup / ".tuckvault-key.json.bak", backup / "gone.json.bak")
        fetched = fetch(h, backup, True)
        assert fetched["key"] == {"held": key_id}
        assert fetched["key_file_notice"].startswith(
            f"There is no encryption key file on this backup drive ({backup / '.tuckvault-key.json'}"
            "), so the copy kept on this computer was used instead.")

        # No key file at all, or encryption on without a folder.
        empty = backup.parent / "empty"
        empty.mkdir()
        assert fetch(h, empty, True) == {"key": {"unavailable": (
            f"This backup is set to be encrypted, but {empty} has no encryption key. Set up "
            "encryption for this backup folder, or turn encryption off for this job. Nothing "
            "was copied.")}, "key_file_notice": None}
        with pytest.raises(HostError, match="^This backup folder has no TuckVault encryption "
                                            "key file"):
            h.call("fetch_key_for_command", backup_folder=str(empty))
        assert h.call("fetch_backup_key", encryption_enabled=True, backup_folder=" ",
                      attended=True)["key"]["unavailable"].startswith(
            "This backup is set to be encrypted but it has no backup folder to write to")
    finally:
        h.close()
