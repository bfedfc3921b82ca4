"""The keys of the window's dialogs, pressed on the real window: the focus stays in an open
dialog, Escape cancels it where it can be cancelled, Enter takes its safe main action, and the
ransomware question takes Escape as Abort."""
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from loop_drive import loop_drive as fakes_loop_drive  # noqa: E402

from conftest import run
from keyboard import SHOTS_ROOT, Keyboard, labelled, observing

PASSPHRASE = "a sentence I will still know next year"


def picture(keys, name):
    """A picture of the window as it stands, kept with the other screens' pictures."""
    SHOTS_ROOT.mkdir(parents=True, exist_ok=True)
    run("import", "-window", keys.window, str(SHOTS_ROOT / f"{name}.png"))


def job(tmp_path, name, files, backed_up):
    source = tmp_path / name / "source"
    for file, text in files.items():
        (source / file).parent.mkdir(parents=True, exist_ok=True)
        (source / file).write_text(text)
    destination = tmp_path / name / "copies"
    destination.mkdir(parents=True)
    return {"name": name, "source": str(source), "destination": str(destination),
            "backedUp": backed_up}


def start(launch, home, bus, jobs):
    program = launch(home, bus, page_script=observing(jobs))
    return Keyboard(program, program.window())


def in_dialog(dialog):
    return lambda f: f["dialog"] == dialog


def assert_focus_stays_in(keys, dialog, presses=8):
    for key in ("Tab", "shift+Tab"):
        for _ in range(presses):
            now = keys.step(key)
            assert now["dialog"] == dialog, f"{key} left {dialog} for {now}"


def test_dialogs_keep_the_focus_escape_cancels_and_enter_never_deletes(launch, home, bus,
                                                                      tmp_path):
    keys = start(launch, home, bus, [job(tmp_path, "Photos", {"a.txt": "one"}, True)])
    keys.tab_to(labelled("Restore files"), "Restore files")
    keys.press("Return")
    keys.wait_dialogs(["restore-modal"])
    keys.wait("focus", in_dialog("restore-modal"), "the focus to move into the dialog")
    assert_focus_stays_in(keys, "restore-modal")
    keys.press("Escape")
    keys.wait_dialogs([])
    # The focus is back where the dialog was opened from.
    keys.wait("focus", labelled("Restore files"), "the focus to come back")

    keys.tab_to(labelled("Delete"), "Delete")
    keys.press("Return")
    keys.wait_dialogs(["delete-confirm-overlay"])
    keys.wait("focus", lambda f: f["id"] == "delete-confirm-no", "the focus on Cancel")
    assert_focus_stays_in(keys, "delete-confirm-overlay", presses=3)
    keys.tab_to(lambda f: f["id"] == "delete-confirm-no", "Cancel")
    keys.press("Return")  # the focused Cancel, never Delete
    keys.wait_dialogs([])
    keys.press("Return")  # the focus is on the detail's Delete again: the dialog reopens
    keys.wait_dialogs(["delete-confirm-overlay"])
    keys.press("Escape")
    keys.wait_dialogs([])
    time.sleep(0.3)
    statuses = [r[2] for r in keys.program.reports() if r[0] == "status"]
    assert "Deleted" not in statuses
    assert keys.program.log_text().count("Deleted job") == 0


def test_a_dialog_opened_with_the_mouse_shows_the_focus_ring_from_the_first_tab(
        launch, home, bus, tmp_path):
    keys = start(launch, home, bus, [job(tmp_path, "Photos", {"a.txt": "one"}, True)])
    keys.click(keys.tab_to(labelled("Restore files"), "Restore files"))
    keys.wait_dialogs(["restore-modal"])
    # A click on the dialog's words, as a person reading it does, then Tab through it.
    heading = keys.focused()
    keys.click({"at": [heading["at"][0], heading["at"][1] - 30]})
    seen = [keys.step("Tab") for _ in range(len(["where", "conflict", "one file", "Cancel",
                                                   "Restore"]))]
    assert [f["label"] for f in seen if not f["ring"]] == [], seen
    picture(keys, "restore dialog, Tab to a button")


def test_back_up_now_on_a_locked_backup_asks_for_its_passphrase_then_backs_up(
        launch, home, bus, tmp_path):
    locked = {**job(tmp_path, "Vault", {"a.txt": "one"}, True), "lockedBy": PASSPHRASE}
    keys = start(launch, home, bus, [locked])
    keys.click(keys.tab_to(labelled("Back up now"), "Back up now"))
    keys.wait_dialogs(["unlock-modal"])
    said = keys.wait("dialog text", lambda t: t and "passphrase" in t.lower(), "the unlock prompt")
    assert "the backup will start" in said, said
    keys.wait("focus", lambda f: f["dialog"] == "unlock-modal" and f["tag"] == "input",
              "the passphrase field")
    keys.type(PASSPHRASE)
    keys.press("Return")
    keys.wait_dialogs([])
    keys.wait("status", lambda s: s is not None and "Backup completed" in s, "the backup to run")
    assert not [r for r in keys.program.reports() if r[0] == "status" and r[2]
                and "failed" in r[2].lower()]


def test_deleting_a_large_job_says_so_on_its_screen_until_done_then_says_what_went(
        launch, home, bus, tmp_path):
    big = job(tmp_path, "Big", {f"part {n // 100}/file {n}.txt": "x" * 64 for n in range(1500)},
              True)
    keys = start(launch, home, bus, [big])
    keys.click(keys.tab_to(labelled("Delete"), "Delete"))
    keys.wait_dialogs(["delete-confirm-overlay"])
    keys.tab_to(lambda f: f["field"] == "delete-files", "the switch for the copies")
    keys.press("space")
    keys.tab_to(lambda f: f["id"] == "delete-confirm-yes", "Delete")
    keys.press("Return")
    keys.wait_dialogs([])
    keys.wait("pane work", lambda w: w == "Deleting Big and its backup files\u2026",
              "the deletion to show on the job's screen", timeout=5)
    picture(keys, "a large job being deleted")
    keys.wait("toasts", lambda t: t and "Job and backup deleted" in t, "the deletion's result",
              timeout=60)
    assert keys.latest("pane work")[1] is None
    assert not list((tmp_path / "Big" / "copies").rglob("*.txt"))


def test_a_job_name_typed_in_the_wizard_shows_its_steering_character_as_a_mark(
        launch, home, bus, tmp_path):
    keys = start(launch, home, bus, [job(tmp_path, "Photos", {"a.txt": "one"}, False)])
    keys.tab_to(labelled("Add backup job"), "Add backup job")
    keys.press("Return")
    keys.tab_to(lambda f: f["field"] == "name", "the name field")
    # The steering character by its own key: a key X has no keycode for is mapped for the
    # moment, and a mapping changed between two letters of one string can drop one.
    keys.type("Trip")
    run("xdotool", "key", "--delay", "200", "U202E")
    time.sleep(0.3)
    keys.type("gpj.exe")
    keys.step("shift+Tab")
    assert keys.step("Tab")["value"] == "Trip<U+202E>gpj.exe"


def delete_the_shown_job(keys, with_copies=False):
    keys.tab_to(labelled("Delete"), "Delete")
    keys.press("Return")
    keys.wait_dialogs(["delete-confirm-overlay"])
    if with_copies:
        keys.tab_to(lambda f: f["field"] == "delete-files", "the switch for the copies")
        keys.press("space")
    keys.tab_to(lambda f: f["id"] == "delete-confirm-yes", "Delete")
    keys.press("Return")


def reset_all_settings(keys):
    keys.tab_to(labelled("Settings"), "Settings")
    keys.press("Return")
    keys.tab_to(labelled("Reset"), "Reset")
    keys.press("Return")
    keys.tab_to(labelled("Reset everything"), "Reset everything")
    keys.press("Return")


@pytest.mark.parametrize("goes", [delete_the_shown_job, reset_all_settings])
def test_the_banner_of_a_job_that_is_not_running_goes_with_the_job(launch, home, bus, tmp_path,
                                                                   goes):
    locked = {**job(tmp_path, "Vault", {"a.txt": "one"}, True), "lockedBy": PASSPHRASE}
    keys = start(launch, home, bus, [locked])
    keys.wait("banner", lambda b: b is not None and "Vault" in b, "the banner of the refused run")
    goes(keys)
    keys.wait("banner", lambda b: b is None, "the banner to go with its job", timeout=10)


def test_the_encryption_wizard_takes_enter_and_escape_and_leaves_the_page_in_place(
        launch, home, bus, tmp_path):
    keys = start(launch, home, bus, [job(tmp_path, "Letters", {"a.txt": "one"}, False)])
    keys.tab_to(labelled("Edit"), "Edit")
    keys.press("Return")
    keys.tab_to(lambda f: f["label"].startswith("Safety"), "the Safety section")
    keys.press("Return")
    keys.tab_to(lambda f: f["field"] == "encryptionEnabled", "the encryption switch")
    keys.press("space")
    keys.wait_dialogs(["encryption-modal"])
    # Opened on its first step, whose Enter goes on and whose Escape cancels.
    keys.wait("focus", labelled("Continue"), "the focus on Continue")
    keys.press("Return")
    keys.wait("focus", lambda f: f["field"] == "next", "the passphrase field")
    keys.type(PASSPHRASE)
    keys.press("Tab")
    keys.type(PASSPHRASE)
    keys.press("Return")
    keys.wait("focus", lambda f: f["field"] == "keepUnlocked", "the machine step")
    assert_focus_stays_in(keys, "encryption-modal", presses=4)
    keys.press("Escape")  # the step that sets up has no cancel: nothing happens
    time.sleep(0.3)
    assert keys.dialogs() == ["encryption-modal"]
    for _ in range(2):
        keys.tab_to(labelled("Back"), "Back")
        keys.press("Return")
    keys.wait("focus", labelled("Continue"), "the first step again")
    keys.press("Escape")
    keys.wait_dialogs([])
    # Nothing was set up, and the page behind is where it was.
    assert keys.latest("scrolled")[1] == 0
    assert not list((tmp_path / "Letters" / "copies").glob(".tuckvault-key*"))


def escape_gives_the_focus_back(keys, control, what, dialog, under=()):
    """Enter on `control` opens `dialog` (over the dialogs `under`); Escape closes it, and the
    focus is back on that control."""
    keys.tab_to(control, what)
    keys.press("Return")
    keys.wait_dialogs([*under, dialog])
    keys.wait("focus", in_dialog(dialog), f"the focus in {dialog}")
    keys.press("Escape")
    keys.wait_dialogs(list(under))
    keys.wait("focus", control, f"the focus back on {what}")


def test_a_cancelled_unlock_prompt_gives_the_focus_back_to_the_button_pressed(
        launch, home, bus, tmp_path):
    locked = {**job(tmp_path, "Vault", {"a.txt": "one"}, True), "lockedBy": PASSPHRASE}
    keys = start(launch, home, bus, [locked])
    escape_gives_the_focus_back(keys, labelled("Back up now"), "Back up now", "unlock-modal")
    # Over the restore dialog: back on its Restore, where Enter was pressed.
    keys.tab_to(labelled("Restore files"), "Restore files")
    keys.press("Return")
    keys.wait_dialogs(["restore-modal"])
    time.sleep(0.3)  # the key state is read as the dialog opens
    escape_gives_the_focus_back(keys, lambda f: f["id"] == "btn-restore-start", "the dialog's Restore",
                                "unlock-modal", under=["restore-modal"])


def test_the_ransomware_question_names_the_job_and_escape_stops_its_backup(launch, home, bus,
                                                                          tmp_path):
    jobs = [job(tmp_path, "Photos", {"a.txt": "one"}, False),
            job(tmp_path, "Shared", {"notes.txt": "plain", "report.locked": "??"}, False)]
    keys = start(launch, home, bus, jobs)
    # Pressed with the mouse: the question's first Tab is then the first key of the session.
    keys.click(keys.tab_to(labelled("Backup All"), "Backup All"))
    keys.wait_dialogs(["ransomware-modal"], timeout=30)
    keys.wait("focus", lambda f: f["id"] == "ransomware-abort", "the focus on Abort")
    said = keys.wait("dialog text", lambda t: t and "Risk level" in t, "the question's words")
    assert "Shared" in said and jobs[1]["source"] in said, said
    assert "(s)" not in said and "1 file with a known ransomware extension" in said, said
    # While the question waits, the status line says so, not what was about to be copied.
    keys.wait("status", lambda s: s is not None and s.startswith("Waiting for your answer before "
                                                                   "backing up Shared"),
              "the status line to say the run waits")
    # The first Tab shows where it went.
    assert keys.step("Tab")["ring"], keys.focused()
    picture(keys, "ransomware question, first Tab")
    assert_focus_stays_in(keys, "ransomware-modal", presses=3)
    keys.press("Escape")  # the safe answer: the backup of Shared is stopped
    keys.wait_dialogs([])
    stopped = keys.wait("status", lambda s: s is not None and "stopped" in s, "the run to end stopped",
                        timeout=30)
    # The stopped run is counted neither backed up nor skipped.
    assert stopped == "The backup of Shared was stopped; 1 of 2 jobs backed up", stopped
    statuses = [r[2] for r in keys.program.reports() if r[0] == "status"]
    assert "All backups complete!" not in statuses
    keys.program.wait_log("Backup aborted due to ransomware warning")


# What the deletion dialog says and what its two buttons read, each time it changes.
DELETE_DIALOG = """
new MutationObserver(() => report("delete dialog", ++seq, {
  body: document.getElementById("delete-confirm-body").innerText.replace(/\\s+/g, " ").trim(),
  no: document.getElementById("delete-confirm-no").textContent,
  yes: document.getElementById("delete-confirm-yes").textContent,
})).observe(document.getElementById("delete-confirm-overlay"),
            { subtree: true, childList: true, characterData: true, attributes: true });
"""


@pytest.fixture
def drive(tmp_path):
    """A drive that keeps its files while unplugged: (mount point, plug, unplug)."""
    with fakes_loop_drive(tmp_path) as drive:
        yield drive


def job_names(program):
    config = program.home.config / "TuckVault" / "config.json"
    return [j["name"] for j in json.loads(config.read_text())["jobs"]]


def test_deleting_with_the_copies_while_the_drive_is_away_deletes_nothing_and_offers_the_job_alone(
        launch, home, bus, tmp_path, drive):
    point, mount, unmount = drive
    photos = job(tmp_path, "Photos", {"a.txt": "one", "sub/b.txt": "two"}, True)
    photos["destination"] = str(point / "copies")
    (point / "copies").mkdir()
    program = launch(home, bus, page_script=observing([photos]) + DELETE_DIALOG)
    keys = Keyboard(program, program.window())
    copies = sorted(p.relative_to(point) for p in point.rglob("*") if p.is_file())
    assert point / "copies" / "a.txt" in [point / c for c in copies]
    unmount()

    delete_the_shown_job(keys, with_copies=True)
    said = keys.wait("delete dialog", lambda d: d["yes"] == "Delete Job Only",
                     "the dialog to offer deleting the job alone")
    keys.wait_dialogs(["delete-confirm-overlay"])
    assert said["no"] == "Wait for the Drive"
    assert 'The backup drive of "Photos" is not connected. Nothing was deleted.' in said["body"]
    assert str(point / "copies") in said["body"]
    keys.wait("focus", lambda f: f["id"] == "delete-confirm-no", "the focus on waiting")
    keys.press("Return")  # waits for the drive: the job stays
    keys.wait_dialogs([])
    time.sleep(0.3)
    assert job_names(program) == ["Photos"]
    assert "Deleted" not in [r[2] for r in program.reports() if r[0] == "status"]
    mount()
    assert sorted(p.relative_to(point) for p in point.rglob("*") if p.is_file()) == copies
    unmount()

    # Asked again, the job goes alone, and the toast says its copies were not touched.
    delete_the_shown_job(keys, with_copies=True)
    keys.wait("delete dialog", lambda d: d["yes"] == "Delete Job Only", "the offer again")
    keys.tab_to(lambda f: f["id"] == "delete-confirm-yes", "Delete Job Only")
    keys.press("Return")
    keys.wait("toasts", lambda t: t == ["Job deleted"], "the toast of the job deleted alone")
    keys.wait("status", lambda s: s == "Deleted", "the status line")
    assert job_names(program) == []
    mount()
    assert sorted(p.relative_to(point) for p in point.rglob("*") if p.is_file()) == copies

