"""The tray, driven the way a desktop's tray host drives it: the item registers with a
StatusNotifierWatcher on the session bus, and its menu is read and clicked over dbusmenu."""
import subprocess
import sys
import time
from pathlib import Path

import dbus
import pytest

from conftest import wait_map_state

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


@pytest.fixture
def tray_host(bus):
    watcher = subprocess.Popen([sys.executable, str(Path(__file__).with_name("fake_watcher.py")),
                                bus.address], stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline().strip() == "watching"
    yield watcher
    watcher.terminate()
    watcher.wait()


class Tray:
    def __init__(self, bus_address, name, path):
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


def test_the_tray_menu_shows_hides_and_quits(launch, home, bus, tray_host):
    program = launch(home, bus, page_script='report("ready");')
    program.report("ready")
    _, name, path = tray_host.stdout.readline().split()
    tray = Tray(bus.address, name, path)
    assert tray.props["Title"] == "TuckVault"
    icon = Path(tray.props["IconThemePath"]) / (tray.props["IconName"] + ".png")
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
