"""Driving the real window with the keyboard alone, reading back what the page tells (observe.js):
where the focus is, which dialogs are open, the status line."""
import json
import os
import pathlib
import time

from conftest import ROOT, give_focus, run

OBSERVE = (pathlib.Path(__file__).resolve().parent / "observe.js").read_text()
# Where the window tests keep their pictures for a person to look at: the shipping build's folder
# unless a run of another build names its own.
SHOTS_ROOT = pathlib.Path(os.environ.get("TUCKVAULT_WINDOW_SHOTS") or ROOT / "build" / "window-shots")


def observing(jobs=()):
    """The page script for a launch that is driven by keys; `jobs` are made on its first start."""
    return f"const SETUP = {json.dumps({'jobs': list(jobs)})};\n{OBSERVE}"


class Keyboard:
    def __init__(self, program, window):
        self.program, self.window = program, window
        program.report("observing", timeout=30)
        self.take_focus()

    def take_focus(self):
        give_focus(self.window)

    def latest(self, name):
        """(sequence number, value) of the page's latest report `name`, or (0, None)."""
        found = [r for r in self.program.reports() if r[0] == name]
        return (found[-1][1], found[-1][2]) if found else (0, None)

    def wait(self, name, check, what, timeout=20):
        """The value of the latest report `name` once it satisfies `check`. A report may carry
        None (no error line, no settings open), so `check` sees it too: one that reads into the
        value says so itself."""
        deadline = time.monotonic() + timeout
        while True:
            seq, value = self.latest(name)
            if seq and check(value):
                return value
            assert time.monotonic() < deadline and self.program.proc.poll() is None, \
                f"{what}; the page's last {name}: {value}"
            time.sleep(0.05)

    def press(self, *keys):
        run("xdotool", "key", "--delay", "40", *keys)

    def type(self, text):
        run("xdotool", "type", "--delay", "20", text)

    def click(self, place):
        """A click of the mouse on `place`, a focused element as the page told it."""
        x, y = place["at"]
        run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def focused(self):
        return self.latest("focus")[1]

    def step(self, key):
        """One key that moves the focus; waits until the page says where it went."""
        before = self.latest("focus")[0]
        self.press(key)
        deadline = time.monotonic() + 2
        while self.latest("focus")[0] == before and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.focused()

    def tab_to(self, check, what, limit=60, key="Tab"):
        """Tabs until the focused element satisfies `check`; fails after `limit` steps."""
        now = self.focused()
        for _ in range(limit):
            if now and check(now):
                return now
            now = self.step(key)
        raise AssertionError(f"Tab never reached {what}; last: {now}")

    def dialogs(self):
        return self.latest("dialogs")[1] or []

    def wait_dialogs(self, expected, timeout=10):
        return self.wait("dialogs", lambda d: d == expected, f"the open dialogs to be {expected}",
                         timeout)


def labelled(text):
    return lambda f: f["label"] == text
