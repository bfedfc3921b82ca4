// The page's side of the command bridge, added by the shell before the page's own scripts. The
// shell calls this function with its transport: {key, post}, where post(text) hands one message,
// already JSON, to the shell, and delivers answers by calling window.__TUCKVAULT_DELIVER__(items),
// items being an array or the JSON text of one.
//
// The key must never reach the page's own script, which may replace any global it likes after
// this has run: what the encoding uses is taken now, and the key goes only into text made here,
// never into an object that page code could be handed (a replaced JSON.stringify, a toJSON or a
// setter on Object.prototype would see it there).
(function (config) {
  "use strict";

  var key = config.key;
  var post = config.post;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var nextId = 1;
  var pending = new Map(); // call id -> {resolve, reject}
  var handlers = new Map(); // event name -> Set of {handler}

  function isBytes(value) {
    return ArrayBuffer.isView(value) || Object.prototype.toString.call(value) === "[object ArrayBuffer]";
  }

  function base64(value) {
    var bytes = ArrayBuffer.isView(value)
      ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
      : new Uint8Array(value);
    var text = "";
    // In slices, so a large buffer never exceeds the engine's argument limit.
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // {"key", "id", "cmd", "args"} or {"key", "id", "cmd", "bytes"}, as text. The key is hex and
  // the id a number, so both are written as they are.
  function encode(id, cmd, args) {
    var json = isBytes(args) ? undefined : stringify(args);
    var body = isBytes(args)
      ? ',"bytes":' + stringify(base64(args))
      : ',"args":' + (json === undefined ? "{}" : json);
    return '{"key":"' + key + '","id":' + id + ',"cmd":' + stringify(String(cmd)) + body + "}";
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(encode(id, cmd, args));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  // A call nobody waits for must not surface as an unhandled rejection; the caller still may.
  function quietly(promise) {
    promise.catch(function () {});
    return promise;
  }

  function dispatchEvent(name, payload) {
    var set = handlers.get(name);
    if (!set) return;
    set.forEach(function (entry) {
      entry.handler({ event: name, payload: payload });
    });
  }

  function deliver(items) {
    if (typeof items === "string") items = parse(items);
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      if (typeof item.event === "string") {
        // As a microtask queued in line with the replies' reactions: an event that came before
        // a reply reaches its listener before the reply's continuation runs, and the reverse.
        queueMicrotask(dispatchEvent.bind(null, item.event, item.payload));
        continue;
      }
      var call = pending.get(item.id);
      if (!call) continue;
      pending.delete(item.id);
      if (item.ok) call.resolve(item.value);
      else call.reject(item.error);
    }
  }

  function listen(name, handler) {
    var entry = { handler: handler };
    if (!handlers.has(name)) handlers.set(name, new Set());
    // Registered before the shell is asked, so no event sent after the request is missed.
    handlers.get(name).add(entry);
    function drop() {
      var set = handlers.get(name);
      if (set && set.delete(entry) && set.size === 0) handlers.delete(name);
    }
    return invoke("plugin:event|listen", { event: name }).then(
      function (id) {
        return function unlisten() {
          drop();
          return quietly(invoke("plugin:event|unlisten", { event: name, id: id }));
        };
      },
      function (error) {
        drop();
        throw error;
      }
    );
  }

  function messageArgs(text, options) {
    if (typeof options === "string") options = { title: options };
    options = options || {};
    return { message: String(text), title: options.title, kind: options.kind };
  }

  var dialog = Object.freeze({
    open: function (options) { return invoke("plugin:dialog|open", options || {}); },
    save: function (options) { return invoke("plugin:dialog|save", options || {}); },
    message: function (text, options) { return invoke("plugin:dialog|message", messageArgs(text, options)); },
    ask: function (text, options) { return invoke("plugin:dialog|ask", messageArgs(text, options)); },
    confirm: function (text, options) { return invoke("plugin:dialog|confirm", messageArgs(text, options)); },
  });

  var currentWindow = Object.freeze({
    label: "main",
    setFocus: function () { return invoke("plugin:window|set_focus"); },
  });

  // "default" until the shell answers at start: undecided, so the page may ask.
  var permission = "default";

  function notify(options) {
    return invoke("plugin:notification|notify", {
      title: options.title,
      body: options.body,
      tag: options.tag,
    });
  }

  var notification = Object.freeze({
    isPermissionGranted: function () { return invoke("plugin:notification|is_permission_granted"); },
    requestPermission: function () {
      return invoke("plugin:notification|request_permission").then(function (state) {
        permission = state;
        return state;
      });
    },
    sendNotification: function (options) {
      return quietly(notify(typeof options === "string" ? { title: options } : options));
    },
  });

  // The page's Notification, shown by the shell's notifier, as a browser does only once the
  // permission is granted.
  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Notification needs 'new'");
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? "" : String(options.body);
    this.tag = options.tag === undefined ? "" : String(options.tag);
    if (permission === "granted")
      notification.sendNotification({ title: this.title, body: this.body, tag: this.tag });
  }
  Object.defineProperty(Notification, "permission", {
    get: function () { return permission; },
  });
  Notification.requestPermission = function (callback) {
    var answer = notification.requestPermission();
    if (typeof callback === "function") answer.then(callback, function () {});
    return answer;
  };

  function fixed(name, value) {
    Object.defineProperty(window, name, { value: value, writable: false, configurable: false });
  }

  fixed("__TUCKVAULT_DELIVER__", deliver);
  fixed(
    "__TUCKVAULT__",
    Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen }),
      dialog: dialog,
      app: Object.freeze({
        getVersion: function () { return invoke("plugin:app|version"); },
        getName: function () { return invoke("plugin:app|name"); },
      }),
      autostart: Object.freeze({
        isEnabled: function () { return invoke("plugin:autostart|is_enabled"); },
        enable: function () { return invoke("plugin:autostart|enable"); },
        disable: function () { return invoke("plugin:autostart|disable"); },
      }),
      window: Object.freeze({
        getCurrentWindow: function () { return currentWindow; },
      }),
      notification: notification,
    })
  );

  // A native message box that the page does not wait for.
  window.alert = function (text) {
    quietly(dialog.message(text === undefined ? "" : text));
  };
  // A native question box; its answer arrives later, as a promise of a boolean.
  window.confirm = function (text) {
    return dialog.confirm(text === undefined ? "" : text);
  };
  window.Notification = Notification;

  // The shell's answer settles the permission: granted, or denied (the window's shell denies it,
  // since the program posts its own desktop notices), so the page does not ask.
  notification.isPermissionGranted().then(
    function (granted) {
      if (permission === "default") permission = granted === true ? "granted" : "denied";
    },
    function () {}
  );
})
