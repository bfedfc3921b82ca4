"""Bucket copies from outside: the bucket backend against a real S3-compatible server that checks
signatures (s3rver) and against a small fake for what that server will not do, the connection
test, and cloud secrets in a real gnome-keyring."""
import base64
import hashlib
import os
import subprocess
import sys
import time
import uuid

import pytest

from test_backup import turn_off_ransomware_scan
from conftest import Host, HostError, keyring_host

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_bucket import FakeBucket  # noqa: E402
from hostile_proxy import FlippingProxy  # noqa: E402

DEST_ID = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"
REF = "keyring:cloud_" + DEST_ID


def dest(endpoint, bucket="backups", key_id="AKIDTUCKVAULT", folder="runs", region="us-east-1",
         ref=REF, provider="S3", name="Bucket"):
    return {"id": DEST_ID, "provider": provider, "name": name, "enabled": True,
            "folder_path": folder, "refresh_token": ref,
            "bucket": {"endpoint": endpoint, "region": region, "bucket": bucket,
                       "access_key_id": key_id, "append_only": False}}


@pytest.fixture
def mem_host(config_dir):
    # The ransomware scan's canary would be one more file of every run.
    turn_off_ransomware_scan(config_dir)
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory",
                          "TUCKVAULT_CLOUD_ATTEMPT_TIMEOUT_MS": "1500",
                          "TUCKVAULT_CLOUD_CONNECT_TIMEOUT_MS": "1500"})
    yield h
    h.close()


@pytest.fixture
def fake():
    with FakeBucket() as f:
        yield f


def make_source(tmp_path):
    src = tmp_path / "src"
    (src / "docs" / "deep").mkdir(parents=True)
    files = {"a.txt": b"alpha\n", os.path.join("docs", "b.md"): b"# b\n",
             os.path.join("docs", "deep", "c.bin"): os.urandom(70_000), "empty": b""}
    for rel, data in files.items():
        (src / rel).write_bytes(data)
    return src, files


def run(host, src, destination):
    job = {"id": "job-c", "name": "Cloud", "source_path": str(src), "exclusion_patterns": [],
           "cloud_destinations": [destination]}
    host.events.clear()
    host.call("perform_backup", job=job)
    return [e["payload"] for e in host.events if e["event"] == "backup-complete"][-1]


# ---- against s3rver --------------------------------------------------------------------------

def test_a_tree_lands_under_its_prefix_and_a_second_run_sends_nothing(mem_host, s3rver,
                                                                      tmp_path):
    src, files = make_source(tmp_path)
    mem_host.call("store_cloud_token", destination_id=DEST_ID, secret=s3rver.secret)
    d = dest(s3rver.endpoint, folder=" /nightly/ ")
    done = run(mem_host, src, d)
    assert done["errorMessages"] == [] and done["cloudFilesUploaded"] == 4
    assert s3rver.keys() == sorted("nightly/" + r.replace(os.sep, "/") for r in files)
    for rel, data in files.items():
        assert s3rver.get("nightly/" + rel.replace(os.sep, "/")) == data
    assert run(mem_host, src, d)["cloudFilesUploaded"] == 0
    (src / "a.txt").write_bytes(b"alpha, changed\n")
    assert run(mem_host, src, d)["cloudFilesUploaded"] == 1
    assert s3rver.get("nightly/a.txt") == b"alpha, changed\n"


def test_a_wrong_secret_fails_every_upload_with_the_services_words(mem_host, s3rver, tmp_path):
    src, files = make_source(tmp_path)
    mem_host.call("store_cloud_token", destination_id=DEST_ID, secret="not the secret")
    done = run(mem_host, src, dest(s3rver.endpoint))
    assert done["status"] == "failed" and done["errorsCount"] == 4
    assert all(m.startswith("Cloud upload to Bucket failed for ") for m in done["errorMessages"])
    [a] = [m for m in done["errorMessages"] if " for a.txt: " in m]
    assert a.startswith("Cloud upload to Bucket failed for a.txt: Upload of runs/a.txt failed: "
                        "service error: unhandled error (SignatureDoesNotMatch)")
    assert s3rver.keys() == []


def test_the_connection_test_passes_against_s3rver(mem_host, s3rver):
    probe = mem_host.call("probe_bucket", destination=dest(s3rver.endpoint, folder="/p/"),
                          secret_access_key=s3rver.secret)
    assert probe == {"wrote": True, "readBack": True, "deleted": True, "deleteRefused": False,
                     "leftBehind": None, "problem": None}
    assert s3rver.keys() == []
    bad = mem_host.call("probe_bucket", destination=dest(s3rver.endpoint),
                        secret_access_key="wrong")
    assert bad["wrote"] is False and bad["leftBehind"] is None
    assert bad["problem"].startswith("Could not upload a test object: service error: unhandled "
                                     "error (SignatureDoesNotMatch)")


# ---- against the fake ------------------------------------------------------------------------

def ops(host, d, secret="s3cret"):
    def call(op, **args):
        return host.call(op, destination=d, secret=secret, access_token="", **args)
    return call


def test_requests_are_signed_for_the_region_and_path_style(mem_host, fake, tmp_path):
    f = tmp_path / "x y+z.txt"
    f.write_bytes(b"data")
    call = ops(mem_host, dest(fake.endpoint, bucket=" bkt ", key_id=" AKID ", region=" eu-west-3 "))
    folder = call("cloud_ensure_folder", folder_path="/a b/")
    assert folder == "a b"
    call("cloud_upload_file", folder_id=folder, path=str(f), name="x y+z.txt")
    method, path, headers = fake.requests[-1]
    assert (method, path) == ("PUT", "/bkt/a%20b/x%20y%2Bz.txt")
    assert headers["Authorization"].startswith("AWS4-HMAC-SHA256 Credential=AKID/")
    assert "/eu-west-3/s3/aws4_request" in headers["Authorization"]
    assert headers["Content-Length"] == "4"
    assert headers["Content-MD5"] == base64.b64encode(hashlib.md5(b"data").digest()).decode()
    assert fake.objects["/bkt/a%20b/x%20y%2Bz.txt"] == b"data"
    assert call("cloud_fetch_remote_checksum", folder_id=folder, name="x y+z.txt") == \
        hashlib.md5(b"data").hexdigest()


def test_an_upload_damaged_on_its_way_is_refused_not_stored(mem_host, fake, tmp_path):
    src, files = make_source(tmp_path)
    mem_host.call("store_cloud_token", destination_id=DEST_ID, secret="s3cret")
    with FlippingProxy(int(fake.endpoint.rsplit(":", 1)[1])) as proxy:
        done = run(mem_host, src, dest(proxy.endpoint))
    # Every body but the empty one (which has no byte to damage) arrives damaged.
    assert proxy.flipped == len(files) - 1
    assert done["cloudFilesUploaded"] == 1 and done["errorsCount"] == len(files) - 1
    [a] = [m for m in done["errorMessages"] if " for a.txt: " in m]
    assert a == ("Cloud upload to Bucket failed for a.txt: Upload of runs/a.txt failed: service "
                 "error: unhandled error (BadDigest): the service answered HTTP 400: The "
                 "Content-MD5 you specified did not match what we received.")
    assert fake.objects == {"/backups/runs/empty": b""}
    # The same run on an undamaged link stores every file as it is.
    assert run(mem_host, src, dest(fake.endpoint))["cloudFilesUploaded"] == len(files) - 1
    assert fake.objects == {"/backups/runs/" + rel.replace(os.sep, "/"): data
                            for rel, data in files.items()}


def test_a_file_gone_after_the_listing_is_reported_as_the_upload_that_could_not_read_it(
        mem_host, fake, tmp_path):
    src, files = make_source(tmp_path)
    mem_host.call("store_cloud_token", destination_id=DEST_ID, secret="s3cret")
    offered = []

    def remove_the_others(method, path):
        # At the first file's first request, the files the run listed after it go away.
        if not offered:
            offered.append(path.removeprefix("/backups/runs/"))
            for rel in files:
                if rel.replace(os.sep, "/") != offered[0]:
                    os.remove(src / rel)
    fake.behaviour["on_request"] = remove_the_others
    done = run(mem_host, src, dest(fake.endpoint))
    gone = sorted(rel for rel in files if rel.replace(os.sep, "/") != offered[0])
    assert done["cloudFilesUploaded"] == 1 and done["errorsCount"] == len(gone)
    assert sorted(done["errorMessages"]) == sorted(
        f"Cloud upload to Bucket failed for {rel}: Could not read {src / rel} to upload: IO error"
        for rel in gone)
    # Nothing is sent for a file that is not there.
    assert [m for m, p, _ in fake.requests if m == "PUT"] == ["PUT"]


@pytest.mark.parametrize("etag", ['"0123456789abcdef0123456789abcdef-3"', None, "W/\"xyz\""])
def test_an_etag_that_is_no_md5_means_upload_again(mem_host, fake, tmp_path, etag):
    src, files = make_source(tmp_path)
    mem_host.call("store_cloud_token", destination_id=DEST_ID, secret="s3cret")
    d = dest(fake.endpoint)
    assert run(mem_host, src, d)["cloudFilesUploaded"] == 4
    assert run(mem_host, src, d)["cloudFilesUploaded"] == 0
    fake.behaviour["etag"] = etag
    done = run(mem_host, src, d)
    assert done["cloudFilesUploaded"] == 4 and done["errorMessages"] == []


@pytest.mark.parametrize("behaviour, words", [
    ({"status": (500, b"<html>oops</html>", {})},
     "service error: unhandled error: the service answered HTTP 500"),
    ({"status": (301, b"", {"Location": "http://elsewhere.invalid/"})},
     "service error: unhandled error: the service answered HTTP 301"),
    ({"status": (307, b"<Error><Code>TemporaryRedirect</Code><Message>go</Message></Error>", {})},
     "service error: unhandled error (TemporaryRedirect): the service answered HTTP 307: go"),
    ({"garbage": b"this is not HTTP at all\r\n\r\n"}, "response error: "),
    ({"delay": 4}, "request has timed out: "),
])
def test_bad_answers_give_the_sentences_and_nothing_hangs(mem_host, fake, tmp_path, behaviour,
                                                          words):
    f = tmp_path / "a.txt"
    f.write_bytes(b"data")
    fake.behaviour.update(behaviour)
    call = ops(mem_host, dest(fake.endpoint))
    started = time.monotonic()
    with pytest.raises(HostError) as up:
        call("cloud_upload_file", folder_id="runs", path=str(f), name="a.txt")
    assert str(up.value).startswith("Upload of runs/a.txt failed: " + words)
    with pytest.raises(HostError) as look:
        call("cloud_fetch_remote_checksum", folder_id="runs", name="a.txt")
    assert str(look.value).startswith("Could not look up runs/a.txt: ")
    assert time.monotonic() - started < 10


def test_a_missing_object_is_no_error(mem_host, fake):
    call = ops(mem_host, dest(fake.endpoint))
    assert call("cloud_fetch_remote_checksum", folder_id="", name="nothing") is None
    assert fake.requests[-1][:2] == ("HEAD", "/backups/nothing")


def test_bad_settings_give_their_sentences(mem_host, tmp_path):
    f = tmp_path / "a.txt"
    f.write_bytes(b"data")
    blank = dest("", bucket=" ", key_id="", region="\u00a0")
    with pytest.raises(HostError, match='^"Bucket" is missing its bucket and its region and its '
                                        'access key, so TuckVault cannot upload to it.$'):
        mem_host.call("create_backend", destination=blank, secret="s")
    with pytest.raises(HostError, match='^"Bucket" has no secret access key stored'):
        mem_host.call("create_backend", destination=dest("http://127.0.0.1:1"), secret="  ")
    for endpoint, region, words in [
            ("not a url", "r", 'the endpoint "not a url" is not a URL'),
            ("http://127.0.0.1:1", "eu west", 'the region "eu west" is not a region name')]:
        with pytest.raises(HostError) as e:
            ops(mem_host, dest(endpoint, region=region))("cloud_upload_file", folder_id="p",
                                                          path=str(f), name="a.txt")
        assert str(e.value).startswith("Upload of p/a.txt failed: failed to construct request: "
                                       + words)
    with pytest.raises(HostError, match="^Upload of p/a.txt failed: dispatch failure: "):
        ops(mem_host, dest("http://127.0.0.1:1"))("cloud_upload_file", folder_id="p",
                                                   path=str(f), name="a.txt")


@pytest.mark.parametrize("behaviour, expected", [
    ({"refuse_delete": True},
     {"wrote": True, "readBack": True, "deleted": False, "deleteRefused": True, "problem": None}),
    ({"get_body": b"TuckVault connection test. Safe to delete.\nand more"},
     {"wrote": True, "readBack": False, "deleted": True, "deleteRefused": False,
      "problem": None}),
    ({"fail_get": True, "refuse_delete": True},
     {"wrote": True, "readBack": False, "deleted": False, "deleteRefused": True,
      "problem": "The test object was uploaded but could not be read back: service error: "
                 "unhandled error (InternalError): the service answered HTTP 500: We encountered "
                 "an internal error."}),
    ({"fail_get": True, "fail_delete": True},
     {"wrote": True, "readBack": False, "deleted": False, "deleteRefused": False,
      "problem": "The test object was uploaded but could not be read back: service error: "
                 "unhandled error (InternalError): the service answered HTTP 500: We encountered "
                 "an internal error. Also: the test object could not be removed: service error: "
                 "unhandled error (InternalError): the service answered HTTP 500: We encountered "
                 "an internal error."}),
])
def test_the_connection_test_reports_each_step(mem_host, fake, behaviour, expected):
    fake.behaviour.update(behaviour)
    probe = mem_host.call("probe_bucket", destination=dest(fake.endpoint, folder=""),
                          secret_access_key="s")
    left = probe.pop("leftBehind")
    assert probe == expected
    puts = [p for m, p, _ in fake.requests if m == "PUT"]
    assert len(puts) == 1 and puts[0].startswith("/backups/.tuckvault-probe-")
    assert len(puts[0]) == len("/backups/.tuckvault-probe-") + 8
    assert left == (None if expected["deleted"] else puts[0][len("/backups/"):])
    assert [m for m, _, _ in fake.requests] == ["PUT", "GET", "DELETE"]


# ---- secrets in a real gnome-keyring ----------------------------------------------------------

def secret_tool(keyring, *args):
    return subprocess.run(["secret-tool", *args], env=keyring["env"], capture_output=True,
                          text=True)


def test_cloud_secrets_in_the_real_keyring(config_dir, keyring):
    host = keyring_host(config_dir, keyring)
    try:
        assert host.call("store_cloud_token", destination_id=DEST_ID, secret="first") == REF
        assert host.call("store_cloud_token", destination_id=DEST_ID, secret=" second ") == REF
        assert secret_tool(keyring, "lookup", "service", "TuckVault", "account",
                           "cloud_" + DEST_ID).stdout == " second "
        assert host.call("resolve_cloud_token", field=REF) == " second "
        assert host.call("resolve_cloud_token", field="plain") == "plain"
        # Another entry of the same service is never read or deleted through a reference.
        host.call("credential_set_secret", account="repokey_abc", secret="backup key")
        with pytest.raises(HostError, match="not a cloud destination's"):
            host.call("resolve_cloud_token", field="keyring:repokey_abc")
        host.call("forget_cloud_token", field="keyring:repokey_abc")
        assert host.call("credential_get_secret", account="repokey_abc") == "backup key"
        host.call("forget_cloud_token", field=REF)
        host.call("forget_cloud_token", field=REF)
        with pytest.raises(HostError, match="^Failed to retrieve token from keyring: No matching "
                                            "entry found in secure storage$"):
            host.call("resolve_cloud_token", field=REF)
    finally:
        host.close()


def settings_with_plain_tokens(host):
    drive_id, bucket_id = str(uuid.uuid4()), str(uuid.uuid4())
    job = {"id": "j", "name": "J", "source_path": "/tmp", "exclusion_patterns": [],
           "cloud_destinations": [
               {"id": drive_id, "provider": "GoogleDrive", "name": "Drive", "enabled": True,
                "folder_path": "/T", "refresh_token": "plain drive token", "bucket": None},
               dict(dest("", ref="plain bucket secret"), id=bucket_id)]}
    host.call("update_config", edits=[{"add_job": job}])
    return drive_id, bucket_id


def tokens(host):
    return [d["refresh_token"] for d in host.call("load_config")["jobs"][0]
            ["cloud_destinations"]]


def test_the_start_up_move_puts_plain_secrets_in_the_keyring(config_dir, keyring):
    host = keyring_host(config_dir, keyring, TUCKVAULT_LOG="info")
    try:
        drive_id, bucket_id = settings_with_plain_tokens(host)
        assert host.call("move_cloud_tokens_to_keyring") is True
        assert tokens(host) == ["keyring:cloud_" + drive_id, "keyring:cloud_" + bucket_id]
        assert host.call("resolve_cloud_token", field="keyring:cloud_" + bucket_id) == \
            "plain bucket secret"
        assert secret_tool(keyring, "lookup", "service", "TuckVault", "account",
                           "cloud_" + drive_id).stdout == "plain drive token"
        assert host.call("move_cloud_tokens_to_keyring") is False
    finally:
        host.close()


def test_the_start_up_move_without_a_keyring_keeps_the_values_and_saves(config_dir, tmp_path):
    from conftest import start_bus
    session_conf = "/usr/share/dbus-1/session.conf"
    if not os.path.exists(session_conf):
        pytest.skip("dbus-daemon is not installed")
    with open(session_conf) as f:
        text = f.read()
    config = tmp_path / "bus.conf"
    config.write_text(text.replace("<standard_session_servicedirs />", "").replace(
        "<listen>unix:tmpdir=/tmp</listen>", f"<listen>unix:path={tmp_path}/bus</listen>"))
    bus, address = start_bus(tmp_path, config)
    host = Host(config_dir, {"DBUS_SESSION_BUS_ADDRESS": address,
                             "TUCKVAULT_CREDENTIAL_STORE": "secret-service",
                             "TUCKVAULT_CREDENTIAL_TIMEOUT_MS": "5000"})
    try:
        settings_with_plain_tokens(host)
        stamp = os.stat(config_dir / "TuckVault" / "config.json").st_mtime_ns
        time.sleep(0.01)
        assert host.call("move_cloud_tokens_to_keyring") is False
        assert tokens(host) == ["plain drive token", "plain bucket secret"]
        assert os.stat(config_dir / "TuckVault" / "config.json").st_mtime_ns != stamp
    finally:
        host.close()
        bus.terminate()
        bus.wait(10)
