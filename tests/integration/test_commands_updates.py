"""The update commands, through the test host's dispatcher: a loopback HTTPS server with a
throwaway authority serves "latest.json" and a real .deb (made by dpkg-deb) signed in the
minisign format by Python's own Ed25519 (not ours); a stand-in pkexec first on PATH records its
arguments and "installs" the package into a folder the test looks at."""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import Host, HostError

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_drive import make_certificates  # noqa: E402

WAITING = "Backups are waiting to run. Let them finish, then update."
RUNNING = "A backup is running. Wait for it to finish, or cancel it, then update."
NO_UPDATE = "No update is available."
NO_UPDATER = ("This build of TuckVault does not check for updates: it was built without an update "
              "address. Updates come with the package it was installed from.")


class MinisignKey:
    """A throwaway minisign key: the build setting's form and signatures as minisign makes them."""

    def __init__(self):
        self.secret = Ed25519PrivateKey.generate()
        self.key_id = secrets.token_bytes(8)
        pk = self.secret.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)
        text = (f"untrusted comment: minisign public key {self.key_id[::-1].hex().upper()}\n"
                + base64.b64encode(b"Ed" + self.key_id + pk).decode() + "\n")
        self.setting = base64.b64encode(text.encode()).decode()

    def sign(self, package, prehashed=True):
        message = hashlib.blake2b(package, digest_size=64).digest() if prehashed else package
        sig = self.secret.sign(message)
        trusted = "timestamp:1700000000\tfile:tuckvault_1.5.0_amd64.deb"
        glob = self.secret.sign(sig + trusted.encode())
        return ("untrusted comment: signature from minisign secret key\n"
                + base64.b64encode((b"ED" if prehashed else b"Ed") + self.key_id + sig).decode()
                + f"\ntrusted comment: {trusted}\n" + base64.b64encode(glob).decode() + "\n")


def make_deb(version):
    """The bytes of a real package "tuckvault" of this version, holding 300 KiB stored
    uncompressed (so it arrives in many pieces)."""
    with tempfile.TemporaryDirectory() as folder:
        root = os.path.join(folder, "root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "share", "tuckvault"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as control:
            control.write(f"Package: tuckvault\nVersion: {version}\nArchitecture: all\n"
                          "Maintainer: Test <test@example.invalid>\nDescription: test package\n")
        with open(os.path.join(root, "usr", "share", "tuckvault", "payload"), "wb") as payload:
            payload.write(bytes(range(256)) * 1200)
        deb = os.path.join(folder, "package.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb],
                       check=True, capture_output=True)
        with open(deb, "rb") as built:
            return built.read()


class UpdateServer:
    """Serves /latest.json (self.manifest), the package (self.package, or self.served when it
    differs from what was signed) at /tuckvault.deb, with or without a Content-Length, and
    answers 404 for anything else. `hold` keeps the package back until it is set; `trickle`
    (bytes, seconds) sends it that many bytes at a time with that pause between."""

    def __init__(self, folder):
        self.ca_file, cert, key = (str(p) for p in make_certificates(folder))
        self.manifest = None
        self.package = b""
        self.served = None
        self.content_length = True
        self.hold = None
        self.trickle = None
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                if self.path == "/latest.json":
                    return self.answer(json.dumps(server.manifest).encode())
                if self.path == "/tuckvault.deb":
                    if server.hold is not None:
                        server.hold.wait(30)
                    body = server.served if server.served is not None else server.package
                    if server.trickle:
                        return self.trickle(body, *server.trickle)
                    return self.answer(body, length=server.content_length)
                self.answer(b"no such file", status=404)

            def trickle(self, body, size, pause):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                deadline = time.monotonic() + 60  # the test's own bound
                try:
                    for at in range(0, len(body), size):
                        if time.monotonic() > deadline:
                            return
                        self.wfile.write(body[at:at + size])
                        self.wfile.flush()
                        time.sleep(pause)
                except OSError:
                    pass  # the client gave up

            def answer(self, body, status=200, length=True):
                self.send_response(status)
                if length:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for at in range(0, len(body), 8192):
                    self.wfile.write(body[at:at + 8192])
                    self.wfile.flush()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://localhost:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def offer(self, key, version="1.5.0", notes="Faster restores.", path="/tuckvault.deb",
              prehashed=True, package_version=None):
        self.package = make_deb(package_version or version)
        self.manifest = {"version": version, "url": self.url + path,
                         "signature": key.sign(self.package, prehashed)}
        if notes is not None:
            self.manifest["notes"] = notes

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


STAND_IN_PKEXEC = """#!/usr/bin/python3
import json, os, shutil, stat, sys, time
args = sys.argv[1:]
hold = os.environ.get("TEST_PKEXEC_HOLD")
if hold:  # tell the test the install has started, and wait until it lets go
    open(hold + ".started", "w").close()
    for _ in range(600):
        if os.path.exists(hold):
            break
        time.sleep(0.05)
record = {"args": args}
if len(args) == 3 and os.path.isfile(args[2]):
    record["file_mode"] = stat.S_IMODE(os.stat(args[2]).st_mode)
    record["folder_mode"] = stat.S_IMODE(os.stat(os.path.dirname(args[2])).st_mode)
    shutil.copy(args[2], os.path.join(os.environ["TEST_INSTALLED_DIR"], "installed.deb"))
with open(os.environ["TEST_PKEXEC_LOG"], "a") as log:
    log.write(json.dumps(record) + "\\n")
"""


@pytest.fixture
def updates(tmp_path):
    server = UpdateServer(tmp_path)
    key = MinisignKey()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pkexec").write_text(STAND_IN_PKEXEC)
    (bin_dir / "pkexec").chmod(0o755)
    installed = tmp_path / "installed"
    installed.mkdir()
    (tmp_path / "tmp").mkdir()
    env = {
        "TMPDIR": str(tmp_path / "tmp"),
        "PATH": f"{bin_dir}:{os.environ['PATH']}",
        "TUCKVAULT_TEST_UPDATE_MANIFEST_URL": server.url + "/latest.json",
        "TUCKVAULT_TEST_UPDATE_PUBLIC_KEY": key.setting,
        "TUCKVAULT_TEST_UPDATE_CA_FILE": server.ca_file,
        "TEST_PKEXEC_LOG": str(tmp_path / "pkexec.log"),
        "TEST_INSTALLED_DIR": str(installed),
    }
    config = tmp_path / "config"
    config.mkdir()
    host = Host(config, env)
    host.config_dir, host.env = config, env  # for a test that starts it again with more
    yield host, server, key, tmp_path
    host.close()
    server.close()


def pkexec_calls(tmp_path):
    log = tmp_path / "pkexec.log"
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def install_until_exit(host):
    """install_update when it succeeds: the host restarts (ends) instead of answering; the
    events it wrote, and its exit status."""
    host.proc.stdin.write(json.dumps({"id": 999, "op": "invoke",
                                      "args": {"name": "install_update"}}) + "\n")
    host.proc.stdin.flush()
    events = []
    for line in host.proc.stdout:
        msg = json.loads(line)
        assert "event" in msg, f"install_update answered instead of restarting: {msg}"
        events.append(msg)
    return events, host.proc.wait(10)


def claim_succeeds(host):
    claim = host.call("claim_folder", kind="Backup", job_id="j1", job_name="Photos",
                      folder="/mnt/b")
    host.call("release_claim", claim=claim["claim"])
    return True


def test_check_offers_only_a_newer_version_with_its_notes(updates):
    host, server, key, _ = updates
    cases = [  # version, notes in the manifest, expected reply
        ("1.5.0", "Faster restores.", (True, "1.5.0", "Faster restores.")),
        ("1.4.1-beta.2", None, (True, "1.4.1-beta.2", "")),
        ("1.10.0", "", (True, "1.10.0", "")),
        ("1.4.0", "Same version", (False, "1.4.0", "")),
        ("1.3.9", "Older", (False, "1.4.0", "")),
        # The package is a .deb, so the order is dpkg's: a Debian revision or a "+" suffix
        # comes after the bare version, "~" before it, and an epoch outweighs everything.
        ("1.4.0-1", "A Debian revision", (True, "1.4.0-1", "A Debian revision")),
        ("1.4.0+deb12u1", None, (True, "1.4.0+deb12u1", "")),
        ("1:1.0", None, (True, "1:1.0", "")),
        ("1.5", None, (True, "1.5", "")),
        ("1.4.0~rc.1", "A pre-release of this version", (False, "1.4.0", "")),
        ("1.4.0-0", "The same version, revision 0", (False, "1.4.0", "")),
        ("0:1.4.0", None, (False, "1.4.0", "")),
    ]
    for version, notes, (available, new, shown) in cases:
        # What dpkg on this machine says, so the table cannot drift from the order it states.
        assert available == (subprocess.run(["dpkg", "--compare-versions", version, "gt",
                                             "1.4.0"]).returncode == 0), version
        server.offer(key, version=version, notes=notes)
        reply = host.call("invoke", name="check_for_update")
        assert list(reply) == ["available", "currentVersion", "newVersion", "notes"]
        assert reply == {"available": available, "currentVersion": "1.4.0", "newVersion": new,
                         "notes": shown}, version
    for unreadable in ("v1.5", "1.5 ", "1.5-", "a:1.5"):
        server.manifest = {"version": unreadable, "url": server.url + "/tuckvault.deb",
                           "signature": ""}
        with pytest.raises(HostError, match=f'names a version TuckVault cannot read: "{unreadable}"'):
            host.call("invoke", name="check_for_update")
    assert "/tuckvault.deb" not in server.requests  # checking downloads nothing


def test_without_an_update_server_no_check_says_up_to_date(tmp_path):
    # A check that could not be made is refused with why, never answered "nothing newer".
    host = Host(tmp_path)
    try:
        for command in ("check_for_update", "install_update"):
            with pytest.raises(HostError, match=f"^{NO_UPDATER}$"):
                host.call("invoke", name=command)
        assert claim_succeeds(host)
    finally:
        host.close()


@pytest.mark.parametrize("content_length,prehashed", [(True, True), (False, False)])
def test_install_downloads_verifies_installs_and_restarts(updates, content_length, prehashed):
    host, server, key, tmp_path = updates
    server.offer(key, prehashed=prehashed)
    server.content_length = content_length
    events, status = install_until_exit(host)
    assert status == 0
    assert events[-1] == {"event": "restarted", "payload": {}}
    progress = [e["payload"] for e in events if e["event"] == "update-download-progress"]
    assert len(progress) > 1 and all(list(p) == ["downloaded", "total"] for p in progress)
    counts = [p["downloaded"] for p in progress]
    assert counts == sorted(set(counts)) and counts[-1] == len(server.package)
    expected_total = len(server.package) if content_length else None
    assert all(p["total"] == expected_total for p in progress)
    [call] = pkexec_calls(tmp_path)
    assert call["args"][:2] == ["/usr/bin/dpkg", "-i"] and len(call["args"]) == 3
    assert call["file_mode"] == 0o600 and call["folder_mode"] == 0o700
    assert (tmp_path / "installed" / "installed.deb").read_bytes() == server.package
    assert not os.path.exists(os.path.dirname(call["args"][2]))  # the private copy is gone


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.05)


def install_answer(host, seconds=30):
    """The answer of an install_update started with invoke_later."""
    def answered():
        host.call("list_ops")
        return any(e["event"] == "invoke-answer" for e in host.events)
    wait_for(answered, seconds)
    [answer] = [e["payload"] for e in host.events if e["event"] == "invoke-answer"]
    return answer


def test_a_tampered_package_is_refused_and_runs_may_start_again(updates):
    host, server, key, tmp_path = updates
    server.offer(key)
    tampered = bytearray(server.package)
    tampered[100_000] ^= 0x01
    server.served = bytes(tampered)
    server.hold = threading.Event()
    host.call("invoke_later", name="install_update")
    wait_for(lambda: "/tuckvault.deb" in server.requests)
    # Downloading holds no mark: backups go on; a second install is still turned away.
    assert claim_succeeds(host)
    with pytest.raises(HostError, match=RUNNING):
        host.call("invoke", name="install_update")
    server.hold.set()
    assert "does not match the downloaded package" in install_answer(host)["err"]
    assert pkexec_calls(tmp_path) == []
    assert os.listdir(tmp_path / "installed") == []
    assert claim_succeeds(host)


@pytest.mark.parametrize("offered,inside,why", [
    ("1.5.0", "1.3.0", "its package holds version 1.3.0, which is not newer than this 1.4.0"),
    ("1.5.0", "1.4.0", "its package holds version 1.4.0, which is not newer than this 1.4.0"),
    ("1.5.0", "1.6.0", "its package holds version 1.6.0, not the 1.5.0 that was offered"),
])
def test_a_signed_package_of_another_version_than_offered_is_not_installed(
        updates, offered, inside, why):
    host, server, key, tmp_path = updates
    server.offer(key, version=offered, package_version=inside)
    with pytest.raises(HostError, match=f"^The update was not installed: {why}.$"):
        host.call("invoke", name="install_update")
    assert pkexec_calls(tmp_path) == []
    assert os.listdir(tmp_path / "installed") == []
    assert os.listdir(tmp_path / "tmp") == []  # the staged copy is gone
    assert claim_succeeds(host)


def test_the_mark_is_held_only_while_the_package_installs(updates):
    host, server, key, tmp_path = updates
    server.offer(key)
    hold = tmp_path / "pkexec-hold"
    host.close()
    host = Host(host.config_dir, {**host.env, "TEST_PKEXEC_HOLD": str(hold)})
    try:
        host.call("invoke_later", name="install_update")
        wait_for(lambda: os.path.exists(str(hold) + ".started"))
        with pytest.raises(HostError, match="^busy: TuckVault is installing an update"):
            host.call("claim_folder", kind="Backup", job_id="j1", job_name="Photos",
                      folder="/mnt/b")
        hold.touch()
        wait_for(lambda: host.proc.poll() is not None)  # installed: the host restarts (ends)
        assert (tmp_path / "installed" / "installed.deb").read_bytes() == server.package
    finally:
        host.close()


SLOW = "TUCKVAULT_TEST_UPDATE_LIMITS"


@pytest.mark.parametrize("limits,trickle,why", [
    # 2 bytes a second against a floor of 1000 bytes a second over 2 s.
    ("1000,2,600", (2, 1.0), "Operation too slow"),
    # Above the floor, but the whole package takes longer than the 3 s bound.
    ("1000,2,3", (4096, 0.1), "Operation timed out"),
])
def test_a_slow_server_is_given_up_and_holds_up_no_backup(updates, limits, trickle, why):
    host, server, key, tmp_path = updates
    server.offer(key)
    server.trickle = trickle
    host.close()
    host = Host(host.config_dir, {**host.env, SLOW: limits})
    try:
        started = time.monotonic()
        host.call("invoke_later", name="install_update")
        wait_for(lambda: "/tuckvault.deb" in server.requests)
        assert claim_succeeds(host)
        answer = install_answer(host)
        assert answer["err"].startswith("The update could not be downloaded: ") and why in answer["err"]
        assert time.monotonic() - started < 20
        assert pkexec_calls(tmp_path) == []
    finally:
        host.close()


def test_a_person_can_cancel_the_download(updates):
    host, server, key, tmp_path = updates
    server.offer(key)
    server.trickle = (2, 0.5)
    assert host.call("invoke", name="cancel_update") is None  # nothing to cancel
    host.call("invoke_later", name="install_update")
    wait_for(lambda: "/tuckvault.deb" in server.requests)
    assert host.call("invoke", name="cancel_update") is None
    assert install_answer(host, seconds=5)["err"] == "The update download was cancelled."
    assert pkexec_calls(tmp_path) == []
    # The next install starts afresh, not cancelled.
    server.trickle = None
    events, status = install_until_exit(host)
    assert status == 0 and events[-1]["event"] == "restarted"


def test_refusals_come_in_order_before_any_network_access(updates):
    host, server, key, _ = updates
    server.offer(key)
    host.call("start_run_coordination")
    assert host.call("queue_backup", job_id="j1", trigger="manual") == "Accepted"
    claim = host.call("claim_folder", kind="Restore", job_id="j2", job_name="Music",
                      folder="/mnt/c")
    with pytest.raises(HostError, match=f"^{WAITING}$"):
        host.call("invoke", name="install_update")
    host.call("take_next_run")
    with pytest.raises(HostError, match=f"^{RUNNING}$"):
        host.call("invoke", name="install_update")
    assert server.requests == []
    host.call("release_claim", claim=claim["claim"])
    server.manifest["version"] = "1.4.0"
    with pytest.raises(HostError, match=f"^{NO_UPDATE}$"):
        host.call("invoke", name="install_update")
    assert server.requests == ["/latest.json"]
    assert claim_succeeds(host)


def test_a_package_answering_404_gives_the_status_sentence(updates):
    host, server, key, tmp_path = updates
    server.offer(key, path="/gone.deb")
    with pytest.raises(HostError,
                       match="^Download request failed with status: 404 Not Found$"):
        host.call("invoke", name="install_update")
    assert not any(e["event"] == "update-download-progress" for e in host.events)
    assert pkexec_calls(tmp_path) == []
    assert claim_succeeds(host)
