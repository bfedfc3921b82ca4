#include "shell/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <functional>

#include "shell/gtk/facilities.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/identity.hpp"

namespace tuckvault::shell::gtk {

namespace {

using Action = std::function<void()>;

void add_item(GtkMenuShell* menu, const char* text, Action action) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<Action*>(data))(); }),
      new Action(std::move(action)),
      [](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags{});
  gtk_menu_shell_append(menu, item);
}

}  // namespace

std::expected<void, std::string> build_tray(GtkWindow* main_window, Program& program) {
  auto icons = mark_icon_folder();
  if (!icons) return std::unexpected("The tray icon could not be made: " + icons.error());
  GtkMenuShell* menu = GTK_MENU_SHELL(gtk_menu_new());
  add_item(menu, "Show", [main_window] { bring_forward(main_window, /*restore=*/false); });
  add_item(menu, "Hide", [main_window] { gtk_widget_hide(GTK_WIDGET(main_window)); });
  add_item(menu, "Backup All", [&program] { program.backup_all(); });
  add_item(menu, "Quit", [&program] { program.quit(); });
  gtk_widget_show_all(GTK_WIDGET(menu));

  // The indicator lives as long as the program; nothing ever releases it.
  AppIndicator* indicator = app_indicator_new_with_path(
      kAppId, kMarkIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons->c_str());
  app_indicator_set_title(indicator, kProductName.data());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace tuckvault::shell::gtk
