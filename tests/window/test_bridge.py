"""The page's bridge in the real window: calls from the program's own page are answered; a call
without this launch's key, or from a frame of another origin, is not carried out."""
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
const post = m => window.webkit.messageHandlers.tuckvault.postMessage(JSON.stringify(m));
if (window === window.top) {
  // Without the key, with a made-up key, and not as a call at all: none may run.
  post({id: 90001, cmd: "plugin:autostart|enable", args: {marker: "ARGUMENT-MARKER"}});
  post({key: "0".repeat(64), id: 90002, cmd: "plugin:autostart|enable", args: {marker: "ARGUMENT-MARKER"}});
  post("plugin:autostart|enable");
  window.webkit.messageHandlers.tuckvault.postMessage(42);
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
  report("frame", self.origin, typeof window.__TUCKVAULT__, reached);
  post({key: "", id: 90003, cmd: "plugin:autostart|enable", args: {}});
}
"""


def test_calls_without_the_key_or_from_another_origin_are_not_carried_out(launch, home, bus):
    program = launch(home, bus, page_script=FORGED)
    assert program.report("frame") == ["null", "undefined", "SecurityError"]
    assert program.report("popup") == [True]
    assert program.report("still here") == ["tuckvault://localhost/index.html"]
    time.sleep(0.5)
    assert not autostart_entry(home).exists()
    log = program.log_text()
    assert log.count("A call to the bridge was dropped unanswered") >= 5
    assert "reason=wrong key" in log
    assert "ARGUMENT-MARKER" not in log
    # The http address reaches the shell's refusal (WebKit itself stops a page sending its top
    # frame to a data: address).
    assert "A navigation away from the program's own pages was refused" in log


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
