"""The encrypted-file format checked from outside: containers the core writes are opened here with
Python's own HKDF-SHA-256 and AES-GCM, written from docs/encrypted-file-format.md alone, and
containers made here are opened by the core."""
import os
import struct
import subprocess

import pytest
import zstandard
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import HostError

BLOCK = 1 << 20
TAG = 16
HEADER = 37
KEY_ID_INFO = b"TuckVault key id v1"
FILE_KEY_INFO = b"TuckVault file key v1"
RECORD_LABEL = "TuckVault sealed index v1"
TREE_LABEL = "TuckVault folder tree record v1"

INTEGRITY = ("This encrypted file failed its integrity check at block {}. It is damaged, "
             "incomplete, or was written with a different key. Nothing from it can be trusted.")
TOO_SHORT = "This encrypted file is too short to be complete."


# ---- an independent implementation of the format

def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def key_id(key):
    return hkdf(key, None, KEY_ID_INFO, 16)


def aad(header, binding):
    if binding is None:
        return header + b"\x00"
    raw = binding.encode()
    return header + b"\x01" + struct.pack(">I", len(raw)) + raw.replace(b"\\", b"/")


def nonce(index, last):
    return b"\x00\x00\x00" + struct.pack(">Q", index) + (b"\x01" if last else b"\x00")


def py_decrypt(container, key, binding):
    header = container[:HEADER]
    assert len(header) == HEADER and header[:4] == b"TKVE" and header[4] == 1
    assert header[5:21] == key_id(key)
    fk = AESGCM(hkdf(key, header[21:37], FILE_KEY_INFO, 32))
    ad = aad(header, binding)
    body = container[HEADER:]
    blocks = [body[i:i + BLOCK + TAG] for i in range(0, len(body), BLOCK + TAG)] or [b""]
    out = b"".join(fk.decrypt(nonce(i, i == len(blocks) - 1), b, ad) for i, b in enumerate(blocks))
    return out


def py_encrypt(plain, key, binding, salt=None):
    header = b"TKVE\x01" + key_id(key) + (salt or os.urandom(16))
    fk = AESGCM(hkdf(key, header[21:37], FILE_KEY_INFO, 32))
    ad = aad(header, binding)
    pieces = [plain[i:i + BLOCK] for i in range(0, len(plain), BLOCK)] or [b""]
    return header + b"".join(fk.encrypt(nonce(i, i == len(pieces) - 1), p, ad)
                             for i, p in enumerate(pieces))


def data(n):
    return bytes((i * 31 + i // 4099) & 0xFF for i in range(n)) if n < 4096 else \
        (os.urandom(4096) * (n // 4096 + 1))[:n]


@pytest.fixture
def key():
    return os.urandom(32)


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True,
                          text=True).stdout.strip()


# ---- containers the core writes, opened here

def test_key_id_is_hkdf_of_the_key(host, key):
    assert host.call("derive_key_id", key_hex=key.hex())["keyId"] == key_id(key).hex()


@pytest.mark.parametrize("size", [0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK, 2 * BLOCK + 77])
def test_core_containers_open_with_python(host, tmp_path, key, size):
    plain = data(size)
    (tmp_path / "src").write_bytes(plain)
    binding = "Photos\\2024\\beach.jpg"
    r = host.call("encrypt_file", src=str(tmp_path / "src"), dst=str(tmp_path / "enc"),
                  key_hex=key.hex(), binding=binding)
    container = (tmp_path / "enc").read_bytes()
    blocks = max(1, -(-size // BLOCK))
    assert r["bytes"] == len(container) == HEADER + size + TAG * blocks
    assert py_decrypt(container, key, "Photos/2024/beach.jpg") == plain
    assert host.call("read_encrypted_header", path=str(tmp_path / "enc"))["keyId"] == key_id(key).hex()


def test_compressed_container_holds_a_zstd_stream(host, tmp_path, key):
    plain = b"the same line again and again\n" * 100000
    (tmp_path / "src").write_bytes(plain)
    r = host.call("encrypt_compressed_file", src=str(tmp_path / "src"), dst=str(tmp_path / "enc"),
                  key_hex=key.hex(), binding="log.txt", level=5)
    compressed = py_decrypt((tmp_path / "enc").read_bytes(), key, "log.txt")
    assert zstandard.ZstdDecompressor().decompressobj().decompress(compressed) == plain
    assert r["bytes"] == HEADER + len(compressed) + TAG * max(1, -(-len(compressed) // BLOCK))

    back = host.call("decrypt_compressed_file", src=str(tmp_path / "enc"),
                     dst=str(tmp_path / "out"), key_hex=key.hex(), binding="log.txt")
    assert back["bytes"] == len(compressed) != len(plain)
    assert (tmp_path / "out").read_bytes() == plain
    hashed = host.call("hash_encrypted_compressed_file", src=str(tmp_path / "enc"),
                       key_hex=key.hex(), binding="log.txt")
    assert hashed == {"bytes": len(compressed), "hash": b3sum(tmp_path / "src")}


def test_sealed_records_open_with_python(host, key):
    record = b'{"a.txt":{"size":1}}'
    sealed = bytes.fromhex(host.call("seal_bytes", plaintext_hex=record.hex(), binding=RECORD_LABEL,
                                     key_hex=key.hex())["sealedHex"])
    assert py_decrypt(sealed, key, RECORD_LABEL) == record
    empty = bytes.fromhex(host.call("seal_bytes", plaintext_hex="", binding=TREE_LABEL,
                                    key_hex=key.hex())["sealedHex"])
    assert len(empty) == 53 and py_decrypt(empty, key, TREE_LABEL) == b""


# ---- containers made here, opened by the core

@pytest.mark.parametrize("size", [0, BLOCK, 3 * BLOCK + 5])
def test_python_containers_open_in_the_core(host, tmp_path, key, size):
    plain = data(size)
    (tmp_path / "enc").write_bytes(py_encrypt(plain, key, "docs/a b.txt"))
    r = host.call("decrypt_file", src=str(tmp_path / "enc"), dst=str(tmp_path / "out"),
                  key_hex=key.hex(), binding="docs\\a b.txt")
    assert r["bytes"] == size
    assert (tmp_path / "out").read_bytes() == plain
    (tmp_path / "plain").write_bytes(plain)
    hashed = host.call("hash_encrypted_file", src=str(tmp_path / "enc"), key_hex=key.hex(),
                       binding="docs/a b.txt")
    assert hashed == {"bytes": size, "hash": b3sum(tmp_path / "plain")}


def test_python_sealed_store_file_opens_and_is_locked_without_key(host, tmp_path, key):
    tree = tmp_path / "tree.json.zst"
    content = zstandard.ZstdCompressor(level=3).compress(b'{"format":1}')
    tree.write_bytes(py_encrypt(content, key, TREE_LABEL))
    got = host.call("open_store_content", path=str(tree), binding=TREE_LABEL, key_hex=key.hex())
    assert bytes.fromhex(got["contentHex"]) == content
    with pytest.raises(HostError) as e:
        host.call("open_store_content", path=str(tree), binding=TREE_LABEL)
    assert str(e.value) == (f"{tree} is encrypted and TuckVault is not holding the key for this "
                            "backup folder in this session. Unlock this backup and try again.")
    with pytest.raises(HostError) as e:
        host.call("open_store_content", path=str(tree), binding=RECORD_LABEL, key_hex=key.hex())
    assert str(e.value) == f"{tree}: it did not open with this backup's key: " + INTEGRITY.format(0)


# ---- damage: the sentence, and no output left behind

def damage_cases(key):
    other = os.urandom(32)
    plain = data(2 * BLOCK + 100)
    good = py_encrypt(plain, key, "f")
    b1 = HEADER + BLOCK + TAG
    flip = lambda c, i: c[:i] + bytes([c[i] ^ 0x01]) + c[i + 1:]
    return [
        ("other key", good, other,
         f"This file belongs to a different encrypted backup (it names key {key_id(key).hex()}, "
         f"and the key held is {key_id(other).hex()})."),
        ("other binding", py_encrypt(plain, key, "g"), key, INTEGRITY.format(0)),
        ("removed format", b"TKVT" + good[4:], key,
         "This file was written by an encryption format that was removed because files written "
         "with it could not be reliably restored. TuckVault cannot read it."),
        ("version 2", good[:4] + b"\x02" + good[5:], key,
         "This encrypted file is version 2; this build of TuckVault writes and reads version 1."),
        ("not encrypted", plain[:500], key, "This is not a TuckVault encrypted file."),
        ("36 bytes", good[:36], key, TOO_SHORT),
        ("salt flipped", flip(good, 25), key, INTEGRITY.format(0)),
        ("bit flipped in block 1", flip(good, b1 + 10), key, INTEGRITY.format(1)),
        ("last block flipped", flip(good, len(good) - 1), key, INTEGRITY.format(2)),
        ("cut at a block boundary", good[:2 * b1 - HEADER], key, INTEGRITY.format(1)),
        ("cut inside the last block", good[:-1], key, INTEGRITY.format(2)),
        ("byte appended", good + b"\x00", key, INTEGRITY.format(2)),
    ]


@pytest.mark.parametrize("case", range(12))
def test_damage_gives_its_sentence_and_leaves_nothing(host, tmp_path, key, case):
    what, container, offered, sentence = damage_cases(key)[case]
    (tmp_path / "enc").write_bytes(container)
    out = tmp_path / "restored" / "f"
    out.parent.mkdir()
    with pytest.raises(HostError) as e:
        host.call("decrypt_file", src=str(tmp_path / "enc"), dst=str(out), key_hex=offered.hex(),
                  binding="f")
    assert str(e.value) == sentence, what
    assert os.listdir(out.parent) == [], what  # no file, and no staged copy left either
    with pytest.raises(HostError) as e:
        host.call("hash_encrypted_file", src=str(tmp_path / "enc"), key_hex=offered.hex(),
                  binding="f")
    assert str(e.value) == sentence, what


def test_a_failed_restore_keeps_the_file_it_would_have_replaced(host, tmp_path, key):
    (tmp_path / "enc").write_bytes(py_encrypt(data(2 * BLOCK), key, "f")[:-3])
    (tmp_path / "f").write_bytes(b"previous version")
    with pytest.raises(HostError):
        host.call("decrypt_file", src=str(tmp_path / "enc"), dst=str(tmp_path / "f"),
                  key_hex=key.hex(), binding="f")
    assert (tmp_path / "f").read_bytes() == b"previous version"
    assert sorted(os.listdir(tmp_path)) == ["cfg", "enc", "f"]


def test_keys_never_appear_in_replies_or_errors(host, tmp_path, key):
    (tmp_path / "src").write_bytes(b"x")
    (tmp_path / "enc").write_bytes(py_encrypt(b"x", key, "f"))
    texts = [str(host.call("encrypt_file", src=str(tmp_path / "src"), dst=str(tmp_path / "e2"),
                           key_hex=key.hex(), binding="f"))]
    for binding, k in [("g", key), ("f", os.urandom(32))]:
        with pytest.raises(HostError) as e:
            host.call("decrypt_file", src=str(tmp_path / "enc"), dst=str(tmp_path / "o"),
                      key_hex=k.hex(), binding=binding)
        texts.append(str(e.value))
        assert k.hex() not in str(e.value)
    assert all(key.hex() not in t for t in texts)
