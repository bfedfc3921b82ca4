"""The window's source commands through `invoke`, as the window calls them: the Docker Compose
listing and the PostgreSQL guess against the stand-in docker (tests/fakes/docker), the Home
Assistant check and its token against the fake Home Assistant with the real keyring, the
privileged-folder request through a stand-in pkexec first on PATH (no test runs the real one),
and the drive that holds a folder on drives the tests mount."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import Host, HostError, keyring_host
from test_drives import UUID, blkid_uuid, drive_by_findmnt, needs_root
from test_keys import secret_tool
from test_triggers import mounted

FAKES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fakes"))
TOKEN = "long-lived token"
ADMIN = ("Home Assistant refused: the token TuckVault has is not an administrator's. Backups can "
         "only be made and downloaded with a long-lived token created by an administrator.")
HELPER = "/usr/lib/tuckvault/tuckvault-stage"


def invoke(host, command, **args):
    return host.call("invoke", name=command, args=args)


def refused(host, command, **args):
    with pytest.raises(HostError) as e:
        invoke(host, command, **args)
    return str(e.value)


@pytest.fixture
def bin_dir(tmp_path):
    d = tmp_path / "bin"
    d.mkdir()
    return d


@pytest.fixture
def env(tmp_path, bin_dir):
    state = tmp_path / "docker"
    state.mkdir()
    return {"PATH": f"{bin_dir}:{FAKES}:" + os.environ.get("PATH", "/usr/bin:/bin"),
            "TUCKVAULT_FAKE_DOCKER_LOG": str(tmp_path / "docker.log"),
            "TUCKVAULT_FAKE_DOCKER_STATE": str(state)}


@pytest.fixture
def h(config_dir, env):
    host = Host(config_dir, env)
    yield host
    host.close()


def docker_state(env, name, text):
    with open(os.path.join(env["TUCKVAULT_FAKE_DOCKER_STATE"], name), "w") as f:
        f.write(text)


# ---- Docker Compose ------------------------------------------------------------------------------

def test_the_compose_apps_and_their_postgres_guess(h, env, tmp_path):
    immich, wiki, plain = tmp_path / "immich", tmp_path / "wiki", tmp_path / "plain"
    for d in (immich, wiki, plain):
        d.mkdir()
    (immich / ".env").write_text("export DB_DATABASE_NAME='immich'\r\nPOSTGRES_DB=other\n"
                                 "DB_USERNAME = \"postgres\"\n")
    (plain / ".env").write_text("POSTGRES_DB=notes\nPOSTGRES_USER=writer\n")
    # Not UTF-8: the guess goes on as without the file.
    (wiki / ".env").write_bytes(b"POSTGRES_DB=caf\xe9\n")
    docker_state(env, "ps-all",
                 f"immich\t{immich}\timmich_server\tghcr.io/immich-app/server\trunning\n"
                 f"immich\t{immich}\timmich_db\tTensorchord/PGVECTO-RS:pg14\texited\n"
                 f"wiki\t{wiki}\twiki-db-1\tpostgres:16\trunning\n"
                 f"plain\t{plain}\tplain-web-1\tnginx\trunning\n"
                 "broken\tnot/absolute\tx\tpostgres\trunning\n")
    assert invoke(h, "list_compose_projects") == [
        {"project": "immich", "workingDir": str(immich), "containers": [
            {"name": "immich_db", "image": "Tensorchord/PGVECTO-RS:pg14", "state": "exited"},
            {"name": "immich_server", "image": "ghcr.io/immich-app/server", "state": "running"}]},
        {"project": "plain", "workingDir": str(plain), "containers": [
            {"name": "plain-web-1", "image": "nginx", "state": "running"}]},
        {"project": "wiki", "workingDir": str(wiki), "containers": [
            {"name": "wiki-db-1", "image": "postgres:16", "state": "running"}]}]
    [listing] = [call for call in docker_calls(env) if call[0] == "ps"][:1]
    assert listing == ["ps", "--all", "--filter", "label=com.docker.compose.project", "--format",
                       '{{.Label "com.docker.compose.project"}}\t'
                       '{{.Label "com.docker.compose.project.working_dir"}}\t'
                       "{{.Names}}\t{{.Image}}\t{{.State}}"]

    assert invoke(h, "guess_postgres", project="immich") == {
        "container": "immich_db", "database": "immich", "user": "postgres"}
    assert invoke(h, "guess_postgres", project="wiki") == {
        "container": "wiki-db-1", "database": None, "user": None}
    assert invoke(h, "guess_postgres", project="plain") == {
        "container": None, "database": "notes", "user": "writer"}
    (plain / ".env").unlink()
    assert invoke(h, "guess_postgres", project="plain") == {
        "container": None, "database": None, "user": None}
    for name in ("Immich", "immich ", "broken", ""):
        assert refused(h, "guess_postgres", project=name) == f"Docker has no app called {name}."
    # Every guess lists anew.
    assert len([c for c in docker_calls(env) if c[0] == "ps"]) == 1 + 4 + 4


def docker_calls(env):
    try:
        with open(env["TUCKVAULT_FAKE_DOCKER_LOG"]) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def test_no_apps_and_a_failing_or_missing_docker(h, env, config_dir):
    assert invoke(h, "list_compose_projects") == []
    daemon = "Cannot connect to the Docker daemon. Is the docker daemon running?"
    docker_state(env, "fail-ps", daemon)
    sentence = "Could not list the Docker apps: " + daemon
    assert refused(h, "list_compose_projects") == sentence
    assert refused(h, "guess_postgres", project="immich") == sentence

    without = Host(config_dir, {"PATH": "/nowhere"})
    try:
        missing = ("Could not list the Docker apps: docker is not installed on this computer, "
                   "or is not where TuckVault can find it.")
        assert refused(without, "list_compose_projects") == missing
        assert refused(without, "guess_postgres", project="immich") == missing
    finally:
        without.close()


# ---- Home Assistant ------------------------------------------------------------------------------

@pytest.fixture
def fake_ha(fake_home_assistant):
    return fake_home_assistant


def log_text(config_dir):
    logs = config_dir / "TuckVault" / "logs"
    return "".join(p.read_text() for p in sorted(logs.iterdir())) if logs.is_dir() else ""


def test_the_check_reads_the_kept_token_and_says_what_a_backup_holds(config_dir, keyring,
                                                                      fake_ha):
    host = keyring_host(config_dir, keyring)
    try:
        host.call("init_logging")
        # No token kept yet: the address is not even looked at.
        assert refused(host, "check_home_assistant", url="ftp://nowhere", sourceId="ha") == (
            "No Home Assistant token is saved for this source (No matching entry found in secure "
            "storage). Add the token in the source's settings.")

        assert invoke(host, "save_home_assistant_token", sourceId="ha",
                      token=f"\n {TOKEN} \t") is None
        assert secret_tool(keyring, "lookup", "service", "TuckVault", "account",
                           "home-assistant:ha").stdout == TOKEN
        assert refused(host, "save_home_assistant_token", sourceId="ha", token="   ") == (
            "The token is empty. Paste a long-lived access token from your Home Assistant profile.")
        assert secret_tool(keyring, "lookup", "service", "TuckVault", "account",
                           "home-assistant:ha").stdout == TOKEN

        both = fake_ha(token=TOKEN)
        assert invoke(host, "check_home_assistant", url=both.url, sourceId="ha") == (
            "Connected with an administrator's token. Backups will include Home Assistant, its "
            "add-ons and its folders.")
        # Signed in with the kept token, one question asked, nothing changed.
        assert both.commands == [{"type": "auth", "access_token": TOKEN},
                                 {"id": 1, "type": "backup/agents/info"}]
        core = fake_ha(token=TOKEN, agents=["backup.local"])
        assert invoke(host, "check_home_assistant", url=core.url + "/", sourceId="ha") == (
            "Connected with an administrator's token. Backups will include Home Assistant and its "
            "database.")
        user = fake_ha(token=TOKEN, refuse={"backup/agents/info": {"code": "unauthorized",
                                                                   "message": "Unauthorized"}})
        assert refused(host, "check_home_assistant", url=user.url, sourceId="ha") == ADMIN
        assert refused(host, "check_home_assistant", url=fake_ha(agents=[], token=TOKEN).url,
                       sourceId="ha") == ("This Home Assistant has no local backup location for "
                                          "TuckVault to ask for a backup in.")
        other = fake_ha(token="another token")
        assert refused(host, "check_home_assistant", url=other.url, sourceId="ha").startswith(
            "Home Assistant did not accept the token: ")
        assert refused(host, "check_home_assistant", url="https://" + both.url[len("http://"):],
                       sourceId="ha").startswith(
            "TuckVault can reach Home Assistant only at its http:// address on the local network")
    finally:
        host.close()
    assert TOKEN not in log_text(config_dir)


# ---- the privileged folder -----------------------------------------------------------------------

def stand_in_pkexec(bin_dir, exit_code=0, error_output=""):
    script = bin_dir / "pkexec"
    script.write_text("#!/usr/bin/python3\nimport json, os, sys\n"
                      f"with open({str(bin_dir / 'calls')!r}, 'a') as f:\n"
                      "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                      f"sys.stderr.write({error_output!r})\n"
                      f"sys.exit({exit_code})\n")
    script.chmod(0o755)


def pkexec_calls(bin_dir):
    calls = bin_dir / "calls"
    return [json.loads(line) for line in calls.read_text().splitlines()] if calls.exists() else []


def test_a_folder_is_allowed_through_pkexec_and_the_helper(h, bin_dir, tmp_path):
    folder = tmp_path / "private files"
    folder.mkdir(mode=0o700)
    stand_in_pkexec(bin_dir)
    assert invoke(h, "allow_privileged_folder", folder=str(folder)) is None
    assert pkexec_calls(bin_dir) == [[HELPER, "allow", str(folder)]]

    stand_in_pkexec(bin_dir, 126)
    assert refused(h, "allow_privileged_folder", folder=str(folder)) == (
        "The folder was not allowed: the request was declined.")
    stand_in_pkexec(bin_dir, 127, "Error executing command as another user: Not authorized\n")
    assert refused(h, "allow_privileged_folder", folder=str(folder)) == (
        "The folder was not allowed: Error executing command as another user: Not authorized")
    stand_in_pkexec(bin_dir, 1, "tuckvault-stage: not installed")
    assert refused(h, "allow_privileged_folder", folder=str(folder)) == (
        "Allowing a folder needs pkexec, which is not installed on this computer.")
    assert len(pkexec_calls(bin_dir)) == 4


def test_a_folder_that_is_not_a_plain_full_path_never_reaches_pkexec(h, bin_dir, tmp_path):
    stand_in_pkexec(bin_dir)
    (tmp_path / "file").write_text("x")
    os.symlink("/etc", tmp_path / "link")
    head = "The folder was not allowed: "
    empty = ' has an empty part ("//", or a "/" at its end).'
    for folder, why in [
            ("etc", '"etc" is not a full path from "/".'),
            (f"{tmp_path}/../../etc", f'"{tmp_path}/../../etc" has a ".." part.'),
            (f"{tmp_path}//link", f'"{tmp_path}//link"' + empty),
            (f"{tmp_path}/link/", f'"{tmp_path}/link/"' + empty),
            (f"{tmp_path}/file", f'"{tmp_path}/file" is not a folder.'),
            (f"{tmp_path}/gone", f'"{tmp_path}/gone" does not exist.'),
            (f"{tmp_path}\u0000/etc",
             "its path holds a NUL character, which no folder's path can.")]:
        assert refused(h, "allow_privileged_folder", folder=folder) == head + why, folder
    assert pkexec_calls(bin_dir) == []


# ---- the backup drive ----------------------------------------------------------------------------

@needs_root
@pytest.mark.serial
def test_the_drive_of_a_folder_is_the_mounted_filesystem(h, tmp_path):
    if not shutil.which("mkfs.ext4"):
        pytest.skip("mkfs.ext4 is not installed")
    image = tmp_path / "drive.img"
    subprocess.run(["mkfs.ext4", "-q", "-F", "-U", UUID, str(image), "16M"], check=True,
                   capture_output=True)
    with mounted("-o", "loop", str(image), target=tmp_path / "usb") as usb, \
            mounted("-t", "tmpfs", "tmpfs", target=tmp_path / "ram") as ram:
        source, target = drive_by_findmnt(usb)
        assert (blkid_uuid(source), target) == (UUID, str(usb))
        for folder in (usb, usb / "backups" / "not made yet"):
            assert invoke(h, "drive_of_folder", folder=str(folder)) == {
                "uuid": UUID, "mountPoint": str(usb)}
        assert not (usb / "backups").exists()
        assert refused(h, "drive_of_folder", folder=str(ram / "backups")) == (
            f"TuckVault could not tell which drive holds {ram / 'backups'} (the folder's drive is "
            "not a block device).")
    assert refused(h, "drive_of_folder", folder="backups") == (
        "TuckVault could not tell which drive holds backups (it is not the full path of a folder).")
