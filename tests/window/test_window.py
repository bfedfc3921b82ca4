"""The real window under Xvfb: what it shows, how it closes, how later launches meet it."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import PROGRAM, geometry, map_state, press, run, screen_size, wait_map_state

HOST = os.environ.get("TUCKVAULT_TEST_HOST") or os.path.join(os.path.dirname(PROGRAM), "tuckvault-test-host")

READY = 'report("ready", location.href);'


def test_window_opens_centred_at_its_size_with_its_title_and_keeps_its_minimum(
        launch, home, bus, artifacts):
    program = launch(home, bus, page_script=READY)
    assert program.report("ready") == ["tuckvault://localhost/index.html"]
    window = program.window()
    wait_map_state(window, "IsViewable")
    assert run("xdotool", "getwindowname", window).stdout.strip() == "TuckVault"
    x, y, width, height = geometry(window)
    assert (width, height) == (1080, 704)
    screen_w, screen_h = screen_size()
    # Centred, give or take the window manager's frame.
    assert abs(x + width / 2 - screen_w / 2) <= 40 and abs(y + height / 2 - screen_h / 2) <= 40
    time.sleep(1)  # let the page paint before the picture is taken
    run("import", "-window", "root", str(artifacts / "window.png"))
    run("xdotool", "windowsize", "--sync", window, "400", "300", check=False)
    time.sleep(0.5)
    _, _, width, height = geometry(window)
    assert width >= 820 and height >= 560


def light_share(window):
    """The share of the window's pixels lighter than the page's dark surfaces (a sample of them),
    or None while the window cannot be captured yet."""
    picture = subprocess.run(["import", "-window", window, "ppm:-"], capture_output=True).stdout
    if not picture.startswith(b"P6"):
        return None
    _, size, _, pixels = picture.split(b"\n", 3)
    width, height = map(int, size.split())
    sample = range(0, width * height * 3 - 2, 3 * 101)
    light = sum(1 for i in sample
                if 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2] > 45)
    return light / len(sample)


def test_the_window_is_dark_from_its_first_frame(launch, home, bus, artifacts):
    # Before the page has drawn, the window and the view show their own background: a white or
    # grey frame flashes unless both are the page's dark one.
    program = launch(home, bus, page_script=READY)
    window = program.window()
    shares = []
    ready_at = None
    while ready_at is None or time.monotonic() < ready_at + 0.5:
        share = light_share(window)
        if share is not None:
            shares.append(share)
            if len(shares) == 1:
                run("import", "-window", window, str(artifacts / "window-first-frame.png"))
        if ready_at is None and any(v[0] == "ready" for v in program.reports()):
            ready_at = time.monotonic()
    assert len(shares) >= 3
    assert max(shares) < 0.15, shares


def test_a_window_mapped_before_the_program_draws_it_is_already_dark(launch, home, bus):
    # Between the window's mapping and the program's first draw, the X server shows the window's
    # own background; with none set that is black, a picture of its own on a busy machine. The
    # program is stopped, so the window is mapped again with no draw of the program's after it.
    program = launch(home, bus, page_script=READY)
    window = program.window()
    program.report("ready", timeout=30)
    os.kill(program.proc.pid, signal.SIGSTOP)
    try:
        run("xdotool", "windowunmap", "--sync", window)
        run("xdotool", "windowmap", "--sync", window)
        time.sleep(0.3)
        picture = subprocess.run(["import", "-window", window, "ppm:-"], capture_output=True,
                                 timeout=30).stdout
    finally:
        os.kill(program.proc.pid, signal.SIGCONT)
    _, size, _, pixels = picture.split(b"\n", 3)
    width, height = map(int, size.split())
    middle = (height // 2 * width + width // 2) * 3
    shown = tuple(pixels[middle:middle + 3])
    assert all(abs(a - b) <= 3 for a, b in zip(shown, (0x13, 0x13, 0x11))), shown


def test_the_window_leaves_gtk_gl_unopened(launch, home, bus):
    # GTK's GL side (GLX and the driver behind it) costs start-up time and memory, and nothing in
    # the window draws with it; WebKit's own EGL display is not GTK's.
    program = launch(home, bus, page_script=READY)
    program.report("ready")
    wait_map_state(program.window(), "IsViewable")
    maps = open(f"/proc/{program.proc.pid}/maps").read()
    assert "libGLX_mesa" not in maps


def test_a_file_whose_serving_fails_ends_its_load_at_once_and_the_page_goes_on(
        launch, home, bus):
    # A style sheet: the page's policy lets it load from the program's own files, and a load
    # that is never finished fires neither of its events.
    load_both = """
    const loaded = (path) => new Promise((settle) => {
      const started = performance.now();
      const sheet = document.createElement("link");
      sheet.rel = "stylesheet";
      sheet.href = path;
      sheet.onload = () => settle(["loaded", Math.round(performance.now() - started)]);
      sheet.onerror = () => settle(["failed", Math.round(performance.now() - started)]);
      document.head.append(sheet);
    });
    (async () => report("loads", await loaded("/made-to-fail.css"), await loaded("/styles.css")))();
    """
    program = launch(home, bus, page_script=load_both,
                     env={"TUCKVAULT_TEST_FAILING_ASSET": "/made-to-fail.css"})
    failing, after = program.report("loads", timeout=15)
    assert failing[0] == "failed" and failing[1] < 5000, failing
    assert after[0] == "loaded"
    program.wait_log("serving this file was made to fail")
    assert program.proc.poll() is None


def test_alt_f4_hides_the_window_and_the_program_goes_on(launch, home, bus, tray_host):
    program = launch(home, bus, page_script=READY)
    program.report("ready")
    program.wait_log("The tray icon is shown by the desktop's tray")
    window = program.window()
    wait_map_state(window, "IsViewable")
    press(window, "alt+F4")  # XTEST, as a keyboard: the window manager takes it
    wait_map_state(window, "IsUnMapped")
    time.sleep(0.5)
    assert program.proc.poll() is None


def test_a_second_launch_shows_the_first_and_ends_but_not_with_minimized(launch, home, bus):
    first = launch(home, bus, page_script=READY)
    first.report("ready")
    window = first.window()
    wait_map_state(window, "IsViewable")
    run("xdotool", "windowunmap", "--sync", window)

    minimized = launch(home, bus, args=["--minimized"])
    assert minimized.wait_exit(timeout=15) == 0
    first.wait_log('A second TuckVault was launched; keeping the one already running argv=["')
    assert '"--minimized"]' in first.log_text()
    time.sleep(0.5)
    assert map_state(window) == "IsUnMapped"

    second = launch(home, bus)
    assert second.wait_exit(timeout=15) == 0
    wait_map_state(window, "IsViewable")
    log = first.log_text()
    assert log.count("A second TuckVault was launched; keeping the one already running") == 2
    # The second launch started no program of its own: no second window, no log of its own.
    assert "Started with" not in log


def test_started_minimized_goes_straight_to_the_tray(launch, home, bus):
    program = launch(home, bus, args=["--minimized"], page_script=READY)
    program.report("ready")
    time.sleep(0.5)
    with pytest.raises(AssertionError):
        wait_map_state(program.window(timeout=1), "IsViewable", timeout=1)
    assert program.log_text().count("Started with --minimized; going straight to the tray") == 1


def test_two_pointed_at_copies_run_side_by_side_each_with_its_own_storage(
        launch, home, bus, tmp_path):
    remember = """
    const before = localStorage.getItem("mark");
    localStorage.setItem("mark", "%s");
    report("ready", before);
    """
    a_dir, b_dir = tmp_path / "a", tmp_path / "b"
    a = launch(home, bus, config_dir=a_dir, page_script=remember % "a")
    b = launch(home, bus, config_dir=b_dir, page_script=remember % "b")
    assert a.report("ready") == [None] and b.report("ready") == [None]
    for program in (a, b):
        wait_map_state(program.window(), "IsViewable")
        program.wait_log("Running against a data directory this launch was pointed at, so no "
                         "machine-wide reservation is taken and none is relied on")
        assert "config_dir_env=TUCKVAULT_CONFIG_DIR" in program.log_text()
    assert not list(tmp_path.rglob("queue.json"))
    assert not (home.config / "TuckVault" / "queue.json").exists()

    # localStorage outlives the program, and each copy keeps its own.
    a.stop()
    again = launch(home, bus, config_dir=a_dir, page_script=remember % "a2")
    assert again.report("ready") == ["a"]
    assert b.proc.poll() is None


def test_without_a_session_bus_the_program_runs_without_the_guard(launch, home):
    program = launch(home, None, page_script=READY)
    program.report("ready")
    program.wait_log("No session bus, so a second TuckVault cannot be turned away.")


@pytest.mark.parametrize("args, code, out, err", [
    (["--help"], 0, "Usage: tuckvault [--minimized]\n", ""),
    (["--version"], 0, "TuckVault 1.4.0\n", ""),
    ([], 1, "", "TuckVault needs a graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
               "run it in a desktop session or under xvfb-run.\n"),
])
def test_without_a_display_help_and_version_answer_and_a_launch_says_why_it_stops(
        home, args, code, out, err):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(home.env())
    done = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env, timeout=20)
    assert (done.returncode, done.stderr) == (code, err)
    assert done.stdout.startswith(out) if out else done.stdout == ""
    # Nothing was started: no log, no settings.
    assert not (home.config / "TuckVault").exists()


def test_the_start_clears_up_what_writes_cut_short_left_behind(launch, home, bus, tmp_path):
    config, dst = tmp_path / "cfg", tmp_path / "dst"
    (config / "TuckVault").mkdir(parents=True)
    dst.mkdir()
    job = {"id": "enc", "name": "Enc", "source_path": str(tmp_path), "destination_path": str(dst)}
    (config / "TuckVault" / "config.json").write_text(json.dumps({"version": 3, "jobs": [job]}))
    # Writes cut short by the program itself: a test host killed half way through each.
    for path in [config / "TuckVault" / "config.json", dst / ".tuckvault-key.json"]:
        host = subprocess.run(
            [HOST], input=json.dumps({"id": 1, "op": "write_file_atomically",
                                      "args": {"path": str(path), "text": '{"version": 3, "jobs": []}'}}) + "\n",
            capture_output=True, text=True, timeout=30,
            env=dict(os.environ, TUCKVAULT_CONFIG_DIR=str(tmp_path / "host"), TUCKVAULT_TEST_KILL_AT_WRITE_STEP="2"))
        assert host.returncode == -9, host.stderr
    left = [p for p in (config / "TuckVault").iterdir() if p.name.startswith(".config.json.")]
    left += [p for p in dst.iterdir() if p.name.startswith("..tuckvault-key.json.")]
    assert len(left) == 2, left
    program = launch(home, bus, config_dir=config, page_script=READY)
    program.report("ready")
    program.wait_log("removed a temporary left by an interrupted write")
    deadline = time.monotonic() + 10
    while any(p.exists() for p in left) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(p.exists() for p in left)
    assert json.loads((config / "TuckVault" / "config.json").read_text())["jobs"][0]["id"] == "enc"
