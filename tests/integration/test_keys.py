"""Repository keys from outside: the key file's slots are opened with Python's own Argon2id,
HKDF and AES-GCM from the format alone, recovery words are checked against BIP-39, and the
credential store runs against a real gnome-keyring on a private session bus."""
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from mnemonic import Mnemonic

from conftest import Host, HostError, keyring_host, start_bus

KEY_FILE = ".tuckvault-key.json"
PASSPHRASE = "a long enough passphrase"

# The fixed labels of the key-slot format.
KEY_ID_INFO = b"TuckVault key id v1"
SLOT_KEK_INFO = b"TuckVault slot KEK v1"
SLOT_COMMIT_INFO = b"TuckVault slot commitment v1"
SLOT_WRAP_INFO = b"TuckVault slot wrap key v1"
SLOT_LABEL = b"TuckVault key slot v1"

WRONG_SECRET = ("That did not unlock this backup. Check the passphrase or recovery key, and that "
                "this is the drive you set it up on.")


# ---- the slot format, written from its description ------------------------------------------

def hkdf(ikm, salt, info, length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def field(data):
    return len(data).to_bytes(4, "big") + data


def slot_aad(key_id, slot):
    kdf = slot["kdf"]
    salt = bytes.fromhex(kdf["salt"])
    if kdf["alg"] == "argon2id":
        desc = field(b"argon2id") + b"".join(kdf[k].to_bytes(4, "big") for k in "vmtp") + field(salt)
    else:
        desc = field(b"hkdf-sha256") + field(salt)
    kind = {"passphrase": 1, "recovery": 2, "machine": 3}[slot["kind"]]
    return (field(SLOT_LABEL) + b"\x01" + field(key_id) + bytes([kind]) +
            field(slot["id"].encode()) + field(desc))


def slot_kek(kdf, secret):
    salt = bytes.fromhex(kdf["salt"])
    if kdf["alg"] == "argon2id":
        return hash_secret_raw(secret.encode(), salt, time_cost=kdf["t"], memory_cost=kdf["m"],
                               parallelism=kdf["p"], hash_len=32, type=Type.ID, version=19)
    return hkdf(secret, salt, SLOT_KEK_INFO)


def open_slot(key_id, slot, secret):
    salt = bytes.fromhex(slot["kdf"]["salt"])
    kek = slot_kek(slot["kdf"], secret)
    assert hkdf(kek, salt, SLOT_COMMIT_INFO) == bytes.fromhex(slot["commitment"])
    wrap_key = hkdf(kek, salt, SLOT_WRAP_INFO)
    key = AESGCM(wrap_key).decrypt(bytes.fromhex(slot["nonce"]), bytes.fromhex(slot["wrapped"]),
                                   slot_aad(key_id, slot))
    assert hkdf(key, None, KEY_ID_INFO, 16) == key_id
    return key


def make_slot(key_id, repo_key, kind, secret, kdf):
    slot = {"id": str(uuid.uuid4()), "kind": kind, "created_at": "2024-01-01T00:00:00+00:00",
            "kdf": kdf}
    salt = bytes.fromhex(kdf["salt"])
    kek = slot_kek(kdf, secret)
    nonce = secrets.token_bytes(12)
    slot["commitment"] = hkdf(kek, salt, SLOT_COMMIT_INFO).hex()
    slot["nonce"] = nonce.hex()
    slot["wrapped"] = AESGCM(hkdf(kek, salt, SLOT_WRAP_INFO)).encrypt(
        nonce, repo_key, slot_aad(key_id, slot)).hex()
    return slot


def read_key_file(folder):
    with open(os.path.join(folder, KEY_FILE), encoding="utf-8") as f:
        return f.read()


def write_key_file(folder, doc):
    with open(os.path.join(folder, KEY_FILE), "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, indent=2, ensure_ascii=False))


@pytest.fixture
def keys_host(config_dir):
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory"})
    yield h
    h.close()


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "backup"
    d.mkdir()
    return str(d)


# ---- the key file and its slots --------------------------------------------------------------

def test_every_slot_opens_to_the_same_key_with_independent_crypto(keys_host, folder):
    made = keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE,
                          keep_unlocked=True)
    text = read_key_file(folder)
    doc = json.loads(text)
    # The exact pretty form: two-space indent, ": " and "," separators, no final newline.
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)
    assert list(doc) == ["version", "key_id", "slots"] and doc["version"] == 1
    assert doc["key_id"] == made["key_id"] and made["key_id_short"] == made["key_id"][:8]
    assert [s["kind"] for s in doc["slots"]] == ["passphrase", "recovery", "machine"]
    passphrase_slot, recovery_slot, machine_slot = doc["slots"]
    assert passphrase_slot["kdf"] == {"alg": "argon2id", "v": 19, "m": 65536, "t": 3, "p": 4,
                                      "salt": passphrase_slot["kdf"]["salt"]}
    assert all(s["created_at"].endswith("+00:00") and len(s["id"]) == 36 for s in doc["slots"])

    key_id = bytes.fromhex(doc["key_id"])
    by_passphrase = open_slot(key_id, passphrase_slot, PASSPHRASE)
    words = made["recovery_words"]
    assert Mnemonic("english").check(words)
    recovery_secret = bytes(Mnemonic("english").to_entropy(words))
    by_words = open_slot(key_id, recovery_slot, recovery_secret)
    machine_secret = keys_host.call("credential_get_secret", account="repokey_" + doc["key_id"])
    assert len(machine_secret) == 64 and machine_secret == machine_secret.lower()
    by_machine = open_slot(key_id, machine_slot, bytes.fromhex(machine_secret))
    assert by_passphrase == by_words == by_machine

    # This computer's copy is the same document, byte for byte.
    copy = keys_host.call("local_key_copy_path", folder=folder)
    with open(copy, encoding="utf-8") as f:
        assert f.read() == text
    # Neither the drive, which others may use, nor this computer lets anyone else read either.
    written = [copy] + [os.path.join(folder, name) for name in os.listdir(folder)]
    assert {p: oct(os.stat(p).st_mode & 0o077) for p in written if os.stat(p).st_mode & 0o077} == {}


def test_slots_written_from_the_format_alone_unlock(keys_host, folder):
    keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE, keep_unlocked=False)
    doc = json.loads(read_key_file(folder))
    key_id = bytes.fromhex(doc["key_id"])
    repo_key = open_slot(key_id, doc["slots"][0], PASSPHRASE)

    # Other Argon2id parameters than the ones this program writes are read from the slot.
    other_pass = "a passphrase python chose"
    doc["slots"].append(make_slot(key_id, repo_key, "passphrase", other_pass,
                                  {"alg": "argon2id", "v": 19, "m": 1024, "t": 2, "p": 2,
                                   "salt": secrets.token_hex(16)}))
    recovery_secret = secrets.token_bytes(32)
    doc["slots"].append(make_slot(key_id, repo_key, "recovery", recovery_secret,
                                  {"alg": "hkdf-sha256", "salt": secrets.token_hex(16)}))
    # A slot of a newer build, which must survive a change made here.
    newer = {"id": "newer", "kind": "fido2", "created_at": "x",
             "kdf": {"alg": "fido2-hmac", "credential": "abc", "rp": {"id": "tv"}},
             "commitment": "0" * 64, "nonce": "0" * 24, "wrapped": "0" * 96}
    doc["slots"].append(newer)
    write_key_file(folder, doc)

    assert keys_host.call("unlock_with_passphrase", folder=folder, passphrase=other_pass) == doc["key_id"]
    words = Mnemonic("english").to_mnemonic(recovery_secret)
    assert keys_host.call("unlock_with_recovery_words", folder=folder,
                          words=words.upper()) == doc["key_id"]

    keys_host.call("change_passphrase", folder=folder, current=PASSPHRASE,
                   next="the next passphrase, long enough")
    after = json.loads(read_key_file(folder))
    # The passphrase slot it opened is replaced; Python's slots and the newer one stay.
    assert [s["kind"] for s in after["slots"]] == ["recovery", "passphrase", "recovery", "fido2",
                                                   "passphrase"]
    kept = after["slots"][3]
    assert kept["kdf"] == {"alg": "fido2-hmac", "credential": "abc", "rp": {"id": "tv"}}
    assert list(kept["kdf"]) == ["alg", "credential", "rp"]  # members in byte order of name
    assert open_slot(key_id, after["slots"][4], "the next passphrase, long enough") == repo_key


def test_recovery_words_are_bip39(keys_host):
    # Published BIP-39 vectors for 256 bits of entropy.
    vectors = {
        "7f" * 32: "legal winner thank year wave sausage worth useful legal winner thank year "
                   "wave sausage worth useful legal winner thank year wave sausage worth title",
        "9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863":
            "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich "
            "alcohol speed nation flash devote level hobby quick inner drive ghost inside",
        "066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad":
            "all hour make first leader extend hole alien behind guard gospel lava path output "
            "census museum junior mass reopen famous sing advance salt reform",
    }
    for entropy, words in vectors.items():
        assert keys_host.call("recovery_words_from_secret", secret=entropy) == words
        assert keys_host.call("recovery_secret_from_words", words=words) == entropy
    m = Mnemonic("english")
    for _ in range(20):
        secret = secrets.token_bytes(32)
        words = keys_host.call("recovery_words_from_secret", secret=secret.hex())
        assert m.check(words) and words == m.to_mnemonic(secret)
    with pytest.raises(HostError, match=r'^Word 2 of the recovery key, "legl", is not on'):
        keys_host.call("recovery_secret_from_words", words=vectors["7f" * 32].replace("winner", "legl", 1))


# ---- the ways in, end to end -------------------------------------------------------------------

def test_set_up_unlock_change_and_lock(keys_host, folder):
    made = keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE,
                          keep_unlocked=False)
    key_id = made["key_id"]
    assert keys_host.call("held_key_for_folder", folder=folder) == key_id
    assert keys_host.call("drop_held_key", folder=folder) is True
    assert keys_host.call("held_key_for_folder", folder=folder) is None

    with pytest.raises(HostError, match=WRONG_SECRET):
        keys_host.call("unlock_with_passphrase", folder=folder, passphrase=PASSPHRASE + "x")
    assert keys_host.call("unlock_with_passphrase", folder=folder, passphrase=PASSPHRASE) == key_id
    keys_host.call("drop_held_key", folder=folder)
    assert keys_host.call("unlock_with_recovery_words", folder=folder,
                          words="\n".join(made["recovery_words"].split())) == key_id

    new_pass = "a second passphrase for this"
    keys_host.call("change_passphrase", folder=folder, current=PASSPHRASE, next=new_pass)
    with pytest.raises(HostError, match=WRONG_SECRET):
        keys_host.call("unlock_with_passphrase", folder=folder, passphrase=PASSPHRASE)
    keys_host.call("unlock_with_passphrase", folder=folder, passphrase=new_pass)

    issued = keys_host.call("issue_new_recovery_key", folder=folder, passphrase=new_pass)
    with pytest.raises(HostError, match=WRONG_SECRET):
        keys_host.call("unlock_with_recovery_words", folder=folder, words=made["recovery_words"])
    keys_host.call("unlock_with_recovery_words", folder=folder, words=issued["recovery_words"])

    machine = keys_host.call("add_slot", folder=folder, kind="machine")
    keys_host.call("drop_held_key", folder=folder)
    assert keys_host.call("unlock_with_machine_key", folder=folder) == key_id
    keys_host.call("forget_slot", folder=folder, slot_id=machine["slot_id"])
    with pytest.raises(HostError, match=r"^This computer has a key for this encrypted backup and "
                                        r"it did not open it \(That did not unlock"):
        keys_host.call("unlock_with_machine_key", folder=folder)

    rows = keys_host.call("summarize_slots", folder=folder)
    assert [r["kind"] for r in rows] == ["passphrase", "recovery"]
    assert set(rows[0]) == {"id", "kind", "createdAt"}
    keys_host.call("forget_slot", folder=folder, slot_id=rows[0]["id"])
    with pytest.raises(HostError, match="^That is the only way into this backup."):
        keys_host.call("forget_slot", folder=folder, slot_id=rows[1]["id"])


def test_a_key_file_holds_at_most_sixteen_ways_in(keys_host, folder):
    keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE, keep_unlocked=True)
    for _ in range(13):
        keys_host.call("add_slot", folder=folder, kind="recovery")
    with pytest.raises(HostError, match="^A key file may hold at most 16 ways in.$"):
        keys_host.call("add_slot", folder=folder, kind="recovery")
    before = read_key_file(folder)
    with pytest.raises(HostError, match="^A key file may hold at most 16 ways in.$"):
        keys_host.call("change_passphrase", folder=folder, current=PASSPHRASE,
                       next="another long passphrase")
    assert read_key_file(folder) == before
    assert len(json.loads(before)["slots"]) == 16


def test_loading_falls_back_with_its_notices(keys_host, folder):
    keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE, keep_unlocked=False)
    key_path = os.path.join(folder, KEY_FILE)
    assert keys_host.call("load_key_file", folder=folder, may_write=True)["notice"] is None
    assert os.path.exists(key_path + ".bak")

    os.remove(key_path)
    loaded = keys_host.call("load_key_file", folder=folder, may_write=True)
    assert loaded["notice"].startswith(f"The encryption key file on this backup drive ({key_path}) "
                                       "is missing, and the last-known-good copy")
    assert not os.path.exists(key_path)

    with open(key_path + ".bak", "w") as f:
        f.write("{")
    with open(key_path, "w") as f:
        f.write("not json")
    loaded = keys_host.call("load_key_file", folder=folder, may_write=False)
    assert loaded["from_local_copy"] and "is damaged too, so the copy kept on this computer" in loaded["notice"]
    assert sorted(os.listdir(folder)) == [KEY_FILE, KEY_FILE + ".bak"]  # reading mode
    keys_host.call("load_key_file", folder=folder, may_write=True)
    assert any(n.startswith(KEY_FILE + ".corrupt-") for n in os.listdir(folder))
    # Unlocking from this computer's copy works; changing it does not.
    keys_host.call("unlock_with_passphrase", folder=folder, passphrase=PASSPHRASE)
    with pytest.raises(HostError, match="^The encryption key file on the backup drive could not be "
                                        "read, so TuckVault opened this backup"):
        keys_host.call("forget_slot", folder=folder, slot_id="x")

    copy = keys_host.call("local_key_copy_path", folder=folder)
    assert keys_host.call("forget_local_key_copy", folder=folder) == "removed"
    assert not os.path.exists(copy)
    with pytest.raises(HostError, match=r"is damaged, the copy kept beside it is damaged too, and "
                                        r"this computer has no copy of its own\."):
        keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE,
                       keep_unlocked=False)
    # Only companions left: the folder has lost its key file, and set-up will not mint a new one.
    os.remove(key_path)
    with pytest.raises(HostError, match=r"has no encryption key file that can be read, but it does "
                                        r"hold \.tuckvault-key\.json\.bak, "
                                        r"\.tuckvault-key\.json\.corrupt-"):
        keys_host.call("create_repository", folder=folder, passphrase=PASSPHRASE,
                       keep_unlocked=False)


# ---- the real credential store ---------------------------------------------------------------

def call_within(host, seconds, op, **args):
    """host.call with a bound: a hung credential store must not hang the test."""
    outcome = {}

    def run():
        try:
            outcome["ok"] = host.call(op, **args)
        except Exception as e:  # the HostError is what the caller checks
            outcome["err"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), f"{op} did not return within {seconds} s"
    if "err" in outcome:
        raise outcome["err"]
    return outcome["ok"]


def secret_tool(keyring, *args):
    return subprocess.run(["secret-tool", *args], env=keyring["env"], capture_output=True,
                          text=True)


def test_the_real_keyring_keeps_this_computers_key(config_dir, folder, keyring):
    host = keyring_host(config_dir, keyring)
    try:
        host.call("credential_set_secret", account="probe", secret="first")
        host.call("credential_set_secret", account="probe", secret="second")
        # Another tool sees the entry under the service and account.
        assert secret_tool(keyring, "lookup", "service", "TuckVault", "account", "probe").stdout == "second"
        assert host.call("credential_get_secret", account="probe") == "second"
        host.call("credential_delete_secret", account="probe")
        with pytest.raises(HostError, match="^No matching entry found in secure storage$"):
            host.call("credential_get_secret", account="probe")
        with pytest.raises(HostError, match="^No matching entry found in secure storage$"):
            host.call("credential_delete_secret", account="probe")

        made = host.call("create_repository", folder=folder, passphrase=PASSPHRASE,
                         keep_unlocked=True)
        stored = secret_tool(keyring, "lookup", "service", "TuckVault", "account",
                             "repokey_" + made["key_id"]).stdout
        doc = json.loads(read_key_file(folder))
        open_slot(bytes.fromhex(doc["key_id"]), doc["slots"][2], bytes.fromhex(stored))
    finally:
        host.close()
    # A new run of the program holds no key, and opens the backup with this computer's key.
    host = keyring_host(config_dir, keyring)
    try:
        assert host.call("held_key_for_folder", folder=folder) is None
        assert host.call("unlock_with_machine_key", folder=folder) == made["key_id"]
    finally:
        host.close()


def test_a_hanging_keyring_times_out(config_dir, folder, keyring):
    host = keyring_host(config_dir, keyring, TUCKVAULT_CREDENTIAL_TIMEOUT_MS="1500")
    try:
        made = host.call("create_repository", folder=folder, passphrase=PASSPHRASE,
                         keep_unlocked=True)
        os.kill(keyring["daemon"].pid, signal.SIGSTOP)
        with pytest.raises(HostError, match="^the credential store did not answer within 1500 ms$"):
            call_within(host, 15, "credential_get_secret", account="repokey_" + made["key_id"])
        with pytest.raises(HostError, match=r"^The operating system's credential store is "
                                            r"unavailable, so TuckVault could not read this "
                                            r"computer's key for the encrypted backup \(the "
                                            r"credential store did not answer within 1500 ms\)"):
            call_within(host, 15, "unlock_with_machine_key", folder=folder)
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        assert call_within(host, 15, "unlock_with_machine_key", folder=folder) == made["key_id"]
    finally:
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        host.close()


def test_a_bus_without_a_secret_service_is_a_clear_error(config_dir, tmp_path):
    session_conf = "/usr/share/dbus-1/session.conf"
    if not shutil.which("dbus-daemon") or not os.path.exists(session_conf):
        pytest.skip("dbus-daemon is not installed")
    # The ordinary session bus, minus the folders of services it could start.
    with open(session_conf) as f:
        text = f.read()
    config = tmp_path / "bus.conf"
    config.write_text(text.replace("<standard_session_servicedirs />", "").replace(
        "<listen>unix:tmpdir=/tmp</listen>", f"<listen>unix:path={tmp_path}/bus</listen>"))
    bus, address = start_bus(tmp_path, config)
    host = Host(config_dir, {"DBUS_SESSION_BUS_ADDRESS": address,
                             "TUCKVAULT_CREDENTIAL_STORE": "secret-service",
                             "TUCKVAULT_CREDENTIAL_TIMEOUT_MS": "5000"})
    try:
        with pytest.raises(HostError, match="org.freedesktop.secrets") as e:
            call_within(host, 15, "credential_get_secret", account="x")
        assert "did not answer" not in str(e.value)
    finally:
        host.close()
        bus.terminate()
        bus.wait(10)


def test_a_bus_that_never_answers_times_out(config_dir, tmp_path):
    silent = socket.socket(socket.AF_UNIX)
    silent.bind(str(tmp_path / "silent"))
    silent.listen(8)  # connections wait in the backlog; nothing ever answers them
    host = Host(config_dir, {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/silent",
                             "TUCKVAULT_CREDENTIAL_STORE": "secret-service",
                             "TUCKVAULT_CREDENTIAL_TIMEOUT_MS": "1000"})
    try:
        for op, args in [("credential_set_secret", {"account": "x", "secret": "y"}),
                         ("credential_get_secret", {"account": "x"})]:
            with pytest.raises(HostError, match="^the credential store did not answer within 1 second$"):
                call_within(host, 15, op, **args)
    finally:
        host.close()
        silent.close()
