"""The second half of the backup sources through the test host: the folder copy with its times,
reading through a stand-in stage helper (TUCKVAULT_TEST_STAGE_HELPER; nothing here runs pkexec or
the installed helper), the job rules, the Docker Compose source and listing against the stand-in
docker (tests/fakes/docker), and the restore guide."""
import json
import os
import stat
import subprocess

import pytest

from conftest import Host, HostError, give_to_unprivileged, reachable_copy, unprivileged_host

FAKES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fakes"))
A, B, C = "a" * 64, "b" * 64, "c" * 64


@pytest.fixture
def env(tmp_path):
    state = tmp_path / "docker"
    state.mkdir()
    return {
        "PATH": FAKES + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "TUCKVAULT_FAKE_DOCKER_LOG": str(tmp_path / "docker.log"),
        "TUCKVAULT_FAKE_DOCKER_STATE": str(state),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "TUCKVAULT_TEST_STAGE_HELPER": str(tmp_path / "helper"),
    }


@pytest.fixture
def h(config_dir, env):
    host = Host(config_dir, env)
    yield host
    host.close()


def docker_calls(env):
    try:
        with open(env["TUCKVAULT_FAKE_DOCKER_LOG"]) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def ledger(config_dir):
    path = os.path.join(config_dir, "TuckVault", "releases.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [e["release"] for e in json.load(f)["owed"]]


def write_helper(env, body):
    path = env["TUCKVAULT_TEST_STAGE_HELPER"]
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def test_a_copy_keeps_nanosecond_times_modes_and_links(h, tmp_path):
    src = tmp_path / "src"
    (src / "sub" / "empty").mkdir(parents=True)
    (src / "sub" / "data.bin").write_bytes(b"\x00\x01" * 1000)
    (src / "ro.txt").write_text("read only")
    os.chmod(src / "ro.txt", 0o444)
    os.symlink("sub/data.bin", src / "link")
    os.utime(src / "sub" / "data.bin", ns=(1, 1_600_000_000_123_456_789))
    os.utime(src / "ro.txt", ns=(1, 1_500_000_000_000_000_001))
    os.utime(src / "sub", ns=(1, 1_400_000_000_999_999_999))
    os.mkfifo(src / "pipe")

    out = h.call("copy_keeping_times", source=str(src), destination=str(tmp_path / "dst"),
                 label="project", exclusions=["*.tmp"])
    dst = tmp_path / "dst"
    for rel in ["sub/data.bin", "ro.txt", "sub", "link"]:
        a, b = os.lstat(src / rel), os.lstat(dst / rel)
        assert (b.st_mtime_ns, b.st_mode) == (a.st_mtime_ns, a.st_mode), rel
    assert os.readlink(dst / "link") == "sub/data.bin"
    assert (dst / "sub" / "empty").is_dir()
    assert not os.access(dst / "ro.txt", os.W_OK) or os.geteuid() == 0
    assert stat.S_IMODE(os.stat(dst / "ro.txt").st_mode) == 0o444
    # The pipe is not copied, and not dropped without a word.
    assert not os.path.lexists(dst / "pipe")
    assert out["left_out"] == [str(src / "pipe")]
    assert out["recorded"]["project/sub/data.bin"]["mode"] == os.lstat(src / "sub/data.bin").st_mode
    assert set(out["recorded"]) == {"project/sub", "project/sub/empty", "project/sub/data.bin",
                                    "project/ro.txt", "project/link"}

    with pytest.raises(HostError) as refused:
        h.call("copy_keeping_times", source=str(src / "ro.txt"), destination=str(tmp_path / "x"))
    assert str(refused.value) == f"{src / 'ro.txt'} is not a folder, or is not there."
    assert not (tmp_path / "x").exists()


DEB = ("Reading files this user cannot read needs TuckVault installed from its .deb package, "
       "which installs the helper that does it. The AppImage cannot carry that permission.")
GROUP = ("This user may not run the helper that reads with extra permission yet. Installing "
         "TuckVault added them to the tuckvault group, which takes effect at their next login: "
         "log out and back in, then back up again.")


@pytest.mark.parametrize("body,mode,sentence", [
    ("exit 0", 0o644, GROUP),
    ("echo 'the helper is not installed here' >&2; exit 1", 0o755, DEB),
    ("printf '  Folder not allowed: /srv\\n\\n' >&2; exit 1", 0o755, "Folder not allowed: /srv"),
    ("exit 7", 0o755, "The helper that reads with extra permission failed without a reason."),
    ("echo '{\"recorded\": 5}'", 0o755, "The helper's report could not be read: "),
])
def test_each_helper_failure_has_its_sentence_and_removes_the_folder(h, env, config_dir, tmp_path,
                                                                     body, mode, sentence):
    write_helper(env, body)
    os.chmod(env["TUCKVAULT_TEST_STAGE_HELPER"], mode)
    source = {"id": "s", "name": "Secret", "kind": "folder", "path": str(tmp_path),
              "privileged": True}
    with pytest.raises(HostError) as refused:
        h.call("stage_with_extra_permission", job_id="job", source=source)
    assert str(refused.value).startswith(sentence)
    assert not os.path.exists(os.path.join(env["XDG_DATA_HOME"], "TuckVault", "staging", "job", "s"))
    assert ledger(config_dir) == []


def test_a_helper_report_gives_record_and_notes_in_order(h, env, tmp_path):
    write_helper(env, 'echo "$@" > ' + str(tmp_path / "args") + "\n"
                 "echo '{\"not_copied\": [\"dev/tty\"], \"recorded\": {\"a\": {\"mode\": 16877, "
                 "\"uid\": 3, \"gid\": 4}}, \"not_followed\": [\"mnt/one\", \"mnt/two\"]}'")
    src = tmp_path / "secret"
    source = {"id": "s", "name": "Secret", "kind": "folder", "path": str(src), "privileged": True}
    staged = h.call("stage_with_extra_permission", job_id="job", source=source)
    files = os.path.join(env["XDG_DATA_HOME"], "TuckVault", "staging", "job", "s", "files")
    assert (tmp_path / "args").read_text() == f"stage {src} {files}\n"
    assert staged["folder_to_back_up"] == files
    assert staged["recorded"] == {"a": {"mode": 16877, "uid": 3, "gid": 4}}
    assert staged["notes"] == [
        f"Not backed up: {src}/mnt/one is another drive or filesystem.",
        f"Not backed up: {src}/mnt/two is another drive or filesystem.",
        f"Not backed up: {src}/dev/tty is not a file (a socket, pipe or device).",
    ]
    assert [o["release"]["kind"] for o in staged["owed"]] == ["remove_dir"]


def job_with(*sources, **fields):
    job = {"id": "job", "name": "Server", "source_path": "", "destination_path": "/mnt/b",
           "sources": list(sources)}
    job.update(fields)
    return job


def folder(name, id="f", **extra):
    return {"id": id, "name": name, "kind": "folder", "path": "/srv/x", **extra}


@pytest.mark.parametrize("name,reason", [
    ("../etc", "it contains a folder separator"),
    ("a/b", "it contains a folder separator"),
    ("a\\b", "it contains a folder separator"),
    ("..", "a folder cannot be called that on every system"),
    ("RESTORE.MD", "TuckVault keeps its own records under that name"),
    ("nul.txt", "Windows reserves that name"),
])
def test_a_name_that_cannot_be_a_folder_is_refused_before_anything_is_made(h, env, name, reason):
    refusal = h.call("sources_refusal", job=job_with(folder(name)))
    assert refusal == (f'A source cannot be called "{name}": {reason}. Each source is backed up '
                       "into a folder of its own name inside the backup folder.")
    assert not os.path.exists(os.path.join(env["XDG_DATA_HOME"], "TuckVault"))


def test_job_rules_are_live_on_linux(h, env):
    write_helper(env, "exit 0")
    privileged = job_with(folder("Secret", privileged=True),
                          {"id": "app", "name": "App", "kind": "docker_app", "project": "shop",
                           "working_dir": "/srv/shop", "privileged": True})
    assert h.call("sources_refusal", job=privileged) is None
    os.remove(env["TUCKVAULT_TEST_STAGE_HELPER"])
    assert h.call("sources_refusal", job=privileged) == f'The source "Secret": {DEB}'
    # Unicode's lower case, not ASCII's: "ÉTÉ" and "été" are one name.
    assert h.call("sources_refusal", job=job_with(folder("ÉTÉ"), folder("été", id="g"))) == (
        'Two sources are called "été". Each source is backed up into a folder of its own name, '
        "so two with one name would write into one folder.")
    uuid = job_with(folder("A"), destination_uuid="1234-ABCD")
    assert h.call("check_destination_uuid", job=uuid) is None
    assert h.call("check_destination_uuid", job=job_with(folder("A"), destination_uuid="12:34")) == (
        '"12:34" is not a filesystem UUID.')


def set_containers(env, running, stopped=()):
    state = env["TUCKVAULT_FAKE_DOCKER_STATE"]
    for cid in running:
        with open(os.path.join(state, cid), "w") as f:
            f.write("running")
    with open(os.path.join(state, "ps-running"), "w") as f:
        f.write("".join(c + "\n" for c in running))
    with open(os.path.join(state, "ps-all"), "w") as f:
        f.write("".join(c + "\n" for c in list(running) + list(stopped)))
    with open(os.path.join(state, "images"), "w") as f:
        f.write("/shop-web-1 shop/web:1 sha256:1\n")


def compose_source(app):
    return {"id": "app", "name": "Shop", "kind": "docker_app", "project": "shop",
            "working_dir": str(app)}


def test_a_compose_app_is_copied_while_paused_and_only_its_folder_stays_owed(h, env, config_dir,
                                                                            tmp_path):
    app = tmp_path / "app"
    (app / "data").mkdir(parents=True)
    (app / "data" / "keep.db").write_text("rows")
    (app / "cache.tmp").write_text("skip")
    set_containers(env, [A, C], stopped=[B])
    staged = h.call("stage_compose_app", job_id="job", source=compose_source(app),
                    exclusions=["*.tmp"])
    ps = ["ps", "--no-trunc", "--format", "{{.ID}}", "--filter",
          "label=com.docker.compose.project=shop"]
    paused = ["inspect", "--format", "{{.State.Paused}}"]
    assert docker_calls(env) == [
        ps + ["--filter", "status=running"], ps + ["--all"], ["pause", A, C],
        paused + [A], ["unpause", A], paused + [A], paused + [C], ["unpause", C], paused + [C],
        ["inspect", "--format", "{{.Name}} {{.Config.Image}} {{.Image}}", A, C, B]]
    folder = os.path.join(env["XDG_DATA_HOME"], "TuckVault", "staging", "job", "app")
    assert staged["folder_to_back_up"] == folder
    assert open(os.path.join(folder, "project", "data", "keep.db")).read() == "rows"
    assert not os.path.exists(os.path.join(folder, "project", "cache.tmp"))
    assert open(os.path.join(folder, "docker-images.txt")).read() == "/shop-web-1 shop/web:1 sha256:1\n"
    assert ledger(config_dir) == [{"kind": "remove_dir", "path": folder}]
    assert [o["release"] for o in staged["owed"]] == ledger(config_dir)


def test_a_container_that_stays_paused_is_owed_for_the_next_start(h, env, config_dir, tmp_path):
    app = tmp_path / "app"
    app.mkdir()
    set_containers(env, [A, B])
    # B refuses to unpause: the stand-in keeps a "stuck" container paused.
    write_helper(env, f"echo stuck > {env['TUCKVAULT_FAKE_DOCKER_STATE']}/{B}\n"
                 "mkdir -p \"$3\"; echo '{\"recorded\": {}}'")
    source = {**compose_source(app), "privileged": True}
    with pytest.raises(HostError) as refused:
        h.call("stage_compose_app", job_id="job", source=source)
    assert str(refused.value) == (
        "These containers are still paused: bbbbbbbbbbbb. TuckVault will try again the next time "
        "it starts. Unpause them with `docker unpause` if they are needed before then.")
    assert ledger(config_dir) == [{"kind": "unpause", "containers": [A, B]}]
    assert not os.path.exists(os.path.join(env["XDG_DATA_HOME"], "TuckVault", "staging", "job", "app"))

    with open(os.path.join(env["TUCKVAULT_FAKE_DOCKER_STATE"], B), "w") as f:
        f.write("paused")
    h.call("retry_owed_releases")
    assert ledger(config_dir) == []
    assert open(os.path.join(env["TUCKVAULT_FAKE_DOCKER_STATE"], B)).read() == "running"


def test_an_ordinary_user_backs_up_a_compose_app_with_a_read_only_folder_run_after_run(
        unprivileged_dir):
    # As the fault was met: not root (who removes anything), a Compose folder holding a
    # read-only folder, and one run after another.
    from test_dispatch import history, start, wait_until, write_jobs
    top = unprivileged_dir
    app, dst, cfg, data = top / "app", top / "dst", top / "cfg", top / "data"
    (app / "frozen" / "deeper").mkdir(parents=True)
    (app / "frozen" / "deeper" / "kept.txt").write_text("kept")
    (app / "compose.yaml").write_text("services: {}\n")
    (top / "docker").mkdir()
    cfg.mkdir()
    fakes = reachable_copy(FAKES, top)
    env = {"PATH": f"{fakes}:" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(top),
           "TUCKVAULT_FAKE_DOCKER_LOG": str(top / "docker.log"),
           "TUCKVAULT_FAKE_DOCKER_STATE": str(top / "docker"), "XDG_DATA_HOME": str(data),
           "TUCKVAULT_CREDENTIAL_STORE": "memory"}
    set_containers(env, [A])
    write_jobs(cfg, [{"id": "job", "name": "Server", "source_path": "", "enabled": True,
                      "destination_path": str(dst), "sources": [compose_source(app)]}])
    give_to_unprivileged(top)
    for folder in (app / "frozen" / "deeper", app / "frozen"):
        os.chmod(folder, 0o555)
    staging = data / "TuckVault" / "staging" / "job" / "app"

    h = unprivileged_host(cfg, env, top)
    try:
        start(h)
        for run in (1, 2):
            h.call("queue_backup", job_id="job", trigger="manual")
            wait_until(h, lambda: len(history(cfg)) == run)
            assert history(cfg)[-1]["status"] == "success", history(cfg)[-1]
            assert not staging.exists()
            assert ledger(cfg) == []
    finally:
        h.close()
    assert (dst / "Shop" / "project" / "frozen" / "deeper" / "kept.txt").read_text() == "kept"


def test_an_ordinary_user_removes_a_staged_read_only_folder_left_by_an_earlier_run(
        unprivileged_dir):
    # A staging folder whose copy kept a read-only folder's bits, as earlier versions made it:
    # both the undo work and the next stage's clearing give the owner's bits back first.
    top = unprivileged_dir
    for n in (1, 2):
        (top / f"stage{n}" / "project" / "frozen").mkdir(parents=True)
        (top / f"stage{n}" / "project" / "frozen" / "kept.txt").write_text("x")
    give_to_unprivileged(top)
    for n in (1, 2):
        os.chmod(top / f"stage{n}" / "project" / "frozen", 0o555)
    h = unprivileged_host(top, {"HOME": str(top)}, top)
    try:
        h.call("carry_out_release", release={"kind": "remove_dir", "path": str(top / "stage1")})
        h.call("reset_staging_folder", folder=str(top / "stage2"))
    finally:
        h.close()
    assert not (top / "stage1").exists()
    assert os.listdir(top / "stage2") == []
    assert stat.S_IMODE(os.stat(top / "stage2").st_mode) == 0o700


def test_a_docker_that_never_answers_the_listing_is_given_up(config_dir, env):
    # As behind a Docker daemon that hangs: the window's question ends with a sentence, and the
    # program is gone, also when it does not heed SIGTERM (it is killed 5 s later).
    hang = os.path.join(env["TUCKVAULT_FAKE_DOCKER_STATE"], "hang-ps")
    for how in ("", "ignore-term"):
        with open(hang, "w") as f:
            f.write(how)
        h = Host(config_dir, {**env, "TUCKVAULT_TEST_SHORT_QUESTION_MS": "500"})
        try:
            with pytest.raises(HostError) as refused:
                h.call_within(60, "read_compose_projects")
        finally:
            h.close()
        assert str(refused.value) == ("Could not list the Docker apps: docker did not answer "
                                      "within 500 ms, so TuckVault stopped it."), how
        with open(hang + ".pid") as f:
            pid = int(f.read())
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
        os.remove(hang + ".pid")


def test_the_compose_listing_and_the_postgres_guess(h, env):
    with open(os.path.join(env["TUCKVAULT_FAKE_DOCKER_STATE"], "ps"), "w") as f:
        f.write("immich\t/srv/immich\timmich_server\tghcr.io/immich-app/immich-server\trunning\n"
                "immich\t/srv/immich\timmich_postgres\tTensorchord/PGVECTO-RS:pg14\trunning\n"
                "four\t/srv/four\tfour-1\trunning\n"
                "six\t/srv/six\tsix-1\timg\trunning\tmore\n"
                "rel\tsrv/rel\trel-1\timg\trunning\n")
    projects = h.call("read_compose_projects")
    assert projects == [{"project": "immich", "workingDir": "/srv/immich", "containers": [
        {"name": "immich_postgres", "image": "Tensorchord/PGVECTO-RS:pg14", "state": "running"},
        {"name": "immich_server", "image": "ghcr.io/immich-app/immich-server", "state": "running"}]}]
    env_text = ("export POSTGRES_DB='other'\nDB_DATABASE_NAME=\"immich\"\n"
                "DB_USERNAME=postgres\nDB_USERNAME=second\n")
    assert h.call("guess_postgres_in_project", project=projects[0], env=env_text) == {
        "container": "immich_postgres", "database": "immich", "user": "postgres"}
    assert h.call("read_env_value", text="POSTGRES_USER=my user\n", first="DB_USERNAME",
                  second="POSTGRES_USER") is None


def test_the_restore_guide_line_works_for_a_name_with_spaces(h, tmp_path):
    name = "Shop's DB $(x)"
    text = h.call("restore_guide_text", job_name="J", date="d", plain_copies=False, sources=[
        {"id": "p", "name": name, "kind": "postgres", "container": "pg", "database": "shop",
         "user": "admin"}])
    [line] = [l for l in text.splitlines() if l.startswith("2. Load the dump: ")]
    command = line[len("2. Load the dump: `"):-1]
    prefix = "docker exec -i pg psql --username=admin --dbname=shop -v ON_ERROR_STOP=1 < "
    assert command.startswith(prefix)
    (tmp_path / name).mkdir()
    (tmp_path / name / "shop.sql").write_text("SELECT 1;\n")
    ran = subprocess.run(["sh", "-c", "cat < " + command[len(prefix):]], cwd=tmp_path,
                         capture_output=True, text=True)
    assert (ran.returncode, ran.stdout) == (0, "SELECT 1;\n")
    assert f"### 1. {name} (`{name}/`)" in text


@pytest.mark.parametrize("name,month,in_locale,date", [
    ("fr_FR.UTF-8", 8, "août", "3 August 2025 at 07:04"),
    ("de_DE.UTF-8", 3, "März", "3 March 2025 at 07:04"),
])
def test_the_guide_date_is_english_in_any_locale(config_dir, name, month, in_locale, date):
    # The host takes its locale from the environment and refuses one that is not installed
    # (scripts/setup installs locales-all), so this never passes in the C locale.
    h = Host(config_dir, {"LC_ALL": name, "LANG": name})
    try:
        got = h.call("restore_guide_date", year=2025, month=month, day=3, hour=7, minute=4)
    finally:
        h.close()
    assert got == {"date": date, "locale_month": in_locale}
