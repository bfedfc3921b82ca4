"""Fixtures that drive the test host (tests/host) over JSON lines."""
import html
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import pytest

HOST = os.environ.get("TUCKVAULT_TEST_HOST") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tuckvault-test-host")


# Modules whose tests must not run beside others: the drive monitor's tests watch every mount
# of the machine, so another test's tmpfs or loop mount would reach them as a drive arriving.
SERIAL_MODULES = {"test_triggers", "test_drives"}


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: runs alone, after the tests that run side by side")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.module.__name__.rsplit(".", 1)[-1] in SERIAL_MODULES:
            item.add_marker(pytest.mark.serial)


class HostError(Exception):
    """The host answered {"err": ...}; the sentence is the exception's text."""


class Host:
    def __init__(self, config_dir, extra_env=None, prefix=(), program=HOST):
        """`prefix` goes before the host's command line (unprivileged_host() gives one)."""
        env = dict(os.environ)
        env["TUCKVAULT_CONFIG_DIR"] = str(config_dir)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([*prefix, program], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.next_id = 0
        self.events = []

    def call(self, op, **args):
        """Sends one request; collects events until its reply; returns the ok value."""
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "op": op, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"test host exited during {op} (code {self.proc.poll()})")
            msg = json.loads(line)
            if "event" in msg:
                self.events.append(msg)
                continue
            assert msg["id"] == self.next_id
            if "err" in msg:
                raise HostError(msg["err"])
            return msg["ok"]

    def call_within(self, seconds, op, **args):
        """call() for an op that must not hang (on a pipe in a file's place, say): when no answer
        has come after `seconds`, the host is killed and the call fails instead of waiting."""
        timer = threading.Timer(seconds, self.proc.kill)
        timer.start()
        try:
            return self.call(op, **args)
        finally:
            timer.cancel()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


# ---- an ordinary user: the tests run as root, who may read and remove what a user cannot ----

UNPRIVILEGED = 65534  # uid and gid


def as_unprivileged():
    """The prefix that starts a host as the unprivileged user (nothing when already not root)."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}", "--clear-groups"]


def give_to_unprivileged(path):
    """Makes the unprivileged user the owner of everything under `path` (when we are root)."""
    if os.geteuid() != 0:
        return
    os.chown(path, UNPRIVILEGED, UNPRIVILEGED, follow_symlinks=False)
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(top, name), UNPRIVILEGED, UNPRIVILEGED, follow_symlinks=False)


def reachable_copy(path, folder):
    """A copy in `folder` of a file or folder of the checkout, owned by the unprivileged user.
    The checkout may lie where that user cannot enter (a clone under /root, a folder made by
    mktemp -d), so whatever such a user runs is copied into the test's own folder first."""
    path = pathlib.Path(path).resolve()
    target = pathlib.Path(folder) / path.name
    if path.is_dir():
        shutil.copytree(path, target, symlinks=True)
    else:
        shutil.copy2(path, target)
    give_to_unprivileged(target)
    return target


def unprivileged_host(config_dir, extra_env, folder):
    """A host run as the unprivileged user, from its own copy of the program in `folder` (a
    folder that user owns, such as unprivileged_dir)."""
    return Host(config_dir, extra_env, prefix=as_unprivileged(),
                program=reachable_copy(HOST, folder) if os.geteuid() == 0 else HOST)


@pytest.fixture
def unprivileged_dir():
    """A folder the unprivileged user owns. tmp_path lies in root's own folder, which that user
    cannot enter."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="tuckvault-user-"))
    give_to_unprivileged(d)
    yield d
    for top, dirs, _ in os.walk(d):
        for name in dirs:
            if not os.path.islink(os.path.join(top, name)):
                os.chmod(os.path.join(top, name), 0o700)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def config_dir(tmp_path):
    d = tmp_path / "cfg"
    d.mkdir()
    return d


@pytest.fixture
def host(config_dir):
    h = Host(config_dir)
    yield h
    h.close()


# ---- a real gnome-keyring on a private session bus, for the credential-store tests ----------

def start_bus(tmp_path, config=None):
    args = ["dbus-daemon", "--nofork", "--print-address=1"]
    args += [f"--config-file={config}"] if config else ["--session"]
    bus = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return bus, bus.stdout.readline().strip()


@pytest.fixture
def keyring(tmp_path):
    if not shutil.which("gnome-keyring-daemon"):
        pytest.skip("gnome-keyring-daemon is not installed")
    if not shutil.which("dbus-daemon"):
        pytest.skip("dbus-daemon is not installed")
    home = tmp_path / "home"
    runtime = tmp_path / "run"
    home.mkdir()
    runtime.mkdir(mode=0o700)
    bus, address = start_bus(tmp_path)
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_RUNTIME_DIR=str(runtime), DBUS_SESSION_BUS_ADDRESS=address,
               TUCKVAULT_CREDENTIAL_STORE="secret-service")
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    daemon.stdin.write(b"test")
    daemon.stdin.close()
    deadline = time.time() + 20
    while True:
        owner = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
                               env=env, capture_output=True, text=True).stdout
        if "true" in owner:
            break
        assert time.time() < deadline, "gnome-keyring did not come up"
        time.sleep(0.1)
    yield {"env": env, "daemon": daemon}
    os.kill(daemon.pid, signal.SIGCONT)
    daemon.terminate()
    daemon.wait(10)
    bus.terminate()
    bus.wait(10)


def keyring_host(config_dir, keyring, **extra):
    env = {k: keyring["env"][k] for k in ("HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                          "DBUS_SESSION_BUS_ADDRESS", "TUCKVAULT_CREDENTIAL_STORE")}
    env.update(extra)
    return Host(config_dir, env)


# ---- an S3-compatible server that checks request signatures ---------------------------------

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
NODE_DIR = os.path.join(os.path.dirname(__file__), "..", "node")


class S3rver:
    """@20minutes/s3rver on a loopback port with a folder of its own (tests/node/s3rver.js)."""

    def __init__(self, folder, access_key_id="AKIDTUCKVAULT", secret="test secret key",
                 buckets=("backups",)):
        self.access_key_id, self.secret, self.bucket = access_key_id, secret, buckets[0]
        self.proc = subprocess.Popen(
            ["node", os.path.join(NODE_DIR, "s3rver.js"), str(folder), access_key_id, secret,
             *buckets], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line, "s3rver did not start (run scripts/setup to install tests/node)"
        self.endpoint = f"http://127.0.0.1:{json.loads(line)['port']}"
        self.folder = folder

    def _curl(self, path, *extra):
        # curl signs on its own, so what it reads back is checked by a client that is not ours.
        return subprocess.run(
            ["curl", "-s", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "-u",
             f"{self.access_key_id}:{self.secret}", "-H", "x-amz-content-sha256: " + EMPTY_SHA256,
             *extra, self.endpoint + path], capture_output=True, check=True).stdout

    def get(self, key):
        """The stored object's bytes."""
        return self._curl(f"/{self.bucket}/{urllib.parse.quote(key)}")

    def keys(self):
        """Every key in the bucket, sorted."""
        listing = self._curl(f"/{self.bucket}?list-type=2").decode()
        return sorted(html.unescape(k) for k in re.findall(r"<Key>(.*?)</Key>", listing))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def s3rver(tmp_path):
    server = S3rver(tmp_path / "s3rver")
    yield server
    server.close()


@pytest.fixture
def fake_home_assistant():
    """fake_home_assistant(**scenario) starts a fake Home Assistant (tests/fakes/home_assistant.py);
    every one started is closed after the test."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
    from home_assistant import FakeHomeAssistant

    made = []

    def make(**scenario):
        f = FakeHomeAssistant(scenario)
        made.append(f)
        return f

    yield make
    for f in made:
        f.close()
