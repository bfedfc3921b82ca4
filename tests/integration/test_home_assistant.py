"""The Home Assistant side from outside: the WebSocket session, the backup source with its undo
work, and the notice after a run, against the fake Home Assistant of tests/fakes on loopback."""
import contextlib
import io
import json
import os
import socket
import sys
import tarfile
import threading
import time

import pytest

from conftest import Host, HostError, keyring_host
from test_keys import secret_tool

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from home_assistant import tar_bytes  # noqa: E402

TOKEN = "secret-token"
ADMIN = ("Home Assistant refused: the token TuckVault has is not an administrator's. Backups can "
         "only be made and downloaded with a long-lived token created by an administrator.")


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    return d


@pytest.fixture
def ha_host(config_dir, data_dir):
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory", "XDG_DATA_HOME": str(data_dir),
                          "TUCKVAULT_TEST_HA_POLL_MS": "5"})
    h.call("keep_home_assistant_token", source_id="ha", token=f"  {TOKEN}\n")
    yield h
    h.close()


@pytest.fixture
def fake(fake_home_assistant):
    return fake_home_assistant


def journal(config_dir):
    path = config_dir / "TuckVault" / "releases.json"
    return json.loads(path.read_text()) if path.exists() else {"owed": []}


def staging(data_dir):
    return data_dir / "TuckVault" / "staging" / "job" / "ha"


# ---- the session -------------------------------------------------------------------------------

def test_a_session_reads_every_frame_form_and_sends_exact_commands(ha_host, fake):
    ha = fake(fragments=3, ping_between=True, mask=True, noise=True, auth_delay=0.3)
    out = ha_host.call_within(30, "home_assistant_session", url=ha.url + "//", token=TOKEN,
                              agent=True, commands=[{"type": "x/y", "b": 1, "a": [2]}])
    assert out["base_url"] == ha.url
    assert out["replies"] == [{"ok": "hassio.local"}, {"ok": None}]
    assert out["last_id"] == 2
    upgrade = ha.requests[0]
    assert upgrade["path"] == "/api/websocket"
    assert upgrade["headers"]["Host"] == f"127.0.0.1:{ha.port}"
    assert upgrade["headers"]["Sec-WebSocket-Version"] == "13"
    # Compact, sorted, with ids from 1; every client frame masked with a key of its own.
    texts = [f["payload"] for f in ha.frames if f["opcode"] == 1]
    assert texts[1:] == [b'{"id":1,"type":"backup/agents/info"}',
                         b'{"a":[2],"b":1,"id":2,"type":"x/y"}']
    assert json.loads(texts[0]) == {"type": "auth", "access_token": TOKEN}
    pongs = [f["payload"] for f in ha.frames if f["opcode"] == 10]
    assert pongs and all(p.startswith(b"are-you-there-") for p in pongs)
    keys = [f["key"] for f in ha.frames]
    assert all(keys) and len(set(keys)) == len(keys)


@pytest.mark.parametrize("scenario,sentence", [
    ({"status_line": "HTTP/1.1 200 OK"}, "{where} refused the connection: HTTP/1.1 200 OK"),
    ({"status_line": "HTTP/1.0 101 Switching Protocols"},
     "{where} refused the connection: HTTP/1.0 101 Switching Protocols"),
    ({"upgrade": False}, "{where} answered 101 but did not switch the connection to WebSocket."),
    ({"accept": "wrong"}, "{where} answered the upgrade without the Sec-WebSocket-Accept that "
                          "belongs to the key TuckVault sent, so it is not the WebSocket server it "
                          "claims to be."),
    ({"accept": "none"}, "{where} answered the upgrade without the Sec-WebSocket-Accept that "
                         "belongs to the key TuckVault sent, so it is not the WebSocket server it "
                         "claims to be."),
    ({"endless_header": True}, "{where} sent a header with a line longer than 8192 bytes"),
    ({"first_message": {"type": "auth_ok"}}, "{url} did not answer like Home Assistant."),
    ({"token": "another"},
     "Home Assistant did not accept the token: Invalid access token or password"),
    ({"token": "another", "auth_invalid_message": None},
     "Home Assistant did not accept the token: it gave no reason"),
])
def test_a_connection_that_is_not_home_assistant_ends_with_a_sentence(ha_host, fake, scenario,
                                                                     sentence):
    ha = fake(**scenario)
    with pytest.raises(HostError) as e:
        ha_host.call_within(30, "home_assistant_session", url=ha.url, token=TOKEN)
    assert str(e.value) == sentence.format(where=f"127.0.0.1:{ha.port}", url=ha.url)


@pytest.fixture
def impatient_host(config_dir, data_dir):
    """A host that gives the sign-in and each command's reply 2 seconds."""
    h = Host(config_dir, {"TUCKVAULT_CREDENTIAL_STORE": "memory", "XDG_DATA_HOME": str(data_dir),
                          "TUCKVAULT_TEST_HA_POLL_MS": "5", "TUCKVAULT_TEST_HA_WAIT_MS": "2000"})
    h.call("keep_home_assistant_token", source_id="ha", token=TOKEN)
    yield h
    h.close()


def pongs(ha):
    return [f for f in ha.frames if f["opcode"] == 10]


def test_a_server_that_pings_but_never_confirms_the_token_is_given_up(impatient_host, fake):
    ha = fake(never_confirm=True)
    with pytest.raises(HostError) as e:
        impatient_host.call_within(30, "home_assistant_session", url=ha.url, token=TOKEN)
    assert str(e.value) == "Home Assistant did not finish the sign-in within 2 seconds."
    # Every ping was answered, so no single read waited long: only the deadline ended it.
    assert len(pongs(ha)) >= 3


def test_a_command_whose_reply_never_comes_is_given_up(impatient_host, fake, config_dir,
                                                       data_dir):
    ha = fake(never_answer="x/y")
    out = impatient_host.call_within(30, "home_assistant_session", url=ha.url, token=TOKEN,
                                     commands=[{"type": "x/y"}, {"type": "a/b"}])
    # The connection given up is shut: the next command does not read on in the middle of a
    # frame, it fails at once.
    assert out["replies"] == [
        {"err": 'Home Assistant did not answer "x/y" within 2 seconds.'},
        {"err": "Could not send to Home Assistant: Broken pipe (os error 32)"}]
    assert len(pongs(ha)) >= 3
    # In a stage, the stuck poll ends it, and what it owed is undone.
    ha = fake(never_answer="backup/info")
    with pytest.raises(HostError) as e:
        impatient_host.call_within(30, "stage_home_assistant", url=ha.url, source_id="ha",
                                   job_id="job")
    assert str(e.value) == ('Home Assistant refused: Home Assistant did not answer "backup/info" '
                            "within 2 seconds.")
    assert not staging(data_dir).exists()
    assert journal(config_dir)["owed"] == []


def test_garbage_during_the_authentication_is_unreadable(ha_host, fake):
    ha = fake(first_raw="<html>hello")
    with pytest.raises(HostError, match=r"^Home Assistant sent something unreadable: \[json\."):
        ha_host.call_within(30, "home_assistant_session", url=ha.url, token=TOKEN)


def test_nothing_listening_is_could_not_reach(ha_host):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(HostError, match=rf"^Could not reach 127\.0\.0\.1:{port}: Connection "
                                        r"refused \(os error 111\)$"):
        ha_host.call("home_assistant_session", url=f"http://127.0.0.1:{port}", token=TOKEN)


@pytest.mark.parametrize("scenario,reply", [
    ({"oversize": True}, "Home Assistant sent a message far larger than any it should."),
    ({"binary": True}, "Home Assistant sent a frame TuckVault does not read (opcode 2)."),
    ({"refuse": {"x/y": {}}}, "error: it gave no reason"),
    ({"refuse": {"x/y": {"code": "unknown_command", "message": "Unknown command."}}},
     "unknown_command: Unknown command."),
])
def test_bad_replies_fail_the_command_with_a_sentence(ha_host, fake, scenario, reply):
    ha = fake(**scenario)
    out = ha_host.call_within(30, "home_assistant_session", url=ha.url, token=TOKEN,
                              commands=[{"type": "x/y"}])
    assert out["replies"] == [{"err": reply}]


def test_garbage_json_fails_that_command_only(ha_host, fake):
    ha = fake(garbage=True)
    out = ha_host.call_within(30, "home_assistant_session", url=ha.url, token=TOKEN,
                              commands=[{"type": "x/y"}])
    assert out["replies"][0]["err"].startswith("[json.exception.parse_error.101]")


@pytest.mark.parametrize("agents,answer", [
    (["backup.local", "hassio.local"], {"ok": "hassio.local"}),
    (["backup.local", "cloud.x"], {"ok": "backup.local"}),
    (["cloud.x"], {"err": "This Home Assistant has no local backup location for TuckVault to ask "
                          "for a backup in."}),
])
def test_the_agent_choice(ha_host, fake, agents, answer):
    ha = fake(agents=agents)
    out = ha_host.call("home_assistant_session", url=ha.url, token=TOKEN, agent=True)
    assert out["replies"] == [answer]


# ---- the backup source -------------------------------------------------------------------------

def test_a_backup_is_made_downloaded_and_deleted_after_the_run(ha_host, fake, config_dir,
                                                                data_dir):
    ha = fake(agents=["backup.local"], polls=[{"state": "create_backup"}], appear_after=3)
    staged = ha_host.call("stage_home_assistant", url=ha.url + "/", source_id="ha", job_id="job")
    folder = staging(data_dir)
    assert staged["folder_to_back_up"] == str(folder)
    assert os.listdir(folder) == ["home-assistant-backup.tar"]
    assert (folder / "home-assistant-backup.tar").read_bytes() == tar_bytes()
    assert tarfile.open(folder / "home-assistant-backup.tar").getnames() == ["backup.json"]
    generate = ha.generated
    assert generate["agent_ids"] == ["backup.local"] and "include_folders" not in generate
    assert generate["name"].startswith("TuckVault ")
    assert ha.poll_count == 3
    download = [r for r in ha.requests if "/download/" in r["path"]]
    assert [d["path"] for d in download] == ["/api/backup/download/abc123?agent_id=backup.local"]
    assert download[0]["headers"]["Authorization"] == "Bearer " + TOKEN
    # Owed in order: the folder, then the server's backup with the address as stored.
    releases = [o["release"] for o in journal(config_dir)["owed"]]
    assert releases == [{"kind": "remove_dir", "path": str(folder)},
                        {"kind": "delete_ha_backup", "url": ha.url + "/", "backup_id": "abc123",
                         "source_id": "ha"}]
    assert [o["release"] for o in staged["owed"]] == releases
    assert ha.deleted == []
    # After the run: the deletion on a new session.
    upgrades = sum(r["path"] == "/api/websocket" for r in ha.requests)
    ha_host.call("carry_out_release_with_home_assistant", release=releases[1])
    assert ha.deleted == ["abc123"]
    assert sum(r["path"] == "/api/websocket" for r in ha.requests) == upgrades + 1


NO_ARCHIVE = "What Home Assistant sent is not a backup archive. It was not kept."
PROTECTED = ("Home Assistant encrypted the backup although TuckVault asked for one without a "
             "password, so it would not restore without the emergency kit. It was not kept.")
SIZE = len(tar_bytes())
TOO_LATE = "Home Assistant did not finish making the backup in time, so nothing was downloaded."
LONGER = (f"The backup downloaded longer than the {SIZE} bytes Home Assistant announced. It was "
          "not kept.")


@pytest.mark.parametrize("scenario,sentence,deleted", [
    ({"polls": [{"state": "create_backup"},
                {"state": "idle", "last_action_event": {"state": "failed"}}],
      "appear_after": None},
     "Home Assistant could not make the backup: it gave no reason.", []),
    ({"polls": [{"state": "create_backup"},
                {"state": "idle", "last_action_event": {"state": "failed", "reason": "disk full"}}],
      "appear_after": None},
     "Home Assistant could not make the backup: disk full.", []),
    # A failed last action counts only after a poll saw Home Assistant busy.
    ({"polls": [{"state": "idle", "last_action_event": {"state": "failed"}}],
      "appear_after": None}, TOO_LATE, []),
    ({"no_agent_entry": True}, TOO_LATE, []),
    ({"backup_id": "a/b"}, 'Home Assistant named its backup "a/b", which TuckVault will not use.',
     []),
    ({"protected": True}, PROTECTED, ["abc123"]),
    ({"download_status": 404},
     "Home Assistant refused: Home Assistant answered 404 Not Found to the download.", ["abc123"]),
    ({"download_status": 401}, ADMIN, ["abc123"]),
    ({"short_by": 1}, f"The backup downloaded short: {SIZE - 1} bytes of {SIZE}. It was not kept.",
     ["abc123"]),
    ({"short_by": -1}, LONGER, ["abc123"]),
    ({"body": "small", "size": None}, NO_ARCHIVE, ["abc123"]),
    ({"refuse": {"backup/generate": {"code": "unauthorized", "message": "Unauthorized"}}}, ADMIN,
     []),
    ({"agents": []}, "This Home Assistant has no local backup location for TuckVault to ask for "
                     "a backup in.", []),
])
def test_a_failed_stage_undoes_what_it_owed(ha_host, fake, config_dir, data_dir, scenario,
                                            sentence, deleted):
    ha = fake(**scenario)
    with pytest.raises(HostError) as e:
        ha_host.call_within(60, "stage_home_assistant", url=ha.url, source_id="ha", job_id="job",
                            polls=4)
    assert str(e.value) == sentence
    assert ha.deleted == deleted
    assert not staging(data_dir).exists()
    assert journal(config_dir)["owed"] == []


def test_an_endless_download_stops_at_the_announced_size(ha_host, fake, config_dir, data_dir):
    ha = fake(endless_body=True)
    file = staging(data_dir) / "home-assistant-backup.tar"
    sizes, done = [], threading.Event()

    def watch():
        while not done.is_set():
            with contextlib.suppress(FileNotFoundError):
                sizes.append(file.stat().st_size)
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with pytest.raises(HostError) as e:
            ha_host.call_within(60, "stage_home_assistant", url=ha.url, source_id="ha",
                                job_id="job")
    finally:
        done.set()
        watcher.join()
    assert str(e.value) == LONGER
    # The whole announced part was on disk at one point, and never a byte more.
    assert max(sizes) == SIZE
    assert ha.download_cut and ha.download_sent < SIZE + 64 * 1024 * 1024
    assert ha.deleted == ["abc123"]
    assert not staging(data_dir).exists()
    assert journal(config_dir)["owed"] == []


def test_the_wait_is_bounded_by_the_poll_policy(ha_host, fake):
    ha = fake(appear_after=None)
    with pytest.raises(HostError, match=f"^{TOO_LATE}$"):
        ha_host.call("stage_home_assistant", url=ha.url, source_id="ha", job_id="job", polls=7,
                     poll_ms=1)
    assert ha.poll_count == 7


def test_a_stage_without_a_token_touches_nothing(ha_host, fake, config_dir):
    ha = fake()
    with pytest.raises(HostError, match=r"^No Home Assistant token is saved for this source \(No "
                                        r"matching entry found in secure storage\)\. Add the token"):
        ha_host.call("stage_home_assistant", url=ha.url, source_id="other", job_id="job")
    assert ha.requests == [] and not (config_dir / "TuckVault" / "releases.json").exists()


def test_the_start_deletes_an_owed_backup_at_the_address_recorded(ha_host, fake, config_dir):
    ha = fake()
    entries = [
        {"kind": "delete_ha_backup", "url": ha.url, "backup_id": "old1", "source_id": "ha"},
        {"kind": "delete_ha_backup", "url": ha.url, "backup_id": "old2", "source_id": ""},
    ]
    (config_dir / "TuckVault").mkdir(exist_ok=True)
    (config_dir / "TuckVault" / "releases.json").write_text(json.dumps({"owed": [
        {"token": f"t{i}", "job_id": "job", "at": "2025-01-01T00:00:00+00:00", "release": r}
        for i, r in enumerate(entries)]}))
    ha_host.call("retry_owed_releases_with_home_assistant")
    assert ha.deleted == ["old1"]
    # No source id, no token: it stays owed for the next start.
    assert [o["release"]["backup_id"] for o in journal(config_dir)["owed"]] == ["old2"]


# ---- the notice after a run --------------------------------------------------------------------

def notify(host, ha, **over):
    args = dict(url=ha.url + "//", source_id="ha", service="mobile_app_phone", job_id="job-1",
                title="Nightly", message="The backup is complete.")
    args.update(over)
    host.events.clear()
    host.call_within(60, "send_home_assistant_notification", **args)
    return [e["payload"] for e in host.events if e["event"] == "backup-warning"]


def test_the_notice_is_posted_with_the_token(ha_host, fake):
    ha = fake()
    assert notify(ha_host, ha) == []
    [post] = [r for r in ha.requests if r["method"] == "POST"]
    assert post["path"] == "/api/services/notify/mobile_app_phone"
    assert post["headers"]["Authorization"] == "Bearer " + TOKEN
    assert post["headers"]["Content-Type"] == "application/json"
    assert json.loads(post["body"]) == {"title": "TuckVault: Nightly",
                                        "message": "The backup is complete."}


@pytest.mark.parametrize("scenario,over,problem", [
    ({"notify_status": 401}, {}, "Home Assistant did not accept the token."),
    ({"notify_status": 404}, {}, 'Home Assistant has no notify service called "mobile_app_phone".'),
    ({"notify_status": 400}, {}, 'Home Assistant has no notify service called "mobile_app_phone".'),
    ({"notify_status": 500}, {}, "Home Assistant answered 500 Internal Server Error to the "
                                 "notification."),
    ({}, {"service": "Phone.app"}, '"Phone.app" is not a Home Assistant notify service name.'),
    ({}, {"source_id": "nobody"}, "No Home Assistant token is saved for this source (No matching "
                                  "entry found in secure storage). Add the token in the source's "
                                  "settings."),
])
def test_a_notice_that_fails_is_one_warning(ha_host, fake, scenario, over, problem):
    ha = fake(**scenario)
    assert notify(ha_host, ha, **over) == [{"jobId": "job-1",
                                            "message": "Home Assistant was not told: " + problem}]
    if "service" in over or "source_id" in over:
        assert not [r for r in ha.requests if r["method"] == "POST"]


def test_an_unreachable_home_assistant_is_one_warning(ha_host):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    warnings = notify(ha_host, type("HA", (), {"url": f"http://127.0.0.1:{port}"}))
    assert len(warnings) == 1
    assert warnings[0]["message"].startswith(
        "Home Assistant was not told: Home Assistant could not be reached to send a notification: ")


# ---- the real credential store -----------------------------------------------------------------

def test_the_token_lives_in_the_real_keyring(config_dir, keyring, fake, tmp_path):  # noqa: F811
    host = keyring_host(config_dir, keyring)
    try:
        host.call("keep_home_assistant_token", source_id="ha", token=f" {TOKEN} ")
        found = secret_tool(keyring, "lookup", "service", "TuckVault", "account", "home-assistant:ha")
        assert found.stdout == TOKEN
        ha = fake()
        out = host.call("home_assistant_session", url=ha.url,
                        token=host.call("read_home_assistant_token", source_id="ha"))
        assert out["last_id"] == 0
    finally:
        host.close()
