import ctypes
import grp
import json
import os
import pathlib
import shutil
import socket
import stat
import threading
import xml.etree.ElementTree as ET

import pytest

from conftest import ALLOWED_LIST, APP_ID, INSTALLED_HELPER, REPO, allow, dpkg, make_user, run


def staging_folder(base, user, name):
    """A user's staging folder for one source, laid out and owned as the program makes it."""
    folder = base / name / "share" / "TuckVault" / "staging" / "job1" / "source1"
    folder.mkdir(parents=True)
    for p in [folder, *folder.parents]:
        if p == base:
            break
        os.chown(p, user.uid, user.gid)
    return folder


@pytest.fixture(scope="module")
def secret(setup):
    """A folder only root can read, holding what a real one holds, allowed to the helper."""
    top = setup.base / "secret"
    (top / "nested" / "deeper").mkdir(parents=True)
    (top / "report.txt").write_text("quarterly figures\n")
    (top / "nested" / "key.pem").write_bytes(os.urandom(100_000))
    (top / "nested" / "deeper" / "empty").write_bytes(b"")
    (top / "nested" / "read-only").write_text("kept as it is\n")
    os.symlink("/etc/shadow", top / "shadow-link")
    os.mkfifo(top / "pipe")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(top / "socket"))
    sock.close()
    os.chmod(top / "report.txt", 0o600)
    os.chmod(top / "nested" / "key.pem", 0o400)
    os.chmod(top / "nested" / "read-only", 0o000)
    os.chmod(top / "nested" / "deeper", 0o500)
    os.chmod(top / "nested", 0o700)
    os.chmod(top, 0o700)
    os.utime(top / "report.txt", ns=(1_500_000_000_123_456_789, 1_600_000_000_987_654_321))
    os.utime(top / "nested" / "deeper", ns=(1_400_000_000_000_000_001, 1_450_000_000_000_000_002))
    allow(setup, top)
    return top


def test_the_package_installs_the_helper_with_its_least_power(setup):
    if setup.deb is None:
        pytest.skip("the program has no build target yet; the helper is tested from the build tree")
    listing = run(["dpkg-deb", "--contents", str(setup.deb)]).stdout
    for path in ["./usr/bin/tuckvault", "./usr/lib/tuckvault/tuckvault-stage",
                 f"./usr/share/applications/{APP_ID}.desktop",
                 f"./usr/share/polkit-1/actions/{APP_ID}.allow-folder.policy",
                 f"./usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
                 f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg"]:
        assert path in listing
    st = INSTALLED_HELPER.stat()
    assert stat.S_IMODE(st.st_mode) == 0o750  # no set-user-id, nothing for others
    assert (st.st_uid, grp.getgrgid(st.st_gid).gr_name) == (0, "tuckvault")
    assert "cap_dac_read_search=ep" in run(["getcap", str(INSTALLED_HELPER)]).stdout
    depends = run(["dpkg-query", "-W", "-f=${Depends}", "tuckvault"]).stdout
    for dep in ["libc6", "libcap2 ", "libgtk-3-0", "adduser", "libcap2-bin"]:
        assert dep in depends + " "
    policy = ET.parse(f"/usr/share/polkit-1/actions/{APP_ID}.allow-folder.policy").getroot()
    action = policy.find("action")
    assert action.get("id") == f"{APP_ID}.allow-folder"
    assert {d.tag: d.text for d in action.find("defaults")} == {
        "allow_any": "auth_admin", "allow_inactive": "auth_admin", "allow_active": "auth_admin"}
    assert action.find("annotate").text == str(INSTALLED_HELPER)


def test_installing_through_sudo_makes_the_installer_a_member(setup):
    if setup.deb is None:
        pytest.skip("the program has no build target yet")
    installer = make_user(f"tvi{os.getpid()}")
    try:
        p = dpkg("-i", str(setup.deb), sudo_user=installer.name)  # again, as an upgrade would
        assert p.returncode == 0, p.stderr
        assert installer.name in grp.getgrnam("tuckvault").gr_mem
        # The upgrade kept the helper's owner, mode and capability.
        st = INSTALLED_HELPER.stat()
        assert (stat.S_IMODE(st.st_mode), grp.getgrgid(st.st_gid).gr_name) == (0o750, "tuckvault")
        assert "cap_dac_read_search=ep" in run(["getcap", str(INSTALLED_HELPER)]).stdout
    finally:
        run(["userdel", installer.name], check=False)


def test_the_desktop_entry_is_valid(setup, tmp_path):
    if setup.deb is not None:
        entry = pathlib.Path(f"/usr/share/applications/{APP_ID}.desktop")
    else:
        entry = tmp_path / f"{APP_ID}.desktop"
        text = (REPO / "packaging/linux/tuckvault.desktop.in").read_text()
        entry.write_text(text.replace("@APP_ID@", APP_ID))
    p = run(["desktop-file-validate", str(entry)], check=False)
    assert p.returncode == 0 and p.stdout == "", p.stdout
    assert "Exec=tuckvault\n" in entry.read_text()


def test_a_member_stages_a_folder_only_root_can_read(setup, member, secret):
    assert member.run(["cat", secret / "report.txt"]).returncode != 0
    dest = staging_folder(setup.base, member, "member-home") / "files"
    p = member.run([setup.helper, "stage", secret, dest])
    assert p.returncode == 0, p.stderr
    report = json.loads(p.stdout)

    assert sorted(report["recorded"]) == ["nested", "nested/deeper", "nested/deeper/empty",
                                          "nested/key.pem", "nested/read-only", "report.txt",
                                          "shadow-link"]
    assert report["recorded"]["nested/key.pem"] == {"mode": 0o100400, "uid": 0, "gid": 0}
    assert report["recorded"]["nested/deeper"]["mode"] == 0o40500
    assert sorted(report["not_copied"]) == ["pipe", "socket"]
    assert report["not_followed"] == []

    # Everything in the copy is the member's, readable by them, with the source's bytes and times.
    for path in [dest, *dest.rglob("*")]:
        assert path.lstat().st_uid == member.uid and path.lstat().st_gid == member.gid, path
    # Times first: reading a copy may move its access time.
    assert (dest / "report.txt").stat().st_mtime_ns == 1_600_000_000_987_654_321
    assert (dest / "report.txt").stat().st_atime_ns == 1_500_000_000_123_456_789
    assert (dest / "nested/deeper").stat().st_mtime_ns == 1_450_000_000_000_000_002
    for rel in ["report.txt", "nested/key.pem", "nested/read-only", "nested/deeper/empty"]:
        assert member.run(["cat", dest / rel], text=False).stdout == (secret / rel).read_bytes()
    assert stat.S_IMODE((dest / "report.txt").stat().st_mode) == 0o600
    assert stat.S_IMODE((dest / "nested/key.pem").stat().st_mode) == 0o400
    assert stat.S_IMODE((dest / "nested/read-only").stat().st_mode) == 0o400
    assert stat.S_IMODE((dest / "nested/deeper").stat().st_mode) == 0o700
    # The link is copied as a link; what it points to was never read.
    assert os.readlink(dest / "shadow-link") == "/etc/shadow"
    assert not (dest / "pipe").exists() and not (dest / "socket").exists()


def test_another_file_system_inside_is_not_entered(setup, member, secret):
    mount = secret / "nested" / "mounted"
    mount.mkdir()
    run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)])
    try:
        (mount / "on-the-other-drive").write_text("x")
        dest = staging_folder(setup.base, member, "member-mount") / "files"
        p = member.run([setup.helper, "stage", secret, dest])
        assert p.returncode == 0, p.stderr
        report = json.loads(p.stdout)
        assert report["not_followed"] == ["nested/mounted"]
        assert not (dest / "nested" / "mounted").exists()
    finally:
        run(["umount", str(mount)])
        mount.rmdir()


@pytest.fixture(scope="module")
def outside(setup, secret):
    """A folder only root can read that was never allowed."""
    folder = setup.base / "not-allowed"
    folder.mkdir(mode=0o700)
    (folder / "private.txt").write_text("not for the helper")
    os.symlink(folder, secret / "way-out")
    return folder


@pytest.mark.parametrize("case, source, dest, sentence", [
    ("not allowed", "{outside}", "{staging}/files",
     '"{outside}" is not in a folder an administrator allowed TuckVault to read; allow it from the source\'s settings first.'),
    ("a link out of the allowed folder", "{secret}/way-out", "{staging}/files",
     '"{secret}/way-out" is a link; the helper follows no links, so give the folder\'s own path.'),
    ("a destination outside the staging folder", "{secret}", "{base}/elsewhere",
     'The destination "{base}/elsewhere" is not inside a TuckVault staging folder.'),
    ("another user's staging folder", "{secret}", "{root_staging}/files",
     '"{root_staging_top}" does not belong to the user who runs the helper.'),
    ("a relative source", "secret", "{staging}/files",
     'The source folder "secret" is not a full path from "/".'),
    ("a relative destination", "{secret}", "files",
     'The destination "files" is not a full path from "/".'),
    ("..", "{secret}/../not-allowed", "{staging}/files",
     'The source folder "{secret}/../not-allowed" has a ".." part; give the folder\'s own path.'),
    ("an existing destination", "{secret}", "{staging}/present",
     'The destination "{staging}/present" already exists; the helper fills only a new folder.'),
    ("a line break in the source", "{secret}\n/x", "{staging}/files",
     "The source folder holds a line break, which the helper does not take in a path."),
    ("a line break in the destination", "{secret}", "{staging}/fi\nles",
     "The destination holds a line break, which the helper does not take in a path."),
])
def test_bad_requests_are_refused(setup, member, secret, outside, tmp_path, case, source, dest, sentence):
    staging = staging_folder(setup.base, member, f"member-{abs(hash(case))}")
    (staging / "present").mkdir()
    root_staging = setup.base / f"root-{abs(hash(case))}" / "TuckVault" / "staging" / "j" / "s"
    root_staging.mkdir(parents=True)
    root_staging.chmod(0o777)
    names = {"secret": secret, "outside": outside, "staging": staging, "base": setup.base,
             "root_staging": root_staging, "root_staging_top": root_staging.parents[2]}
    before = sorted(p.name for p in staging.iterdir())
    p = member.run([setup.helper, "stage", source.format(**names), dest.format(**names)])
    assert p.returncode != 0
    assert p.stderr == sentence.format(**names) + "\n"
    assert p.stdout == ""
    assert sorted(p.name for p in staging.iterdir()) == before  # nothing made
    assert not any(root_staging.iterdir())


def test_a_user_outside_the_group_cannot_run_the_helper(setup, outsider, secret):
    dest = staging_folder(setup.base, outsider, "outsider-home") / "files"
    # The program tells this failure to start apart by "Permission denied" and answers that the
    # user must log in again to join the group.
    with pytest.raises(PermissionError, match="Permission denied"):
        outsider.run([setup.helper, "stage", secret, dest])
    assert not dest.exists()


def test_a_copy_without_the_capability_says_it_is_not_installed(setup, member, secret):
    bare = setup.base / "bare-bin"
    bare.mkdir(mode=0o755)
    shutil.copy(setup.helper, bare / "tuckvault-stage")  # a copy carries no capability
    (bare / "tuckvault-stage").chmod(0o755)
    dest = staging_folder(setup.base, member, "member-bare") / "files"
    p = member.run([bare / "tuckvault-stage", "stage", secret, dest])
    assert p.returncode != 0 and "not installed" in p.stderr
    assert not dest.exists()


def test_allowing_folders(setup, member, secret):
    (setup.base / "a-file").write_text("")
    os.symlink(secret, setup.base / "link-to-secret")
    base = setup.base
    for folder, sentence in [
        ("relative/folder", 'The folder "relative/folder" is not a full path from "/".'),
        (f"{secret}/..", f'The folder "{secret}/.." has a ".." part; give the folder\'s own path.'),
        (f"{base}/link-to-secret", f'"{base}/link-to-secret" is a link; the helper follows no links, so give the folder\'s own path.'),
        (f"{base}/missing", f'"{base}/missing" does not exist.'),
        (f"{base}/a-file", f'"{base}/a-file" is not a folder.'),
        (f"{base}/new\nline", "The folder holds a line break, which the helper does not take in a path."),
    ]:
        p = run([str(setup.helper), "allow", folder], check=False)
        assert (p.returncode, p.stderr) == (1, sentence + "\n"), folder

    p = member.run([setup.helper, "allow", secret])
    assert p.returncode == 1
    assert p.stderr == "Allowing a folder needs an administrator: the request runs through pkexec.\n"

    allow(setup, f"{secret}/")  # again, spelled another way: still one line
    lines = ALLOWED_LIST.read_text().splitlines()
    assert lines.count(str(secret)) == 1
    st = ALLOWED_LIST.stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o644)
    assert stat.S_IMODE(ALLOWED_LIST.parent.stat().st_mode) == 0o755


def test_a_list_others_could_write_is_not_trusted(setup, member, secret):
    ALLOWED_LIST.chmod(0o666)
    try:
        dest = staging_folder(setup.base, member, "member-untrusted") / "files"
        p = member.run([setup.helper, "stage", secret, dest])
        assert p.returncode == 1
        assert "is not root's alone" in p.stderr
        assert not dest.exists()
    finally:
        ALLOWED_LIST.chmod(0o644)


def exchange(a, b):
    """Swaps two names in one step (renameat2 with RENAME_EXCHANGE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def test_a_folder_swapped_for_a_link_while_staging_is_never_followed(setup, member, outside):
    """A folder inside the allowed one, and the named source itself, flip between a real folder
    and a link out of it while the helper stages again and again: whatever each run meets, it
    never reads what lies behind the link."""
    allowed = setup.base / "flipping"
    (allowed / "flip").mkdir(parents=True)
    (allowed / "flip" / "inner.txt").write_text("inside")
    os.symlink(outside, allowed / "flip-link")
    allow(setup, allowed)
    staging = staging_folder(setup.base, member, "member-flip")
    stop = threading.Event()

    def flipper():
        while not stop.is_set():
            exchange(allowed / "flip", allowed / "flip-link")

    thread = threading.Thread(target=flipper)
    thread.start()
    outcomes = set()
    try:
        for i in range(60):
            for source in (allowed, allowed / "flip"):
                dest = staging / f"run{i}-{source.name}"
                p = member.run([setup.helper, "stage", source, dest])
                outcomes.add(p.returncode)
                if p.returncode != 0:
                    assert p.stderr.endswith(("is a link; the helper follows no links, so give the folder's own path.\n",
                                              "changed while it was being copied; back up again.\n")), p.stderr
                if dest.exists():
                    assert not list(dest.rglob("private.txt")), "read through a link"
                    for link in [q for q in dest.rglob("*") if q.is_symlink()]:
                        assert os.readlink(link) == str(outside)
    finally:
        stop.set()
        thread.join()
    assert 0 in outcomes  # the flipping did not refuse every run
