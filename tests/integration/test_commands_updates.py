"""The update commands, through the test host's dispatcher: a loopback HTTPS server with a
throwaway authority serves "latest.json" and a package signed in the minisign format by Python's
own Ed25519 (not ours); a stand-in pkexec first on PATH records its arguments and "installs" the
package into a folder the test looks at."""
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import Host, HostError

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_drive import make_certificates  # noqa: E402

WAITING = "Backups are waiting to run. Let them finish, then update."
RUNNING = "A backup is running. Wait for it to finish, or cancel it, then update."
NO_UPDATE = "No update is available."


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


class UpdateServer:
    """Serves /latest.json (self.manifest), the package (self.package, or self.served when it
    differs from what was signed) at /tuckvault.deb, with or without a Content-Length, and
    answers 404 for anything else. `hold` keeps the package back until it is set."""

    def __init__(self, folder):
        self.ca_file, cert, key = (str(p) for p in make_certificates(folder))
        self.manifest = None
        self.package = b""
        self.served = None
        self.content_length = True
        self.hold = None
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
                    return self.answer(body, length=server.content_length)
                self.answer(b"no such file", status=404)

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
              prehashed=True):
        self.package = bytes(range(256)) * 1200  # 300 KiB: many pieces
        self.manifest = {"version": version, "url": self.url + path,
                         "signature": key.sign(self.package, prehashed)}
        if notes is not None:
            self.manifest["notes"] = notes

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


STAND_IN_PKEXEC = """#!/usr/bin/python3
import json, os, shutil, stat, sys
args = sys.argv[1:]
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
    env = {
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
        ("1.4.0-rc.1", "A pre-release of this version", (False, "1.4.0", "")),
    ]
    for version, notes, (available, new, shown) in cases:
        server.offer(key, version=version, notes=notes)
        reply = host.call("invoke", name="check_for_update")
        assert list(reply) == ["available", "currentVersion", "newVersion", "notes"]
        assert reply == {"available": available, "currentVersion": "1.4.0", "newVersion": new,
                         "notes": shown}, version
    server.manifest = {"version": "1.5", "url": server.url + "/tuckvault.deb", "signature": ""}
    with pytest.raises(HostError, match='names a version TuckVault cannot read: "1.5"'):
        host.call("invoke", name="check_for_update")
    assert "/tuckvault.deb" not in server.requests  # checking downloads nothing


def test_without_an_update_server_nothing_is_offered(tmp_path):
    host = Host(tmp_path)
    try:
        assert host.call("invoke", name="check_for_update") == {
            "available": False, "currentVersion": "1.4.0", "newVersion": "1.4.0", "notes": ""}
        with pytest.raises(HostError, match=f"^{NO_UPDATE}$"):
            host.call("invoke", name="install_update")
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


def test_a_tampered_package_is_refused_and_runs_may_start_again(updates):
    host, server, key, tmp_path = updates
    server.offer(key)
    tampered = bytearray(server.package)
    tampered[100_000] ^= 0x01
    server.served = bytes(tampered)
    server.hold = threading.Event()
    host.call("invoke_later", name="install_update")
    # While the install holds its mark (here, waiting for the package), no run can claim.
    for _ in range(200):
        if "/tuckvault.deb" in server.requests:
            break
        threading.Event().wait(0.05)
    with pytest.raises(HostError, match="^busy: "):
        host.call("claim_folder", kind="Backup", job_id="j1", job_name="Photos", folder="/mnt/b")
    with pytest.raises(HostError, match=RUNNING):
        host.call("invoke", name="install_update")
    server.hold.set()
    while not any(e["event"] == "invoke-answer" for e in host.events):
        threading.Event().wait(0.05)
        host.call("list_ops")
    [answer] = [e["payload"] for e in host.events if e["event"] == "invoke-answer"]
    assert "does not match the downloaded package" in answer["err"]
    assert pkexec_calls(tmp_path) == []
    assert os.listdir(tmp_path / "installed") == []
    assert claim_succeeds(host)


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
