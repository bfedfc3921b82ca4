"""The window's own dialogs, opened from the page: the print dialog, the folder and save choosers
and the message and question boxes."""
import os
import stat
import time

import pytest

from conftest import press, run, windows_named

SETTLE = """
const settle = (name, promise) =>
  promise.then(value => report(name, "ok", value), error => report(name, "error", error));
"""


def accept_chooser(program, dialog, report, path):
    """Presses the chooser's accept button (Alt+S: Select or Save) until the page reports `path`:
    a chooser just mapped may still be filling its list and miss the first key."""
    for _ in range(3):
        press(dialog, "alt+s")
        try:
            assert program.report(report, timeout=3) == ["ok", path]
            return
        except AssertionError:
            if any(v[0] == report for v in program.reports()):
                raise
    raise AssertionError("the chooser never answered")


def test_printing_opens_the_print_dialog(launch, home, bus):
    program = launch(home, bus,
                     page_script=SETTLE + 'settle("print", tv.core.invoke("print_this_window"));')
    assert program.report("print") == ["ok", None]
    windows_named(program, "^Print$")


@pytest.mark.parametrize("there_before", [False, True])
def test_printed_to_a_file_the_page_goes_to_the_home_folder_under_the_name_it_was_given(
        launch, home, bus, there_before):
    # Something on the page that prints, as the recovery sheet in its dialog does.
    script = SETTLE + """
    const sheet = document.createElement("div");
    sheet.className = "modal-overlay";
    sheet.textContent = "the words of a recovery key";
    document.body.append(sheet);
    settle("print", tv.core.invoke("print_this_window", {fileName: "Recovery key for Photos/2023"}));
    """
    # The usual umask in a home others may list: the sheet opens the backup, so the file printed
    # from it is its owner's alone all the same, also over one printed before.
    printed = home.root / "Recovery key for Photos-2023.pdf"
    home.root.mkdir(parents=True, exist_ok=True)
    os.chmod(home.root, 0o755)
    if there_before:
        printed.write_bytes(b"an older printout")
        os.chmod(printed, 0o644)
    umask = os.umask(0o022)
    try:
        program = launch(home, bus, page_script=script)
    finally:
        os.umask(umask)
    assert program.report("print") == ["ok", None]
    dialog = windows_named(program, "^Print$")[-1]
    time.sleep(1)  # the printers are listed a moment after the dialog shows
    # The printer to a file, chosen from the list, then Print with the file it offers.
    press(dialog, "Down")
    time.sleep(0.5)
    press(dialog, "alt+p")
    if there_before:  # the dialog asks before it replaces a file: Replace, which has the focus
        time.sleep(1)
        run("xdotool", "key", "--delay", "50", "alt+r")
    deadline = time.monotonic() + 10
    while not (printed.exists() and printed.read_bytes().rstrip().endswith(b"%%EOF")) and \
            time.monotonic() < deadline:
        time.sleep(0.1)
    assert printed.read_bytes().startswith(b"%PDF"), sorted(p.name for p in home.root.iterdir())
    assert stat.S_IMODE(os.stat(printed).st_mode) == 0o600
    assert sorted(p.name for p in home.root.iterdir() if p.name.startswith(".goutputstream")) == []


def test_a_folder_is_chosen_in_the_file_chooser(launch, home, bus, tmp_path):
    chosen = tmp_path / "photos"
    chosen.mkdir()
    script = SETTLE + """
    settle("folder", tv.dialog.open({directory: true, title: "Choose a folder",
                                     defaultPath: "%s"}));
    """ % chosen
    program = launch(home, bus, page_script=script)
    dialog = windows_named(program, "^Choose a folder$")[-1]
    # The chooser opens in the folder it was given; its Select with nothing else chosen
    # answers that folder.
    accept_chooser(program, dialog, "folder", str(chosen))


def test_alert_is_not_awaited_and_confirm_answers_later(launch, home, bus):
    script = SETTLE + """
    settle("alert", Promise.resolve(window.alert("Saved.")));
    settle("confirm", window.confirm("Remove this job?"));
    """
    program = launch(home, bus, page_script=script)
    assert program.report("alert") == ["ok", None]
    windows_named(program, "^TuckVault$", at_least=3)  # the window and the two boxes
    time.sleep(0.5)
    assert not [v for v in program.reports() if v[0] == "confirm"]
    # The question box is the one on top; Escape answers it with its cancel.
    time.sleep(0.5)
    run("xdotool", "key", "Escape")
    assert program.report("confirm") == ["ok", False]


def test_a_file_is_named_in_the_save_chooser(launch, home, bus, tmp_path):
    target = tmp_path / "recovery-sheet.txt"
    script = SETTLE + """
    settle("file", tv.dialog.save({title: "Save the recovery sheet", defaultPath: "%s",
                                   filters: [{name: "Text", extensions: ["txt"]}]}));
    """ % target
    program = launch(home, bus, page_script=script)
    dialog = windows_named(program, "^Save the recovery sheet$")[-1]
    # The chooser opens in the folder of the path it was given, with its name filled in.
    accept_chooser(program, dialog, "file", str(target))


def test_a_save_chooser_given_a_bare_name_starts_in_the_home_folder(launch, home, bus):
    # "Save the restored copy as" suggests only the file's name. The chooser starts in the
    # user's home with it filled in, never in the program's working folder (for a program
    # started from the desktop, some system folder).
    script = SETTLE + """
    settle("file", tv.dialog.save({title: "Save the restored copy as",
                                   defaultPath: "restored-file.txt"}));
    """
    program = launch(home, bus, page_script=script)
    dialog = windows_named(program, "^Save the restored copy as$")[-1]
    accept_chooser(program, dialog, "file", str(home.root / "restored-file.txt"))
