"""The add-job wizard and a backup folder typed into the desktop's folder picker: "Backups", where
an earlier backup lies, is completed there to that backup's own store, ".tuckvault". The wizard
turns it down on its step, in the core's sentence, and goes on only with a folder of the job's
own."""
import time

from conftest import run, windows_named
from keyboard import SHOTS_ROOT, Keyboard, labelled, observing
from test_keyboard import answer_folder_dialog

SHOTS = SHOTS_ROOT / "wizard folders"


def test_a_folder_inside_another_backups_store_is_turned_down_on_the_wizards_step(
        launch, home, bus):
    SHOTS.mkdir(parents=True, exist_ok=True)
    source = home.root / "Thesis"
    source.mkdir(parents=True)
    (source / "notes.txt").write_text("remember the appendix\n")
    # An earlier backup's folder, with its store and nothing else in it.
    backups = home.root / "Backups"
    (backups / ".tuckvault" / "snapshots").mkdir(parents=True)
    (backups / ".tuckvault" / "store.json").write_text('{"format":1}')
    (backups / "mine").mkdir()

    program = launch(home, bus, page_script=observing())
    window = program.window()
    keys = Keyboard(program, window)
    shot = lambda name: run("import", "-window", window, str(SHOTS / f"{name}.png"))

    keys.tab_to(labelled("Set up my first backup"), "the tour's button")
    keys.press("Return")
    keys.tab_to(lambda f: f["label"] == "Choose" and f["screen"] == "add-panel", "Choose")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose the folder to back up", source.name)
    keys.take_focus()
    keys.tab_to(lambda f: f["field"] == "name", "the name field")
    keys.press("Return")
    keys.wait("focus", lambda f: f["field"] == "destinationPath" or f["label"] == "Choose",
              "the second step")

    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", "Backups/.tuckvault")
    keys.take_focus()
    store = backups / ".tuckvault"
    refusal = (f"The backup folder {store} is the folder where the backup in {backups} "
               "keeps its history, so this job's copies and records would be mixed into that "
               "backup's own files")
    keys.wait("wizard error", lambda e: e is not None and e.startswith(refusal),
              "the step to refuse the store")
    shot("1 the store refused")
    keys.tab_to(labelled("Continue"), "Continue")
    keys.press("Return")
    time.sleep(0.5)
    assert keys.focused()["label"] == "Continue" and keys.latest("wizard error")[1].startswith(refusal)

    # A folder of its own beside the other backup's store is taken.
    keys.tab_to(lambda f: f["label"] == "Choose" and f["screen"] == "add-panel", "Choose",
                key="shift+Tab")
    keys.press("Return")
    answer_folder_dialog(keys, "Choose where backups go", "Backups/mine")
    keys.take_focus()
    keys.wait("wizard error", lambda e: e is None, "the refusal to go with the new folder")
    keys.tab_to(labelled("Continue"), "Continue")
    keys.press("Return")
    keys.tab_to(labelled("Create and back up now"), "Create and back up now")
    shot("2 when")
    keys.press("Return")
    keys.wait("status", lambda s: s is not None and s.startswith("Backup completed"),
              "the backup to finish", 30)
    assert sorted(p.name for p in (backups / ".tuckvault").iterdir()) == ["snapshots", "store.json"]
    assert (backups / "mine" / "notes.txt").read_text() == "remember the appendix\n"
