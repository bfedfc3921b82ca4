"""The job commands and the program-wide switches, called through the command dispatcher as the
window calls them, against real configuration folders and backup folders."""
import json
import re

import pytest

from conftest import Host, HostError
from test_queue import log_lines

SAME_FOLDER = ("The backup cannot go into the same folder it is copying from. Choose a different "
               "destination.")
DEGRADED = ("Settings were not saved: TuckVault is in recovery mode because its settings file was "
            "corrupted and no usable backup existed. The damaged file is preserved as "
            "config.json.corrupt-*. Use Reset settings to start from a clean config.")
ADD_ONLY = ("This backup folder is an add-only folder: TuckVault has promised never to remove or "
            "replace anything in it, and other backups may be relying on that. It cannot be turned "
            "back into an ordinary folder, because doing so would mean removing things from it. "
            "Turn \"Never remove anything\" back on for this backup, or choose a different folder.")
ORDINARY = ("This backup folder is an ordinary one: TuckVault has been replacing files in it as "
            "they changed. It cannot be turned into an add-only folder now, because that would "
            "promise nothing here is ever replaced \u2014 and it says nothing about what has "
            "already been replaced. Choose an empty folder for an add-only backup, or turn "
            "\"Never remove anything\" back off for this one.")
UNREADABLE = ("Settings were not saved: TuckVault could not read its settings file, so it could "
              "not safely update it.")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def invoke(h, command, **args):
    return h.call("invoke", name=command, args=args)


def refused(h, command, **args):
    with pytest.raises(HostError) as e:
        invoke(h, command, **args)
    return str(e.value)


def settings_path(config_dir):
    return config_dir / "TuckVault" / "config.json"


def write_settings(config_dir, jobs, **keys):
    path = settings_path(config_dir)
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps({"version": 3, "jobs": jobs, **keys}, indent=2))


def stored(config_dir):
    return json.loads(settings_path(config_dir).read_text())


def job(job_id, **keys):
    return {"id": job_id, "name": "Job " + job_id, "source_path": "/data/" + job_id, **keys}


def destination(dest_id, token, enabled=True):
    return {"id": dest_id, "provider": "GoogleDrive", "name": "Drive " + dest_id,
            "enabled": enabled, "folder_path": "TuckVault", "refresh_token": token}


def put_in_recovery_mode(h, config_dir):
    path = settings_path(config_dir)
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(b"\x00\xff{garbage")
    h.call("load_config")
    assert h.call("config_health") == "degraded"


def store_record(folder, layout=None):
    (folder / ".tuckvault").mkdir(parents=True, exist_ok=True)
    record = {"format": 1, "createdAt": "2025-01-01T00:00:00+00:00"}
    if layout:
        record["layout"] = layout
    (folder / ".tuckvault" / "store.json").write_text(json.dumps(record))


# ---- listing --------------------------------------------------------------------------------

def test_jobs_leave_with_every_refresh_token_blanked(host, config_dir):
    cloudy = job("c", cloud_destinations=[destination("d1", "keyring:cloud_d1"),
                                          destination("d2", "an old plain token", False)])
    write_settings(config_dir, [job("a"), cloudy, job("c", name="A second c")])
    host.call("update_config", edits=[])  # the file in the program's own full form
    listed = invoke(host, "get_jobs")
    assert [j["id"] for j in listed] == ["a", "c", "c"]
    assert [d["refresh_token"] for d in listed[1]["cloud_destinations"]] == ["", ""]
    # Nothing else changed: the stored job with its tokens blanked is what the window sees.
    on_disk = stored(config_dir)["jobs"]
    for d in on_disk[1]["cloud_destinations"]:
        d["refresh_token"] = ""
    assert listed == on_disk
    one = invoke(host, "get_job", jobId="c")
    assert one == listed[1]  # the first of two jobs with the same id
    tokens = [d["refresh_token"] for d in stored(config_dir)["jobs"][1]["cloud_destinations"]]
    assert tokens == ["keyring:cloud_d1", "an old plain token"]
    assert "keyring:" not in json.dumps(host.events)


@pytest.mark.parametrize("job_id", ["A", "a ", " a", "", "b"])
def test_get_job_compares_ids_byte_for_byte(host, config_dir, job_id):
    write_settings(config_dir, [job("a")])
    assert invoke(host, "get_job", jobId=job_id) is None


def test_a_damaged_settings_file_lists_what_load_config_gives_and_the_next_call_works(
        host, config_dir):
    write_settings(config_dir, [job("a")])
    assert [j["id"] for j in invoke(host, "get_jobs")] == ["a"]
    settings_path(config_dir).write_text('{"version": 3, "jobs": [')
    # The copy kept by the good read stands in; a damaged file answers no error.
    assert [j["id"] for j in invoke(host, "get_jobs")] == ["a"]
    write_settings(config_dir, [job("b")])
    assert [j["id"] for j in invoke(host, "get_jobs")] == ["b"]


# ---- creating -------------------------------------------------------------------------------

def test_create_job_appends_a_job_with_defaults(host, config_dir, tmp_path):
    write_settings(config_dir, [job("a")])
    made = invoke(host, "create_job", name=" Photos ", sourcePath="/home/me/Photos",
                  destinationPath=str(tmp_path / "backup"))
    assert UUID4.match(made["id"])
    assert made["name"] == " Photos " and made["source_path"] == "/home/me/Photos"
    assert made["enabled"] is True and made["auto_sync"] is False
    assert made["schedule"]["enabled"] is False and made["cloud_destinations"] == []
    assert len(made["exclusion_patterns"]) == 15 and made["last_backup"] is None
    assert stored(config_dir)["jobs"][1:] == [made]

    cloud_only = invoke(host, "create_job", name=" Photos ", sourcePath="/home/me/Photos",
                        destinationPath=None)
    assert cloud_only["destination_path"] is None and cloud_only["id"] != made["id"]
    assert [j["id"] for j in invoke(host, "get_jobs")] == ["a", made["id"], cloud_only["id"]]


@pytest.mark.parametrize("source,destination,refusal", [
    ("C:\\Data\\Photos", "c:/data/photos/", SAME_FOLDER),
    ("/mnt/Ä/Fotos", "/mnt/ä/FOTOS//", SAME_FOLDER),
    ("/", "/", SAME_FOLDER),
    ("/home/me/Photos", "/home/me/Photos/backup", "The backup folder /home/me/Photos/backup is "
                                                  "inside /home/me/Photos, "),
    ("/home/me/Photos", "/home/me/Photos2", None),
    ("/home/me/./Photos", "/home/me/Photos", SAME_FOLDER),  # the same folder once resolved
])
def test_create_job_refuses_a_backup_folder_that_is_its_source(host, config_dir, source,
                                                              destination, refusal):
    args = dict(name="n", sourcePath=source, destinationPath=destination)
    if refusal:
        assert refused(host, "create_job", **args).startswith(refusal)
        assert not settings_path(config_dir).exists()
    else:
        assert invoke(host, "create_job", **args)["destination_path"] == destination


def test_create_job_in_recovery_mode_adds_nothing_until_reset(host, config_dir):
    put_in_recovery_mode(host, config_dir)
    assert refused(host, "create_job", name="n", sourcePath="/s", destinationPath=None) == DEGRADED
    assert settings_path(config_dir).read_bytes() == b"\x00\xff{garbage"
    assert invoke(host, "reset_settings") is None
    assert host.call("config_health") == "ok"
    made = invoke(host, "create_job", name="n", sourcePath="/s", destinationPath=None)
    assert [j["id"] for j in stored(config_dir)["jobs"]] == [made["id"]]


# ---- saving ---------------------------------------------------------------------------------

def test_update_job_keeps_the_stored_tokens_and_takes_everything_else(host, config_dir):
    old = job("a", last_backup="2025-01-01T00:00:00+00:00",
              cloud_destinations=[destination("d1", "keyring:cloud_d1")])
    write_settings(config_dir, [job("first"), old, job("last")])
    sent = dict(invoke(host, "get_job", jobId="a"), name="Renamed", last_backup=None)
    sent["cloud_destinations"] = [destination("d1", "sent by the window"),
                                  destination("d2", "also sent")]
    assert invoke(host, "update_job", job=sent) == {"warnings": []}
    jobs = stored(config_dir)["jobs"]
    assert [j["id"] for j in jobs] == ["first", "a", "last"]
    assert jobs[1]["name"] == "Renamed" and jobs[1]["last_backup"] is None
    assert [d["refresh_token"] for d in jobs[1]["cloud_destinations"]] == ["keyring:cloud_d1", ""]


def test_update_job_of_an_unknown_job_writes_nothing(host, config_dir):
    write_settings(config_dir, [job("a")])
    before = settings_path(config_dir).read_bytes()
    assert refused(host, "update_job", job=job("A")) == "Job not found"
    assert settings_path(config_dir).read_bytes() == before


def test_update_job_refusals_come_in_order(host, config_dir, tmp_path):
    folder = tmp_path / "backup"
    store_record(folder, "log")
    write_settings(config_dir, [job("a", destination_path=str(folder), append_only=True)])
    base = dict(invoke(host, "get_job", jobId="a"), append_only=False)
    before = settings_path(config_dir).read_bytes()
    encrypted_and_uploaded = dict(base, encryption_enabled=True,
                                  cloud_destinations=[destination("d1", "")])
    # Check 2 (encryption with an upload) wins over check 8 (the add-only folder).
    assert refused(host, "update_job", job=encrypted_and_uploaded) == (
        "This backup is set to be encrypted, and it also copies to Drive d1. TuckVault cannot do "
        "both yet: cloud copies are uploaded from your original files, so they would be stored "
        "unencrypted even though the copy on your drive is encrypted. Turn off encryption, or "
        "turn off the cloud destination.")
    # Check 1 wins over both.
    assert refused(host, "update_job", job=dict(encrypted_and_uploaded, source_path=str(folder) +
                                                "/")) == SAME_FOLDER
    assert refused(host, "update_job", job=base) == ADD_ONLY
    assert settings_path(config_dir).read_bytes() == before


@pytest.mark.parametrize("record,append_only,answer", [
    ("log", False, ADD_ONLY),
    ("log", True, None),
    ("mirror", True, ORDINARY),
    ("mirror", False, None),
    ("folder only", True, ORDINARY),  # a store folder without its record is an ordinary one
    ("damaged", True, None),          # a damaged record does not block the save
    ("damaged", False, None),
    (None, True, None),               # an empty folder takes whatever the job says
    ("no folder", True, None),
])
def test_the_add_only_setting_must_agree_with_the_folder(host, config_dir, tmp_path, record,
                                                        append_only, answer):
    folder = tmp_path / "backup"
    if record in ("log", "mirror"):
        store_record(folder, record)
    elif record == "folder only":
        (folder / ".tuckvault").mkdir(parents=True)
    elif record == "damaged":
        store_record(folder)
        (folder / ".tuckvault" / "store.json").write_text("{not json")
    elif record is None:
        folder.mkdir()
    # Blanks around the folder are trimmed before it is looked at.
    saved = job("a", destination_path=f"  {folder}  ", append_only=append_only)
    write_settings(config_dir, [job("a")])
    if answer:
        assert refused(host, "update_job", job=saved) == answer
    else:
        assert invoke(host, "update_job", job=saved) == {"warnings": []}
        assert stored(config_dir)["jobs"][0]["append_only"] is append_only


def watched(config_dir):
    return [l for l in log_lines(config_dir) if "Started file system watcher" in l]


def running(h):
    return h.call("running_triggers")


def test_update_job_brings_the_watcher_and_scheduler_into_line(config_dir, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    h = Host(config_dir)
    h.call("init_logging")
    try:
        a = job("a", source_path=str(src), exclusion_patterns=["*.tmp", "*.log"])
        write_settings(config_dir, [a])
        # Auto-sync on: a watcher starts and no backup is queued.
        a = dict(a, auto_sync=True)
        assert invoke(h, "update_job", job=a) == {"warnings": []}
        assert running(h) == {"watchers": ["a"], "schedulers": []}
        assert len(watched(config_dir)) == 1
        assert h.call("waiting_runs")["waiting"] == []
        # A new name only: the running watcher is kept.
        a = dict(a, name="Renamed", schedule={"enabled": True, "scheduleType": "daily",
                                              "time": "02:00", "days": []})
        assert invoke(h, "update_job", job=a) == {"warnings": []}
        assert running(h) == {"watchers": ["a"], "schedulers": ["a"]}
        assert len(watched(config_dir)) == 1
        # The same patterns in another order: replaced.
        a = dict(a, exclusion_patterns=["*.log", "*.tmp"])
        assert invoke(h, "update_job", job=a) == {"warnings": []}
        assert len(watched(config_dir)) == 2
        # A source that does not exist: saved, and the previous watcher keeps running.
        moved = dict(a, source_path=str(tmp_path / "gone"))
        [warning] = invoke(h, "update_job", job=moved)["warnings"]
        assert warning.startswith("Auto-sync is still using the previous settings: ")
        assert stored(config_dir)["jobs"][0]["source_path"] == str(tmp_path / "gone")
        assert running(h)["watchers"] == ["a"]
        # Disabled: both stop, without a warning.
        assert invoke(h, "update_job", job=dict(moved, enabled=False)) == {"warnings": []}
        assert running(h) == {"watchers": [], "schedulers": []}
        # Turned on again for a missing source: saved, with the start's refusal.
        [warning] = invoke(h, "update_job", job=moved)["warnings"]
        assert warning.startswith("Auto-sync could not be started: ")
        assert running(h) == {"watchers": [], "schedulers": ["a"]}
        assert h.call("waiting_runs")["waiting"] == []
    finally:
        h.close()


# ---- deleting -------------------------------------------------------------------------------

def checks_doc(config_dir, records):
    path = config_dir / "TuckVault" / "checks.json"
    path.write_text(json.dumps({"version": 1, "records": records}, indent=2))
    return path


def check(rid, job_id):
    return {"id": rid, "jobId": job_id, "startedAt": "2025-01-01T00:00:00+00:00",
            "durationSecs": 3, "trigger": "manual", "kind": "checksums",
            "checksums": {"total": 1, "verifiedOk": 1, "mismatched": 0, "missing": 0,
                          "skipped": 0, "notCheckable": 0, "mismatchedFiles": [],
                          "missingFiles": [], "durationSecs": 3, "encryptionKeyProblem": None},
            "foundAProblem": False}


@pytest.fixture
def coordinated(config_dir):
    h = Host(config_dir)
    h.call("init_logging")
    h.call("start_run_coordination", keep_queue_file=True)
    yield h
    h.close()


def waiting(h):
    return [(r["job_id"], r["work"]) for r in h.call("waiting_runs")["waiting"]]


def test_delete_job_takes_the_job_out_of_everything(coordinated, config_dir, tmp_path):
    h = coordinated
    src = tmp_path / "src"
    src.mkdir()
    write_settings(config_dir, [job("a", source_path=str(src)), job("b"), job("a", name="dup")])
    invoke(h, "update_job", job=job("a", source_path=str(src), auto_sync=True,
                                    schedule={"enabled": True, "scheduleType": "daily",
                                              "time": "02:00", "days": []}))
    assert running(h) == {"watchers": ["a"], "schedulers": ["a"]}
    for job_id in ("b", "a", "b"):
        h.call("queue_backup", job_id=job_id, trigger="manual")
    h.call("queue_check", job_id="a")
    checks = checks_doc(config_dir, [check("1", "a"), check("2", "b"), check("3", "a")])

    assert invoke(h, "delete_job", jobId="a") is True
    assert [j["id"] for j in stored(config_dir)["jobs"]] == ["b"]  # both of its entries
    assert running(h) == {"watchers": [], "schedulers": []}
    assert waiting(h) == [("b", "backup")]
    queue_file = json.loads((config_dir / "TuckVault" / "queue.json").read_text())
    assert "\"a\"" not in json.dumps(queue_file)
    assert [r["id"] for r in json.loads(checks.read_text())["records"]] == ["2"]
    # Gone already: false, and nothing is touched.
    before = {p: (config_dir / "TuckVault" / p).read_bytes()
              for p in ("config.json", "queue.json", "checks.json")}
    assert invoke(h, "delete_job", jobId="a") is False
    assert invoke(h, "delete_job", jobId="B") is False
    assert before == {p: (config_dir / "TuckVault" / p).read_bytes() for p in before}


def test_delete_job_waits_for_no_one_and_is_declined_while_the_job_works(coordinated, config_dir,
                                                                          tmp_path):
    h = coordinated
    folder = str(tmp_path / "shared")
    write_settings(config_dir, [job("a", destination_path=folder),
                                job("b", destination_path=folder)])
    h.call("queue_backup", job_id="a", trigger="manual")
    claim = h.call("claim_folder", kind="Backup", job_id="a", job_name="Job a", folder=folder)
    answer = refused(h, "delete_job", jobId="a")
    assert answer.startswith("busy: ")
    assert [j["id"] for j in stored(config_dir)["jobs"]] == ["a", "b"]
    assert waiting(h) == [("a", "backup")]
    # Another job's run on the same folder is not in the way.
    assert invoke(h, "delete_job", jobId="b") is True
    h.call("release_claim", claim=claim["claim"])
    assert invoke(h, "delete_job", jobId="a") is True
    assert h.call("dispatch_state") == {"waiting": 0, "running": 0}


def test_delete_job_goes_on_when_its_checks_cannot_be_forgotten(coordinated, config_dir):
    h = coordinated
    write_settings(config_dir, [job("a")])
    (config_dir / "TuckVault" / "checks.json").mkdir()
    assert invoke(h, "delete_job", jobId="a") is True
    assert stored(config_dir)["jobs"] == []
    warnings = [l for l in log_lines(config_dir) if "Could not forget this job's checks" in l]
    assert len(warnings) == 1 and "job_id=a" in warnings[0].replace('"', "")


def test_delete_job_whose_save_fails_answers_the_refusal_and_can_be_repeated(coordinated,
                                                                             config_dir):
    h = coordinated
    write_settings(config_dir, [job("a")])
    invoke(h, "get_jobs")  # a good read keeps its copy
    h.call("queue_backup", job_id="a", trigger="manual")
    good = settings_path(config_dir).read_bytes()
    # A settings file that cannot be read: the job is read from the copy, the save is refused.
    settings_path(config_dir).unlink()
    settings_path(config_dir).mkdir()
    assert refused(h, "delete_job", jobId="a").startswith(UNREADABLE)
    assert waiting(h) == []  # what was done before the save stays done
    assert h.call("dispatch_state")["running"] == 0  # the claim was released
    settings_path(config_dir).rmdir()
    settings_path(config_dir).write_bytes(good)
    assert invoke(h, "delete_job", jobId="a") is True
    assert stored(config_dir)["jobs"] == []


# ---- the switches ---------------------------------------------------------------------------

def readers(h):
    return (invoke(h, "get_desktop_notifications"), invoke(h, "get_ransomware_protection"),
            invoke(h, "get_upload_speed_limit"))


def test_the_switches_read_their_defaults_and_set_what_they_are_given(host, config_dir):
    write_settings(config_dir, [job("a")])  # none of the three keys
    assert readers(host) == (True, True, None)
    assert invoke(host, "toggle_desktop_notifications", enabled=False) is None
    assert invoke(host, "toggle_ransomware_protection", enabled=False) is None
    assert invoke(host, "toggle_ransomware_protection", enabled=False) is None  # sets, not flips
    assert invoke(host, "set_upload_speed_limit", kbps=512) is None
    assert readers(host) == (False, False, 512)
    on_disk = stored(config_dir)
    assert (on_disk["desktop_notifications"], on_disk["ransomware_protection"],
            on_disk["upload_speed_limit_kbps"]) == (False, False, 512)
    assert [j["id"] for j in on_disk["jobs"]] == ["a"]
    assert invoke(host, "set_upload_speed_limit", kbps=0) is None
    assert invoke(host, "get_upload_speed_limit") == 0
    assert invoke(host, "set_upload_speed_limit", kbps=None) is None
    assert stored(config_dir)["upload_speed_limit_kbps"] is None
    assert invoke(host, "reset_settings") is None
    assert readers(host) == (True, True, None)


def test_in_recovery_mode_the_writers_refuse_and_the_readers_answer(host, config_dir):
    put_in_recovery_mode(host, config_dir)
    for name, args in [("toggle_desktop_notifications", {"enabled": False}),
                       ("toggle_ransomware_protection", {"enabled": False}),
                       ("set_upload_speed_limit", {"kbps": 5})]:
        assert refused(host, name, **args) == DEGRADED
    assert readers(host) == (True, True, None)
    assert settings_path(config_dir).read_bytes() == b"\x00\xff{garbage"
