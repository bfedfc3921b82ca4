"""The Linux package and its stage helper, as an administrator and a user meet them.

The package is built with scripts/package and installed with dpkg; the helper's tests then run
the installed helper as throwaway users. All of it happens inside tests/package/private-root,
whose overlays keep this computer's own /usr, /etc and /var (an installed TuckVault, its users
and groups, dpkg's records) as they were. Where the program cannot be packaged yet (no build
target), the helper is tested from the build tree instead, installed by hand the way postinst
installs it: root:<group> 0750 with the file capability. Tests run as root.
"""
import grp
import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
INSTALLED_HELPER = pathlib.Path("/usr/lib/tuckvault/tuckvault-stage")
ALLOWED_LIST = pathlib.Path("/etc/tuckvault/allowed-folders")
APP_ID = "io.tuckvault.TuckVault"


def run(args, check=True, **kw):
    kw.setdefault("text", True)
    return subprocess.run(args, capture_output=True, check=check, **kw)


def dpkg(*args, sudo_user=None):
    """dpkg run as root directly (or through sudo by `sudo_user`), waiting while another install
    holds the lock."""
    env = {k: v for k, v in os.environ.items() if k not in ("SUDO_USER", "PKEXEC_UID")}
    if sudo_user:
        env["SUDO_USER"] = sudo_user
    for _ in range(120):
        p = run(["dpkg", *args], check=False, env=env)
        if p.returncode == 0 or "lock" not in p.stderr:
            return p
        time.sleep(5)
    return p


def build_package():
    """The .deb's path, or None when the program has no build target in this tree yet."""
    p = run([str(REPO / "scripts" / "package")], check=False, cwd=REPO)
    if p.returncode != 0 and "has no build target" in p.stderr:
        return None
    assert p.returncode == 0, p.stdout[-4000:] + p.stderr[-4000:]
    deb = REPO / p.stdout.strip().splitlines()[-1]
    assert deb.name.startswith("tuckvault_1.4.0_") and deb.suffix == ".deb"
    return deb


def allow(setup, folder):
    """Allows `folder` to the helper as an administrator does (pkexec runs it as root)."""
    p = run([str(setup.helper), "allow", str(folder)], check=False)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "" and p.stderr == ""


def in_private_root():
    """Whether /usr is private-root's overlay, so that what the tests install and remove ends
    with them."""
    if not os.environ.get("TUCKVAULT_PRIVATE_ROOT"):
        return False
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == "/usr" and " - overlay " in line for line in mounts)


@pytest.fixture(scope="session", autouse=True)
def private_root():
    if not in_private_root():
        pytest.exit("the package tests install and remove the package: run them as "
                    "tests/package/private-root python3 -m pytest tests/package", returncode=1)


class Setup:
    """Where the helper is and who may run it."""

    def __init__(self, helper, group, deb, base):
        self.helper = helper
        self.group = group
        self.deb = deb
        self.base = base


@pytest.fixture(scope="session")
def base():
    # Not pytest's own temporary folder: that is root's alone, and the users below must reach
    # their staging folders inside.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tuckvault-package-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def setup(base):
    saved = ALLOWED_LIST.read_bytes() if ALLOWED_LIST.exists() else None
    deb = build_package()
    made_group = None
    if deb is not None:
        p = dpkg("-i", str(deb))
        assert p.returncode == 0, p.stdout + p.stderr
        s = Setup(INSTALLED_HELPER, "tuckvault", deb, base)
    else:
        built = REPO / os.environ.get("TUCKVAULT_BUILD", "build") / "tools/stage-helper/tuckvault-stage"
        assert built.exists(), f"build the helper first: {built}"
        made_group = f"tvpkg{os.getpid()}"
        run(["groupadd", made_group])
        (base / "bin").mkdir(mode=0o755)
        helper = base / "bin" / "tuckvault-stage"
        shutil.copy(built, helper)
        os.chown(helper, 0, grp.getgrnam(made_group).gr_gid)
        helper.chmod(0o750)
        run(["setcap", "cap_dac_read_search+ep", str(helper)])
        s = Setup(helper, made_group, None, base)
    yield s
    if saved is None:
        ALLOWED_LIST.unlink(missing_ok=True)
    else:
        ALLOWED_LIST.write_bytes(saved)
    if deb is not None:
        removal = dpkg("-r", "tuckvault")
        assert removal.returncode == 0, removal.stdout + removal.stderr
        assert not INSTALLED_HELPER.exists()
        assert str(INSTALLED_HELPER) not in run(["dpkg-statoverride", "--list"], check=False).stdout
        grp.getgrnam("tuckvault")  # the group stays
    if made_group:
        run(["groupdel", made_group], check=False)


class User:
    def __init__(self, name):
        self.name = name
        self.uid = pwd.getpwnam(name).pw_uid
        self.gid = pwd.getpwnam(name).pw_gid

    def run(self, args, **kw):
        # Switched the way a login does (all three user ids, the groups of the group database).
        # setpriv --reuid is not used: under it a program mode 0700 of root's still runs.
        groups = os.getgrouplist(self.name, self.gid)
        return run([str(a) for a in args], check=False, user=self.uid, group=self.gid,
                   extra_groups=groups, **kw)


def make_user(name, groups=()):
    run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name])
    for g in groups:
        run(["usermod", "--append", "--groups", g, name])
    return User(name)


@pytest.fixture(scope="session")
def member(setup):
    user = make_user(f"tvm{os.getpid()}", [setup.group])
    yield user
    run(["userdel", user.name], check=False)


@pytest.fixture(scope="session")
def outsider(setup):
    user = make_user(f"tvo{os.getpid()}")
    yield user
    run(["userdel", user.name], check=False)
