"""The one suite every cloud backend passes, driven through create_backend by the test host's
backend ops and by whole backup runs.

To add a backend: write a generator function below that starts its server (or fake) for one
test and yields a Remote, and decorate it with @backend("name"). Every test of this module then
runs against it as well. A Remote gives
    destination(folder_path, secret_ref)  the destination's settings form, with the given
                                          `refresh_token` field;
    secret                                the secret its `refresh_token` resolves to;
    host_env                              what the test host needs in its environment to reach
                                          the server (endpoints, certificates), or {}.
"""
import hashlib
import json
import os
import uuid
from dataclasses import dataclass, field
from typing import Callable

import sys

import pytest

from test_backup import turn_off_ransomware_scan
from conftest import Host, HostError, S3rver

BACKENDS = {}


def backend(name):
    def register(factory):
        BACKENDS[name] = factory
        return factory
    return register


@dataclass
class Remote:
    destination: Callable[[str, str], dict]
    secret: str
    # The backend's own sentence for a file it cannot read, given the file's path.
    unreadable: Callable[[str], str]
    host_env: dict = field(default_factory=dict)


@backend("bucket")
def bucket_remote(tmp_path):
    server = S3rver(tmp_path / "s3rver")
    try:
        dest_id = str(uuid.uuid4())
        yield Remote(
            destination=lambda folder, ref: {
                "id": dest_id, "provider": "S3", "name": "Bucket", "enabled": True,
                "folder_path": folder, "refresh_token": ref,
                "bucket": {"endpoint": server.endpoint, "region": "us-east-1",
                           "bucket": server.bucket, "access_key_id": server.access_key_id,
                           "append_only": False}},
            secret=server.secret,
            unreadable=lambda path: f"Could not read {path} to upload: IO error")
    finally:
        server.close()


@backend("drive")
def drive_remote(tmp_path):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
    from fake_drive import FakeDrive
    server = FakeDrive(tmp_path)
    server.refresh_token = "rt-conformance"
    try:
        dest_id = str(uuid.uuid4())
        yield Remote(
            destination=lambda folder, ref: {
                "id": dest_id, "provider": "GoogleDrive", "name": "Drive", "enabled": True,
                "folder_path": folder, "refresh_token": ref, "bucket": None},
            secret=server.refresh_token,
            unreadable=lambda path: "Failed to read metadata: No such file or directory",
            host_env={"TUCKVAULT_TEST_DRIVE": json.dumps(server.options())})
    finally:
        server.close()


@pytest.fixture(params=sorted(BACKENDS))
def remote(request, tmp_path):
    yield from BACKENDS[request.param](tmp_path)


@pytest.fixture
def cloud_host(config_dir, remote):
    # The ransomware scan's canary would be one more file of every run.
    turn_off_ransomware_scan(config_dir)
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory", **remote.host_env})
    yield h
    h.close()


def md5(data):
    return hashlib.md5(data).hexdigest()


class Ops:
    """The four backend operations of one destination, as a run calls them."""

    def __init__(self, host, remote, folder="TuckVault/conformance", secret=None):
        self.host = host
        self.dest = remote.destination(folder, "keyring:cloud_" + str(uuid.uuid4()))
        self.secret = remote.secret if secret is None else secret
        self.token = self.call("cloud_fetch_access_token")
        self.folder = self.call("cloud_ensure_folder", folder_path=folder)

    def call(self, op, **args):
        return self.host.call(op, destination=self.dest, secret=self.secret,
                              access_token=getattr(self, "token", ""),
                              folder_id=getattr(self, "folder", ""), **args)

    def checksum(self, name):
        return self.call("cloud_fetch_remote_checksum", name=name)

    def upload(self, path, name):
        return self.call("cloud_upload_file", path=str(path), name=name)


def test_uploads_are_found_by_their_md5(cloud_host, remote, tmp_path):
    ops = Ops(cloud_host, remote)
    assert ops.call("cloud_ensure_folder", folder_path="TuckVault/conformance") == ops.folder
    assert ops.checksum("a.txt") is None

    f = tmp_path / "a.txt"
    f.write_bytes(b"first version\n")
    ops.upload(f, "a.txt")
    assert ops.checksum("a.txt") == md5(b"first version\n")
    f.write_bytes(b"second, longer version\n")
    ops.upload(f, "a.txt")
    assert ops.checksum("a.txt") == md5(b"second, longer version\n")

    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    nested = os.path.join("sub", "deeper", "empty")
    ops.upload(empty, nested)
    assert ops.checksum(nested) == "d41d8cd98f00b204e9800998ecf8427e"
    assert ops.checksum("b.txt") is None


def test_a_file_that_is_gone_fails_and_stores_nothing(cloud_host, remote, tmp_path):
    # As a run offers it: a file that cannot be hashed still goes to the upload, and the
    # upload says, in the backend's own words, that it cannot be read.
    ops = Ops(cloud_host, remote)
    gone = tmp_path / "gone.txt"
    with pytest.raises(HostError) as refused:
        ops.upload(gone, "gone.txt")
    assert str(refused.value) == remote.unreadable(str(gone))
    assert ops.checksum("gone.txt") is None


def test_a_wrong_secret_stores_nothing(cloud_host, remote, tmp_path):
    f = tmp_path / "a.txt"
    f.write_bytes(b"x")
    with pytest.raises(HostError):
        Ops(cloud_host, remote, secret=remote.secret + "-wrong").upload(f, "a.txt")
    assert Ops(cloud_host, remote).checksum("a.txt") is None


def cloud_job(tmp_path, dest):
    src = tmp_path / "src"
    return {"id": "job-c", "name": "Cloud", "source_path": str(src), "exclusion_patterns": [],
            "cloud_destinations": [dest]}


def cloud_counts(host):
    """(uploaded, skipped) as the cloud phase's last progress event reports them."""
    last = [e["payload"] for e in host.events
            if e["event"] == "backup-progress" and e["payload"]["fileName"].startswith("\u2601 ")]
    host.events.clear()
    return (last[-1]["filesCopied"], last[-1]["filesSkipped"]) if last else (0, 0)


def test_a_run_uploads_the_tree_once_then_only_what_changed(cloud_host, remote, tmp_path,
                                                            config_dir):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for i in range(5):
        (src / "d" / f"f{i}.txt").write_text(f"file {i}\n")
    (src / "top.bin").write_bytes(os.urandom(3000))
    dest_id = str(uuid.uuid4())
    ref = cloud_host.call("store_cloud_token", destination_id=dest_id, secret=remote.secret)
    dest = dict(remote.destination("runs", ref), id=dest_id)
    job = cloud_job(tmp_path, dest)

    def run():
        result = cloud_host.call("perform_backup", job=job)
        complete = [e["payload"] for e in cloud_host.events if e["event"] == "backup-complete"]
        return result, complete[-1], cloud_counts(cloud_host)

    result, complete, counts = run()
    assert complete["errorMessages"] == [] and complete["cloudFilesUploaded"] == 6
    assert counts == (6, 0)
    _, complete, counts = run()
    assert counts == (0, 6) and complete["cloudFilesUploaded"] == 0
    (src / "d" / "f3.txt").write_text("changed\n")
    _, complete, counts = run()
    assert counts == (1, 5) and complete["cloudFilesUploaded"] == 1

    ops = Ops(cloud_host, remote, folder="runs")
    assert ops.checksum(os.path.join("d", "f3.txt")) == md5(b"changed\n")
    assert ops.checksum("top.bin") == md5((src / "top.bin").read_bytes())
