"""The page's bridge in the real window: calls from the program's own page are answered; a call
without this launch's key, or from any frame but the main one, is not carried out, and script in
the page cannot take the key."""
import json
import os
import time

from conftest import run

def autostart_entry(home):
    return home.config / "autostart" / "io.tuckvault.TuckVault.desktop"


ROUND_TRIP = """
const settle = (name, promise) =>
  promise.then(value => report(name, "ok", value), error => report(name, "error", error));
settle("warnings", tv.core.invoke("get_startup_warnings"));
settle("unknown", tv.core.invoke("no_such_command", {a: 1}));
settle("show", tv.core.invoke("plugin:window|show"));
settle("updater", tv.core.invoke("plugin:updater|check"));
settle("unknown facility", tv.core.invoke("plugin:dialog|no_such_thing"));
settle("version", tv.app.getVersion());
settle("name", tv.app.getName());
settle("focus", tv.window.getCurrentWindow().setFocus());
settle("listen", tv.event.listen("backup-progress", () => {}).then(stop => stop()));
"""


def test_calls_from_the_page_are_answered_in_the_window(launch, home, bus):
    program = launch(home, bus, page_script=ROUND_TRIP)
    status, warnings = program.report("warnings")
    assert status == "ok" and warnings["configRecovery"] == "ok"
    assert program.report("unknown") == ["error", "Command no_such_command not found"]
    assert program.report("show") == ["error", "Command plugin:window|show not allowed by ACL"]
    assert program.report("updater") == ["error",
                                         "Command plugin:updater|check not allowed by ACL"]
    assert program.report("unknown facility") == [
        "error", "Command plugin:dialog|no_such_thing not allowed by ACL"]
    assert program.report("version") == ["ok", "1.4.0"]
    assert program.report("name") == ["ok", "TuckVault"]
    assert program.report("focus") == ["ok", None]
    assert program.report("listen") == ["ok", None]


START_AT_LOGIN = """
(async () => {
  const before = await tv.autostart.isEnabled();
  await tv.autostart.enable();
  const enabled = await tv.autostart.isEnabled();
  report("enabled", before, enabled);
  await new Promise(done => window.addEventListener("disable", done, {once: true}));
})();
"""


def test_start_at_log_in_writes_and_removes_the_autostart_entry(launch, home, bus):
    script = START_AT_LOGIN + """
    setTimeout(async () => {
      await tv.autostart.disable();
      report("disabled", await tv.autostart.isEnabled());
    }, 1500);
    """
    program = launch(home, bus, page_script=script)
    assert program.report("enabled") == [False, True]
    entry = autostart_entry(home).read_text()
    exe = os.path.realpath(program.proc.args[0])
    assert f'Exec="{exe}" --minimized\n' in entry
    assert "Type=Application\n" in entry and "Name=TuckVault\n" in entry
    assert run("desktop-file-validate", str(autostart_entry(home)), check=False).returncode == 0
    assert program.report("disabled") == [False]
    assert not autostart_entry(home).exists()


FORGED = """
const handlers = window.webkit && window.webkit.messageHandlers;
if (window === window.top) {
  // The page's own world has no handler; all it can get from the bridge's world is a way to send
  // text, and without the key, with a made-up key, or not as a call, nothing runs.
  report("top handler", typeof (handlers && handlers.tuckvault));
  window.addEventListener("tuckvault-bridge-port", (e) => {
    const port = e.ports[0];
    port.postMessage(JSON.stringify({id: 90001, cmd: "plugin:autostart|enable", args: {marker: "ARGUMENT-MARKER"}}));
    port.postMessage(JSON.stringify({key: "0".repeat(64), id: 90002, cmd: "plugin:autostart|enable", args: {marker: "ARGUMENT-MARKER"}}));
    port.postMessage("plugin:autostart|enable");
    port.postMessage(42);
  }, {once: true});
  window.dispatchEvent(new Event("tuckvault-bridge-request"));
  // A frame of another (opaque) origin: it gets no bridge and cannot reach this page's.
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.src = "index.html?framed";
  document.body.appendChild(frame);
  // Navigation off the program's own pages, and new windows, are refused.
  const opened = window.open("tuckvault://localhost/index.html?popup");
  report("popup", opened === null);
  setTimeout(() => { location.href = "data:text/html,<p>elsewhere</p>"; }, 300);
  setTimeout(() => { location.href = "http://127.0.0.1:9/"; }, 600);
  setTimeout(() => tv.core.invoke("get_startup_warnings").then(
      () => report("still here", location.href)), 2500);
} else {
  let reached;
  try { reached = typeof window.parent.__TUCKVAULT__; } catch (e) { reached = e.name; }
  report("frame", self.origin, typeof window.__TUCKVAULT__, reached,
         typeof (handlers && handlers.tuckvault));
}
"""


def test_calls_without_the_key_or_from_another_origin_are_not_carried_out(launch, home, bus):
    program = launch(home, bus, page_script=FORGED)
    assert program.report("top handler") == ["undefined"]
    assert program.report("frame") == ["null", "undefined", "SecurityError", "undefined"]
    assert program.report("popup") == [True]
    assert program.report("still here") == ["tuckvault://localhost/index.html"]
    time.sleep(0.5)
    assert not autostart_entry(home).exists()
    log = program.log_text()
    assert log.count("A call to the bridge was dropped unanswered") >= 3
    assert "reason=wrong key" in log
    assert "ARGUMENT-MARKER" not in log
    # The http address reaches the shell's refusal (WebKit itself stops a page sending its top
    # frame to a data: address).
    assert "A navigation away from the program's own pages was refused" in log


# Script already in the page replaces what a bridge could use to encode its messages, makes a
# call, and hands whatever it saw to a frame of the same origin, which tries to call with it.
STOLEN = """
const keys = (texts) => [...new Set(texts.join(" ").match(/\\b[0-9a-f]{64}\\b/g) || [])];
if (window === window.top) {
  const seen = [];
  const stringify = JSON.stringify;
  JSON.stringify = function (value) { const text = stringify.apply(JSON, arguments); seen.push(text); return text; };
  Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true,
    value: function () { seen.push(Object.values(this).map(String).join(" ")); return this; }});
  window.seen = seen;
  tv.core.invoke("get_startup_warnings").then(() => {
    delete Object.prototype.toJSON;
    report("stolen", keys(seen).length);
    const frame = document.createElement("iframe");
    frame.src = "index.html?framed";
    document.body.appendChild(frame);
  });
} else {
  const stolen = keys(window.parent.seen);
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tuckvault;
  const send = (text) => {
    if (handler) handler.postMessage(text);
    window.parent.addEventListener("tuckvault-bridge-port", (e) => e.ports[0].postMessage(text), {once: true});
    window.parent.dispatchEvent(new Event("tuckvault-bridge-request"));
  };
  for (const key of stolen)
    send(JSON.stringify({key, id: 90010, cmd: "plugin:autostart|enable", args: {}}));
  report("frame tried", stolen.length);
}
"""


def test_page_script_cannot_take_the_key_nor_a_frame_call_with_it(launch, home, bus):
    program = launch(home, bus, page_script=STOLEN)
    assert program.report("stolen") == [0]
    assert program.report("frame tried") == [0]
    time.sleep(1)
    assert not autostart_entry(home).exists()


ORDER = """
(async () => {
  const seen = [];
  await tv.event.listen("backup-started", () => seen.push("started"));
  await tv.event.listen("backup-complete", () => seen.push("complete"));
  const job = await tv.core.invoke("create_job", {name: "Small", sourcePath: "%s",
                                                  destinationPath: "%s"});
  await tv.core.invoke("start_backup", {jobId: job.id});
  seen.push("reply");
  report("order", seen);
})();
"""


def test_events_sent_before_a_reply_reach_the_page_before_it(launch, home, bus, tmp_path):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    backups.mkdir()
    (source / "a.txt").write_text("alpha")
    program = launch(home, bus, page_script=ORDER % (source, backups))
    assert program.report("order") == [["started", "complete", "reply"]]
    assert (backups / "a.txt").read_text() == "alpha"


ODD_TEXT = "quote \" backslash \\ line\u2028para\u2029 </script> \u00e9\u4e2d\U0001f600 tab\t nul\u0000"

TEXT_ROUND_TRIP = """
(async () => {
  const name = %s;
  const job = await tv.core.invoke("create_job", {name, sourcePath: %s, destinationPath: %s});
  const jobs = await tv.core.invoke("get_jobs");
  report("names", job.name, jobs.map(j => j.name));
})().catch(error => report("names", "failed", String(error)));
"""


def test_answers_carry_any_text_to_the_page_unchanged(launch, home, bus, tmp_path):
    source, backups = tmp_path / "source", tmp_path / "backups"
    source.mkdir()
    script = TEXT_ROUND_TRIP % (json.dumps(ODD_TEXT), json.dumps(str(source)),
                                json.dumps(str(backups)))
    program = launch(home, bus, page_script=script)
    assert program.report("names") == [ODD_TEXT, [ODD_TEXT]]
