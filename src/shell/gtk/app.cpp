#include "shell/gtk/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/ransomware_wait.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/facilities.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/identity.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window.hpp"
#include "shell/program.hpp"
#include "state/logging.hpp"

namespace tuckvault::shell::gtk {

namespace {

// Everything the running program holds; it lives until the process ends.
struct Running {
  // The program's own file, read before an update can put another in its place.
  std::filesystem::path program_path;
  std::shared_ptr<PageChannel> page = std::make_shared<PageChannel>();
  std::unique_ptr<Program> program;
  std::unique_ptr<MainWindow> main;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Tray> tray;
};

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// A later launch of the program, handed over by the single-instance guard.
void handle_second_launch(GtkWindow* main_window, const std::vector<std::string>& argv) {
  state::log::info("shell", "A second TuckVault was launched; keeping the one already running",
                   {{"argv", nlohmann::json(argv).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace)}});
  if (started_minimized(argv)) return;
  if (!main_window) {
    state::log::warn("shell", "A second launch arrived but there is no window to show");
    return;
  }
  bring_forward(main_window, /*restore=*/true);
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  // The program's own launch comes here too; only later launches are handed over.
  if (!g_application_command_line_get_is_remote(line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  guarded("a second launch", [&] {
    handle_second_launch(static_cast<Running*>(data)->main->window(), arguments(argc, argv));
  });
  g_strfreev(argv);
  return 0;
}

[[noreturn]] void fail_to_run(const std::string& why) {
  std::fprintf(stderr, "Failed to run the application: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The window "main", hidden, with the bridge and its page on the way.
void open_main_window(GtkApplication* app, LaunchMode mode, Running& running) {
  running.main = std::make_unique<MainWindow>(app, mode, running.page);
  // A flagged run the user started waits for their answer only while this window is in view.
  backup::set_main_window(running.main->in_view());
  auto facilities =
      std::make_shared<Facilities>(running.main->window(), running.page, running.program_path);
  running.bridge =
      std::make_unique<Bridge>(running.program->context(), running.page, std::move(facilities));
  running.bridge->install(running.main->view());
  running.main->add_test_page_script();
  running.main->load();
  // After the load is asked for, so the web process starts first: it is what the first screen
  // waits for longest. The window is not yet shown, and the icon reaches windows made before.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (GdkPixbuf* mark = mark_pixbuf()) {
    gtk_window_set_default_icon(mark);
    g_object_unref(mark);
  }
}

// The set-up step, in its order around the core's own steps.
void set_up(Running& running, const std::vector<std::string>& argv) {
  running.program->settle_owed_work();
  auto tray = build_tray(running.main->window(), *running.program);
  if (!tray) fail_to_run(tray.error());
  running.tray = std::move(*tray);
  running.tray->quit_on_close_when_not_shown(running.main->window());
  running.main->hide_on_close();
  if (started_minimized(argv))
    state::log::info("shell", "Started with --minimized; going straight to the tray");
  else
    gtk_widget_show(GTK_WIDGET(running.main->window()));
  running.program->move_plain_cloud_secrets();
  running.program->start_background_work();
}

constexpr char kUsage[] =
    "Usage: tuckvault [--minimized]\n"
    "\n"
    "Backs up folders into a backup folder on an external drive or any local or network path.\n"
    "It runs as one window and a tray icon; starting it again brings the running window back.\n"
    "\n"
    "  --minimized  start in the tray, with the window hidden\n"
    "  --help       show this help and end\n"
    "  --version    show the version and end\n";

bool asked_for(const std::vector<std::string>& argv, std::string_view option) {
  return std::find(std::next(argv.begin()), argv.end(), option) != argv.end();
}

// --help and --version need no display, no log and no session bus: true when one was answered.
bool answered_without_window(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  if (asked_for(argv, "--help") || asked_for(argv, "-h")) {
    std::fputs(kUsage, stdout);
    return true;
  }
  if (asked_for(argv, "--version")) {
    std::printf("%s %s\n", kProductName.data(), kVersion.data());
    return true;
  }
  return false;
}

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Left to itself GTK would end the launch with only "cannot open display"; this says what is
// missing and what to do.
void require_display() {
  if (gtk_init_check(nullptr, nullptr)) return;
  if (!variable_set("DISPLAY") && !variable_set("WAYLAND_DISPLAY")) {
    std::fputs(
        "TuckVault needs a graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set); run "
        "it in a desktop session or under xvfb-run.\n",
        stderr);
  } else {
    std::fputs(
        "TuckVault could not open the graphical display that DISPLAY or WAYLAND_DISPLAY names; "
        "check that the desktop session (or xvfb-run) is still running.\n",
        stderr);
  }
  std::exit(1);
}

// GTK opens its GL side (GLX and the GL driver) along with the display unless told not to. No
// widget of this window draws with GL, and the web view paints without the GPU (its own EGL
// display is WebKit's and not touched by this), so that start-up work and the driver's memory in
// this process are spared. Set before GTK reads it, and before any thread that could read the
// environment; a GDK_GL the user set is kept.
void keep_gtk_off_gl() { g_setenv("GDK_GL", "disable", FALSE); }

}  // namespace

int run(int argc, char** argv) {
  if (answered_without_window(arguments(argc, argv))) return 0;
  keep_gtk_off_gl();
  require_display();
  state::start_logging();
  const LaunchMode mode = launch_mode();
  // The guard over the session bus: in normal mode with a bus only. Without it any number of
  // copies may run, and none keeps a waiting line on disk.
  const bool guard = mode == LaunchMode::normal && session_bus_available();
  GtkApplication* app = gtk_application_new(
      kAppId,
      guard ? G_APPLICATION_HANDLES_COMMAND_LINE
            : GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error))
    fail_to_run(error ? error->message : "the application could not be registered");
  // Another copy holds the name: this launch hands its arguments over and ends with its answer.
  if (g_application_get_is_remote(G_APPLICATION(app)))
    return g_application_run(G_APPLICATION(app), argc, argv);

  auto* running = new Running;  // never freed: the process ends without unwinding
  std::error_code no_path;
  running->program_path = std::filesystem::read_symlink("/proc/self/exe", no_path);
  auto facilities =
      std::make_shared<WindowFacilities>(running->program_path, arguments(argc, argv));
  running->program = std::make_unique<Program>(
      ProgramOptions{std::make_shared<WindowShell>(running->page), facilities, guard});
  open_main_window(app, mode, *running);
  set_up(*running, arguments(argc, argv));

  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), running);
  // SIGTERM quits the way the tray's Quit does.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        guarded("the quit on SIGTERM", [data] { static_cast<Running*>(data)->program->quit(); });
        return G_SOURCE_CONTINUE;
      },
      running);
  g_application_hold(G_APPLICATION(app));
  return g_application_run(G_APPLICATION(app), argc, argv);
}

}  // namespace tuckvault::shell::gtk
