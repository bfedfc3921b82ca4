"""A whole backup run of a job whose folder source is read with extra permission: the program
(through the test host, run as a member of the group) calls the installed helper at its fixed
path, and the backup folder then holds the files only root could read."""
import hashlib
import importlib.util
import json
import os

import pytest

from conftest import REPO, allow

_spec = importlib.util.spec_from_file_location("integration_host", REPO / "tests/integration/conftest.py")
integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(integration)


def digests(root):
    return {p.relative_to(root).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in root.rglob("*") if p.is_file() and not p.is_symlink()}


def give(path, user):
    for p in [path, *path.rglob("*")]:
        os.chown(p, user.uid, user.gid, follow_symlinks=False)


def test_a_member_backs_up_a_folder_only_root_can_read(setup, member):
    if setup.deb is None:
        pytest.skip("the program reads through the helper at its installed path only")
    base = setup.base / "backup-run"
    secret = base / "payroll"
    (secret / "2026").mkdir(parents=True)
    (secret / "2026" / "march.csv").write_text("name,amount\nada,100\n")
    (secret / "summary.txt").write_bytes(os.urandom(70_000))
    for p in [secret, secret / "2026"]:
        p.chmod(0o700)
    (secret / "summary.txt").chmod(0o600)
    allow(setup, secret)

    config_dir, data, dst = base / "config", base / "data", base / "backup"
    for p in (config_dir, data, dst):
        p.mkdir(parents=True)
    base.chmod(0o755)
    h = integration.Host(config_dir)
    try:
        config = json.loads(h.call("default_config"))
    finally:
        h.close()
    config["ransomware_protection"] = False
    config["jobs"] = [{"id": "pay", "name": "Payroll", "source_path": "", "destination_path": str(dst),
                       "enabled": True, "exclusion_patterns": [],
                       "sources": [{"id": "p", "name": "Payroll", "kind": "folder", "path": str(secret),
                                    "privileged": True}]}]
    (config_dir / "TuckVault").mkdir()
    (config_dir / "TuckVault" / "config.json").write_text(json.dumps(config))
    for p in (config_dir, data, dst):
        give(p, member)

    # The member runs its own copy of the host: the checkout may lie where it cannot enter.
    program = integration.reachable_copy(integration.HOST, base)
    h = integration.Host(config_dir, {"XDG_DATA_HOME": str(data), "HOME": str(data)},
                         prefix=["runuser", "-u", member.name, "--"], program=program)
    try:
        h.call("init_logging")
        h.call("start_run_coordination")
        assert h.call("invoke", name="start_backup", args={"jobId": "pay"}) is None
    finally:
        h.close()

    backed_up = digests(dst)
    want = digests(secret)
    for rel, digest in want.items():
        assert [k for k, v in backed_up.items() if v == digest and k.endswith(rel)], rel
    # The staging copy is gone once the source is backed up.
    assert not any((data / "TuckVault" / "staging").rglob("*.csv"))
