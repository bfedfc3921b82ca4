"""Fixtures that drive the test host (tests/host) over JSON lines."""
import json
import os
import subprocess
import threading

import pytest

HOST = os.environ.get("TUCKVAULT_TEST_HOST") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tuckvault-test-host")


class HostError(Exception):
    """The host answered {"err": ...}; the sentence is the exception's text."""


class Host:
    def __init__(self, config_dir, extra_env=None):
        env = dict(os.environ)
        env["TUCKVAULT_CONFIG_DIR"] = str(config_dir)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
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
