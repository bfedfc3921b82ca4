#include "shell/gtk/window.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "backup/ransomware_wait.hpp"
#include "runs/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/identity.hpp"
#include "shell/gtk/page_channel.hpp"
#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "util/posix.hpp"

namespace tuckvault::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1080, kHeight = 704, kMinWidth = 820, kMinHeight = 560;

// The page's own background (--bg-base in ui/styles.css). The window and the view paint it from
// their first frame, so no white or grey frame shows before the page has drawn itself.
constexpr char kPageBackground[] = "#131311";

bool is_own_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

// Where the page's localStorage lives: the user's data folder, or, for a launch pointed at a
// configuration folder, inside that folder, so two such copies never share one.
fs::path web_data_folder(LaunchMode mode) {
  if (mode == LaunchMode::pointed_at) return state::config_dir() / "webview";
  return fs::path(g_get_user_data_dir()) / "tuckvault";
}

void finish_with_error(WebKitURISchemeRequest* request, const char* text,
                       GIOErrorEnum code = G_IO_ERROR_NOT_FOUND) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// For black-box tests only: serving the path this variable names throws, the way a failure deep
// inside serving would, so that a test can see such a load end instead of hang. It grants
// nothing: whoever sets it already runs programs as this user.
void fail_when_asked(std::string_view path) {
  static const char* const failing = std::getenv("TUCKVAULT_TEST_FAILING_ASSET");
  if (failing && *failing && path == failing)
    throw std::runtime_error("serving this file was made to fail");
}

// Every file of the interface, from the program's own table; only our one host is served.
void serve_request(WebKitURISchemeRequest* request) {
  if (!is_own_uri(webkit_uri_scheme_request_get_uri(request)))
    return finish_with_error(request, "not one of the program's own pages");
  const char* path = webkit_uri_scheme_request_get_path(request);
  fail_when_asked(path ? path : "");
  auto answer = answer_asset_request(path ? path : "");
  if (!answer) return finish_with_error(request, answer.error().c_str());
  const gsize size = answer->body.size();
  GBytes* bytes = g_bytes_new(answer->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  if (answer->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Every way out of serving finishes the request: one left unfinished keeps its load waiting for
// as long as the window is open. Nothing after a request is finished can throw, so a request
// whose serving threw was never finished and gets its error here.
void answer_request(WebKitURISchemeRequest* request, gpointer) {
  const bool served = guarded("a request for an interface file", false, [request] {
    serve_request(request);
    return true;
  });
  if (!served) finish_with_error(request, "the file could not be served", G_IO_ERROR_FAILED);
}

// In megabytes; the conservative and strict thresholds stay at their shares of it (a third and
// a half). At 160, and at 120, the web process kept what a session of browsing points in time
// left behind for as long as the window stayed open; at 100 it mostly lets go of it within a
// poll.
constexpr guint kWebProcessMemoryLimitMB = 100;

WebKitWebContext* make_web_context(LaunchMode mode) {
  const fs::path data = web_data_folder(mode);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr);
  // The page is the only one the web process ever shows, and a window left open for hours
  // should not keep what an hour of browsing points in time grew it to: past this size the
  // web process drops its caches and collects its garbage (every poll, until below it).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMB);
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // One local page and its files, but the page asks for its fonts and modules ahead of use, and
  // only a memory cache keeps what was fetched ahead: with the document viewer's model (none)
  // every file asked for early was fetched again when used, and each level of module imports
  // waited for the one above it. The browser's model for documents keeps a small one.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context, kScheme, answer_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

// Navigation stays on our own pages, and no page opens a window.
gboolean refuse_other_pages(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_own_uri(uri)) return FALSE;
  }
  state::log::warn("window", "A navigation away from the program's own pages was refused");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  bool decided = false;
  const gboolean handled = guarded("a navigation decision", gboolean(TRUE), [&] {
    const gboolean refused = refuse_other_pages(decision, type);
    decided = true;
    return refused;
  });
  // Should the decision itself fail, the navigation is refused rather than let through.
  if (!decided) webkit_policy_decision_ignore(decision);
  return handled;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer page) {
  // A new page starts with no listeners; the old page's are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED)
    guarded("a page load", [page] { static_cast<PageChannel*>(page)->forget_listeners(); });
}

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The interface is a plain page: painting it without the GPU's compositing opens the window
  // sooner and keeps the web process smaller, with nothing to lose on screen.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

void paint_window_background(GtkWindow* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + kPageBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The X server fills a window it maps with the window's own background until the program first
// draws it; left unset that is black, a picture of its own between the frame and the dark window
// on a busy machine. Set to the page's colour, the window is dark from the moment it is mapped.
void paint_server_background(GtkWindow* window) {
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     GdkRGBA colour;
                     gdk_rgba_parse(&colour, kPageBackground);
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gdk_window_set_background_rgba(gtk_widget_get_window(widget), &colour);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   }),
                   nullptr);
}

void paint_view_background(WebKitWebView* view) {
  GdkRGBA colour;
  gdk_rgba_parse(&colour, kPageBackground);
  webkit_web_view_set_background_color(view, &colour);
}

// Printed to a file, the copy goes to the user's home under the name it was given, unless they
// choose otherwise: left to itself the print dialog offers no name, in the process's working
// folder (some system folder for a program started from the desktop). The whole address is
// given: the print-to-file printer of this GTK takes a folder given apart as a path, where its
// documentation says an address, and then offers nothing at all.
void print_to_home_by_default(WebKitPrintOperation* operation, const std::string& file_name) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gchar* path = g_build_filename(g_get_home_dir(), (file_name + ".pdf").c_str(), nullptr);
  gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
  if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  g_free(path);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
}

struct PrintRequest {
  WebKitWebView* view;
  std::string file_name;
};

// The file a print to a file writes, when the dialog was answered with it. The settings carry
// the address whichever printer was chosen; GTK's printer to a file goes by its name, in the
// words of GTK's own translation.
std::optional<std::string> printed_file(WebKitPrintOperation* operation) {
  GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
  const char* printer = settings ? gtk_print_settings_get_printer(settings) : nullptr;
  if (!printer || std::strcmp(printer, g_dgettext("gtk30", "Print to File")) != 0)
    return std::nullopt;
  const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
  gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  if (!path) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

// Gives the plain file at `path` (never what a link there points at) to its owner alone, made
// empty when there is none; true when it was made here.
bool make_private(const std::string& path) {
  int raw;
  do raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (raw < 0 && errno == EINTR);
  const bool made = raw >= 0;
  if (raw < 0) {
    do raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
  }
  const util::UniqueFd fd(raw);
  struct stat st {};
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    (void)::fchmod(fd.get(), 0600);
  return made;
}

struct PrintedFile {
  std::string path;
  bool made_here = false;
};

// What the page prints here is the recovery sheet: its words open the backup. A file the dialog
// writes is made before GTK writes it, for the owner alone: GTK replaces an existing file with a
// new one of the same mode, where a new file would take the process's umask (0644 in a home that
// others may list). It is made only once the dialog has been answered, so that the dialog does
// not ask whether to replace a file it never saw, and again made private once printing is done.
void keep_printed_file_private(WebKitPrintOperation* operation) {
  auto path = printed_file(operation);
  if (!path) return;
  auto* printed = new PrintedFile{*path, make_private(*path)};
  g_object_set_data_full(G_OBJECT(operation), "tuckvault-printed-file", printed,
                         [](gpointer data) { delete static_cast<PrintedFile*>(data); });
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer) {
                     auto* printed = static_cast<PrintedFile*>(
                         g_object_get_data(G_OBJECT(op), "tuckvault-printed-file"));
                     if (printed) make_private(printed->path);
                   }),
                   nullptr);
  // A print that failed leaves no empty file of ours behind.
  g_signal_connect(
      operation, "failed", G_CALLBACK(+[](WebKitPrintOperation* op, GError*, gpointer) {
        auto* printed =
            static_cast<PrintedFile*>(g_object_get_data(G_OBJECT(op), "tuckvault-printed-file"));
        struct stat st {};
        if (printed && printed->made_here && ::lstat(printed->path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size == 0)
          ::unlink(printed->path.c_str());
      }),
      nullptr);
}

void open_print_dialog(const PrintRequest& request) {
  WebKitWebView* view = request.view;
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  print_to_home_by_default(operation, request.file_name);
  // The pages are drawn and the file written later, from the event loop: the answer is in hand
  // before anything reaches the disk.
  if (webkit_print_operation_run_dialog(operation,
                                        GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)))) ==
      WEBKIT_PRINT_OPERATION_RESPONSE_PRINT)
    keep_printed_file_private(operation);
  g_object_unref(operation);
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

WindowInView::WindowInView(GtkWindow* window)
    : visible_(gtk_widget_get_visible(GTK_WIDGET(window))) {
  g_signal_connect_swapped(window, "show",
                           G_CALLBACK(+[](WindowInView* self) { self->visible_ = true; }), this);
  g_signal_connect_swapped(window, "hide",
                           G_CALLBACK(+[](WindowInView* self) { self->visible_ = false; }), this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                     static_cast<WindowInView*>(data)->minimised_ =
                         (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return gboolean(FALSE);
                   }),
                   this);
}

MainWindow::MainWindow(GtkApplication* app, LaunchMode mode, std::shared_ptr<PageChannel> page)
    : page_(std::move(page)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, kProductName.data());
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  paint_window_background(window_);
  paint_server_background(window_);
  in_view_ = std::make_shared<WindowInView>(window_);

  WebKitWebContext* context = make_web_context(mode);
  WebKitSettings* settings = make_settings();
  // No zoom keys: WebKitGTK binds none of its own, and this window adds none.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                       settings, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);
  paint_view_background(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), page_.get());
  // Files dropped on the window are not taken: the interface has no drop target, and a dropped
  // file would otherwise ask to navigate to it.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  page_->attach(view_);
}

void MainWindow::add_test_page_script() {
  // For black-box tests only: the test's own script joins the page after the bridge, without
  // the bridge's key, and the page's console goes to standard output where the test reads it.
  // It grants nothing: whoever sets this variable already runs programs as this user.
  const char* path = std::getenv("TUCKVAULT_TEST_PAGE_SCRIPT");
  if (!path || !*path) return;
  const std::string source = read_text(path);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
  webkit_user_script_unref(script);
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                              TRUE);
}

void MainWindow::load() { webkit_web_view_load_uri(view_, std::string(kStartPage).c_str()); }

void MainWindow::hide_on_close() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_widget_hide(widget);
                     return gboolean(TRUE);
                   }),
                   nullptr);
}

std::expected<void, std::string> WindowFacilities::print_window(const std::shared_ptr<void>& window,
                                                                std::string_view file_name) {
  if (!window) return std::unexpected("the request did not come from a window");
  auto* request =
      new PrintRequest{static_cast<WebKitWebView*>(window.get()), std::string(file_name)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("the print dialog",
                [data] { open_print_dialog(*static_cast<PrintRequest*>(data)); });
        return G_SOURCE_REMOVE;
      },
      request, [](gpointer data) { delete static_cast<PrintRequest*>(data); });
  return {};
}

void WindowFacilities::restart_program() {
  std::vector<char*> argv;
  for (std::string& a : arguments_) argv.push_back(a.data());
  argv.push_back(nullptr);
  state::log::info("window", "Starting the program again", {{"program", program_}});
  std::fflush(nullptr);
  // Every descriptor the program keeps open is close-on-exec, the session bus's among them, so
  // the new process can take the single-instance name at once.
  ::execv(program_.c_str(), argv.data());
  state::log::error("window", "The program could not be started again",
                    {{"program", program_}, {"error", std::string(std::strerror(errno))}});
  runs::leave_process(1);
}

}  // namespace tuckvault::shell::gtk
