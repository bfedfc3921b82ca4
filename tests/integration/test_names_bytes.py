"""Names that are not UTF-8, backed up and given back through the commands the window calls. A
Linux name is any bytes (old archives, files from other systems): the backup keeps every file it
can read, under its exact bytes, and restore, browse, verify and the one-file restore give those
bytes back. The test host speaks the window's text form, so a name goes to it and comes from it
as `shown(name)`: each byte that is not UTF-8 as U+FFFD and two variation selectors."""
import os
import re

import pytest

from conftest import HostError, keyring_host
from test_commands_runs import history, invoke, job, payloads, started, write_config
from test_keys import PASSPHRASE

# Latin-1 names, a folder among them, beside a name that is UTF-8 and one that holds the form's
# own marker as real text, which must not be read back as the byte it looks like.
FILES = {
    b"caf\xe9.txt": b"du lait\n",
    b"d\xfcr/inner.txt": b"innen\n",
    b"plain.txt": b"plain\n",
    "mark\ufffd\ufe0e\ufe09.txt".encode(): b"looks like a byte\n",
}


SELECTOR = re.compile(rb"\xef\xb8[\x80-\x8f]")  # U+FE00 to U+FE0F


def shown(name: bytes) -> str:
    """The form the window and the test host give a name in: each byte that is not part of a
    UTF-8 sequence, and each byte of a U+FFFD that a variation selector follows, as U+FFFD and
    two selectors that carry it."""
    out = []
    i = 0
    while i < len(name):
        text = None
        for size in (1, 2, 3, 4):
            try:
                text = name[i:i + size].decode("utf-8")
                break
            except UnicodeDecodeError:
                continue
        if text is not None and not (text == "\ufffd" and SELECTOR.match(name, i + 3)):
            out.append(text)
            i += size
            continue
        for byte in name[i:i + (1 if text is None else 3)]:
            out.append("\ufffd" + chr(0xFE00 + (byte >> 4)) + chr(0xFE00 + (byte & 0xF)))
        i += 1 if text is None else 3
    return "".join(out)


def files_under(root) -> dict:
    """{relative path as bytes: content} of every plain file under `root`, the program's own
    records left out."""
    root = os.fsencode(root)
    found = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in (b".tuckvault", b".versions")]
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if rel.startswith((b".backup-manifest", b".tuckvault")):
                continue
            with open(path, "rb") as f:
                found[rel] = f.read()
    return found


def write_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(os.fsencode(root), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def back_up_and_give_back(h, tmp_path, dst, hidden):
    """One backup of FILES, then everything that gives them back, through the commands."""
    assert invoke(h, "start_backup", jobId="a") is None
    done = payloads(h, "backup-complete")[-1]
    assert (done["status"], done["filesCopied"], done["errorsCount"]) == ("success", len(FILES), 0)
    assert payloads(h, "backup-warning") == []
    if not hidden:
        copies = files_under(dst)
        for name in FILES:
            assert any(copy == name or copy.startswith(name + b".") for copy in copies), copies

    point = invoke(h, "list_snapshots", jobId="a")[0]["id"]
    top = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point)
    assert sorted(r["name"] for r in top["rows"]) == sorted(
        [shown(b"d\xfcr"), shown(b"caf\xe9.txt"), "plain.txt",
         shown("mark\ufffd\ufe0e\ufe09.txt".encode())])
    inner = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point, dir=shown(b"d\xfcr"))
    assert [(r["name"], r["path"]) for r in inner["rows"]] == [
        ("inner.txt", shown(b"d\xfcr/inner.txt"))]
    for contains, paths in (("CAF", [b"caf\xe9.txt"]), (shown(b"\xfcr/"), [b"d\xfcr/inner.txt"])):
        found = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point, contains=contains)
        assert [r["path"] for r in found["rows"]] == [shown(p) for p in paths], contains

    # From the point in time and from the backup as it stands (its record, or for an add-only
    # folder its newest point).
    for at in ({"snapshotId": point}, {}):
        to = tmp_path / ("at-point" if at else "as-it-stands")
        for name in FILES:
            save_to = os.path.join(os.fsencode(to), b"one", name)
            invoke(h, "restore_one_file", jobId="a", file=shown(name), saveTo=shown(save_to), **at)
        assert files_under(to / "one") == FILES
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(to / "whole"), **at) is None
        assert payloads(h, "restore-complete")[-1]["filesRestored"] == len(FILES)
        assert files_under(to / "whole") == FILES

    # A refusal names the file as it was asked for, its faulty byte shown as one U+FFFD (a
    # sentence is only read, never sent back).
    with pytest.raises(HostError) as refused:
        invoke(h, "restore_one_file", jobId="a", file=shown(b"gone\xe9.txt"),
               saveTo=str(tmp_path / "gone"), snapshotId=point)
    assert str(refused.value).startswith('This point in time has no record of "gone\ufffd.txt"')

    checked = invoke(h, "verify_backup", jobId="a")
    assert (checked["total"], checked["verifiedOk"], checked["mismatched"],
            checked["missing"]) == (len(FILES), len(FILES), 0, 0)


@pytest.mark.parametrize("add_only", [False, True])
def test_names_that_are_not_utf8_are_backed_up_and_come_back_exactly(config_dir, tmp_path,
                                                                     add_only):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, FILES)
    write_config(config_dir, [job("a", src, dst, versioning={"enabled": True},
                                  append_only=add_only)])
    h = started(config_dir)
    try:
        back_up_and_give_back(h, tmp_path, dst, hidden=add_only)
    finally:
        h.close()
    if not add_only:
        assert files_under(dst) == FILES  # the copies stand under the very bytes of the names


# A backup hides its names or compresses its files, never both.
@pytest.mark.parametrize("hidden", [True, False], ids=["hidden-names", "compressed"])
def test_names_that_are_not_utf8_survive_encryption(config_dir, tmp_path, keyring, hidden):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, FILES)
    dst.mkdir()
    write_config(config_dir, [job("a", src, dst, versioning={"enabled": True},
                                  encryption_enabled=True, name_encryption=hidden,
                                  compression=not hidden)])
    h = keyring_host(config_dir, keyring)
    try:
        h.call("create_repository", folder=str(dst), passphrase=PASSPHRASE, keep_unlocked=True)
        h.call("start_run_coordination")
        back_up_and_give_back(h, tmp_path, dst, hidden=hidden)
    finally:
        h.close()
    stored = set(files_under(dst))
    if hidden:
        assert len(stored) == len(FILES) and not stored & set(FILES)
    else:
        assert stored == {name + b".zst.enc" for name in FILES}


# A backslash is an ordinary byte of a Linux name (systemd names the mount unit of a folder with a
# space "mnt-my\\x20disk.mount"), while the records read it as a folder separator: such a name is kept
# under its exact bytes, never taken for a folder or merged with the file one folder down.
BACKSLASHED = {
    b"mnt-my\\x20disk.mount": b"[Mount]\nWhat=/dev/sdb1\n",
    b"odd\\folder/inner.txt": b"in a folder whose name holds one\n",
    b"a\\b.txt": b"one name\n",
    b"a/b.txt": b"a file in folder a\n",
}


@pytest.mark.parametrize("add_only", [False, True], ids=["versions-kept", "add-only"])
def test_a_name_holding_a_backslash_is_backed_up_and_every_run_keeps_its_point(config_dir,
                                                                              tmp_path, add_only):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, BACKSLASHED)
    write_config(config_dir, [job("a", src, dst, versioning={"enabled": True},
                                  append_only=add_only)])
    h = started(config_dir)
    try:
        for run in range(3):
            h.events.clear()
            assert invoke(h, "start_backup", jobId="a") is None
            done = payloads(h, "backup-complete")[-1]
            assert (done["status"], done["errorsCount"], done["errorMessages"]) == (
                "success", 0, []), run
            assert done["filesCopied"] + done["filesSkipped"] == len(BACKSLASHED), run
            assert payloads(h, "backup-warning") == []
            assert history(config_dir)[-1]["status"] == "success"
            assert len(invoke(h, "list_snapshots", jobId="a")) == run + 1
        assert done["filesSkipped"] == len(BACKSLASHED)  # the last run found nothing changed

        point = invoke(h, "list_snapshots", jobId="a")[0]["id"]
        top = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point)
        assert sorted(r["name"] for r in top["rows"]) == sorted(
            ["mnt-my\\x20disk.mount", "odd\\folder", "a\\b.txt", "a"])
        inner = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point, dir="odd\\folder")
        assert [r["path"] for r in inner["rows"]] == ["odd\\folder/inner.txt"]
        for at in ({"snapshotId": point}, {}):
            to = tmp_path / ("at-point" if at else "as-it-stands")
            invoke(h, "restore_one_file", jobId="a", file="mnt-my\\x20disk.mount",
                   saveTo=str(to / "one" / "mnt-my\\x20disk.mount"), **at)
            unit = b"mnt-my\\x20disk.mount"
            assert files_under(to / "one") == {unit: BACKSLASHED[unit]}
            assert invoke(h, "start_restore", jobId="a", restoreTo=str(to / "whole"), **at) is None
            assert payloads(h, "restore-complete")[-1]["filesRestored"] == len(BACKSLASHED)
            assert files_under(to / "whole") == BACKSLASHED
        checked = invoke(h, "verify_backup", jobId="a")
        assert (checked["total"], checked["verifiedOk"], checked["mismatched"]) == (
            len(BACKSLASHED), len(BACKSLASHED), 0)
    finally:
        h.close()
    if not add_only:
        assert files_under(dst) == BACKSLASHED  # the copies stand under the very bytes
