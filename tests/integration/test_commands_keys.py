"""The encryption panel's commands and the recovery sheet, through the window's dispatcher: key
files are opened with Python's own Argon2id, HKDF and AES-GCM, recovery words with BIP-39,
this computer's key is looked up in a real gnome-keyring with secret-tool, and the sheet is read
back from disk."""
import json
import os
import re
import stat
import subprocess
import time

import pytest
from cryptography.exceptions import InvalidTag
from mnemonic import Mnemonic

from conftest import Host, HostError, give_to_unprivileged, keyring_host, unprivileged_host
from test_keys import KEY_FILE, PASSPHRASE, WRONG_SECRET, open_slot, read_key_file

NO_FOLDER = ("This backup does not have a folder to back up to yet, so there is nowhere to keep an "
             "encryption key. Choose a backup folder first.")


def write_jobs(config_dir, jobs):
    h = Host(config_dir)
    try:
        config = json.loads(h.call("default_config"))
    finally:
        h.close()
    config["jobs"] = jobs
    (config_dir / "TuckVault").mkdir(exist_ok=True)
    (config_dir / "TuckVault" / "config.json").write_text(json.dumps(config))


def job(job_id, src, dst):
    return {"id": job_id, "name": job_id.title(), "source_path": str(src),
            "destination_path": None if dst is None else str(dst), "enabled": True}


def invoke(h, name, **args):
    return h.call("invoke", name=name, args=args)


def refusal(h, name, **args):
    with pytest.raises(HostError) as e:
        invoke(h, name, **args)
    return str(e.value)


def slots(folder):
    doc = json.loads(read_key_file(folder))
    return bytes.fromhex(doc["key_id"]), doc["slots"]


def opens(key_id, slot, secret):
    try:
        open_slot(key_id, slot, secret)
        return True
    except (AssertionError, InvalidTag):
        return False


def words_secret(words):
    return bytes(Mnemonic("english").to_entropy(" ".join(words.split())))


@pytest.fixture
def folders(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    return src, dst


@pytest.fixture
def memory_host(config_dir, folders):
    src, dst = folders
    write_jobs(config_dir, [job("enc", src, dst), job("cloud", src, None)])
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory"})
    yield h
    h.close()


def test_set_up_keeps_this_computers_key_in_the_keyring_and_every_way_in_opens(
        config_dir, folders, keyring):
    src, dst = folders
    write_jobs(config_dir, [job("enc", src, dst)])
    h = keyring_host(config_dir, keyring)
    try:
        made = invoke(h, "set_up_repository_key", jobId="enc", passphrase=PASSPHRASE,
                      keepUnlockedOnThisComputer=True)
        assert list(made) == ["recoveryWords", "keyIdShort"]
        key_id, file_slots = slots(dst)
        assert made["keyIdShort"] == key_id.hex()[:8]
        assert [s["kind"] for s in file_slots] == ["passphrase", "recovery", "machine"]
        machine = subprocess.run(["secret-tool", "lookup", "service", "TuckVault", "account",
                                  "repokey_" + key_id.hex()], env=keyring["env"],
                                 capture_output=True, text=True).stdout
        key = open_slot(key_id, file_slots[0], PASSPHRASE)
        assert open_slot(key_id, file_slots[1], words_secret(made["recoveryWords"])) == key
        assert open_slot(key_id, file_slots[2], bytes.fromhex(machine)) == key
        assert h.call("held_key_for_folder", folder=str(dst)) == key_id.hex()

        state = invoke(h, "get_repository_key_state", jobId="enc")
        assert list(state) == ["configured", "unlocked", "keyIdShort", "source", "slots",
                               "hasRecovery", "hasMachine", "hasLocalCopy", "problem"]
        assert state == {
            "configured": True, "unlocked": True, "keyIdShort": made["keyIdShort"],
            "source": "destination",
            "slots": [{"id": s["id"], "kind": s["kind"], "createdAt": s["created_at"]}
                      for s in file_slots],
            "hasRecovery": True, "hasMachine": True, "hasLocalCopy": True, "problem": None}

        assert invoke(h, "lock_repository_key", jobId="enc") is None
        assert h.call("held_key_for_folder", folder=str(dst)) is None
        assert invoke(h, "get_repository_key_state", jobId="enc")["unlocked"] is False
        odd = "\n  " + "\t ".join(made["recoveryWords"].upper().split()) + "  \n"
        assert invoke(h, "unlock_repository_key", jobId="enc", kind="recovery", secret=odd) is None
        assert h.call("held_key_for_folder", folder=str(dst)) == key_id.hex()
    finally:
        h.close()


def test_changes_go_into_the_key_file_and_refusals_leave_it_as_it_was(memory_host, folders):
    h, (_, dst) = memory_host, folders
    made = invoke(h, "set_up_repository_key", jobId="enc", passphrase=PASSPHRASE,
                  keepUnlockedOnThisComputer=False)
    before = read_key_file(dst)
    bad = [
        ("set_up_repository_key", {"passphrase": PASSPHRASE, "keepUnlockedOnThisComputer": False},
         "This folder is already set up for encrypted backup (key " + made["keyIdShort"] + ")"),
        ("unlock_repository_key", {"kind": "passphrase", "secret": PASSPHRASE + " "},
         WRONG_SECRET),
        ("unlock_repository_key", {"kind": "Passphrase", "secret": PASSPHRASE},
         'TuckVault does not know how to unlock a backup with a "Passphrase". It can be unlocked '
         'with a passphrase or with a recovery key.'),
        ("change_repository_passphrase", {"current": "wrong wrong wrong", "next": "x" * 20},
         "That is not this backup's current passphrase, so nothing was changed."),
        ("change_repository_passphrase", {"current": PASSPHRASE, "next": "fourteen chars"},
         "A passphrase must be at least 15 characters."),
        ("replace_recovery_key", {"passphrase": " " + PASSPHRASE}, WRONG_SECRET),
        ("forget_repository_slot", {"slotId": "not-a-slot"},
         "The key file is not readable: no slot with id not-a-slot"),
    ]
    for name, args, sentence in bad:
        assert refusal(h, name, jobId="enc", **args).startswith(sentence), name
        assert read_key_file(dst) == before, name
    for name in ("set_up_repository_key", "unlock_repository_key", "replace_recovery_key"):
        args = {"passphrase": PASSPHRASE, "keepUnlockedOnThisComputer": True, "kind": "passphrase",
                "secret": PASSPHRASE}
        assert refusal(h, name, jobId="cloud", **args) == NO_FOLDER
        assert refusal(h, name, jobId="Enc", **args) == "Job not found"

    new_passphrase = "a new and even longer passphrase"
    assert invoke(h, "change_repository_passphrase", jobId="enc", current=PASSPHRASE,
                  next=new_passphrase) is None
    key_id, file_slots = slots(dst)
    assert [s["kind"] for s in file_slots] == ["recovery", "passphrase"]
    assert opens(key_id, file_slots[1], new_passphrase)
    assert not opens(key_id, file_slots[1], PASSPHRASE)
    assert opens(key_id, file_slots[0], words_secret(made["recoveryWords"]))

    replaced = invoke(h, "replace_recovery_key", jobId="enc", passphrase=new_passphrase)
    assert replaced["keyIdShort"] == made["keyIdShort"]
    # The old words are retired once the reply is out; the host takes its next call after that.
    invoke(h, "get_repository_key_state", jobId="enc")
    key_id, file_slots = slots(dst)
    assert [s["kind"] for s in file_slots] == ["passphrase", "recovery"]
    assert opens(key_id, file_slots[1], words_secret(replaced["recoveryWords"]))
    assert not opens(key_id, file_slots[1], words_secret(made["recoveryWords"]))

    assert invoke(h, "forget_repository_slot", jobId="enc", slotId=file_slots[1]["id"]) is None
    key_id, file_slots = slots(dst)
    assert [s["kind"] for s in file_slots] == ["passphrase"]
    last = refusal(h, "forget_repository_slot", jobId="enc", slotId=file_slots[0]["id"])
    assert last.startswith("That is the only way into this backup.")


def test_an_unreadable_key_file_is_a_problem_of_the_state_and_a_refusal_to_lock(memory_host,
                                                                               folders):
    h, (_, dst) = memory_host, folders
    (dst / KEY_FILE).write_text("not json")
    state = invoke(h, "get_repository_key_state", jobId="enc")
    assert state["configured"] is False and state["source"] == "none"
    assert state["problem"].startswith("The encryption key file on this backup drive (")
    assert refusal(h, "lock_repository_key", jobId="enc") == state["problem"] + (
        " Because of that, TuckVault cannot tell which encryption key this backup uses and could "
        "not lock it. Closing TuckVault forgets every key it is holding.")
    assert sorted(os.listdir(dst)) == [KEY_FILE]  # reading wrote nothing
    assert invoke(h, "lock_repository_key", jobId="cloud") is None


SHEET_HEAD = """TuckVault recovery key
======================

Backup job:    Enc
Backup folder: {folder}
Encryption id: {key}
Written:       {written}

KEEP THIS. IT CANNOT BE SHOWN AGAIN.

These words are one of the two ways into this backup, the other being the passphrase
chosen when it was set up. TuckVault does not keep a copy of them and cannot produce
them a second time. There is no reset, no escrow and no back door: if the passphrase
is forgotten and this sheet is lost, every encrypted file in that folder stays closed
forever.

Anyone holding these words and a copy of that folder can read the files in it, so
store this somewhere you would keep a spare house key -- not in the backup folder,
and not in the folder being backed up.

What the encryption protects: the CONTENTS of your files, on the backup drive.
What it does not protect: their names, the folder structure, their sizes and their
timestamps, all of which are recorded in the open beside them. If TuckVault was set
up to keep this backup unlocked on a computer, anyone signed in to that computer's
account can read the backup without these words.

Recovery key
------------
"""


def expected_sheet(folder, key, words, written):
    body = "".join(f"{n:>2}. {w}\n" for n, w in enumerate(words.split(), 1))
    return SHEET_HEAD.format(folder=folder, key=key, written=written) + body


def written_minutes():
    """The local minutes a call that starts now may stamp."""
    now = time.time()
    return {time.strftime("%Y-%m-%d %H:%M", time.localtime(t)) for t in (now, now + 60)}


def test_the_recovery_sheet_is_printed_and_saved_as_one_text(memory_host, folders, tmp_path):
    h, (src, dst) = memory_host, folders
    made = invoke(h, "set_up_repository_key", jobId="enc", passphrase=PASSPHRASE,
                  keepUnlockedOnThisComputer=False)
    words, key = made["recoveryWords"], made["keyIdShort"]
    stamps = written_minutes()
    page = invoke(h, "recovery_sheet_text", jobId="enc", recoveryWords=words, keyIdShort=key)
    written = re.search(r"\nWritten:       (.*)\n", page).group(1)
    assert written in stamps
    assert page == expected_sheet(dst, key, words, written)

    target = tmp_path / "src2" / "kept" / f"tuckvault-recovery-{key}.txt"
    assert invoke(h, "save_recovery_sheet", jobId="enc", saveTo=f"  {target}\t",
                  recoveryWords=words.replace(" ", " \n "), keyIdShort=key) == str(target)
    saved = target.read_text(encoding="utf-8")
    assert saved == expected_sheet(dst, key, words, re.search(
        r"\nWritten:       (.*)\n", saved).group(1))
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(os.listdir(target.parent)) == [target.name]

    for inside, sentence in [(dst / "k.txt", "That folder is this backup's own folder"),
                             (src, "That folder is the one this job backs up"),
                             (src / "sub" / "k.txt", "That folder is the one this job backs up")]:
        assert refusal(h, "save_recovery_sheet", jobId="enc", saveTo=str(inside),
                       recoveryWords=words, keyIdShort=key).startswith(sentence)
    assert not (src / "sub").exists() and sorted(os.listdir(dst)) == [KEY_FILE, KEY_FILE + ".bak"]
    assert refusal(h, "save_recovery_sheet", jobId="enc", saveTo=str(tmp_path / "long.txt"),
                   recoveryWords="w" * 513, keyIdShort=key).startswith(
        "That recovery key is longer than any TuckVault issues")
    assert refusal(h, "recovery_sheet_text", jobId="cloud", recoveryWords=" \u3000 ",
                   keyIdShort="") == "There is no recovery key to save. Nothing was saved."
    assert "\nBackup folder: (none)\nEncryption id: \n" in invoke(
        h, "recovery_sheet_text", jobId="cloud", recoveryWords="a", keyIdShort="")


def test_a_saved_sheet_belongs_to_the_user_who_saved_it(unprivileged_dir):
    config = unprivileged_dir / "cfg"
    src, dst = unprivileged_dir / "src", unprivileged_dir / "dst"
    for d in (config, src, dst):
        d.mkdir()
    write_jobs(config, [job("enc", src, dst)])
    give_to_unprivileged(unprivileged_dir)
    h = unprivileged_host(config, {"TUCKVAULT_CREDENTIAL_STORE": "memory"}, unprivileged_dir)
    try:
        target = unprivileged_dir / "sheets" / "key.txt"
        assert invoke(h, "save_recovery_sheet", jobId="enc", saveTo=str(target),
                      recoveryWords="one two", keyIdShort="") == str(target)
    finally:
        h.close()
    info = target.stat()
    assert stat.S_IMODE(info.st_mode) == 0o600
    if os.geteuid() == 0:
        assert info.st_uid == 65534
        other = subprocess.run(["setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
                                "cat", str(target)], capture_output=True)
        assert other.returncode != 0


def test_no_secret_reaches_a_log_line_or_an_error_sentence(config_dir, folders):
    src, dst = folders
    write_jobs(config_dir, [job("enc", src, dst)])
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory"})
    secrets = []
    try:
        h.call("init_logging")
        made = invoke(h, "set_up_repository_key", jobId="enc", passphrase=PASSPHRASE,
                      keepUnlockedOnThisComputer=True)
        words = made["recoveryWords"].split()
        secrets += [PASSPHRASE, made["recoveryWords"]]
        misspelt = words[:]
        misspelt[4] = "qzxvwk"
        typed_next = "another passphrase that is new"
        secrets += ["qzxvwk", typed_next, "wrong passphrase here"]
        sentences = [
            refusal(h, "unlock_repository_key", jobId="enc", kind="recovery",
                    secret=" ".join(misspelt)),
            refusal(h, "unlock_repository_key", jobId="enc", kind="passphrase",
                    secret="wrong passphrase here"),
            refusal(h, "change_repository_passphrase", jobId="enc",
                    current="wrong passphrase here", next=typed_next),
            refusal(h, "replace_recovery_key", jobId="enc", passphrase="wrong passphrase here"),
            refusal(h, "save_recovery_sheet", jobId="enc", saveTo=str(src / "k.txt"),
                    recoveryWords=made["recoveryWords"], keyIdShort=made["keyIdShort"]),
        ]
        assert sentences[0] == (
            "Word 5 of the recovery key is not on the recovery word list. Check its spelling. If "
            "you shortened it when you wrote it down, 4 letters are enough, but no fewer.")
        assert invoke(h, "change_repository_passphrase", jobId="enc", current=PASSPHRASE,
                      next=typed_next) is None
    finally:
        h.close()
    logs = config_dir / "TuckVault" / "logs"
    text = "".join((logs / n).read_text() for n in os.listdir(logs))
    for secret in secrets:
        assert secret not in text
        for sentence in sentences:
            assert secret not in sentence
    for word in words:
        assert f'"{word}"' not in text
