#include "shell/gtk/facilities.hpp"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <system_error>

#include "shell/gtk/autostart.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/identity.hpp"
#include "state/operation.hpp"
#include "util/json/writer.hpp"
#include "util/utf8.hpp"

namespace tuckvault::shell::gtk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNull = "null";
// The core posts every notice to the desktop itself; were the page allowed to post its own web
// notification for the same event, each notice would show twice.
constexpr std::string_view kPageNotifications = "denied";

std::string text_arg(const json& args, const char* name) {
  const auto found = args.find(name);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A text GTK draws (a title, a message), which must be UTF-8 whatever the page's names held.
std::string shown_arg(const json& args, const char* name) {
  return util::utf8_lossy(text_arg(args, name));
}

bool flag_arg(const json& args, const char* name) {
  const auto found = args.find(name);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// Written with the core's own writer, which keeps a name's bytes as they are: the page channel
// gives the page its reversible form of them.
std::string json_string(std::string_view text) {
  tuckvault::json::Writer writer;
  writer.string(text);
  return writer.take();
}

void answer_ok(const Answer& answer, std::string json_text) { answer(true, std::move(json_text)); }
void answer_error(const Answer& answer, std::string_view sentence) {
  answer(false, json_string(sentence));
}

// A file chooser owns itself until the user answers; then the answer is given and it is freed.
struct ChooserCall {
  GtkFileChooserNative* chooser;
  Answer answer;
  bool multiple;
};

std::string owned_text(gchar* text) {
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

std::string chosen(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) return json_string(owned_text(gtk_file_chooser_get_filename(chooser)));
  tuckvault::json::Writer paths;
  paths.begin_array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) paths.string(static_cast<const char*>(n->data));
  g_slist_free_full(names, g_free);
  paths.end_array();
  return paths.take();
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  guarded("the file chooser's answer", [&] {
    const bool accepted = response == GTK_RESPONSE_ACCEPT;
    answer_ok(call->answer,
              accepted ? chosen(GTK_FILE_CHOOSER(dialog), call->multiple) : std::string(kNull));
  });
  g_object_unref(call->chooser);
  delete call;
}

void show_chooser(GtkFileChooserNative* chooser, const Answer& answer, bool multiple) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* call = new ChooserCall{chooser, answer, multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The chooser starts in `path` when it is a folder, else in its folder with its name chosen. A
// path with no folder of its own (a bare suggested name) or none at all starts in the user's
// home: left to itself the chooser opens in the process's working folder, which for a program
// started from the desktop is some system folder.
void start_at(GtkFileChooser* chooser, const std::string& path, bool name_it) {
  const fs::path home = g_get_home_dir();
  const fs::path p = path.empty() ? home : home / path;  // an absolute path stays as it is
  std::error_code error;
  if (fs::is_directory(p, error)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  // A file whose folder is gone starts in the home too.
  const fs::path folder = fs::is_directory(p.parent_path(), error) ? p.parent_path() : home;
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // The name is shown as text: bytes that are not UTF-8 are shown replaced.
  if (name_it)
    gtk_file_chooser_set_current_name(chooser, util::utf8_lossy(p.filename().native()).c_str());
}

// [{"name", "extensions": ["txt", …]}, …] as the chooser's filters.
void add_filters(GtkFileChooser* chooser, const json& args) {
  const auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return;
  for (const json& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, shown_arg(f, "name").c_str());
    if (const auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const json& e : *ext)
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

}  // namespace

void bring_forward(GtkWindow* window, bool restore) {
  gtk_widget_show(GTK_WIDGET(window));
  if (restore) gtk_window_deiconify(window);
  gtk_window_present(window);
}

Facilities::Facilities(GtkWindow* window, std::shared_ptr<PageChannel> page, fs::path program)
    : window_(window), page_(std::move(page)), program_(std::move(program)) {}

bool Facilities::handle(std::string_view name, const json& args, const Answer& answer) {
  if (name == "plugin:dialog|open") {
    open_dialog(args, answer);
  } else if (name == "plugin:dialog|save") {
    save_dialog(args, answer);
  } else if (name == "plugin:dialog|message" || name == "plugin:dialog|ask" ||
             name == "plugin:dialog|confirm") {
    message_box(name.substr(name.find('|') + 1), args, answer);
  } else if (name == "plugin:app|version") {
    answer_ok(answer, json_string(kVersion));
  } else if (name == "plugin:app|name") {
    answer_ok(answer, json_string(kProductName));
  } else if (name == "plugin:app|identifier") {
    answer_ok(answer, json_string(kAppId));
  } else if (name.starts_with("plugin:autostart|")) {
    autostart(name.substr(name.find('|') + 1), answer);
  } else if (name == "plugin:window|set_focus") {
    gtk_window_present(window_);
    answer_ok(answer, std::string(kNull));
  } else if (name == "plugin:event|listen") {
    listen(args, answer);
  } else if (name == "plugin:event|unlisten") {
    unlisten(args, answer);
  } else if (name == "plugin:notification|is_permission_granted") {
    answer_ok(answer, "false");
  } else if (name == "plugin:notification|request_permission" ||
             name == "plugin:notification|permission_state") {
    answer_ok(answer, json_string(kPageNotifications));
  } else if (name == "plugin:notification|notify") {
    answer_error(answer, "The page's notifications are not shown: the program posts its own");
  } else {
    return false;
  }
  return true;
}

void Facilities::open_dialog(const json& args, const Answer& answer) {
  const bool directory = flag_arg(args, "directory");
  const bool multiple = flag_arg(args, "multiple");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      shown_arg(args, "title").c_str(), window_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      directory ? "_Select" : "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  start_at(GTK_FILE_CHOOSER(chooser), text_arg(args, "defaultPath"), /*name_it=*/false);
  add_filters(GTK_FILE_CHOOSER(chooser), args);
  show_chooser(chooser, answer, multiple);
}

void Facilities::save_dialog(const json& args, const Answer& answer) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      shown_arg(args, "title").c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  start_at(GTK_FILE_CHOOSER(chooser), text_arg(args, "defaultPath"), /*name_it=*/true);
  add_filters(GTK_FILE_CHOOSER(chooser), args);
  show_chooser(chooser, answer, /*multiple=*/false);
}

// "message" is answered at once (the page does not wait for the box); "ask" (Yes/No) and
// "confirm" (OK/Cancel) when the user answers.
void Facilities::message_box(std::string_view kind, const json& args, const Answer& answer) {
  const bool question = kind != "message";
  GtkWidget* box = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT,
                                          message_type(text_arg(args, "kind")),
                                          kind == "ask" ? GTK_BUTTONS_YES_NO
                                          : question    ? GTK_BUTTONS_OK_CANCEL
                                                        : GTK_BUTTONS_OK,
                                          "%s", shown_arg(args, "message").c_str());
  const std::string title = shown_arg(args, "title");
  gtk_window_set_title(GTK_WINDOW(box), title.empty() ? kProductName.data() : title.c_str());
  gtk_window_set_modal(GTK_WINDOW(box), question);
  if (!question) answer_ok(answer, std::string(kNull));
  auto* pending = question ? new Answer(answer) : nullptr;
  g_signal_connect(box, "response",
                   G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     if (auto* pending = static_cast<Answer*>(data)) {
                       const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                       guarded("the question box's answer",
                               [&] { answer_ok(*pending, yes ? "true" : "false"); });
                       delete pending;
                     }
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   pending);
  gtk_widget_show(box);
}

// The entry's file is read and written on the blocking pool.
void Facilities::autostart(std::string_view command, const Answer& answer) {
  const std::string which(command);
  if (which != "is_enabled" && which != "enable" && which != "disable")
    return answer_error(answer, "Command plugin:autostart|" + which + " not found");
  boost::asio::post(state::blocking_pool(), [which, answer, program = program_] {
    if (which == "is_enabled") return answer_ok(answer, autostart_enabled() ? "true" : "false");
    auto done = which == "enable" ? enable_autostart(program) : disable_autostart();
    if (!done) return answer_error(answer, done.error());
    answer_ok(answer, std::string(kNull));
  });
}

void Facilities::listen(const json& args, const Answer& answer) {
  const std::string event = text_arg(args, "event");
  if (event.empty()) return answer_error(answer, "An event name is needed to listen");
  answer_ok(answer, std::to_string(page_->listen(event)));
}

void Facilities::unlisten(const json& args, const Answer& answer) {
  const auto id = args.find("id");
  if (id != args.end() && id->is_number_integer())
    page_->unlisten(text_arg(args, "event"), id->get<std::int64_t>());
  answer_ok(answer, std::string(kNull));
}

}  // namespace tuckvault::shell::gtk
