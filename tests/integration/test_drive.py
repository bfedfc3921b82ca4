"""The cloud-drive backend, its uploads and the sign-in, against the fake drive of
tests/fakes/fake_drive.py (HTTPS with a throwaway certificate authority)."""
import base64
import hashlib
import json
import os
import socket
import sys
import time
import urllib.parse

import pytest

from conftest import HostError

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_drive import FakeDrive, SilentServer  # noqa: E402

FAKES = os.path.join(os.path.dirname(__file__), "..", "fakes")
FOLDER_MIME = "application/vnd.google-apps.folder"
MIB = 1 << 20


@pytest.fixture
def drive(tmp_path):
    d = FakeDrive(tmp_path)
    yield d
    d.close()


DEST = {"id": "5b0c8ad4-3e1a-4d8e-9d52-0c6f6d3c2a11", "provider": "GoogleDrive", "name": "Drive",
        "enabled": True, "folder_path": "/Backups/", "refresh_token": "", "bucket": None}


def call(host, drive, op, **args):
    return host.call(op, destination=DEST, drive=drive.options(), **args)


def err(host, drive, op, **args):
    with pytest.raises(HostError) as e:
        call(host, drive, op, **args)
    return str(e.value)


def write(path, size, seed=b"x"):
    block = hashlib.sha256(seed).digest() * 4096
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block[:min(left, len(block))])
            left -= min(left, len(block))
    return hashlib.md5(path.read_bytes()).hexdigest()


def form_pairs(body):
    return urllib.parse.parse_qsl(body.decode(), keep_blank_values=True)


# ---- token ----

def test_token_refresh_sends_the_form_and_reports_each_failure(host, drive):
    assert call(host, drive, "drive_fetch_access_token", secret="rt 1&2") == "at-rt 1&2"
    req = drive.requests[-1]
    assert (req["method"], req["path"]) == ("POST", "/token")
    assert req["headers"]["content-type"] == "application/x-www-form-urlencoded"
    assert "authorization" not in req["headers"]
    assert req["body"] == b"client_id=test-client.apps&client_secret=test-secret&refresh_token=rt+1%262&grant_type=refresh_token"

    cases = [
        ((400, '{"error":"invalid_grant"}'), 'Token refresh failed (400 Bad Request): {"error":"invalid_grant"}'),
        ((401, ""), "Token refresh failed (401 Unauthorized): "),
        ((499, "odd"), "Token refresh failed (499 <unknown status code>): odd"),
        ((200, '{"token_type":"Bearer"}'), "Failed to parse token response: missing field `access_token`"),
        ((200, '{"access_token":"a","access_token":"b"}'), "Failed to parse token response: duplicate field `access_token`"),
    ]
    for reply, sentence in cases:
        drive.token_reply = reply
        assert err(host, drive, "drive_fetch_access_token", secret="rt").startswith(sentence), reply


def test_own_client_id_goes_with_the_built_in_secret(host, drive, config_dir):
    (config_dir / "TuckVault").mkdir(exist_ok=True)
    (config_dir / "TuckVault" / "config.json").write_text(json.dumps(
        {"version": 3, "jobs": [], "cloud_credentials": {"google_client_id": ""}}))
    call(host, drive, "drive_fetch_access_token", secret="rt")
    assert form_pairs(drive.requests[-1]["body"])[:2] == [("client_id", ""), ("client_secret", "test-secret")]


def test_a_server_that_never_answers_fails_within_the_time_out(host, tmp_path):
    silent = SilentServer()
    try:
        opts = {"oauth_url": silent.url, "api_url": silent.url, "request_timeout_ms": 1500,
                "connect_timeout_ms": 1000}
        started = time.monotonic()
        with pytest.raises(HostError) as e:
            host.call("drive_fetch_access_token", destination=DEST, drive=opts, secret="rt")
        assert str(e.value).startswith("Failed to refresh token: ")
        with pytest.raises(HostError) as e:
            host.call("drive_ensure_folder", destination=DEST, drive=opts, access_token="at",
                      folder_path="x")
        assert str(e.value).startswith("Failed to search for folder: ")
        assert time.monotonic() - started < 10
    finally:
        silent.close()


# ---- folder and checksum ----

def test_folder_is_searched_with_an_escaped_query_then_created(host, drive):
    fid = call(host, drive, "drive_ensure_folder", access_token="at-1", folder_path="/Tom's \\ Backups/")
    search, create = drive.requests[-2:]
    assert search["method"] == "GET" and search["path"] == "/drive/v3/files"
    assert search["headers"]["authorization"] == "Bearer at-1"
    assert search["query"] == {
        "q": "name = 'Tom\\'s \\\\ Backups' and mimeType = '" + FOLDER_MIME + "' and trashed = false",
        "fields": "files(id)"}
    assert search["raw_query"].startswith("q=name+%3D+%27Tom%5C%27s+%5C%5C+Backups%27+and+mimeType")
    assert create["method"] == "POST" and create["headers"]["content-type"] == "application/json"
    assert create["body"] == ('{"name":"Tom\'s \\\\ Backups","mimeType":"' + FOLDER_MIME + '"}').encode()
    assert drive.folders == [{"id": fid, "name": "Tom's \\ Backups"}]

    # Found the second time: nothing more is created.
    assert call(host, drive, "drive_ensure_folder", access_token="at-1", folder_path="Tom's \\ Backups") == fid
    assert len(drive.folders) == 1


@pytest.mark.parametrize("reply,sentence", [
    ('{"files":[],"files":[]}', "Failed to parse search response: duplicate field `files`"),
    ('{"error":{"code":403}}', "Failed to parse search response: missing field `files`"),
])
def test_folder_search_replies_that_do_not_read(host, drive, reply, sentence):
    drive.files_reply = reply
    assert err(host, drive, "drive_ensure_folder", access_token="at", folder_path="B").startswith(sentence)


def test_checksum_lookup(host, drive, tmp_path):
    src = tmp_path / "r.pdf"
    md5 = write(src, 1000)
    call(host, drive, "drive_upload_file", access_token="at", folder_id="F'1", path=str(src),
         name="docs/2024/report.pdf")
    assert call(host, drive, "drive_fetch_remote_checksum", access_token="at", folder_id="F'1",
                name="docs/2024/report.pdf") == md5
    req = drive.requests[-1]
    assert req["query"] == {"q": "'F\\'1' in parents and name = 'docs/2024/report.pdf' and trashed = false",
                            "fields": "files(id,md5Checksum)"}
    assert call(host, drive, "drive_fetch_remote_checksum", access_token="at", folder_id="F'1",
                name="report.pdf") is None
    for reply, want in [('{"files":[{"id":"1"}]}', None), ('{"files":[{"id":"1","md5Checksum":null}]}', None),
                        ('{"files":[{"md5Checksum":"ABC"},{"md5Checksum":"def"}]}', "ABC")]:
        drive.files_reply = reply
        assert call(host, drive, "drive_fetch_remote_checksum", access_token="at", folder_id="F",
                    name="a") == want
    drive.files_reply = '{"files":[{"md5Checksum":"a","md5Checksum":"b"}]}'
    assert err(host, drive, "drive_fetch_remote_checksum", access_token="at", folder_id="F",
               name="a").startswith("Failed to parse response: duplicate field `md5Checksum`")


# ---- uploads ----

def test_multipart_names_each_file_by_its_path_and_replaces_its_content(host, drive, tmp_path):
    a, b = tmp_path / "a1.jpg", tmp_path / "a2.jpg"
    write(a, 100, b"a")
    write(b, 5_242_879, b"b")
    out = call(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(a),
               name="photos/a.jpg", log=True)
    req = drive.requests[-1]
    assert (req["method"], req["path"], req["query"]) == ("POST", "/upload/drive/v3/files", {"uploadType": "multipart"})
    assert req["headers"]["authorization"] == "Bearer at"
    assert req["headers"]["content-type"].startswith("multipart/form-data; boundary=")
    assert req["parts"] == {"metadata": {"name": "photos/a.jpg", "parents": ["F"]}, "file_size": 100}
    assert b'Content-Disposition: form-data; name="metadata"\r\nContent-Type: application/json\r\n\r\n{"name":"photos/a.jpg","parents":["F"]}' in req["body"]
    assert b'Content-Disposition: form-data; name="file"; filename="photos/a.jpg"\r\n\r\n' in req["body"]
    assert ["debug", "Uploading file to Google Drive (simple)", {"file": "photos/a.jpg", "size": "100"}] in out["log"]
    assert ["info", "Successfully uploaded to Google Drive", {"file": "photos/a.jpg"}] in out["log"]
    assert not any("Bearer" in json.dumps(e) or "at" == v for e in out["log"] for v in e[2].values())

    call(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(b), name="docs/a.jpg")
    assert drive.requests[-1]["parts"]["file_size"] == 5_242_879
    assert sorted(f["name"] for f in drive.files.values()) == ["docs/a.jpg", "photos/a.jpg"]

    # A changed file replaces the content of its drive file: still two files.
    new_md5 = write(a, 50, b"changed")
    call(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(a), name="photos/a.jpg")
    req = drive.requests[-1]
    fid = next(i for i, f in drive.files.items() if f["name"] == "photos/a.jpg")
    assert (req["method"], req["path"]) == ("PATCH", "/upload/drive/v3/files/" + fid)
    assert req["parts"]["metadata"] == {"name": "photos/a.jpg"}
    assert len(drive.files) == 2 and drive.files[fid]["md5"] == new_md5

    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    call(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(empty), name="empty")
    assert drive.requests[-1]["parts"]["file_size"] == 0

    drive.upload_status = 401
    assert err(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(empty),
               name="x") == 'Upload failed (401 Unauthorized): {"error":"scripted"}'
    assert err(host, drive, "drive_upload_file", access_token="at", folder_id="F",
               path=str(tmp_path / "missing"), name="x").startswith("Failed to read metadata: No such file")


@pytest.mark.parametrize("size,chunks", [(5_242_880, [MIB] * 5), (6_000_000, [MIB] * 5 + [757_120])])
def test_resumable_upload_sends_exact_chunks(host, drive, tmp_path, size, chunks):
    src = tmp_path / "big"
    md5 = write(src, size)
    out = call(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(src),
               name="v/big.bin", log=True)
    start = next(r for r in drive.requests if r["query"].get("uploadType") == "resumable")
    assert start["method"] == "POST" and start["headers"]["authorization"] == "Bearer at"
    assert start["headers"]["x-upload-content-type"] == "application/octet-stream"
    assert start["headers"]["x-upload-content-length"] == str(size)
    assert json.loads(start["body"]) == {"name": "v/big.bin", "parents": ["F"]}
    puts = [r for r in drive.requests if r["method"] == "PUT"]
    assert [r["length"] for r in puts] == chunks
    offsets = [sum(chunks[:i]) for i in range(len(chunks))]
    assert [r["headers"]["content-range"] for r in puts] == [
        f"bytes {o}-{o + n - 1}/{size}" for o, n in zip(offsets, chunks)]
    assert all("authorization" not in r["headers"] for r in puts)
    assert [f["md5"] for f in drive.files.values()] == [md5]
    sent = [e[2] for e in out["log"] if e[1] == "Resumable upload chunk sent"]
    assert len(sent) == len(chunks) - 1
    assert sent[2] == {"uploaded": "3145728", "total": str(size), "pct": str(3145728 * 100 // size),
                       "file": "v/big.bin"}
    assert ["info", "Uploaded via resumable upload", {"file": "v/big.bin", "size": str(size)}] in out["log"]


def test_resumable_upload_failures(host, drive, tmp_path):
    src = tmp_path / "big"
    write(src, 5 * MIB + 10)
    cases = [
        ({"session_location": None}, "No session URI in resumable upload response"),
        ({"session_location": "not a url"}, "Invalid session URI: "),
        ({"session_location": "http://127.0.0.1:1/s"}, "Invalid session URI: "),
        ({"chunk_status": {1: 202}}, "Chunk upload failed (202): scripted reply"),
        ({"chunk_status": {5: 308}}, "Chunk upload failed (308): scripted reply"),
    ]
    for script, sentence in cases:
        drive.session_location, drive.chunk_status = "default", {}
        for k, v in script.items():
            setattr(drive, k, v)
        before = len(drive.requests)
        got = err(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(src), name="b")
        assert got.startswith(sentence), (script, got)
        if "session_location" in script:  # refused before any chunk is sent
            assert not any(r["method"] == "PUT" for r in drive.requests[before:])
    assert drive.files == {}


def test_one_connection_serves_a_destination(host, drive, tmp_path):
    paths, names, md5s = [], [], []
    for i in range(4):
        p = tmp_path / f"f{i}"
        md5s.append(write(p, 1000 + i, bytes([i])))
        paths.append(str(p))
        names.append(f"d/f{i}")
    out = host.call("drive_sync_files", destination=DEST, drive=drive.options(), secret="rt",
                    folder_path="B", paths=paths, names=names, md5s=md5s)
    assert out["uploaded"] == names and out["errors"] == []
    out = host.call("drive_sync_files", destination=DEST, drive=drive.options(), secret="rt",
                    folder_path="B", paths=paths, names=names, md5s=md5s)
    assert out["skipped"] == names and len(drive.files) == 4
    assert drive.connections == 2  # one per backend, whatever the number of requests


def test_memory_stays_flat_for_a_1_gib_upload(host, drive, tmp_path):
    src = tmp_path / "huge"
    with open(src, "wb") as f:
        f.truncate(1 << 30)
    call(host, drive, "drive_upload_file", access_token="at", folder_id="F", path=str(src), name="huge")
    (f,) = drive.files.values()
    assert f["size"] == 1 << 30
    with open(f"/proc/{host.proc.pid}/status") as s:
        peak_kib = next(int(line.split()[1]) for line in s if line.startswith("VmHWM:"))
    assert peak_kib < 100 * 1024, peak_kib


# ---- sign-in ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sign_in(host, drive, tmp_path, steps, **extra):
    plan = tmp_path / "plan.json"
    out = tmp_path / "browser.json"
    plan.write_text(json.dumps({"ca_file": drive.ca_file, "steps": steps, "out": str(out)}))
    opts = drive.options(callback_ports=[free_port()], **extra)
    opener = [sys.executable, os.path.join(FAKES, "fake_browser.py"), str(plan)]
    try:
        result = host.call("drive_sign_in", drive=opts, opener=opener, log=True)
    except HostError as e:
        result = e
    for _ in range(100):
        if out.exists() or not steps:
            break
        time.sleep(0.1)
    seen = json.loads(out.read_text()) if steps else None
    return result, seen


def test_sign_in_through_the_browser(host, drive, tmp_path):
    result, seen = sign_in(host, drive, tmp_path, ["favicon", "favicon6", "wrong_state",
                                                   "code_without_eq", "follow"])
    assert not isinstance(result, Exception), result
    assert result["value"] == "rt-signed-in"
    steps = {s["step"]: s for s in seen["steps"]}
    assert steps["favicon"]["status"] == 500 and steps["favicon"]["body"] == ""
    if socket.has_ipv6 and steps["favicon6"].get("status") is not None:
        assert steps["favicon6"]["status"] == 500
    assert (steps["wrong_state"]["status"], steps["wrong_state"]["body"]) == (200, "Invalid state parameter")
    assert steps["wrong_state"]["type"] == "text/plain; charset=UTF-8"
    assert steps["code_without_eq"]["status"] == 500
    assert steps["follow"]["status"] == 200 and steps["follow"]["type"] == "text/html; charset=utf-8"
    assert "Connected to Google Drive" in steps["follow"]["body"]

    (auth,) = drive.auth_requests
    keys = [k for k, _ in urllib.parse.parse_qsl(auth["raw_query"])]
    assert keys == ["response_type", "client_id", "state", "code_challenge", "code_challenge_method",
                    "redirect_uri", "scope", "access_type", "prompt"]
    q = auth["query"]
    port = urllib.parse.urlsplit(q["redirect_uri"]).port
    assert q["redirect_uri"] == f"http://localhost:{port}/callback"
    assert (q["response_type"], q["code_challenge_method"], q["access_type"], q["prompt"]) == (
        "code", "S256", "offline", "consent")
    assert q["scope"] == drive.url + "/auth/drive.file"
    assert len(q["state"]) == 22 and len(q["code_challenge"]) == 43
    exchange = next(r for r in drive.requests if r["path"] == "/token")
    assert exchange["headers"]["authorization"] == "Basic " + base64.b64encode(b"test-client.apps:test-secret").decode()
    assert dict(form_pairs(exchange["body"]))["code"] == drive.auth_code  # decoded before use
    messages = [e[1] for e in result["log"]]
    assert "Invalid CSRF token" in messages and "OAuth2 flow completed successfully" in messages
    assert "rt-signed-in" not in json.dumps(result["log"])


@pytest.mark.parametrize("script,sentence,browser_body", [
    ({"auth_error": "access_denied"}, "OAuth error: access_denied", "Authorization failed: access_denied"),
    ({"give_refresh_token": False}, "No refresh token received", ""),
    ({"exchange_reply": (400, '{"error":"invalid_grant","error_description":"Bad code"}')},
     "Token exchange failed: Server returned error response: invalid_grant: Bad code",
     "Authorization failed: Server returned error response: invalid_grant: Bad code"),
])
def test_sign_in_ends_with_the_sentence(host, drive, tmp_path, script, sentence, browser_body):
    for k, v in script.items():
        setattr(drive, k, v)
    result, seen = sign_in(host, drive, tmp_path, ["follow"])
    assert isinstance(result, HostError) and str(result).startswith(sentence), result
    assert seen["steps"][0]["body"].startswith(browser_body)


def test_sign_in_times_out(host, drive, tmp_path):
    started = time.monotonic()
    result, _ = sign_in(host, drive, tmp_path, [], wait_ms=1500)
    assert str(result) == "OAuth flow timed out. Please try again."
    assert time.monotonic() - started < 10


def test_listener_takes_the_next_free_port(host):
    ports = [free_port() for _ in range(3)]
    held = []
    try:
        for p in ports[:2]:
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            s.listen(1)
            held.append(s)
        assert host.call("drive_start_callback_listener", ports=ports)["port"] == ports[2]
        with pytest.raises(HostError) as e:
            host.call("drive_start_callback_listener", ports=ports[:2])
        assert str(e.value) == f"Failed to start OAuth callback server on any port ([{ports[0]}, {ports[1]}])"
    finally:
        for s in held:
            s.close()
