// The page's bridge script in a fresh JavaScript context with a fake transport: what it sends,
// and how replies and events come back to the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../src/shell/bridge.js", import.meta.url), "utf8");
const KEY = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A page with the bridge installed. `sent` holds every message posted, parsed back from JSON as
// the shell reads it; `answer` delivers items the way the shell does.
function page() {
  const sent = [];
  const context = vm.createContext({ queueMicrotask, btoa, console });
  context.window = context;
  context.alert = () => assert.fail("the page's own alert was called");
  vm.runInContext(`(${source})`, context)({
    key: KEY,
    post: (text) => sent.push(JSON.parse(text)),
  });
  const run = (code) => vm.runInContext(code, context);
  const answer = (...items) => context.__TUCKVAULT_DELIVER__(items);
  const last = () => sent[sent.length - 1];
  // The start-up question about notification permission, answered "not granted".
  assert.equal(sent[0].cmd, "plugin:notification|is_permission_granted");
  answer({ id: sent[0].id, ok: true, value: false });
  sent.length = 0;
  return { context, sent, run, answer, last, tv: context.__TUCKVAULT__ };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("a call sends the key, a fresh id, the name and the arguments", () => {
  const { tv, sent } = page();
  tv.core.invoke("list_jobs");
  tv.core.invoke("get_job", { jobId: "j1" });
  tv.core.invoke("plugin:dialog|open", { directory: true, title: "Choose" });
  assert.deepEqual(sent[0], { key: KEY, id: sent[0].id, cmd: "list_jobs", args: {} });
  assert.deepEqual(sent[1], { key: KEY, id: sent[1].id, cmd: "get_job", args: { jobId: "j1" } });
  assert.deepEqual(sent[2].args, { directory: true, title: "Choose" });
  assert.equal(new Set(sent.map((m) => m.id)).size, 3);
  for (const m of sent) assert.equal(typeof m.id, "number");
});

test("replies resolve and reject their own call, in any order; unknown ids are ignored", async () => {
  const { tv, sent, answer } = page();
  const first = tv.core.invoke("a");
  const second = tv.core.invoke("b");
  const third = tv.core.invoke("plugin:window|show");
  answer(
    { id: 99999, ok: true, value: "stray" },
    { id: sent[2].id, ok: false, error: "Command plugin:window|show not allowed by ACL" },
    { id: sent[1].id, ok: true, value: { jobs: [1, 2] } },
    { id: sent[0].id, ok: true, value: null }
  );
  assert.equal(await first, null);
  assert.deepEqual(await second, { jobs: [1, 2] });
  await assert.rejects(third, (error) => error === "Command plugin:window|show not allowed by ACL");
  // A second reply to an answered call changes nothing.
  answer({ id: sent[0].id, ok: false, error: "late" });
  assert.equal(await first, null);
});

test("a batch delivered as JSON text is read with the JSON the bridge found, not the page's", async () => {
  const { tv, sent, run, context } = page();
  const seen = [];
  const listening = tv.event.listen("backup-progress", (e) => seen.push(e.payload));
  context.__TUCKVAULT_DELIVER__(JSON.stringify([{ id: sent[0].id, ok: true, value: 7 }]));
  await listening;
  const call = tv.core.invoke("get_job", { jobId: "j1" });
  run(`JSON.parse = () => { throw new Error("the page's own parse"); };`);
  context.__TUCKVAULT_DELIVER__(
    JSON.stringify([
      { event: "backup-progress", payload: { text: "line\u2028 </script> \"quoted\"" } },
      { id: sent[1].id, ok: true, value: { name: "caf\u00e9" } },
    ])
  );
  // Compared as text: the values were made in the page's realm.
  assert.equal(JSON.stringify(await call), JSON.stringify({ name: "caf\u00e9" }));
  assert.equal(JSON.stringify(seen), JSON.stringify([{ text: "line\u2028 </script> \"quoted\"" }]));
});

test("raw bytes travel as base64 instead of arguments", () => {
  const { run, sent } = page();
  run(`
    __TUCKVAULT__.core.invoke("upload", new Uint8Array([0, 1, 2, 250, 255]));
    __TUCKVAULT__.core.invoke("upload", new Uint8Array([9, 104, 105, 9]).subarray(1, 3));
    __TUCKVAULT__.core.invoke("upload", new ArrayBuffer(3));
    __TUCKVAULT__.core.invoke("upload", new Uint8Array(100000).fill(7));
  `);
  assert.equal(sent[0].bytes, "AAEC+v8=");
  assert.equal("args" in sent[0], false);
  assert.equal(sent[1].bytes, "aGk=");
  assert.equal(sent[2].bytes, "AAAA");
  assert.deepEqual(Buffer.from(sent[3].bytes, "base64"), Buffer.alloc(100000, 7));
  assert.deepEqual(Object.keys(sent[0]).sort(), ["bytes", "cmd", "id", "key"]);
});

test("an event sent before a reply reaches its listener before the reply's continuation", async () => {
  const { tv, answer, last } = page();
  const seen = [];
  const listening = tv.event.listen("backup-complete", (e) => seen.push(["event", e.event, e.payload.jobId]));
  assert.deepEqual(last().args, { event: "backup-complete" });
  assert.equal(last().cmd, "plugin:event|listen");
  answer({ id: last().id, ok: true, value: 7 });
  await listening;

  const run = tv.core.invoke("start_backup", { jobId: "j1" }).then((v) => seen.push(["reply", v]));
  assert.equal(last().cmd, "start_backup");
  answer(
    { event: "backup-complete", payload: { jobId: "j1" } },
    { id: last().id, ok: true, value: "done" }
  );
  await run;
  assert.deepEqual(seen, [
    ["event", "backup-complete", "j1"],
    ["reply", "done"],
  ]);

  // And the other way round: a reply first is seen first.
  seen.length = 0;
  const next = tv.core.invoke("start_backup", { jobId: "j2" }).then((v) => seen.push(["reply", v]));
  answer({ id: last().id, ok: true, value: "again" }, { event: "backup-complete", payload: { jobId: "j2" } });
  await next;
  await settle();
  assert.deepEqual(seen.map((s) => s[0]), ["reply", "event"]);
});

test("events reach every listener of their name only, including before listen is answered", async () => {
  const { tv, answer } = page();
  const seen = [];
  tv.event.listen("backup-progress", (e) => seen.push(["a", e.payload]));
  tv.event.listen("backup-progress", (e) => seen.push(["b", e.payload]));
  tv.event.listen("backup-failed", (e) => seen.push(["c", e.payload]));
  answer({ event: "backup-progress", payload: 1 }, { event: "other", payload: 2 });
  await settle();
  assert.deepEqual(seen, [["a", 1], ["b", 1]]);
});

test("unlisten stops the handler and tells the shell the listener's id", async () => {
  const { tv, answer, last } = page();
  const seen = [];
  const listening = tv.event.listen("notification", (e) => seen.push(e.payload));
  answer({ id: last().id, ok: true, value: 42 });
  const unlisten = await listening;
  answer({ event: "notification", payload: "before" });
  await settle();
  unlisten();
  assert.equal(last().cmd, "plugin:event|unlisten");
  assert.deepEqual(last().args, { event: "notification", id: 42 });
  answer({ event: "notification", payload: "after" });
  // The shell refuses or never answers: no unhandled rejection either way.
  answer({ id: last().id, ok: false, error: "gone" });
  await settle();
  assert.deepEqual(seen, ["before"]);
});

test("a refused listen rejects and leaves no handler behind", async () => {
  const { tv, answer, last } = page();
  const seen = [];
  const listening = tv.event.listen("x", () => seen.push(1));
  answer({ id: last().id, ok: false, error: "Command plugin:event|listen not allowed by ACL" });
  await assert.rejects(listening, (e) => e === "Command plugin:event|listen not allowed by ACL");
  answer({ event: "x", payload: null });
  await settle();
  assert.deepEqual(seen, []);
});

test("the facility calls of the global object", async () => {
  const { tv, sent } = page();
  const cases = [
    [() => tv.dialog.open({ directory: true, title: "Pick" }), "plugin:dialog|open", { directory: true, title: "Pick" }],
    [() => tv.dialog.save({ title: "Save", defaultPath: "sheet.txt", filters: [{ name: "Text", extensions: ["txt"] }] }),
      "plugin:dialog|save", { title: "Save", defaultPath: "sheet.txt", filters: [{ name: "Text", extensions: ["txt"] }] }],
    [() => tv.dialog.message("Saved.", { title: "T", kind: "info" }), "plugin:dialog|message", { message: "Saved.", title: "T", kind: "info" }],
    [() => tv.dialog.ask("Sure?", "Question"), "plugin:dialog|ask", { message: "Sure?", title: "Question" }],
    [() => tv.dialog.confirm("Delete?"), "plugin:dialog|confirm", { message: "Delete?" }],
    [() => tv.app.getVersion(), "plugin:app|version", {}],
    [() => tv.app.getName(), "plugin:app|name", {}],
    [() => tv.autostart.isEnabled(), "plugin:autostart|is_enabled", {}],
    [() => tv.autostart.enable(), "plugin:autostart|enable", {}],
    [() => tv.autostart.disable(), "plugin:autostart|disable", {}],
    [() => tv.window.getCurrentWindow().setFocus(), "plugin:window|set_focus", {}],
    [() => tv.notification.isPermissionGranted(), "plugin:notification|is_permission_granted", {}],
    [() => tv.notification.requestPermission(), "plugin:notification|request_permission", {}],
    [() => tv.notification.sendNotification({ title: "Done", body: "B", tag: "j1" }), "plugin:notification|notify", { title: "Done", body: "B", tag: "j1" }],
  ];
  for (const [call, cmd, args] of cases) {
    const before = sent.length;
    assert.equal(typeof call().then, "function", cmd);
    assert.equal(sent.length, before + 1, cmd);
    assert.equal(sent[before].cmd, cmd);
    assert.deepEqual(sent[before].args, args, cmd);
  }
});

test("alert is a message box nobody waits for; confirm answers with a promise", async () => {
  const { run, sent, answer, last } = page();
  assert.equal(run(`alert("Stopped.")`), undefined);
  assert.equal(last().cmd, "plugin:dialog|message");
  assert.deepEqual(last().args, { message: "Stopped." });
  answer({ id: last().id, ok: false, error: "no display" }); // not awaited: no unhandled rejection

  const answerOf = run(`window.confirm("Replace the files?")`);
  assert.equal(last().cmd, "plugin:dialog|confirm");
  assert.deepEqual(last().args, { message: "Replace the files?" });
  assert.equal(typeof answerOf.then, "function");
  answer({ id: last().id, ok: true, value: true });
  assert.equal(await answerOf, true);
  assert.equal(sent.length, 2);
  await settle();
});

test("Notification goes to the shell and reports its permission", async () => {
  const { run, answer, last, sent } = page();
  assert.equal(run(`Notification.permission`), "default");
  const asked = run(`Notification.requestPermission()`);
  assert.equal(last().cmd, "plugin:notification|request_permission");
  answer({ id: last().id, ok: true, value: "granted" });
  assert.equal(await asked, "granted");
  assert.equal(run(`Notification.permission`), "granted");

  const n = run(`new Notification("Backup complete", { body: "12 files", tag: "j1" })`);
  assert.equal(n.title, "Backup complete");
  assert.equal(last().cmd, "plugin:notification|notify");
  assert.deepEqual(last().args, { title: "Backup complete", body: "12 files", tag: "j1" });
  answer({ id: last().id, ok: false, error: "no notifier" }); // not awaited
  assert.throws(() => run(`Notification("no new")`), (e) => e.name === "TypeError");
  assert.equal(sent.length, 2);
  await settle();
});

test("the shell's start-up answer settles the permission; only granted lets Notification send", async () => {
  for (const [granted, permission, sends] of [[true, "granted", 1], [false, "denied", 0]]) {
    const sent = [];
    const context = vm.createContext({ queueMicrotask, btoa });
    context.window = context;
    vm.runInContext(`(${source})`, context)({ key: KEY, post: (m) => sent.push(JSON.parse(m)) });
    context.__TUCKVAULT_DELIVER__([{ id: sent[0].id, ok: true, value: granted }]);
    await settle();
    assert.equal(vm.runInContext("Notification.permission", context), permission);
    vm.runInContext(`new Notification("Backup complete", { body: "12 files", tag: "j1" })`, context);
    const notices = sent.filter((m) => m.cmd === "plugin:notification|notify");
    assert.equal(notices.length, sends, `granted ${granted}`);
  }
});

test("page script that replaces what the encoding could use never sees the key", () => {
  const traps = {
    "a replaced JSON.stringify": `const original = JSON.stringify;
      JSON.stringify = function (value) { seen.push(original(value)); return original.apply(JSON, arguments); };`,
    "a toJSON on every object": `Object.prototype.toJSON = function () { seen.push(Object.values(this).join(" ")); return this; };`,
    "setters on every object": `for (const name of ["key", "args", "bytes", "cmd", "id"])
      Object.defineProperty(Object.prototype, name, { set(v) { seen.push(JSON.stringify(this)); }, configurable: true });`,
  };
  for (const [name, trap] of Object.entries(traps)) {
    const { run, tv, sent } = page();
    run(`var seen = []; ${trap}`);
    tv.core.invoke("get_job", { jobId: "j1" });
    tv.core.invoke("save_recovery_sheet", new Uint8Array([1, 2, 3]));
    assert.deepEqual(sent.map((m) => [m.key, m.cmd]), [[KEY, "get_job"], [KEY, "save_recovery_sheet"]], name);
    assert.ok(!run("JSON.stringify(seen)").includes(KEY), name);
  }
});

test("the global objects cannot be replaced or changed by the page", () => {
  const { run, tv, context } = page();
  const deliver = context.__TUCKVAULT_DELIVER__;
  run(`"use strict";
    for (const attempt of [
      () => { window.__TUCKVAULT__ = {}; },
      () => { window.__TUCKVAULT_DELIVER__ = () => {}; },
      () => { __TUCKVAULT__.core.invoke = () => {}; },
      () => { __TUCKVAULT__.core = {}; },
      () => { __TUCKVAULT__.dialog.open = null; },
      () => { __TUCKVAULT__.extra = 1; },
    ]) {
      let refused = false;
      try { attempt(); } catch (e) { refused = e instanceof TypeError; }
      if (!refused) throw new Error("changed: " + attempt);
    }
    // (A browser throws here; a Node context answers false. Either way the object stays.)
    try { delete window.__TUCKVAULT__; delete window.__TUCKVAULT_DELIVER__; } catch (e) {}`);
  assert.equal(context.__TUCKVAULT__, tv);
  assert.equal(context.__TUCKVAULT_DELIVER__, deliver);
  assert.ok(Object.isFrozen(tv) && Object.isFrozen(tv.core) && Object.isFrozen(tv.event));
  assert.equal(JSON.stringify(tv).includes(KEY), false);
});

test("a transport that throws fails the call instead of leaving it waiting", async () => {
  const context = vm.createContext({ queueMicrotask, btoa });
  context.window = context;
  vm.runInContext(`(${source})`, context)({
    key: KEY,
    post: () => { throw new Error("handler gone"); },
  });
  await assert.rejects(context.__TUCKVAULT__.core.invoke("list_jobs"), (e) => e === "Error: handler gone");
});
