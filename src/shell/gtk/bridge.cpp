#include "shell/gtk/bridge.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "commands/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/identity.hpp"
#include "shell/permissions.hpp"
#include "state/logging.hpp"
#include "util/json/exact_texts.hpp"
#include "util/random.hpp"

namespace tuckvault::shell::gtk {

namespace {

constexpr char kHandlerName[] = "tuckvault";

struct Call {
  std::string key;
  std::int64_t id = 0;
  std::string cmd;
  std::variant<nlohmann::json, commands::RawBytes> args;
};

commands::RawBytes decoded_base64(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  commands::RawBytes raw{std::string(reinterpret_cast<const char*>(bytes), size)};
  g_free(bytes);
  return raw;
}

// {"key", "id", "cmd", "args"} or {"key", "id", "cmd", "bytes"}; none for anything else.
std::optional<Call> parse_call(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  const auto key = message.find("key");
  const auto id = message.find("id");
  const auto cmd = message.find("cmd");
  if (key == message.end() || !key->is_string() || id == message.end() ||
      !id->is_number_integer() || cmd == message.end() || !cmd->is_string())
    return std::nullopt;
  Call call{key->get<std::string>(), id->get<std::int64_t>(), cmd->get<std::string>(), {}};
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return std::nullopt;
    call.args = decoded_base64(bytes->get<std::string>());
  } else if (const auto args = message.find("args"); args != message.end()) {
    // The page holds every text in the reversible form (PageChannel::push), so a name it sends
    // back is turned into the bytes it stands for, and names that very file.
    nlohmann::json exact = *args;
    json::to_exact_texts(exact);
    call.args = std::move(exact);
  } else {
    call.args = nlohmann::json::object();
  }
  return call;
}

bool same_key(const std::string& sent, const std::string& ours) {
  return sent.size() == ours.size() && CRYPTO_memcmp(sent.data(), ours.data(), ours.size()) == 0;
}

bool shows_own_page(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  const std::string own = std::string(kOrigin) + "/";
  return uri && std::string_view(uri).starts_with(own);
}

// The script world the message handler lives in. Page script of any frame runs in the page's
// own world and cannot see it; the only script in it is the forwarder, which runs in the top
// frame alone. So every message the handler receives was posted from the main frame.
constexpr char kWorld[] = "tuckvault-bridge";

// In the bridge's world, at document start: a channel whose one end goes to the page's bridge
// (by a DOM event, the one thing the two worlds share) and whose other end forwards each text to
// the handler. A page that asks for the end too gets nothing but a way to send calls without
// the key.
constexpr char kForwarder[] = R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.tuckvault;
  var channel = new MessageChannel();
  channel.port2.onmessage = function (event) {
    if (typeof event.data === "string") handler.postMessage(event.data);
  };
  function offer() {
    window.dispatchEvent(new MessageEvent("tuckvault-bridge-port", { ports: [channel.port1] }));
  }
  window.addEventListener("tuckvault-bridge-request", offer);
  offer();
})();)JS";

// The bridge's transport in the page's world: it takes the channel's end from the forwarder
// (whichever of the two document-start scripts runs first, the other completes the hand-over)
// and sends through functions taken before any page script runs, so the texts holding the key
// pass through nothing the page can replace. Texts posted before the end arrives wait in a
// chain of plain objects, which no setter of the page's can see either.
constexpr char kTransport[] = R"JS((function () {
  var apply = Reflect.apply;
  var send = MessagePort.prototype.postMessage;
  var removeListener = EventTarget.prototype.removeEventListener;
  var port = null;
  var first = null, last = null;
  function take(event) {
    if (port || !event.ports || !event.ports[0]) return;
    port = event.ports[0];
    apply(removeListener, window, ["tuckvault-bridge-port", take]);
    for (var item = first; item; item = item.next) apply(send, port, [item.text]);
    first = last = null;
  }
  window.addEventListener("tuckvault-bridge-port", take);
  if (!port) window.dispatchEvent(new Event("tuckvault-bridge-request"));
  return function (text) {
    if (port) return apply(send, port, [text]);
    var item = { text: text, next: null };
    if (last) last.next = item;
    else first = item;
    last = item;
  };
})())JS";

// What the page calls with: the bridge's function, given this launch's key and the transport.
std::string document_start_script(const std::string& key) {
  return std::string(bridge_script()) + "({key: \"" + key + "\", post: " + kTransport + "});";
}

// Adds a script for the top frame of our own pages, at document start, in `world` (the page's
// own when null).
void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source,
                          const char* world) {
  const std::string own_pages = std::string(kOrigin) + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void drop(std::string_view reason) {
  // The call's arguments may hold anything the page had; the reason is enough to tell a fault.
  state::log::warn("bridge", "A call to the bridge was dropped unanswered", {{"reason", reason}});
}

}  // namespace

Bridge::Bridge(const commands::Context& context, std::shared_ptr<PageChannel> page,
               std::shared_ptr<Facilities> facilities)
    : context_(context),
      page_(std::move(page)),
      facilities_(std::move(facilities)),
      key_(util::random_hex(64)) {}

void Bridge::install(WebKitWebView* main_view) {
  main_view_ = main_view;
  // The calls' window handle for printing: the main view, which lives as long as the program.
  window_handle_ = std::shared_ptr<void>(main_view, [](void*) {});
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(main_view);
  // Only our own pages' top frame gets the bridge and the key: a frame never sees either.
  add_top_frame_script(manager, kForwarder, kWorld);
  add_top_frame_script(manager, document_start_script(key_), nullptr);
  g_signal_connect(manager, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandlerName,
                                                                       kWorld);
}

void Bridge::on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                        gpointer self) {
  guarded("a call from the page", [&] {
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_string(value)) return drop("not a text message");
    gchar* text = jsc_value_to_string(value);
    const std::string copy = text;
    g_free(text);
    static_cast<Bridge*>(self)->take(manager, copy);
  });
}

void Bridge::take(WebKitUserContentManager* manager, std::string_view text) {
  if (!main_view_ || manager != webkit_web_view_get_user_content_manager(main_view_))
    return drop("not from the main view");
  if (!shows_own_page(main_view_)) return drop("the page is not one of the program's own");
  std::optional<Call> call = parse_call(text);
  if (!call) return drop("not a call");
  if (!same_key(call->key, key_)) return drop("wrong key");
  route(call->id, std::move(call->cmd), std::move(call->args));
}

void Bridge::route(std::int64_t id, std::string cmd,
                   std::variant<nlohmann::json, commands::RawBytes> args) {
  auto page = page_;
  auto answer = [page, id](bool ok, std::string json_text) { page->reply(id, ok, json_text); };
  auto refuse = [&](const std::string& sentence) {
    answer(false, nlohmann::json(sentence).dump());
  };
  if (!is_facility_command(cmd)) {
    commands::CommandCall call{cmd, std::move(args), window_handle_, answer};
    if (!commands::dispatch_command(context_, std::move(call)))
      refuse("Command " + cmd + " not found");
    return;
  }
  // Only our own origin's page gets this far, so the table is asked for our own pages.
  if (auto refusal = facility_refusal(cmd, kMainWindowLabel, /*own_page=*/true))
    return refuse(*refusal);
  const auto* json_args = std::get_if<nlohmann::json>(&args);
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  if (!facilities_->handle(cmd, json_args ? *json_args : kNoArgs, answer))
    refuse("Command " + cmd + " not found");
}

}  // namespace tuckvault::shell::gtk
