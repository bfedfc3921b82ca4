"""Black-box tests of the settings model: the settings document, jobs, the former formats and
command arguments, driven through the test host. Written text is compared byte for byte, and
checked against Python's own json module as an independent reader and writer."""
import json
import re

import pytest

from conftest import HostError

DEFAULT_DOCUMENT = (
    "{\n"
    '  "version": 3,\n'
    '  "jobs": [],\n'
    '  "cloud_credentials": {\n'
    '    "google_client_id": null,\n'
    '    "google_client_secret": null\n'
    "  },\n"
    '  "desktop_notifications": true,\n'
    '  "upload_speed_limit_kbps": null,\n'
    '  "ransomware_protection": true\n'
    "}"
)

JOB_KEYS = [
    "id", "name", "source_path", "destination_path", "versioning", "verification",
    "change_detection", "last_verification", "last_backup", "enabled", "auto_sync",
    "sync_delay_secs", "last_backup_type", "last_auto_sync", "exclusion_patterns", "schedule",
    "last_scheduled_run", "cloud_destinations", "compression", "encryption_enabled",
    "name_encryption", "append_only", "verify_after_backup", "auto_backup_on_connect", "sources",
    "destination_uuid", "power_off_after_backup", "notify_home_assistant", "stale_after_days",
    "last_success",
]
CONDITIONAL_KEYS = {"sources", "destination_uuid", "notify_home_assistant", "stale_after_days",
                    "last_success"}

DEFAULT_EXCLUSIONS = ["*.tmp", "*.log", "node_modules", "**/.git", "target", ".next", ".turbo",
                      "dist", ".venv", "venv", "__pycache__", "*.pyc", ".pytest_cache",
                      ".mypy_cache", ".ruff_cache"]

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def pairs(text):
    """The parsed text with every object kept as its list of (key, value) pairs, in order."""
    return json.loads(text, object_pairs_hook=lambda kv: kv)


def ordered(text):
    return json.loads(text, object_pairs_hook=dict)


def assert_pretty(text):
    """Our indented form is exactly what Python writes with indent=2 for the same value."""
    assert json.dumps(ordered(text), indent=2, ensure_ascii=False) == text


def assert_compact(text):
    assert json.dumps(ordered(text), separators=(",", ":"), ensure_ascii=False) == text


FULL_JOB = {
    "id": "j1", "name": "Tab\there \"quoted\" \\ é 😀 \u2028", "source_path": "/home/u/Docs",
    "destination_path": "/mnt/b", "versioning": {"enabled": True},
    "verification": [True, 3, 50], "change_detection": {"mode": {"sampled": None}},
    "last_verification": "2024-01-01T00:00:00+00:00", "last_backup": "t", "enabled": False,
    "auto_sync": True, "sync_delay_secs": 4294967295, "last_backup_type": "auto",
    "last_auto_sync": "t", "exclusion_patterns": ["*.tmp", "\u0001\u001f\u007f"],
    "schedule": {"enabled": True, "schedule_type": "weekly", "time": "03:00", "days": [0, 7],
                 "day_of_month": None},
    "last_scheduled_run": "t",
    "cloud_destinations": [["d", "S3", "n", True, "p", "keyring:cloud_d", ["", "r", "b", "k"]]],
    "compression": True, "encryption_enabled": True, "name_encryption": True,
    "append_only": True, "verify_after_backup": True, "auto_backup_on_connect": True,
    "sources": [{"url": "http://ha:8123", "id": "h", "kind": 3, "name": "ha", "path": "/x"}],
    "destination_uuid": "", "power_off_after_backup": True,
    "notify_home_assistant": ["h", "mobile_app_x"], "stale_after_days": 0, "last_success": "t",
}


def test_default_settings_are_the_eleven_line_document(host):
    assert host.call("default_config") == DEFAULT_DOCUMENT
    assert host.call("write_config_pretty", config='{"version":3,"jobs":[]}') == DEFAULT_DOCUMENT
    assert host.call("parse_config_bytes", text='{"jobs":[],"version":3}') == DEFAULT_DOCUMENT
    assert DEFAULT_DOCUMENT.count("\n") == 10 and not DEFAULT_DOCUMENT.endswith("\n")
    assert_pretty(DEFAULT_DOCUMENT)


def test_minimal_job_is_written_with_25_keys(host):
    out = host.call("write_job_compact", job='{"id":"a","name":"b","source_path":"c"}')
    assert_compact(out)
    keys = [k for k, _ in pairs(out)]
    assert keys == [k for k in JOB_KEYS if k not in CONDITIONAL_KEYS]
    job = ordered(out)
    assert job["destination_path"] is None
    assert job["schedule"] == {"enabled": False, "scheduleType": "daily", "time": "02:00",
                               "days": [], "dayOfMonth": None}
    assert job["versioning"] == {"enabled": False, "max_versions": 5, "keep_last": 10,
                                 "keep_daily": 7, "keep_weekly": 4, "keep_monthly": 6}


def test_full_job_pretty_form_in_order_and_escaped(host):
    out = host.call("backup_job_from_value", job=FULL_JOB)
    assert_pretty(out)
    top = pairs(out)
    assert [k for k, _ in top] == JOB_KEYS
    job = ordered(out)
    assert job["name"] == FULL_JOB["name"]
    assert "\\u0001\\u001f\u007f" in out  # control characters escaped, DEL as itself
    assert "😀" in out and "\u2028" in out
    assert [k for k, _ in dict(top)["schedule"]] == ["enabled", "scheduleType", "time", "days",
                                                     "dayOfMonth"]
    assert job["sources"] == [{"id": "h", "name": "ha", "kind": "home_assistant",
                               "url": "http://ha:8123", "priority": 100,
                               "at_most_every_days": None, "last_success": None,
                               "privileged": False, "other_filesystems": False}]
    assert job["cloud_destinations"][0]["bucket"] == {
        "endpoint": "", "region": "r", "bucket": "b", "access_key_id": "k", "append_only": False}
    assert job["destination_uuid"] == "" and job["stale_after_days"] == 0
    # The text reader reads the same job back from what was written.
    assert host.call("read_job_text", text=out) == out


def test_replies_to_the_window_carry_no_secret(host):
    job = dict(FULL_JOB, cloud_destinations=[
        ["d", "GoogleDrive", "n", True, "/T", "1//plain-refresh-token"]])
    assert "plain-refresh-token" in host.call("write_job_pretty", job=job)
    for out in (host.call("write_job_compact", job=job),
                host.call("write_jobs_compact", jobs=[job, job])):
        assert "plain-refresh-token" not in out
        assert '"refresh_token":""' in out
    config = {"version": 3, "jobs": [job],
              "cloud_credentials": {"google_client_id": "abc",
                                    "google_client_secret": "client-secret-value"}}
    shown = host.call("write_config_compact", config=config)
    assert "plain-refresh-token" not in shown and "client-secret-value" not in shown
    assert host.call("write_cloud_credentials_compact",
                     credentials=config["cloud_credentials"]) == \
        '{"google_client_id":"abc","google_client_secret":null}'
    on_disk = host.call("write_config_pretty", config=config)
    assert "plain-refresh-token" in on_disk and "client-secret-value" in on_disk


def test_new_job(host):
    a = ordered(host.call("new_backup_job", name="Docs", source_path=" /home/u/Docs "))
    b = ordered(host.call("new_backup_job", name="Docs", source_path="/s", destination_path="/d"))
    assert UUID4.match(a["id"]) and UUID4.match(b["id"]) and a["id"] != b["id"]
    assert len(a) == 25 and a["destination_path"] is None and b["destination_path"] == "/d"
    assert a["source_path"] == " /home/u/Docs "
    assert a["exclusion_patterns"] == DEFAULT_EXCLUSIONS


@pytest.mark.parametrize("source,name", [
    ("D:\\Photos", "Photos"), ("D:\\Photos\\", "Photos"), ("D:\\Photos\\.", "Photos"),
    ("D:\\", "Backup"), ("D:", "Backup"), ("\\\\nas\\share", "Backup"),
    ("\\\\nas\\share\\Docs\\", "Docs"), ("C:\\a\\..", "Backup"), ("/home/u/Music/", "Music"),
    ("/", "Backup"),
])
def test_former_single_job_document_is_converted(host, source, name):
    doc = json.dumps({"source_path": source, "destination_path": "E:\\Backup",
                      "last_backup": "2020-05-01T10:00:00Z"})
    out = host.call("parse_config_bytes", text=doc)
    assert_pretty(out)
    config = ordered(out)
    assert config["version"] == 3 and len(config["jobs"]) == 1
    job = config["jobs"][0]
    assert (job["name"], job["source_path"], job["destination_path"], job["last_backup"]) == \
        (name, source, "E:\\Backup", "2020-05-01T10:00:00Z")
    assert UUID4.match(job["id"]) and job["exclusion_patterns"] == DEFAULT_EXCLUSIONS
    # Saved, the converted settings read back as themselves.
    assert host.call("parse_config_bytes", text=out) == out


def test_former_profile_document_is_converted(host):
    doc = {"version": 2, "active_profile_id": "p", "profiles": {
        "p": {"id": "p", "name": "Home", "source_paths": ["C:\\One", "C:\\Two\\", "C:\\"],
              "destination_path": "F:\\B", "versioning": {"enabled": True, "max_versions": 9},
              "last_backup": "t"},
        "q": {"id": "q", "name": "Unused", "source_paths": ["C:\\X"], "versioning": {}}}}
    config = ordered(host.call("parse_config_bytes", text=json.dumps(doc)))
    jobs = config["jobs"]
    assert [j["name"] for j in jobs] == ["One", "Two", "Backup"]
    assert all(j["destination_path"] == "F:\\B" and j["last_backup"] == "t" and
               j["versioning"]["max_versions"] == 9 and j["versioning"]["enabled"] for j in jobs)
    assert len({j["id"] for j in jobs}) == 3
    empty = host.call("parse_config_bytes", text='{"version":2,"profiles":{}}')
    assert empty == DEFAULT_DOCUMENT


@pytest.mark.parametrize("text,message", [
    ('{"source_path":"D:\\\\Photos"}', "legacy migration failed"),
    ("{}", "legacy migration failed"),
    ('{"version":2,"profiles":{"p":{"id":"p","name":"n","source_paths":[]}}}',
     "legacy migration failed"),
    ('{"version":3}', "missing field `jobs` at line 1 column 13"),
    ('{"version":"3","jobs":[]}', 'invalid type: string "3", expected u32 at line 1 column 14'),
    ('{"version":3,"jobs":[],"jobs":[]}', "duplicate field `jobs` at line 1 column 29"),
    ('{"version":3,"jobs":[]', "EOF while parsing an object at line 1 column 22"),
    ("", "EOF while parsing a value at line 1 column 0"),
])
def test_unreadable_documents_give_the_reader_message(host, text, message):
    with pytest.raises(HostError) as e:
        host.call("parse_config_bytes", text=text)
    assert str(e.value) == message


def test_hostile_bytes_give_an_error_value(host):
    good = '{"version":3,"jobs":[{"id":"a","name":"b","source_path":"c"}]}'
    for n in range(len(good)):
        with pytest.raises(HostError):
            host.call("parse_config_bytes", text=good[:n])
    for bad in ('{"version":3,"jobs":[],"x":' + "[" * 200000,
                '{"source_path":' + '[{"a":' * 100000,
                '{"version":3,"jobs":[{"id":"a","name":"b","source_path":"c","sources":[{"id":"s",'
                '"name":"n","kind":"folder","path":"/","x":' + "[" * 200000 + "]" * 200000 + "}]}]}"):
        with pytest.raises(HostError, match="recursion limit exceeded"):
            host.call("parse_config_bytes", text=bad)
    with pytest.raises(HostError, match="invalid unicode code point"):
        host.call("parse_config_bytes",
                  hex='{"version":3,"jobs":[],"x":"\xff"}'.encode("latin-1").hex())
    huge = '{"version":3,"jobs":[' + ",".join(['["a","b","c"]'] * 5000) + "]}"
    assert len(ordered(host.call("parse_config_bytes", text=huge))["jobs"]) == 5000


@pytest.mark.parametrize("args,message", [
    ({}, "command update_job missing required key job"),
    ({"job": None}, "invalid type: null, expected struct BackupJob"),
    ({"job": {}}, "missing field `id`"),
    ({"job": {"id": "a"}}, "missing field `name`"),
    ({"job": {"name": 8, "enabled": "yes", "id": "a", "source_path": ""}},
     'invalid type: string "yes", expected a boolean'),
    ({"job": {"id": "a", "name": "n", "source_path": "", "sync_delay_secs": 30.0}},
     "invalid type: floating point `30.0`, expected u32"),
    ({"job": {"id": "a", "name": "n", "source_path": "", "sync_delay_secs": -2}},
     "invalid value: integer `-2`, expected u32"),
    ({"job": {"id": "a", "name": "n", "source_path": "", "sync_delay_secs": 4294967296}},
     "invalid value: integer `4294967296`, expected u32"),
    ({"job": {"id": "a", "name": "n", "source_path": "", "sources": None}},
     "invalid type: null, expected a sequence"),
    ({"job": {"id": "a", "name": "n", "source_path": "", "sources": [[]]}},
     "invalid type: sequence, expected struct Source"),
    ({"job": {"id": "a", "name": "n", "source_path": "",
              "change_detection": {"mode": {}}}},
     "invalid value: map, expected map with a single key"),
    ({"job": {"id": "a", "name": "n", "source_path": "",
              "cloud_destinations": [["d", "s3", "n", True, "", ""]]}},
     "unknown variant `s3`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, `S3`, `B2`"),
    ({"job": ["a", "n", "", None, {}, {}, {}, None, None, True, False, 30, None, None, [],
              {"enabled": True, "scheduleType": "daily", "time": "", "days": []}, None, [],
              False, False, False, False, False, False, [], None, False, None, None, None, "x"]},
     "invalid length 31, expected fewer elements in array"),
])
def test_job_argument_refusals(host, args, message):
    with pytest.raises(HostError) as e:
        host.call("read_job_arg", args=args, argument="job", command="update_job")
    assert str(e.value) == "invalid args `job` for command `update_job`: " + message


def test_job_argument_reads_like_the_settings_text(host):
    job = {"id": "a", "name": "n", "source_path": "", "destination_path": "   ", "Enabled": False,
           "schedule": {"enabled": True, "schedule_type": "monthly", "time": "25:99",
                        "days": [9], "day_of_month": 0}}
    out = host.call("read_job_arg", args={"job": job}, argument="job", command="update_job")
    assert out == host.call("read_job_text", text=json.dumps(job))
    parsed = ordered(out)
    assert parsed["destination_path"] is None and parsed["enabled"] is True
    assert parsed["schedule"] == {"enabled": True, "scheduleType": "monthly", "time": "25:99",
                                  "days": [9], "dayOfMonth": 0}


def test_bucket_settings_argument(host):
    call = lambda args: host.call("read_bucket_settings_arg", args=args, argument="settings",
                                  command="save_bucket_destination")
    assert call({"settings": []}) == \
        '{"endpoint":"","region":"","bucket":"","access_key_id":"","append_only":false}'
    for settings, message in (("s3", 'invalid type: string "s3", expected struct BucketSettings'),
                              ({"endpoint": None}, "invalid type: null, expected a string"),
                              (["", "", "", "", False, 1],
                               "invalid length 6, expected fewer elements in array")):
        with pytest.raises(HostError) as e:
            call({"settings": settings})
        assert str(e.value) == \
            "invalid args `settings` for command `save_bucket_destination`: " + message


def test_destination_and_notice_refusals(host):
    s3 = {"id": "d", "provider": "S3", "name": "Offsite", "enabled": True, "folder_path": "",
          "refresh_token": ""}
    assert host.call("bucket_refusal", destination=s3) == (
        '"Offsite" has no bucket details saved, so TuckVault does not know where to upload. '
        "Open it and fill in the bucket, region and key.")
    assert host.call("bucket_refusal", destination=dict(s3, bucket={"region": "r", "bucket": " "})) \
        == '"Offsite" is missing its bucket and its access key, so TuckVault cannot upload to it.'
    assert host.call("bucket_refusal", destination=dict(s3, provider="GoogleDrive")) is None

    job = {"id": "a", "name": "n", "source_path": "",
           "sources": [{"id": "h", "name": "ha", "kind": "home_assistant", "url": "http://ha"},
                       {"id": "f", "name": "f", "kind": "folder", "path": "/"}]}
    check = lambda notify: host.call("check_home_assistant_notify",
                                     job=dict(job, notify_home_assistant=notify))
    assert check(None) is None
    assert check({"source": "h", "service": "mobile_app_pixel_8"}) is None
    assert check({"source": "h", "service": "Mobile"}) == (
        '"Mobile" is not a Home Assistant notify service. It is the part after "notify." in '
        "Home Assistant, such as mobile_app_pixel_8.")
    assert check({"source": "h", "service": "x" * 129}).startswith('"xxx')
    for source in ("f", "nope"):
        assert check({"source": source, "service": "s"}) == (
            "Notifications are sent through one of this job's Home Assistant sources, and the "
            "one chosen is not among them.")
    assert host.call("home_assistant_notify_target",
                     job=dict(job, notify_home_assistant={"source": "h", "service": "s"})) == \
        {"url": "http://ha", "source_id": "h", "service": "s"}


def test_records_read_from_text_and_value(host):
    read = lambda record, value: host.call("read_record", record=record, value=value)
    assert read("Schedule", '[true,"weekly","01:00",[1],null]') == \
        read("Schedule", {"enabled": True, "scheduleType": {"weekly": None}, "time": "01:00",
                          "days": [1]})
    with pytest.raises(HostError, match=r"^invalid length 4, expected struct Schedule with 5 "
                                        r"elements at line 1 column \d+$"):
        read("Schedule", '[true,"weekly","01:00",[1]]')
    with pytest.raises(HostError, match="^duplicate field `dayOfMonth`$"):
        read("Schedule", {"enabled": True, "scheduleType": "daily", "time": "", "days": [],
                          "dayOfMonth": 1, "day_of_month": 2})
    assert ordered(read("Source", '{"kind":"system_info","id":"s","name":"n","url":"x"}')) == {
        "id": "s", "name": "n", "kind": "system_info", "priority": 100,
        "at_most_every_days": None, "last_success": None, "privileged": False,
        "other_filesystems": False}
    with pytest.raises(HostError, match="^invalid value: integer `7`, expected variant index "
                                        "0 <= i < 5$"):
        read("Source", {"id": "s", "name": "n", "kind": 7})
    assert host.call("cloud_provider_from_name", name="B2") == "B2"
    with pytest.raises(HostError, match="^unknown variant `b2`"):
        host.call("cloud_provider_from_name", name="b2")
