"""The PostgreSQL source against a real PostgreSQL 15 server, started here with initdb and pg_ctl
as an ordinary user on a Unix socket in a temporary folder. No Docker engine runs on test
machines: tests/fakes/docker stands first on PATH, logs its arguments and runs the real pg_dump
for `docker exec <container> pg_dump ...`."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import Host, HostError

PG_BIN = "/usr/lib/postgresql/15/bin"
PG_USER = "tuckvault-pg"
FAKES = os.path.join(os.path.dirname(__file__), "..", "fakes")
MARKER = "--\n-- PostgreSQL database dump complete\n--"


def as_server_user(argv, **kw):
    if os.geteuid() == 0:
        argv = ["runuser", "-u", PG_USER, "--"] + argv
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def ensure_server_user():
    """PostgreSQL refuses to run as root: a dedicated unprivileged user runs it."""
    if os.geteuid() != 0:
        return True
    try:
        pwd.getpwnam(PG_USER)
        return True
    except KeyError:
        pass
    made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                           PG_USER], capture_output=True)
    return made.returncode == 0


@pytest.fixture(scope="module")
def pg_server():
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        pytest.skip("postgresql-15 is not installed (scripts/setup installs it)")
    if not ensure_server_user():
        pytest.skip("no unprivileged user could be made to run PostgreSQL")
    top = tempfile.mkdtemp(prefix="tuckvault-pg-")
    os.chmod(top, 0o755)
    if os.geteuid() == 0:
        shutil.chown(top, PG_USER)
    data, sock = os.path.join(top, "data"), os.path.join(top, "sock")
    as_server_user(["mkdir", sock])
    as_server_user([f"{PG_BIN}/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8"])
    as_server_user([f"{PG_BIN}/pg_ctl", "-D", data, "-l", os.path.join(top, "log"), "-w", "-o",
                    f"-k {sock} -c listen_addresses=''", "start"])
    try:
        psql = [f"{PG_BIN}/psql", "-h", sock, "-U", "postgres", "-v", "ON_ERROR_STOP=1"]
        subprocess.run(psql + ["-c", "CREATE DATABASE shop"], check=True, capture_output=True)
        subprocess.run(psql + ["-d", "shop", "-c",
                               "CREATE TABLE items (id int PRIMARY KEY, name text);"
                               "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 2000) g;"],
                       check=True, capture_output=True)
        yield sock
    finally:
        as_server_user([f"{PG_BIN}/pg_ctl", "-D", data, "-m", "immediate", "stop"])
        shutil.rmtree(top, ignore_errors=True)


@pytest.fixture
def env(pg_server, tmp_path):
    return {
        "PATH": os.path.abspath(FAKES) + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "PGHOST": pg_server,
        "TUCKVAULT_FAKE_PG_CONTAINER": "pg",
        "TUCKVAULT_FAKE_DOCKER_LOG": str(tmp_path / "docker.log"),
        "XDG_DATA_HOME": str(tmp_path / "data"),
    }


def source(database="shop", container="pg", user="postgres"):
    return {"id": "db", "name": "Database", "kind": "postgres", "container": container,
            "database": database, "user": user}


def docker_calls(env):
    try:
        with open(env["TUCKVAULT_FAKE_DOCKER_LOG"]) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def staging(env):
    return os.path.join(env["XDG_DATA_HOME"], "TuckVault", "staging", "job", "db")


def journal(config_dir):
    with open(os.path.join(config_dir, "TuckVault", "releases.json")) as f:
        return f.read()


@pytest.fixture
def host_env(config_dir, env):
    h = Host(config_dir, env)
    yield h
    h.close()


def test_dump_streams_into_its_file_and_its_folder_is_owed(host_env, env, config_dir):
    staged = host_env.call("dump_postgres", job_id="job", source=source())
    folder = staging(env)
    assert staged["folder_to_back_up"] == folder
    assert docker_calls(env) == [["exec", "pg", "pg_dump", "--clean", "--if-exists",
                                  "--dbname=shop", "--username=postgres"]]
    assert os.listdir(folder) == ["shop.sql"]
    with open(os.path.join(folder, "shop.sql")) as f:
        dump = f.read()
    assert "CREATE TABLE public.items" in dump and "item 2000" in dump
    assert MARKER in dump[-4096:]
    [owed] = staged["owed"]
    assert owed["release"] == {"kind": "remove_dir", "path": folder}
    assert json.loads(journal(config_dir))["owed"][0]["token"] == owed["token"]

    # After the source's backup the run carries the entry out and crosses it off.
    host_env.call("carry_out_release", release=owed["release"])
    host_env.call("settle_release", token=owed["token"])
    assert not os.path.exists(folder)
    assert journal(config_dir) == '{\n  "owed": []\n}'


@pytest.mark.parametrize("field,value", [("database", "-x"), ("container", "--privileged"),
                                         ("user", "a b")])
def test_a_name_that_breaks_the_rule_never_reaches_docker(host_env, env, config_dir, field, value):
    with pytest.raises(HostError) as refused:
        host_env.call("dump_postgres", job_id="job", source=source(**{field: value}))
    assert str(refused.value) == (
        f'The {field} "{value}" is not a name TuckVault will pass to Docker. Names may hold '
        "letters, digits, '.', '_' and '-', and start with a letter or digit.")
    assert docker_calls(env) == []
    assert not os.path.exists(os.path.join(env["XDG_DATA_HOME"], "TuckVault"))
    assert not os.path.exists(os.path.join(config_dir, "TuckVault", "releases.json"))


def test_a_failed_or_cut_dump_is_refused_and_its_folder_removed(config_dir, env):
    cases = [
        ({"TUCKVAULT_FAKE_DUMP_MODE": "cut"}, source(),
         "The dump of the database shop in pg stopped before the end, so it was not kept: a "
         "partial dump restores as a database with things missing."),
        ({}, source(database="nosuchdb"),
         'The dump of the database nosuchdb in pg failed: pg_dump: error: connection to server'),
        ({}, source(container="other"),
         "The dump of the database shop in other failed: Error response from daemon: No such "
         "container: other"),
    ]
    for extra, src, sentence in cases:
        h = Host(config_dir, {**env, **extra})
        try:
            with pytest.raises(HostError) as refused:
                h.call("dump_postgres", job_id="job", source=src)
        finally:
            h.close()
        assert str(refused.value).startswith(sentence)
        assert not os.path.exists(staging(env))
        assert journal(config_dir) == '{\n  "owed": []\n}'


def test_a_host_killed_mid_dump_leaves_work_the_next_start_carries_out(config_dir, env, tmp_path):
    pidfile = tmp_path / "dump.pid"
    h = Host(config_dir, {**env, "TUCKVAULT_FAKE_DUMP_MODE": "hang",
                          "TUCKVAULT_FAKE_DUMP_PIDFILE": str(pidfile)})
    h.proc.stdin.write(json.dumps({"id": 1, "op": "dump_postgres",
                                   "args": {"job_id": "job", "source": source()}}) + "\n")
    h.proc.stdin.flush()
    deadline = time.monotonic() + 30
    while not pidfile.exists() or not pidfile.read_text():
        assert time.monotonic() < deadline, "the dump never started"
        time.sleep(0.05)
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait()
    os.kill(int(pidfile.read_text()), signal.SIGKILL)

    folder = staging(env)
    assert os.path.getsize(os.path.join(folder, "shop.sql")) > 0
    [entry] = json.loads(journal(config_dir))["owed"]
    assert entry["release"] == {"kind": "remove_dir", "path": folder}

    again = Host(config_dir, env)
    try:
        again.call("init_logging")
        again.call("retry_owed_releases")
    finally:
        again.close()
    assert not os.path.exists(folder)
    assert journal(config_dir) == '{\n  "owed": []\n}'
    logs = os.path.join(config_dir, "TuckVault", "logs")
    text = "".join(open(os.path.join(logs, n)).read() for n in os.listdir(logs))
    assert ("An earlier backup did not finish undoing what it changed; done now "
            f"release=remove the temporary folder {folder}") in text


def process_ends(pid, seconds=10):
    """True once `pid` is gone or a zombie (killed, but its new parent has not reaped it yet)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("mode", ["hang", "hang-ignoring-term"])
def test_quitting_ends_a_dump_that_never_ends(config_dir, env, tmp_path, mode):
    # The dump has no time limit, but a program that quits (or a run that is cancelled) does not
    # wait for it: SIGTERM, then SIGKILL 5 s later for one that does not heed it.
    from test_dispatch import history, start, write_jobs
    pidfile = tmp_path / "dump.pid"
    sources = [{"id": "db", "name": "Database", "kind": "postgres", "container": "pg",
                "database": "shop", "user": "postgres"}]
    write_jobs(config_dir, [{"id": "job", "name": "Server", "source_path": "", "enabled": True,
                             "destination_path": str(tmp_path / "dst"), "sources": sources}])
    h = Host(config_dir, {**env, "TUCKVAULT_FAKE_DUMP_MODE": mode,
                          "TUCKVAULT_FAKE_DUMP_PIDFILE": str(pidfile)})
    try:
        start(h)
        h.call("queue_backup", job_id="job", trigger="manual")
        deadline = time.monotonic() + 30
        while not pidfile.exists():
            assert time.monotonic() < deadline, "the dump never started"
            time.sleep(0.05)
        assert h.call("handle_exit") is None
        assert h.proc.wait(timeout=60) == 0
    finally:
        h.close()
    assert process_ends(int(pidfile.read_text()))
    if mode == "hang":
        # Ended by SIGTERM at once: the run winds up as cancelled before the program leaves.
        assert not os.path.exists(staging(env))
        assert journal(config_dir) == '{\n  "owed": []\n}'
        assert [r["status"] for r in history(config_dir)] == ["cancelled"]
    # What a run killed at the quit's deadline did not finish, the next start carries out.
    again = Host(config_dir, env)
    try:
        again.call("retry_owed_releases")
    finally:
        again.close()
    assert not os.path.exists(staging(env))
    assert journal(config_dir) == '{\n  "owed": []\n}'
