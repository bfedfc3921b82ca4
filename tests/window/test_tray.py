"""The tray, driven the way a desktop's tray host drives it: the item registers with a
StatusNotifierWatcher on the session bus, the host reads its properties, calls Activate for a
left click, and reads and clicks its menu over dbusmenu. Without a tray host, closing the window
quits, after one notice that says so."""
import json
import re
import time

import dbus
import pytest

from conftest import map_state, press, run, wait_map_state

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER = "org.kde.StatusNotifierWatcher"
READY = 'report("ready");'


class Tray:
    """The program's tray item as the host sees it, from the watcher's "registered" line."""

    def __init__(self, bus_address, registered):
        name, path = registered.split()
        self.bus = dbus.bus.BusConnection(bus_address)
        self.item = self.bus.get_object(name, path)
        props = self.item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        self.props = {str(k): v for k, v in props.items()}
        self.menu = self.bus.get_object(name, self.props["Menu"])

    def items(self):
        """{label: id} of the menu's entries, in their order."""
        _, (_, _, children) = self.menu.GetLayout(0, -1, [], dbus_interface=MENU)
        return {str(props["label"]): int(item_id) for item_id, props, _ in children}

    def click(self, label):
        self.menu.Event(self.items()[label], "clicked", dbus.String("", variant_level=1),
                        dbus.UInt32(int(time.time())), dbus_interface=MENU,
                        ignore_reply=True)  # "Quit" ends the program before any reply

    def call(self, method, *args):
        """A click on the icon: Activate (left), SecondaryActivate (middle), ContextMenu."""
        getattr(self.item, method)(*args, dbus_interface=ITEM)


def focused():
    """The window the window manager gave the focus to (the keyboard's focus may be a child)."""
    return run("xdotool", "getactivewindow", check=False).stdout.strip()


def test_the_tray_menu_shows_hides_and_quits(launch, home, bus, tray_host):
    program = launch(home, bus, page_script=READY)
    program.report("ready")
    tray = Tray(bus.address, tray_host.next("registered"))
    assert tray.props["Title"] == "TuckVault"
    assert tray.props["ToolTip"][2] == "TuckVault"
    # Not a menu: a host opens the menu on its own click and calls Activate for a left click.
    assert tray.props["ItemIsMenu"] == False  # noqa: E712 (a D-Bus boolean)
    icon = home.cache / "tuckvault" / "icons" / (tray.props["IconName"] + ".png")
    assert tray.props["IconThemePath"] == str(icon.parent)
    assert icon.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert list(tray.items()) == ["Show", "Hide", "Backup All", "Quit"]

    window = program.window()
    wait_map_state(window, "IsViewable")
    tray.click("Hide")
    wait_map_state(window, "IsUnMapped")
    tray.click("Show")
    wait_map_state(window, "IsViewable")
    tray.click("Backup All")
    program.wait_log("Tray Backup All queued queued=0")
    tray.click("Quit")
    assert program.wait_exit(timeout=10) == 0


def test_a_left_click_on_the_icon_brings_the_closed_window_back_with_the_focus(
        launch, home, bus, tray_host):
    program = launch(home, bus, page_script=READY)
    program.report("ready")
    tray = Tray(bus.address, tray_host.next("registered"))
    program.wait_log("The tray icon is shown by the desktop's tray")
    window = program.window()
    wait_map_state(window, "IsViewable")
    press(window, "alt+F4")  # with a tray, closing hides
    wait_map_state(window, "IsUnMapped")

    for other in (("SecondaryActivate", 0, 0), ("ContextMenu", 0, 0), ("Scroll", 1, "vertical")):
        tray.call(*other)
    time.sleep(0.5)
    assert map_state(window) == "IsUnMapped" and program.proc.poll() is None

    tray.call("Activate", 10, 10)
    wait_map_state(window, "IsViewable")
    deadline = time.monotonic() + 5
    while focused() != window:
        assert time.monotonic() < deadline, "the window came back without the focus"
        time.sleep(0.1)


def test_the_icon_is_announced_again_to_each_new_watcher(launch, home, bus, stand_in):
    # At log-in the panel may start after the program; it may also restart later.
    program = launch(home, bus, page_script=READY)
    program.report("ready")
    window = program.window()
    for _ in range(2):
        watcher = stand_in("fake_watcher.py", bus)
        tray = Tray(bus.address, watcher.next("registered"))
        tray.click("Hide")
        wait_map_state(window, "IsUnMapped")
        tray.call("Activate", 0, 0)
        wait_map_state(window, "IsViewable")
        watcher.close()
    program.wait_log("The tray icon is shown by the desktop's tray")


NOTICE = ["No tray icon on this desktop",
          "TuckVault runs on without a tray icon. To bring its window back, start TuckVault "
          "again; to quit it, close its window."]
LISTEN = """
tv.event.listen("notification", e => {
  report("notice", e.payload.title, e.payload.message);
  // The first-run tour is open on a first start: its card about the tray, once told.
  setTimeout(() => report("tray card", document.querySelector('.ob-card[data-card="1"]')?.textContent), 200);
});
report("ready");
"""


@pytest.mark.parametrize("host", ["no watcher", "a watcher without a host"])
def test_without_a_tray_host_one_notice_says_how_to_come_back_and_closing_quits(
        launch, home, bus, stand_in, host):
    if host != "no watcher":
        stand_in("fake_watcher.py", bus, "--no-host")
    notifications = stand_in("fake_notifications.py", bus)
    # A start at log-in: the window hidden, nothing on the screen shows the program.
    program = launch(home, bus, args=["--minimized"], page_script=LISTEN)
    program.report("ready")
    assert json.loads(notifications.next("notify")) == NOTICE
    assert program.report("notice") == NOTICE
    # Beside that notice, the tour does not promise that closing the window leaves it running.
    [card] = program.report("tray card")
    assert "closing the window quits TuckVault" in card and "does not stop it" not in card, card

    again = launch(home, bus)
    assert again.wait_exit(timeout=15) == 0
    window = program.window()
    wait_map_state(window, "IsViewable")
    press(window, "alt+F4")
    assert program.wait_exit(timeout=10) == 0
    assert program.log_text().count("No tray host shows the icon") == 1
    assert notifications.quiet("notify", 0.5)


def test_a_tray_host_that_comes_after_the_icon_shows_it_and_closing_hides_again(
        launch, home, bus, stand_in):
    watcher = stand_in("fake_watcher.py", bus, "--no-host")
    program = launch(home, bus, page_script=READY)
    program.report("ready")
    watcher.next("registered")
    # The desktop's panel starts its tray host, which registers with the watcher.
    panel = dbus.bus.BusConnection(bus.address)
    panel.get_object(WATCHER, "/StatusNotifierWatcher").RegisterStatusNotifierHost(
        "org.kde.StatusNotifierHost-1", dbus_interface=WATCHER)
    program.wait_log("The tray icon is shown by the desktop's tray")
    window = program.window()
    wait_map_state(window, "IsViewable")
    press(window, "alt+F4")
    wait_map_state(window, "IsUnMapped")
    time.sleep(0.5)
    assert program.proc.poll() is None


TRAY_FLAGGED = """
(async () => {
  if (!(await tv.core.invoke("get_jobs")).length) {
    localStorage.setItem("tuckvault.onboarded", "1");
    await tv.core.invoke("create_job", {name: "Flagged letters", sourcePath: "%s",
                                        destinationPath: "%s"});
    location.reload();
    return;
  }
  const shown = (n) => n && n.getClientRects().length > 0;
  await tv.event.listen("backup-complete", () => setTimeout(() => report("after the run", {
    status: document.getElementById("status").textContent,
    toasts: [...document.querySelectorAll(".toast")].filter(shown).map((t) => t.textContent),
  }), 1500));
  while (innerWidth !== 820) await new Promise((done) => setTimeout(done, 50));
  report("ready");
})();
"""


@pytest.mark.parametrize("window_state", ["in view", "minimised"])
def test_the_trays_backup_all_of_a_flagged_job_is_told_by_name_and_finding(
        launch, home, bus, tmp_path, tray_host, stand_in, artifacts, window_state):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    for i in range(6):
        (source / f"note {i}.txt").write_text("plain")
        (source / f"photo {i}.jpg.locked").write_text("??")
    notifications = stand_in("fake_notifications.py", bus)
    program = launch(home, bus, page_script=TRAY_FLAGGED % (source, backups))
    window = program.window()
    wait_map_state(window, "IsViewable")
    run("xdotool", "windowsize", "--sync", window, "820", "560", check=False)
    program.report("ready", timeout=30)
    tray = Tray(bus.address, tray_host.next("registered"))
    if window_state == "minimised":
        run("xdotool", "windowminimize", "--sync", window)
    tray.click("Backup All")
    # The desktop's notice names the job and what was found, the window in view or not.
    found = "Found 6 files with known ransomware extensions"
    while True:
        title, body = json.loads(notifications.next("notify", timeout=40))
        if title.startswith("Suspicious activity"):
            break
    assert title == "Suspicious activity: Flagged letters"
    assert body.startswith("MEDIUM risk \u2014 " + found), body
    program.wait_log("Ransomware scan flagged suspicious activity during unattended backup")
    if window_state == "minimised":
        run("xdotool", "windowactivate", "--sync", window, check=False)
    said = program.report("after the run", timeout=40)[0]
    run("import", "-window", window, str(artifacts / f"tray-backup-all-flagged, {window_state}.png"))
    # In the window too, after the run's end: in a toast, or on the status line where a toast
    # found no room.
    places = [said["status"], *said["toasts"]]
    assert any("Flagged letters" in text and found in text for text in places), said
