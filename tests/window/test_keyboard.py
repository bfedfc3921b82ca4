"""A person with the keyboard alone, at the window's smallest size: makes a job in the add-job
wizard, backs it up and restores one file of it, through the program's own folder and save
dialogs."""
import json
import shutil
import time

from conftest import run, windows_named
from keyboard import SHOTS_ROOT, Keyboard, labelled, observing

SHOTS = SHOTS_ROOT / "keyboard"
SAME_FOLDER = ("The backup cannot go into the same folder it is copying from. Choose a different "
               "destination.")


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
    # An earlier backup's folder, with its store: the folder picker completes "Backups" to it.
    backups = home.root / "Backups"
    (backups / ".tuckvault" / "snapshots").mkdir(parents=True)
    (backups / ".tuckvault" / "store.json").write_text('{"format":1}')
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
    # A folder inside the one backed up is turned down on this step, in the core's words, and
    # Continue stays on it.
    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", f"{source.name}/chapters")
    keys.take_focus()
    inside = (f"The backup folder {source / 'chapters'} is inside {source}, the folder this job "
              "backs up, so every run would back up its own copies again")
    keys.wait("wizard error", lambda e: e is not None and e.startswith(inside),
              "the step to refuse the folder")
    shot("2 where, refused")
    keys.tab_to(labelled("Continue"), "Continue")
    keys.press("Return")
    time.sleep(0.5)
    assert keys.focused()["label"] == "Continue" and keys.latest("wizard error")[1].startswith(inside)

    # The folder itself is refused in the one sentence the window has for it.
    keys.tab_to(lambda f: f["label"] == "Choose" and f["screen"] == "add-panel", "Choose",
                key="shift+Tab")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", source.name)
    keys.take_focus()
    keys.wait("wizard error", lambda e: e == SAME_FOLDER, "the step to refuse the folder itself")

    # Another backup's store is refused too, as a folder of this job's own.
    keys.tab_to(lambda f: f["label"] == "Choose" and f["screen"] == "add-panel", "Choose",
                key="shift+Tab")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", "Backups/.tuckvault")
    keys.take_focus()
    store = backups / ".tuckvault"
    in_store = (f"The backup folder {store} is the folder where the backup in {backups} keeps its "
                "history, so this job's copies and records would be mixed into that backup's own "
                "files")
    keys.wait("wizard error", lambda e: e is not None and e.startswith(in_store),
              "the step to refuse the other backup's store")
    shot("2 where, another backup's store refused")

    keys.tab_to(lambda f: f["label"] == "Choose" and f["screen"] == "add-panel", "Choose",
                key="shift+Tab")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", copies.name)
    keys.take_focus()
    keys.wait("wizard error", lambda e: e is None, "the refusal to go with the new folder")
    # The folder is to be add-only: that is decided before its first backup writes it, so it is
    # chosen here, where the folder is.
    keys.tab_to(lambda f: f["field"] == "appendOnly", "the add-only switch")
    keys.press("space")
    time.sleep(0.3)  # the switch repaints the step
    keys.tab_to(labelled("Continue"), "Continue")
    shot("2 where")
    keys.press("Return")

    # The cards of when it runs are one choice: the arrow keys move it, round from the last.
    keys.tab_to(lambda f: f["label"].startswith("Whenever files change"), "the first card")
    moved = [keys.step(key) for key in ("Right", "Right", "Left", "Left", "Left")]
    assert [(f["label"].split(" ")[0], f["checked"]) for f in moved] == [
        ("On", "true"), ("Only", "true"), ("On", "true"), ("Whenever", "true"),
        ("Only", "true")], moved
    keys.step("Right")
    # The choice is one stop of Tab, at the card chosen: no card that is not chosen is on the
    # way into or out of it.
    behind = keys.step("shift+Tab")
    assert behind["checked"] != "false", behind
    assert keys.step("Tab")["label"].startswith("Whenever files change"), keys.focused()
    keys.tab_to(labelled("Create and back up now"), "Create and back up now")
    shot("3 when")
    keys.press("Return")
    keys.wait("status", lambda s: s is not None and s.startswith("Backup completed"),
              "the backup to finish", 30)
    finished = keys.latest("status")[0]
    assert sorted(p.name for p in store.iterdir()) == ["snapshots", "store.json"]
    shot("4 backed up")
    # Its first backup wrote the folder add-only.
    store = json.loads((copies / ".tuckvault" / "store.json").read_text())
    assert store["layout"] == "log", store

    keys.tab_to(labelled("Browse history"), "Browse history")
    keys.press("Return")
    # Found by a search: the files of every folder, the second of them restored.
    keys.tab_to(labelled("Search this point in time"), "the search box")
    keys.type(".txt")
    keys.wait("crumbs", lambda c: c == "Searching every folder", "the search's results")
    keys.tab_to(lambda f: f["label"] == "Restore" and f["row"] == "notes.txt", "notes.txt's Restore")
    shot("5 browser")
    # What was said on the screens before stays with them: no toast of the new job follows the
    # person into the browser (to land over what the restore says there), and the run, long
    # over, is not said to be starting.
    lines = [r[2] for r in program.reports() if r[0] == "status" and r[1] > finished]
    assert not any("Starting backup" in line for line in lines), lines
    assert keys.latest("toasts")[1] in (None, []), keys.latest("toasts")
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
    # The strip that says so pushed the rows down; the focus stays on the file restored, so
    # another Enter cannot restore another file.
    keys.wait("active", lambda f: f and f["label"] == "Restore" and f["row"] == "notes.txt",
              "the focus on the restored file's Restore")
    shot("6 restored")
    print(f"\nthe keyboard run's pictures: {SHOTS}")
    assert restored.read_text() == "remember the appendix\n"

    # What a check by restoring says lies over no part of what the restore said.
    keys.tab_to(labelled("Check by restoring"), "Check by restoring", key="shift+Tab")
    asked = keys.latest("status")[0]
    keys.press("Return")
    keys.wait("status", lambda s: s is not None and "came back" in s, "the check's answer", 30)
    time.sleep(0.5)
    covered = [r[2] for r in program.reports() if r[0] == "restore covered" and r[1] > asked]
    assert True not in covered
    shot("7 checked by restoring")

    # Ctrl+A away from a field selects nothing.
    keys.press("ctrl+a")
    time.sleep(0.3)
    assert keys.latest("selection")[1] is None, keys.latest("selection")


def test_unsaved_job_settings_are_not_dropped_when_another_job_is_chosen(launch, home, bus,
                                                                        tmp_path):
    jobs = []
    for name in ("Thesis", "Photos"):
        (tmp_path / name / "source").mkdir(parents=True)
        (tmp_path / name / "source" / "a.txt").write_text(name)
        (tmp_path / name / "copies").mkdir()
        jobs.append({"name": name, "source": str(tmp_path / name / "source"),
                     "destination": str(tmp_path / name / "copies")})
    program = launch(home, bus, page_script=observing(jobs))
    window = program.window()
    keys = Keyboard(program, window)
    keys.tab_to(labelled("Edit"), "the detail's Edit")
    keys.press("Return")
    keys.wait("editing", lambda e: e and e["name"] == "Thesis", "the job settings")
    editing = keys.latest("editing")[1]["job"]
    keys.tab_to(lambda f: f["field"] == "name", "the name box")
    keys.press("End")
    keys.type(" drafts")
    keys.wait("editing", lambda e: e is not None and e["name"] == "Thesis drafts", "the typed name")

    def choose_photos():
        keys.take_focus()
        keys.tab_to(lambda f: f["label"].startswith("Photos") and f["screen"] is None,
                    "the other job in the list", key="shift+Tab")
        keys.press("Return")
        return windows_named(program, "^Leave without saving\\?$")[-1]

    # No keeps the screen and what was typed into it.
    box = choose_photos()
    run("xdotool", "windowactivate", "--sync", box, check=False)
    time.sleep(0.4)
    keys.press("Escape")
    time.sleep(0.5)
    assert keys.latest("editing")[1] == {"job": editing, "name": "Thesis drafts"}

    # Yes leaves the edit unsaved and shows the job chosen.
    box = choose_photos()
    run("xdotool", "windowactivate", "--sync", box, check=False)
    time.sleep(0.4)
    keys.press("alt+y")
    keys.wait("editing", lambda e: e is None, "the settings to close")
    saved = [p.read_text() for p in home.root.rglob("config.json")]
    assert saved and not any("Thesis drafts" in text for text in saved)
