"""Fixtures that start the real program under the X display the tests run in (xvfb-run), each
launch with a session bus, home and configuration folders of its own, and read what it shows:
its windows through xdotool/xwininfo, its page through the page-script hook (the page's console
lines on standard output), its log file."""
import glob
import json
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = os.environ.get("TUCKVAULT_PROGRAM") or str(ROOT / "build" / "tuckvault")
ARTIFACTS = pathlib.Path(__file__).resolve().parent / "artifacts"

# What every page script starts with: report(...) writes one line the test reads back.
PRELUDE = """
const report = (...values) => console.log("TEST " + JSON.stringify(values));
const tv = window.__TUCKVAULT__;
"""
CONSOLE = re.compile(r"CONSOLE \w+ TEST (.*)$")

# What a test's page script may start with: a pause, the page's elements, and a wait for a
# condition that fails with what it waited for.
PAGE_HELPERS = r"""
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
async function until(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(40);
  }
}
const rect = (n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round); };
"""


def pytest_collection_modifyitems(items):
    if not os.environ.get("DISPLAY"):
        skip = pytest.mark.skip(reason="the window tests run under xvfb-run (no DISPLAY)")
        for item in items:
            item.add_marker(skip)


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, check=check, timeout=30)


def start_window_manager():
    """A window manager for the display, unless one runs (then None): Alt+F4, size limits,
    placement."""
    if not os.environ.get("DISPLAY") or run("wmctrl", "-m", check=False).returncode == 0:
        return None
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while run("wmctrl", "-m", check=False).returncode != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    return wm


@pytest.fixture(scope="session", autouse=True)
def window_manager():
    wm = start_window_manager()
    yield
    if wm:
        wm.terminate()
        wm.wait()


class SessionBus:
    """A dbus-daemon of its own, so one test's single-instance guard meets no other test's."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def bus():
    b = SessionBus()
    yield b
    b.close()


class StandIn:
    """A stand-in desktop service (one of the fake_*.py beside this file) on a test's session
    bus, started and ready; its output read line by line."""

    def __init__(self, script, bus, *args):
        self.proc = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).with_name(script)),
                                      bus.address, *args], stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, word, timeout=20):
        """The rest of the next line that starts with `word`, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the stand-in never said {word!r}") from None
            first, _, rest = line.partition(" ")
            if first == word:
                return rest

    def quiet(self, word, seconds):
        """True when no line starting with `word` comes within `seconds`."""
        try:
            self.next(word, timeout=seconds)
            return False
        except AssertionError:
            return True

    def close(self):
        self.proc.terminate()
        self.proc.wait()


@pytest.fixture
def stand_in():
    """stand_in(script, bus, *args) starts a stand-in service; each is ended after the test."""
    started = []

    def start(*args):
        started.append(StandIn(*args))
        return started[-1]

    yield start
    for service in started:
        service.close()


@pytest.fixture
def tray_host(bus, stand_in):
    """The desktop's tray host: a StatusNotifierWatcher with a host registered."""
    return stand_in("fake_watcher.py", bus)


class Home:
    """The user's folders for a launch."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.config = root / "config"
        self.data = root / "data"
        self.cache = root / "cache"
        self.runtime = root / "runtime"
        for p in (self.config, self.data, self.cache, self.runtime):
            p.mkdir(parents=True, exist_ok=True)
        self.runtime.chmod(0o700)

    def env(self):
        return {"HOME": str(self.root), "XDG_CONFIG_HOME": str(self.config),
                "XDG_DATA_HOME": str(self.data), "XDG_CACHE_HOME": str(self.cache),
                "XDG_RUNTIME_DIR": str(self.runtime)}


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path / "home")


class Launch:
    """One run of the program; its standard output and error are collected line by line."""

    def __init__(self, home, bus=None, args=(), page_script=None, config_dir=None, env=None):
        self.home = home
        self.config_dir = config_dir
        e = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        e.update(home.env())
        e.update({"NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", "TUCKVAULT_CONFIG_DIR": ""})
        if bus:
            e["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        if config_dir:
            e["TUCKVAULT_CONFIG_DIR"] = str(config_dir)
        if page_script is not None:
            script = home.root / f"page-{time.monotonic_ns()}.js"
            script.write_text(PRELUDE + page_script)
            e["TUCKVAULT_TEST_PAGE_SCRIPT"] = str(script)
        e.update(env or {})
        self.lines = []
        self.changed = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=e, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def reports(self):
        with self.changed:
            return [json.loads(m.group(1)) for m in map(CONSOLE.search, self.lines) if m]

    def report(self, name, timeout=20):
        """The values of the first page report named `name`, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for values in (json.loads(m.group(1))
                               for m in map(CONSOLE.search, self.lines) if m):
                    if values and values[0] == name:
                        return values[1:]
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no page report {name!r}; output:\n" +
                                         "\n".join(self.lines[-40:]))
                self.changed.wait(min(left, 0.2))

    def window(self, timeout=20):
        """The id of the window "TuckVault" of this process, mapped or not."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # The process also owns GTK's hidden leader window and the tray's fallback icon,
            # both small: the window "main" is the large one. A window that went away between
            # the search and the look at it (one made and dropped at start) is passed over.
            found = run("xdotool", "search", "--pid", str(self.proc.pid), "--name", "^TuckVault$",
                        check=False).stdout.split()
            large = [w for w in found if (geometry(w, check=False) or (0, 0, 0))[2] >= 400]
            if large:
                return large[0]
            time.sleep(0.1)
        raise AssertionError("the program showed no window named TuckVault")

    def log_text(self):
        base = self.config_dir if self.config_dir else self.home.config
        return "".join(pathlib.Path(p).read_text(errors="replace")
                       for p in sorted(glob.glob(str(base / "TuckVault" / "logs" / "backup.log.*"))))

    def wait_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while text not in self.log_text():
            if time.monotonic() > deadline:
                raise AssertionError(f"the log never said {text!r}:\n{self.log_text()[-3000:]}")
            time.sleep(0.1)

    def wait_exit(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def launch():
    """launch(home, ...) starts the program; every launch is ended after the test."""
    started = []

    def start(*args, **kwargs):
        program = Launch(*args, **kwargs)
        started.append(program)
        return program

    yield start
    for program in started:
        program.stop()


def give_focus(window):
    """Asks until `window` has the focus: a window just mapped may not take it at the first
    asking, and a window manager just started may not yet say what it supports."""
    deadline = time.monotonic() + 10
    while run("xdotool", "getwindowfocus", "-f", check=False).stdout.strip() != window:
        assert time.monotonic() < deadline, f"window {window} never took the focus"
        run("xdotool", "windowactivate", window, check=False)
        run("xdotool", "windowfocus", window, check=False)
        time.sleep(0.2)


def press(window, *keys):
    """Keys typed into `window` once it has the focus."""
    give_focus(window)
    time.sleep(0.3)
    run("xdotool", "key", "--delay", "50", *keys)


def windows_named(program, title, at_least=1, timeout=10):
    """The program's visible windows whose title matches `title`, once there are `at_least`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = run("xdotool", "search", "--onlyvisible", "--pid", str(program.proc.pid),
                    "--name", title, check=False).stdout.split()
        if len(found) >= at_least:
            return found
        time.sleep(0.1)
    raise AssertionError(f"fewer than {at_least} windows {title!r} showed")


def map_state(window):
    out = run("xwininfo", "-id", window).stdout
    return re.search(r"Map State: (\w+)", out).group(1)


def wait_map_state(window, state, timeout=10):
    deadline = time.monotonic() + timeout
    while map_state(window) != state:
        if time.monotonic() > deadline:
            raise AssertionError(f"window {window} stayed {map_state(window)}, not {state}")
        time.sleep(0.1)


def geometry(window, check=True):
    """(x, y, width, height) of the window's own area, in root coordinates; None for a window
    already gone, unless `check`."""
    done = run("xwininfo", "-id", window, check=check)
    if done.returncode != 0:
        return None
    out = done.stdout
    value = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
            value("Height"))


def screen_size():
    out = run("xwininfo", "-root").stdout
    return (int(re.search(r"Width: (\d+)", out).group(1)),
            int(re.search(r"Height: (\d+)", out).group(1)))


@pytest.fixture(scope="session")
def artifacts():
    ARTIFACTS.mkdir(exist_ok=True)
    return ARTIFACTS


def have(tool):
    return shutil.which(tool) is not None
