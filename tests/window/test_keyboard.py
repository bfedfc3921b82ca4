"""A person with the keyboard alone, at the window's smallest size: makes a job in the add-job
wizard, backs it up and restores one file of it, through the program's own folder and save
dialogs."""
import shutil
import time

from conftest import ROOT, run, windows_named
from keyboard import Keyboard, labelled, observing

SHOTS = ROOT / "build" / "window-shots" / "keyboard"


def answer_folder_dialog(keys, title, name):
    """Picks the folder `name` of the home folder in the desktop's folder dialog `title`."""
    dialog = windows_named(keys.program, f"^{title}$")[-1]
    run("xdotool", "windowactivate", "--sync", dialog, check=False)
    time.sleep(0.4)  # a dialog just mapped may still be filling its list
    keys.press("alt+Home")
    time.sleep(0.4)
    keys.press("ctrl+l")
    keys.type(name)
    time.sleep(0.3)
    # The location field completes what was typed, selected: Delete drops the completion.
    keys.press("Delete")
    keys.press("alt+s")


def test_a_job_is_made_backed_up_and_one_file_restored_with_the_keyboard_alone(
        launch, home, bus, tmp_path):
    shutil.rmtree(SHOTS, ignore_errors=True)
    SHOTS.mkdir(parents=True)
    # In the home folder, where the desktop's folder dialog goes with one key.
    source = home.root / "Thesis"
    (source / "chapters").mkdir(parents=True)
    (source / "chapters" / "one.txt").write_text("It was a dark and stormy night.\n")
    (source / "notes.txt").write_text("remember the appendix\n")
    copies = home.root / "usb drive"
    copies.mkdir()
    restored = tmp_path / "checked" / "notes as it was.txt"
    restored.parent.mkdir()

    program = launch(home, bus, page_script=observing())
    window = program.window()
    run("xdotool", "windowsize", "--sync", window, "820", "560", check=False)
    keys = Keyboard(program, window)
    shot = lambda name: run("import", "-window", window, str(SHOTS / f"{name}.png"))

    # The first-run tour leads into the wizard.
    keys.tab_to(labelled("Set up my first backup"), "the tour's button")
    keys.press("Return")
    keys.tab_to(lambda f: f["label"] == "Choose" and f["screen"] == "add-panel", "Choose")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose the folder to back up", source.name)
    keys.take_focus()
    keys.tab_to(lambda f: f["field"] == "name", "the name field")
    shot("1 what")
    keys.press("Return")  # Enter in the name field is Continue

    # The step opens on its folder box, which opens the folder picker as Choose does.
    keys.wait("focus", lambda f: f["field"] == "destinationPath" or f["label"] == "Choose",
              "the second step")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", copies.name)
    keys.take_focus()
    keys.tab_to(labelled("Continue"), "Continue")
    shot("2 where")
    keys.press("Return")

    keys.tab_to(labelled("Create and back up now"), "Create and back up now")
    shot("3 when")
    keys.press("Return")
    keys.wait("status", lambda s: s.startswith("Backup completed"), "the backup to finish", 30)
    shot("4 backed up")

    keys.tab_to(labelled("Browse history"), "Browse history")
    keys.press("Return")
    keys.tab_to(lambda f: f["label"] == "Restore" and f["screen"] == "snap", "the file's Restore")
    shot("5 browser")
    keys.press("Return")
    dialog = windows_named(program, "^Save the restored copy as$")[-1]
    run("xdotool", "windowactivate", "--sync", dialog, check=False)
    time.sleep(0.4)
    keys.press("ctrl+a")
    keys.type(str(restored))
    keys.press("Return")
    deadline = time.monotonic() + 20
    while not restored.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    keys.take_focus()
    shot("6 restored")
    print(f"\nthe keyboard run's pictures: {SHOTS}")
    assert restored.read_text() == "remember the appendix\n"
