"""The window's cloud commands through `invoke`, with the real keyring (gnome-keyring on a bus of
the test's own): the user's own OAuth client, the cloud drive's sign-in against the HTTPS fake
drive with the test's browser, drive and bucket destinations added, changed, tested against
s3rver, switched and removed, and what is left in the keyring and the settings when a save
fails."""
import base64
import json
import os
import socket
import sys

import pytest

from conftest import HostError, keyring_host
from test_keys import secret_tool
from test_triggers import mounted

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_drive import FakeDrive  # noqa: E402

FAKES = os.path.join(os.path.dirname(__file__), "..", "fakes")
OWN_SECRET_ACCOUNT = "cloud_google_client_secret"


def invoke(host, command, **args):
    return host.call("invoke", name=command, args=args)


def refused(host, command, **args):
    with pytest.raises(HostError) as e:
        invoke(host, command, **args)
    return str(e.value)


def stored(keyring, account):
    """The keyring's secret for the account, read by a tool that is not ours; None when none."""
    found = secret_tool(keyring, "lookup", "service", "TuckVault", "account", account)
    return found.stdout if found.returncode == 0 else None


def accounts(keyring):
    """The accounts of the service's entries in the keyring, as secret-tool lists them."""
    found = secret_tool(keyring, "search", "--all", "service", "TuckVault")
    return sorted(line.split(" = ", 1)[1] for line in (found.stdout + found.stderr).splitlines()
                  if line.startswith("attribute.account = "))


def settings(config_dir):
    return json.loads((config_dir / "TuckVault" / "config.json").read_text())


def write_settings(config_dir, jobs):
    (config_dir / "TuckVault").mkdir(exist_ok=True)
    (config_dir / "TuckVault" / "config.json").write_text(json.dumps(
        {"version": 3, "ransomware_protection": False, "jobs": jobs}))


def one_job(destinations=()):
    return [{"id": "job", "name": "Job", "source_path": "/src",
             "cloud_destinations": list(destinations)}]


def destinations(config_dir):
    return settings(config_dir)["jobs"][0]["cloud_destinations"]


def log_text(config_dir):
    logs = config_dir / "TuckVault" / "logs"
    return "".join(p.read_text() for p in sorted(logs.iterdir())) if logs.is_dir() else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the user's own client ---------------------------------------------------------------------

def test_the_own_client_secret_lives_in_the_keyring_only(config_dir, keyring):
    host = keyring_host(config_dir, keyring)
    try:
        host.call("init_logging")
        assert invoke(host, "get_cloud_credentials") == {"google_client_id": None,
                                                         "google_client_secret": None}
        assert invoke(host, "save_cloud_credentials", googleClientId="mine.apps",
                      googleClientSecret=" own secret ") is None
        assert stored(keyring, OWN_SECRET_ACCOUNT) == " own secret "
        assert settings(config_dir)["cloud_credentials"] == {
            "google_client_id": "mine.apps",
            "google_client_secret": "keyring:" + OWN_SECRET_ACCOUNT}
        assert invoke(host, "get_cloud_credentials") == {"google_client_id": "mine.apps",
                                                         "google_client_secret": None}
        # Blank keeps the secret; the identifier is replaced, also by the empty text.
        assert invoke(host, "save_cloud_credentials", googleClientId="",
                      googleClientSecret=" \u00a0") is None
        assert stored(keyring, OWN_SECRET_ACCOUNT) == " own secret "
        assert invoke(host, "get_cloud_credentials") == {"google_client_id": "",
                                                         "google_client_secret": None}
    finally:
        host.close()
    assert "own secret" not in (config_dir / "TuckVault" / "config.json").read_text()
    assert "own secret" not in log_text(config_dir)


# ---- the drive's sign-in -----------------------------------------------------------------------

@pytest.fixture
def drive(tmp_path):
    d = FakeDrive(tmp_path)
    yield d
    d.close()


def signing_host(config_dir, keyring, drive, tmp_path):
    """A host whose sign-in goes to the fake drive, with a browser that follows the sign-in page
    back to the program's listener."""
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"ca_file": drive.ca_file, "steps": ["follow"],
                                "out": str(tmp_path / "browser.json")}))
    return keyring_host(
        config_dir, keyring,
        TUCKVAULT_TEST_DRIVE=json.dumps(drive.options(callback_ports=[free_port()])),
        TUCKVAULT_TEST_BROWSER=json.dumps([sys.executable, os.path.join(FAKES, "fake_browser.py"),
                                           str(plan)]))


def test_a_drive_destination_is_added_by_signing_in(config_dir, keyring, drive, tmp_path):
    write_settings(config_dir, one_job())
    host = signing_host(config_dir, keyring, drive, tmp_path)
    try:
        host.call("init_logging")
        # The user's own client signs in instead of the built-in one.
        invoke(host, "save_cloud_credentials", googleClientId="own.apps",
               googleClientSecret="own-secret")
        assert invoke(host, "connect_cloud_provider", provider="google_drive") == "rt-signed-in"
        assert drive.auth_requests[-1]["query"]["client_id"] == "own.apps"
        exchange = [r for r in drive.requests if r["path"] == "/token"][-1]
        assert exchange["headers"]["authorization"] == "Basic " + base64.b64encode(
            b"own.apps:own-secret").decode()

        assert invoke(host, "connect_and_add_cloud_destination", jobId="job",
                      provider="google_drive", name="My Drive", folderPath="/TuckVault") is None
        [dest] = destinations(config_dir)
        assert dest == {"id": dest["id"], "provider": "GoogleDrive", "name": "My Drive",
                        "enabled": True, "folder_path": "/TuckVault",
                        "refresh_token": "keyring:cloud_" + dest["id"], "bucket": None}
        assert stored(keyring, "cloud_" + dest["id"]) == "rt-signed-in"

        # An unknown job: the whole sign-in happens, and then nothing is kept.
        before = (config_dir / "TuckVault" / "config.json").read_text()
        signed_in = len(drive.auth_requests)
        assert refused(host, "connect_and_add_cloud_destination", jobId="nobody",
                       provider="google_drive", name="D", folderPath="/T") == "Job not found"
        assert len(drive.auth_requests) == signed_in + 1
        assert (config_dir / "TuckVault" / "config.json").read_text() == before
        assert accounts(keyring) == sorted([OWN_SECRET_ACCOUNT, "cloud_" + dest["id"]])

        drive.give_refresh_token = False
        assert refused(host, "connect_and_add_cloud_destination", jobId="job",
                       provider="google_drive", name="D", folderPath="/T") == (
            "No refresh token received")
        assert len(destinations(config_dir)) == 1
    finally:
        host.close()
    assert "rt-signed-in" not in log_text(config_dir)
    lines = [line for line in log_text(config_dir).splitlines()
             if "Connecting a cloud destination" in line]
    assert len(lines) == 3 and "job_id" in lines[0] and "provider" in lines[0]


def test_a_sign_in_with_no_answer_ends_with_the_time_out(config_dir, keyring, drive, tmp_path):
    write_settings(config_dir, one_job())
    host = keyring_host(config_dir, keyring, TUCKVAULT_TEST_DRIVE=json.dumps(
        drive.options(callback_ports=[free_port()], wait_ms=1500)),
        TUCKVAULT_TEST_BROWSER=json.dumps(["true"]))
    try:
        assert refused(host, "connect_and_add_cloud_destination", jobId="job",
                       provider="google_drive", name="D", folderPath="/T") == (
            "OAuth flow timed out. Please try again.")
        assert destinations(config_dir) == []
    finally:
        host.close()


# ---- drive destinations added from a token, switched and removed --------------------------------

def test_added_destinations_are_switched_and_removed_with_their_secrets(config_dir, keyring):
    write_settings(config_dir, one_job())
    host = keyring_host(config_dir, keyring)
    try:
        host.call("init_logging")
        for provider in ("google_drive", "onedrive"):
            assert invoke(host, "add_cloud_destination", jobId="job", provider=provider,
                          name="Twin", folderPath="/TuckVault",
                          refreshToken="rt " + provider) is None
        assert refused(host, "add_cloud_destination", jobId="job", provider="s3", name="B",
                       folderPath="", refreshToken="x") == "Unknown provider"
        drive_dest, onedrive = destinations(config_dir)
        assert (drive_dest["provider"], onedrive["provider"]) == ("GoogleDrive", "OneDrive")
        assert drive_dest["id"] != onedrive["id"]
        assert stored(keyring, "cloud_" + onedrive["id"]) == "rt onedrive"
        assert "rt google_drive" not in (config_dir / "TuckVault" / "config.json").read_text()

        assert invoke(host, "toggle_cloud_destination", jobId="job", destinationId=onedrive["id"],
                      enabled=False) is None
        assert destinations(config_dir)[1] == dict(onedrive, enabled=False)
        assert refused(host, "toggle_cloud_destination", jobId="job", destinationId="nope",
                       enabled=True) == "Destination not found"

        assert invoke(host, "remove_cloud_destination", jobId="job",
                      destinationId=drive_dest["id"]) is None
        assert destinations(config_dir) == [dict(onedrive, enabled=False)]
        assert stored(keyring, "cloud_" + drive_dest["id"]) is None
        assert stored(keyring, "cloud_" + onedrive["id"]) == "rt onedrive"
    finally:
        host.close()
    assert "rt onedrive" not in log_text(config_dir)


@pytest.mark.serial
@pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")
def test_a_removal_whose_save_fails_keeps_the_secret(tmp_path, keyring):
    # The settings live on a full disk: the removal cannot be saved, so the destination stays in
    # the settings, and so does the secret it names.
    with mounted("-t", "tmpfs", "-o", "size=256k", "tmpfs", target=tmp_path / "full") as full:
        write_settings(full, one_job())
        host = keyring_host(full, keyring)
        try:
            assert invoke(host, "add_cloud_destination", jobId="job", provider="google_drive",
                          name="D" * 20000, folderPath="/T", refreshToken="kept token") is None
            [dest] = destinations(full)
            with open(full / "filler", "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError:
                    pass
            before = (full / "TuckVault" / "config.json").read_bytes()
            answer = refused(host, "remove_cloud_destination", jobId="job",
                             destinationId=dest["id"])
            assert answer.startswith("Failed to persist config: "), answer
            assert (full / "TuckVault" / "config.json").read_bytes() == before
            assert stored(keyring, "cloud_" + dest["id"]) == "kept token"
        finally:
            host.close()


# ---- bucket destinations against s3rver --------------------------------------------------------

def bucket(s3rver, **over):
    b = {"endpoint": s3rver.endpoint, "region": "us-east-1", "bucket": s3rver.bucket,
         "access_key_id": s3rver.access_key_id, "append_only": False}
    b.update(over)
    return b


def test_a_bucket_destination_is_saved_tested_and_removed(config_dir, keyring, s3rver):
    write_settings(config_dir, one_job())
    host = keyring_host(config_dir, keyring, TUCKVAULT_CLOUD_CONNECT_TIMEOUT_MS="3000",
                        TUCKVAULT_CLOUD_ATTEMPT_TIMEOUT_MS="3000")
    try:
        host.call("init_logging")
        good = {"wrote": True, "readBack": True, "deleted": True, "deleteRefused": False,
                "leftBehind": None, "problem": None}
        # Tried before it is saved, with the key as typed.
        assert invoke(host, "test_bucket_destination", jobId="job", destinationId=None,
                      provider="s3", folderPath="nightly/", settings=bucket(s3rver),
                      secretAccessKey=s3rver.secret) == good
        assert refused(host, "test_bucket_destination", jobId="job", destinationId=None,
                       provider="s3", folderPath="nightly/", settings=bucket(s3rver),
                       secretAccessKey=" ") == (
            "This destination needs a secret access key; there is no stored one to test with.")

        assert invoke(host, "save_bucket_destination", jobId="job", destinationId=None,
                      provider="s3", name="Offsite", folderPath="nightly/",
                      settings=bucket(s3rver), secretAccessKey=s3rver.secret) is None
        [dest] = destinations(config_dir)
        assert dest == {"id": dest["id"], "provider": "S3", "name": "Offsite", "enabled": True,
                        "folder_path": "nightly/", "refresh_token": "keyring:cloud_" + dest["id"],
                        "bucket": bucket(s3rver)}
        assert stored(keyring, "cloud_" + dest["id"]) == s3rver.secret

        # The saved key is used when none is typed; a wrong typed key is the service's refusal.
        assert invoke(host, "test_bucket_destination", jobId="job", destinationId=dest["id"],
                      provider="s3", folderPath="nightly/", settings=bucket(s3rver),
                      secretAccessKey="") == good
        wrong = invoke(host, "test_bucket_destination", jobId="job", destinationId=dest["id"],
                       provider="s3", folderPath="nightly/", settings=bucket(s3rver),
                       secretAccessKey="not the key")
        assert wrong["wrote"] is False
        assert "SignatureDoesNotMatch" in wrong["problem"]
        query = invoke(host, "test_bucket_destination", jobId="job", destinationId=dest["id"],
                       provider="s3", folderPath="", settings=bucket(
                           s3rver, endpoint=s3rver.endpoint + "/?x=1"), secretAccessKey="")
        assert query["wrote"] is False
        assert query["problem"].startswith("Could not upload a test object: ")
        assert "may not carry a query or a fragment" in query["problem"]
        assert s3rver.keys() == []

        # Changed with a blank key: the reference and the keyring stay as they are.
        invoke(host, "toggle_cloud_destination", jobId="job", destinationId=dest["id"],
               enabled=False)
        assert invoke(host, "save_bucket_destination", jobId="job", destinationId=dest["id"],
                      provider="b2", name="Renamed", folderPath="p/",
                      settings=bucket(s3rver, region="eu-central-003"),
                      secretAccessKey="") is None
        assert destinations(config_dir) == [dict(
            dest, provider="B2", name="Renamed", folder_path="p/", enabled=False,
            bucket=bucket(s3rver, region="eu-central-003"))]
        assert stored(keyring, "cloud_" + dest["id"]) == s3rver.secret

        # Unknown job: the new destination's entry does not stay.
        assert refused(host, "save_bucket_destination", jobId="nobody", destinationId=None,
                       provider="s3", name="X", folderPath="", settings=bucket(s3rver),
                       secretAccessKey="k") == "Job not found"
        assert accounts(keyring) == ["cloud_" + dest["id"]]

        assert invoke(host, "remove_cloud_destination", jobId="job",
                      destinationId=dest["id"]) is None
        assert destinations(config_dir) == []
        assert stored(keyring, "cloud_" + dest["id"]) is None
    finally:
        host.close()
    assert s3rver.secret not in log_text(config_dir)
    assert s3rver.secret not in (config_dir / "TuckVault" / "config.json").read_text()
