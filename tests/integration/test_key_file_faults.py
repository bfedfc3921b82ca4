"""The key file's companions and leftovers from outside: a change followed by the loss of the
drive's key file, stale and damaged companions, temporaries left by writes cut short, and the key
commands killed with SIGKILL at their write steps and at random moments, then run again. Slots
are checked with Python's own Argon2id, HKDF and AES-GCM."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import HOST, Host, HostError
from test_commands_keys import invoke, job, opens, refusal, slots, words_secret, write_jobs
from test_keys import KEY_FILE, PASSPHRASE, WRONG_SECRET, read_key_file

BAK = KEY_FILE + ".bak"
NOT_THE_CURRENT_PASSPHRASE = "That is not this backup's current passphrase, so nothing was changed."
P2 = "the second passphrase, long enough"
MEMORY = {"TUCKVAULT_CREDENTIAL_STORE": "memory"}
TEMPORARY = re.compile(r"^\..+\.[A-Za-z0-9]{6}$")
FROM_LOCAL_COPY = ("The encryption key file on the backup drive could not be read, so TuckVault "
                   "opened this backup with the copy kept on this computer.")


@pytest.fixture
def place(tmp_path):
    """A job "enc" backing up into `dst`, and the host's configuration folder."""
    src, dst, cfg = tmp_path / "src", tmp_path / "dst", tmp_path / "cfg"
    for d in (src, dst, cfg):
        d.mkdir()
    write_jobs(cfg, [job("enc", src, dst)])
    return dst, cfg


def keys_dir(cfg):
    return cfg / "TuckVault" / "keys"


def local_copy(cfg):
    """This computer's copy of the one backup's key file (beside it may be its ".bak")."""
    names = [n for n in os.listdir(keys_dir(cfg)) if n.endswith(".json")]
    assert len(names) == 1, names
    return keys_dir(cfg) / names[0]


def with_host(cfg, *calls, env=MEMORY):
    """Runs (name, args) commands in one host; gives each reply, or the refusal as HostError."""
    h = Host(cfg, env)
    out = []
    try:
        for name, args in calls:
            try:
                out.append(invoke(h, name, jobId="enc", **args))
            except HostError as e:
                out.append(e)
    finally:
        h.close()
    return out


def set_up(cfg):
    made, = with_host(cfg, ("set_up_repository_key",
                            {"passphrase": PASSPHRASE, "keepUnlockedOnThisComputer": False}))
    return made


# ---- a change, then the drive's key file lost ------------------------------------------------

def test_after_a_change_the_fallbacks_open_with_the_new_ways_in_only(place):
    dst, cfg = place
    set_up(cfg)
    replaced, changed = with_host(cfg, ("replace_recovery_key", {"passphrase": PASSPHRASE}),
                                  ("change_repository_passphrase",
                                   {"current": PASSPHRASE, "next": P2}))
    assert changed is None
    current = read_key_file(dst)
    os.remove(dst / KEY_FILE)

    copy_before = local_copy(cfg).read_bytes()
    state, old, new, words = with_host(
        cfg, ("get_repository_key_state", {}),
        ("unlock_repository_key", {"kind": "passphrase", "secret": PASSPHRASE}),
        ("unlock_repository_key", {"kind": "passphrase", "secret": P2}),
        ("unlock_repository_key", {"kind": "recovery", "secret": replaced["recoveryWords"]}))
    assert state["configured"] and state["problem"].startswith(
        f"The encryption key file on this backup drive ({dst / KEY_FILE}) is missing")
    assert str(old) == WRONG_SECRET
    assert new is None and words is None
    # This computer's copy, the only one besides the ".bak" that held P2, is as it was.
    assert local_copy(cfg).read_bytes() == copy_before
    key_id, copy_slots = bytes.fromhex(json.loads(copy_before)["key_id"]), json.loads(
        copy_before)["slots"]
    assert [s["kind"] for s in copy_slots] == ["recovery", "passphrase"]
    assert opens(key_id, copy_slots[1], P2) and not opens(key_id, copy_slots[1], PASSPHRASE)
    # The change left no companion a step behind.
    assert sorted(os.listdir(dst)) == [BAK] and (dst / BAK).read_text() == current


def test_a_stale_bak_is_read_but_never_written_over_this_computers_copy(place):
    """A ".bak" a step behind, as earlier builds left it: this computer's newer copy is used,
    left as it is, and the state says why."""
    dst, cfg = place
    set_up(cfg)
    before_change = read_key_file(dst)
    with_host(cfg, ("change_repository_passphrase", {"current": PASSPHRASE, "next": P2}))
    copy_before = local_copy(cfg).read_bytes()
    (dst / BAK).write_text(before_change)
    os.remove(dst / KEY_FILE)

    state, old, new, forget = with_host(
        cfg, ("get_repository_key_state", {}),
        ("unlock_repository_key", {"kind": "passphrase", "secret": PASSPHRASE}),
        ("unlock_repository_key", {"kind": "passphrase", "secret": P2}),
        ("forget_repository_slot", {"slotId": "x"}))
    assert state["configured"] and state["source"] == "mirror"
    assert "does not match the copy kept on this computer" in state["problem"]
    assert str(old) == WRONG_SECRET and new is None
    assert str(forget).startswith(FROM_LOCAL_COPY)
    assert local_copy(cfg).read_bytes() == copy_before
    assert sorted(os.listdir(dst)) == [BAK] and (dst / BAK).read_text() == before_change


def test_damaged_and_hand_edited_key_files_give_a_sentence_and_change_nothing(place, tmp_path):
    dst, cfg = place
    set_up(cfg)
    good = read_key_file(dst)
    doc = json.loads(good)
    outside = tmp_path / "outside.json"
    outside.write_text("not ours")
    no_copy = "and this computer has no copy of its own"
    cases = [
        # (key file, ".bak", keep this computer's copy, sentence the state and unlock give)
        ("not json", "{", False, no_copy),
        (good[: len(good) // 2], None, False, "has no encryption key file that can be read"),
        (json.dumps({**doc, "version": 2}), "", False, no_copy),
        (json.dumps({**doc, "slots": []}), "{", False, no_copy),
        (good.replace('"kind": "passphrase"', '"kind": "passphrase", "kind": "x"'), "[", False,
         no_copy),
        ("not json", "{", True, "is damaged too, so the copy kept on this computer was used"),
    ]
    copy = local_copy(cfg)
    kept_copy = copy.read_bytes()
    for key_text, bak_text, keep_copy, sentence in cases:
        for name in os.listdir(dst):
            os.remove(dst / name)
        if not keep_copy:
            os.remove(copy)
        (dst / KEY_FILE).write_text(key_text)
        if bak_text is None:
            os.remove(dst / KEY_FILE)
            (dst / (KEY_FILE + ".corrupt-20240101T000000Z")).write_text(key_text)
        elif bak_text:
            (dst / BAK).write_text(bak_text)
        else:
            os.symlink(outside, dst / BAK)  # a companion that points out of the folder
        listing = {n: (dst / n).read_bytes() for n in os.listdir(dst)}

        state, unlock, setup = with_host(
            cfg, ("get_repository_key_state", {}),
            ("unlock_repository_key", {"kind": "passphrase", "secret": PASSPHRASE}),
            ("set_up_repository_key", {"passphrase": PASSPHRASE,
                                       "keepUnlockedOnThisComputer": False}))
        said = state["problem"]
        assert sentence in said, (key_text[:40], said)
        if keep_copy:
            assert state["source"] == "mirror" and unlock is None
            assert str(setup).startswith("This folder is already set up for encrypted backup")
        else:
            assert state["configured"] is False
            assert str(unlock) == str(setup) == said
        # Nothing lost: every file is still there as it was (a ".corrupt-" copy may be added).
        for name, data in listing.items():
            assert (dst / name).read_bytes() == data, name
        assert outside.read_text() == "not ours"
        assert sorted(os.listdir(keys_dir(cfg))) == (
            [copy.name, copy.name + ".bak"] if keep_copy else [])
        copy.write_bytes(kept_copy)


def test_a_change_refused_at_its_rename_leaves_nothing_that_can_land_later(place, tmp_path):
    """The key file pinned by a bind mount makes the rename fail with EBUSY: the change is
    reported as not made, and once the key file is damaged later, settling finds nothing of it to
    install: the old passphrase still opens the backup, the refused one does not."""
    dst, cfg = place
    set_up(cfg)
    key = dst / KEY_FILE
    pinned = tmp_path / "pinned.json"
    shutil.copy(key, pinned)
    subprocess.run(["mount", "--bind", str(pinned), str(key)], check=True)
    try:
        refused, = with_host(cfg, ("change_repository_passphrase",
                                   {"current": PASSPHRASE, "next": P2}))
    finally:
        subprocess.run(["umount", str(key)], check=True)
    assert isinstance(refused, HostError) and "Nothing was changed" in str(refused), refused
    assert sorted(os.listdir(dst)) == [KEY_FILE, BAK]

    key.write_text("not json")
    settle_at_start(cfg)
    old, new = with_host(
        cfg, ("unlock_repository_key", {"kind": "passphrase", "secret": PASSPHRASE}),
        ("unlock_repository_key", {"kind": "passphrase", "secret": P2}))
    assert old is None and str(new) == WRONG_SECRET


# ---- temporaries left behind -------------------------------------------------------------------

def left_by_a_killed_write(cfg, path, text, step=3):
    """A write of `text` over `path` killed at its `step`th write step (1 created, 2 half
    written, 3 written, not renamed): the temporary it leaves, named as the program names them."""
    before = set(os.listdir(path.parent))
    h = Host(cfg, dict(MEMORY, TUCKVAULT_TEST_KILL_AT_WRITE_STEP=str(step)))
    with pytest.raises(RuntimeError, match="exited"):
        h.call("write_file_atomically", path=str(path), text=text)
    h.close()
    [left] = [n for n in set(os.listdir(path.parent)) - before
              if n.startswith("." + path.name + ".") and TEMPORARY.match(n)]
    return path.parent / left


def settle_at_start(cfg):
    h = Host(cfg, MEMORY)
    try:
        h.call("settle_interrupted_writes_at_start")
    finally:
        h.close()


def test_leftover_temporaries_are_settled_by_set_up_unlock_and_start(place, tmp_path):
    dst, cfg = place
    # A set-up cut short: only a temporary that is not a whole key file.
    left_by_a_killed_write(cfg, dst / KEY_FILE, '{"version": 1, "key_id": "')
    made = set_up(cfg)
    assert "recoveryWords" in made, made
    assert sorted(os.listdir(dst)) == [KEY_FILE, BAK]

    # A whole key file in a temporary, its file gone: it is taken as the key file.
    whole = read_key_file(dst)
    for name in os.listdir(dst):
        os.remove(dst / name)
    left_by_a_killed_write(cfg, dst / KEY_FILE, whole)
    unlocked, again = with_host(
        cfg, ("unlock_repository_key", {"kind": "passphrase", "secret": PASSPHRASE}),
        ("set_up_repository_key", {"passphrase": PASSPHRASE, "keepUnlockedOnThisComputer": False}))
    assert unlocked is None
    assert "its key file is on the backup drive itself" in str(again)
    assert read_key_file(dst) == whole and sorted(os.listdir(dst)) == [KEY_FILE, BAK]

    # Cut-short temporaries of the ".bak", of this computer's copy and of "config.json", one a
    # live write still holds, and a whole key file of another backup's key: the start settles
    # what is abandoned and ours.
    other = json.loads(whole)
    other["key_id"] = "0" * 32
    settings_dir = cfg / "TuckVault"
    config_text = (settings_dir / "config.json").read_text()
    left = [left_by_a_killed_write(cfg, path, text) for path, text in (
        (dst / BAK, whole[:10]),
        (local_copy(cfg), ""),
        (settings_dir / "config.json", config_text[:-3]),
        (settings_dir / "config.json.bak", "{"))]
    foreign = left_by_a_killed_write(cfg, dst / KEY_FILE, json.dumps(other))
    live = left_by_a_killed_write(cfg, dst / KEY_FILE, "{")
    writer = subprocess.Popen(["flock", str(live), "sleep", "30"])
    try:
        time.sleep(0.3)
        settle_at_start(cfg)
        assert not any(p.exists() for p in left), [p for p in left if p.exists()]
        assert foreign.exists() and live.exists()
    finally:
        writer.kill()
        writer.wait()
    assert (settings_dir / "config.json").read_text() == config_text

    # With "config.json" gone, a whole one in a temporary is taken as it.
    left_by_a_killed_write(cfg, settings_dir / "config.json", config_text)
    os.remove(settings_dir / "config.json")
    settle_at_start(cfg)
    assert (settings_dir / "config.json").read_text() == config_text


def test_a_persons_own_copies_in_the_temporaries_shape_are_left_alone(place):
    """Copies a person made beside the settings and the key files, named "." + the file + "." +
    six letters: whole or damaged, with their file there or gone, the start takes and removes
    none of them."""
    dst, cfg = place
    set_up(cfg)
    settings_dir = cfg / "TuckVault"
    config_text = (settings_dir / "config.json").read_text()
    key_text = read_key_file(dst)
    own = {
        settings_dir / ".config.json.backup": config_text,
        settings_dir / ".config.json.before": config_text[:20],
        dst / ("." + KEY_FILE + ".backup"): key_text,
        dst / ("." + BAK + ".before"): "{",
        keys_dir(cfg) / ("." + local_copy(cfg).name + ".backup"): key_text,
    }
    for path, text in own.items():
        path.write_text(text)
    settle_at_start(cfg)
    (dst / KEY_FILE).write_text("not json")
    settle_at_start(cfg)
    assert (dst / KEY_FILE).read_text() == "not json"
    os.remove(settings_dir / "config.json")
    settle_at_start(cfg)
    assert {p: p.read_text() for p in own} == own


# ---- killed and run again ----------------------------------------------------------------------

def killed_run(cfg, name, args, step=None, after=None):
    """Invokes one command in a host that is killed at the given write step, or `after` seconds
    into the call. Gives the reply (None when the host died first) and whether it was killed."""
    env = dict(MEMORY)
    if step is not None:
        env["TUCKVAULT_TEST_KILL_AT_WRITE_STEP"] = str(step)
    h = Host(cfg, env)
    request = {"id": 1, "op": "invoke", "args": {"name": name, "args": {"jobId": "enc", **args}}}
    h.proc.stdin.write(json.dumps(request) + "\n")
    h.proc.stdin.flush()
    if after is not None:
        time.sleep(after)
        h.proc.send_signal(signal.SIGKILL)
    reply = None
    for line in h.proc.stdout:
        msg = json.loads(line)
        if msg.get("id") == 1:
            reply = msg
            break
    h.proc.stdin.close()  # the work a command leaves for after its reply may still be killed
    h.proc.wait(timeout=30)
    return reply, h.proc.returncode == -signal.SIGKILL


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if TEMPORARY.match(n))


def check_as_one_run_leaves(dst, cfg, kinds, passphrase, words=None):
    """The key file, its ".bak" and this computer's copy hold one document with these kinds of
    slot, opened by this passphrase and these words; no temporary is left anywhere."""
    assert sorted(os.listdir(dst)) == [KEY_FILE, BAK]
    text = read_key_file(dst)
    assert (dst / BAK).read_text() == text
    assert local_copy(cfg).read_text() == text
    assert leftovers(keys_dir(cfg)) == [] and leftovers(cfg / "TuckVault") == []
    key_id, file_slots = slots(dst)
    assert [s["kind"] for s in file_slots] == kinds
    assert opens(key_id, file_slots[kinds.index("passphrase")], passphrase)
    if words is not None:
        assert opens(key_id, file_slots[kinds.index("recovery")], words_secret(words))


class Killing:
    """Runs a command killed at every third write step (from a random first one) and at a few
    random moments, each time from the same starting state, then runs the next start and the
    command again, and hands both to the test's checks."""

    def __init__(self, tmp_path, dst, cfg, seed):
        self.dst, self.cfg, self.rng = dst, cfg, random.Random(seed)
        self.saved = tmp_path / "saved"

    def save(self):
        shutil.copytree(self.dst, self.saved / "dst", symlinks=True)
        shutil.copytree(self.cfg, self.saved / "cfg", symlinks=True)

    def restore(self):
        for live, kept in ((self.dst, "dst"), (self.cfg, "cfg")):
            shutil.rmtree(live)
            shutil.copytree(self.saved / kept, live, symlinks=True)

    def moments(self, name, args):
        """(step, after) pairs: write steps until one is past the last write, then random times
        within an uninterrupted run."""
        self.restore()
        began = time.monotonic()
        reply, killed = killed_run(self.cfg, name, args)
        assert reply is not None and not killed
        took = time.monotonic() - began
        step = self.rng.randint(1, 3)
        while True:
            yield step, None
            if self.finished:
                break
            step += 3
        for _ in range(4):
            yield None, self.rng.uniform(0.05, took)

    def run(self, name, args, after_kill):
        kills = 0
        self.finished = False
        for step, after in self.moments(name, args):
            self.restore()
            reply, killed = killed_run(self.cfg, name, args, step, after)
            if killed:
                kills += 1
            elif step is not None:
                self.finished = True  # a step past the command's last write
            h = Host(self.cfg, MEMORY)
            try:
                h.call("settle_interrupted_writes_at_start")
                after_kill(h, reply)
            finally:
                h.close()
        assert 8 <= kills <= 40, kills


def test_set_up_killed_anywhere_then_run_again_leaves_one_set_up(place, tmp_path):
    dst, cfg = place
    killing = Killing(tmp_path, dst, cfg, seed=1)
    killing.save()
    args = {"passphrase": PASSPHRASE, "keepUnlockedOnThisComputer": False}

    def after_kill(h, reply):
        if reply is not None and "ok" in reply:
            words = reply["ok"]["recoveryWords"]
        else:
            try:
                words = invoke(h, "set_up_repository_key", jobId="enc", **args)["recoveryWords"]
            except HostError as e:  # the key file was whole before the kill: it stands
                assert "its key file is on the backup drive itself" in str(e)
                assert invoke(h, "unlock_repository_key", jobId="enc", kind="passphrase",
                              secret=PASSPHRASE) is None
                words = None
        check_as_one_run_leaves(dst, cfg, ["passphrase", "recovery"], PASSPHRASE, words)

    killing.run("set_up_repository_key", args, after_kill)


def test_a_recovery_key_replacement_killed_anywhere_leaves_the_last_words_shown_opening(
        place, tmp_path):
    dst, cfg = place
    first = set_up(cfg)["recoveryWords"]
    killing = Killing(tmp_path, dst, cfg, seed=2)
    killing.save()

    def after_kill(h, reply):
        shown = reply["ok"]["recoveryWords"] if reply else first
        # The words the person was last shown open the backup, whatever moment the kill took.
        assert invoke(h, "unlock_repository_key", jobId="enc", kind="recovery",
                      secret=shown) is None
        again = invoke(h, "replace_recovery_key", jobId="enc", passphrase=PASSPHRASE)
        invoke(h, "get_repository_key_state", jobId="enc")  # after the old words are retired
        check_as_one_run_leaves(dst, cfg, ["passphrase", "recovery"], PASSPHRASE,
                                again["recoveryWords"])
        key_id, file_slots = slots(dst)
        assert not opens(key_id, file_slots[1], words_secret(shown))

    killing.run("replace_recovery_key", {"passphrase": PASSPHRASE}, after_kill)


def test_a_passphrase_change_killed_anywhere_then_run_again_leaves_one_change(place, tmp_path):
    dst, cfg = place
    words = set_up(cfg)["recoveryWords"]
    killing = Killing(tmp_path, dst, cfg, seed=3)
    killing.save()
    args = {"current": PASSPHRASE, "next": P2}

    def after_kill(h, reply):
        try:
            invoke(h, "change_repository_passphrase", jobId="enc", **args)
        except HostError as e:  # the change was in place before the kill
            assert str(e).startswith(NOT_THE_CURRENT_PASSPHRASE), e
        assert refusal(h, "unlock_repository_key", jobId="enc", kind="passphrase",
                       secret=PASSPHRASE) == WRONG_SECRET
        check_as_one_run_leaves(dst, cfg, ["recovery", "passphrase"], P2, words)

    killing.run("change_repository_passphrase", args, after_kill)
