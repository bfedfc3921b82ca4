#include "shell/gtk/bridge.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "commands/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/identity.hpp"
#include "shell/permissions.hpp"
#include "state/logging.hpp"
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
    call.args = *args;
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

// What the page calls with: the bridge's function, given this launch's key and the message
// handler as its transport.
std::string document_start_script(const std::string& key) {
  return std::string(bridge_script()) + "({key: \"" + key +
         "\", post: function (m) { window.webkit.messageHandlers." + kHandlerName +
         ".postMessage(JSON.stringify(m)); }});";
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
  const std::string script = document_start_script(key_);
  // Only our own pages' top frame gets the key: a frame of any other origin never sees it.
  const std::string own_pages = std::string(kOrigin) + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(manager, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler(manager, kHandlerName);
}

void Bridge::on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                        gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return drop("not a text message");
  gchar* text = jsc_value_to_string(value);
  static_cast<Bridge*>(self)->take(manager, text);
  g_free(text);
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
