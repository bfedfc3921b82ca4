/*
 * Puts an icon with a menu on the session bus and keeps track of whether a tray really shows it.
 * build_tray publishes the item and watches for the tray's watcher; a watcher that appears is sent
 * the icon and, once it accepts, is asked whether a host is registered. Only both together count
 * as shown, and that decides whether closing the window quits. Losing either starts a grace timer,
 * which may end in a notice, told once at most. The state has no lock, so all of it belongs on the
 * main thread.
 */
#include "shell/gtk/tray.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <string_view>

#include "shell/gtk/facilities.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/identity.hpp"
#include "state/logging.hpp"
#include "state/notifications.hpp"

namespace tuckvault::shell::gtk {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// The watcher is given only a bus name, so a host looks for the item at this conventional path.
constexpr char kItemPath[] = "/StatusNotifierItem";
// Both the menu server and the item's Menu property use this path; a host finds the menu only
// while the two agree.
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr std::string_view kTrayModule = "tray";

// How long the icon may go without a tray host before the notice is told: at log-in the
// desktop's panel often starts after the programs it starts at log-in.
constexpr guint kHostGraceSeconds = 5;

constexpr char kNoTrayTitle[] = "No tray icon on this desktop";
constexpr char kNoTrayMessage[] =
    "TuckVault runs on without a tray icon. To bring its window back, start TuckVault again; to "
    "quit it, close its window.";

// What a tray host reads of the icon and calls on it.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
  </interface>
</node>)xml";

using MenuAction = std::function<void()>;

// The action moves to the heap and belongs to the signal connection, whose destroy notify deletes
// it when the entry goes, so it can be run any number of times until then.
void add_menu_entry(DbusmenuMenuitem* root, const char* text, MenuAction action) {
  DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, text);
  g_signal_connect_data(
      entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
      G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
        guarded("a tray menu entry", [data] { (*static_cast<MenuAction*>(data))(); });
      }),
      new MenuAction(std::move(action)),
      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags{});
  dbusmenu_menuitem_child_append(root, entry);
  // The root took its own reference on the append, so from here the entry lives as long as the
  // menu.
  g_object_unref(entry);
}

// A null error gives false, so a callback can ask this before it knows whether its call failed.
bool cancelled(GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// Timers, signal handlers, bus calls and menu entries all keep this object's address, so it must
// stay where it was made, and its destructor has to undo each of them.
struct Tray::Item {
  GtkWindow* window;
  Program& program;
  std::string icon_folder;
  GDBusConnection* bus = nullptr;  // none: no session bus, the icon is never shown
  // Shared by all calls to the watcher, so one cancel reaches whichever of them are still out.
  GCancellable* calls = g_cancellable_new();
  DbusmenuServer* menu = nullptr;
  // GLib's ids, where 0 means there is nothing to remove; a non-zero grace also means the timer is
  // running.
  guint object = 0, watch = 0, host_signals = 0, grace = 0;
  bool taken = false;  // the watcher of the moment took the icon
  bool host = false;   // and says a tray host is registered
  bool told = false;   // the notice about a missing tray was told

  Item(GtkWindow* w, Program& p, std::string folder)
      : window(w), program(p), icon_folder(std::move(folder)) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Takes the icon and the menu off the bus; a call still on its way finds itself cancelled.
  ~Item() {
    g_cancellable_cancel(calls);
    g_object_unref(calls);
    if (grace) g_source_remove(grace);
    if (watch) g_bus_unwatch_name(watch);
    // The bus is released last because this and the next step still need it. Each id is checked,
    // as publish may have stopped half way or never have run.
    if (host_signals) g_dbus_connection_signal_unsubscribe(bus, host_signals);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (menu) g_object_unref(menu);
    if (bus) g_object_unref(bus);
  }

  // A watcher can run with no host to draw the icon: then taken is true, host is false, and the
  // icon does not count as shown.
  bool shown() const { return taken && host; }

  DbusmenuServer* build_menu() {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    add_menu_entry(root, "Show", [this] { bring_forward(window, /*restore=*/false); });
    add_menu_entry(root, "Hide", [this] { gtk_widget_hide(GTK_WIDGET(window)); });
    add_menu_entry(root, "Backup All", [this] { program.backup_all(); });
    add_menu_entry(root, "Quit", [this] { program.quit(); });
    DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server, root);
    g_object_unref(root);
    return server;
  }

  // Each value must have the type kItemXml declares for its name. The values are returned floating
  // and GLib takes them over; an unlisted name gives null, which on_get_property turns into an
  // error.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(kAppId);
    if (name == "Title") return g_variant_new_string(kProductName.data());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(kMarkIconName);
    if (name == "IconThemePath") return g_variant_new_string(icon_folder.c_str());
    // The fields are icon name, pixmaps, title and text, so the product name is the title. The @
    // takes the ready-made empty array as it is.
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           kProductName.data(), "");
    // A host opens the menu on a click of an item that is a menu; this one has a click of its own.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // A left click on the icon: the window shown and given the focus, as "Show". Every other
  // click is the host's business (the menu) or nothing.
  void call(std::string_view method) {
    if (method == "Activate") bring_forward(window, /*restore=*/false);
  }

  // The item and its menu are made before the watch starts, so a host can read both as soon as the
  // icon is announced. On failure, what was already made is left to the destructor. When no
  // watcher owns the name at the start, GLib calls on_watcher_vanished, and that starts the grace
  // period.
  [[nodiscard]] std::expected<void, std::string> publish() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node) {
      static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
      object = g_dbus_connection_register_object(
          bus, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, this,
          nullptr, &error);
      // The registration holds its own reference to the interface description, so the node can go.
      g_dbus_node_info_unref(node);
    }
    // Zero covers both failures: XML that did not parse, and a registration that was refused.
    if (!object) {
      std::string why = error ? error->message : "the item could not be put on the session bus";
      g_clear_error(&error);
      return std::unexpected("The tray icon could not be made: " + why);
    }
    menu = build_menu();
    // No member is named, so every signal of the watcher's interface arrives; on_watcher_signal
    // picks out those about hosts.
    host_signals = g_dbus_connection_signal_subscribe(
        bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_watcher_signal, this, nullptr);
    watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, on_watcher_vanished, this, nullptr);
    return {};
  }

  // A new watcher (the desktop's panel started or restarted): the icon is announced to it.
  void announce() {
    // The new watcher knows nothing of the icon, whatever the one before it had answered.
    taken = host = false;
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, calls, on_announced, this);
  }

  // Used after the icon is taken and again when hosts come or go: the property gives the present
  // state, where a signal tells of only one host. The answer arrives in on_host_read.
  void read_host() {
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, calls, on_host_read, this);
  }

  void set_host(bool registered) {
    // Only the change from no host to a host is logged; a second host that registers later finds
    // host already true and adds no line.
    if (registered && !host)
      state::log::info(kTrayModule, "The tray icon is shown by the desktop's tray");
    host = registered;
    if (!shown()) wait_for_host();
  }

  void lose_watcher() {
    taken = host = false;
    wait_for_host();
  }

  // Tells the notice once, when the icon is still not shown after the grace period.
  void wait_for_host() {
    // A running timer is not restarted: an icon lost at 0 s and again at 3 s is still judged at
    // about 5 s. Nor is it stopped when a host turns up, since on_grace_over looks at the state of
    // that moment.
    if (told || grace) return;
    grace = g_timeout_add_seconds(kHostGraceSeconds, on_grace_over, this);
  }

  void tell_no_tray() {
    // Set before anything that can throw, so a failure below cannot lead to the notice being told
    // again.
    told = true;
    state::log::warn(kTrayModule,
                     "No tray host shows the icon: closing the window quits, and starting "
                     "TuckVault again brings the window back");
    const state::NoticeChannel notices = program.app().notices();
    // Either function may be empty and is then skipped; one hands over the notice as an event, the
    // other shows it on the desktop.
    if (notices.emit) {
      state::NotificationPayload payload{kNoTrayTitle, kNoTrayMessage, "info", "", "", "\u2139"};
      notices.emit(state::NotificationPayload::kEvent, tuckvault::json::write_compact(payload));
    }
    if (notices.show_desktop) notices.show_desktop(kNoTrayTitle, kNoTrayMessage);
  }

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self) {
    guarded("a call on the tray icon", [&] { static_cast<Item*>(self)->call(method); });
    // Sent even when the body threw, because a call left unanswered keeps the host waiting until
    // its timeout. No method in kItemXml has an out argument, so the empty reply fits them all.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer self) {
    GVariant* value = guarded("a read of the tray icon", static_cast<GVariant*>(nullptr),
                              [&] { return static_cast<Item*>(self)->property(name); });
    // GLib needs the error set whenever a getter gives null; this covers an unknown name and a
    // caught exception alike.
    if (!value)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return value;
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
    guarded("a new tray watcher", [self] { static_cast<Item*>(self)->announce(); });
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    guarded("a tray watcher gone", [self] { static_cast<Item*>(self)->lose_watcher(); });
  }

  static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                                const char* signal, GVariant*, gpointer self) {
    auto* item = static_cast<Item*>(self);
    const std::string_view name = signal;
    // Until the icon is taken there is nothing to read, as on_announced asks for the host itself
    // once the watcher accepts.
    if (item->taken && name.starts_with("StatusNotifierHost"))
      guarded("a tray host signal", [item] { item->read_host(); });
  }

  static void on_announced(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    // Has to come before any use of self: a cancelled call still finishes later from the main
    // loop, when the Item is already destroyed.
    if (cancelled(error)) return g_error_free(error);
    auto* item = static_cast<Item*>(self);
    if (!reply) {
      // A refusal is treated like a lost watcher, so the grace period runs. The error is freed
      // only afterwards because the log line reads its message.
      guarded("the tray's refusal", [&] {
        state::log::warn(kTrayModule, "The desktop's tray did not take the tray icon",
                         {{"error", std::string(error->message)}});
        item->lose_watcher();
      });
      return g_error_free(error);
    }
    g_variant_unref(reply);
    // The icon still does not count as shown: host stays false until the answer to read_host
    // arrives.
    item->taken = true;
    guarded("the tray's answer", [item] { item->read_host(); });
  }

  static void on_host_read(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (cancelled(error)) return g_error_free(error);
    // A failed read is not told apart from "no host": registered stays false and set_host starts
    // the grace period.
    g_clear_error(&error);
    bool registered = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // The property arrives in a variant that could hold any type, and g_variant_get_boolean may
      // be called only on a boolean.
      registered =
          g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    guarded("the tray host's state", [&] { static_cast<Item*>(self)->set_host(registered); });
  }

  static gboolean on_grace_over(gpointer self) {
    auto* item = static_cast<Item*>(self);
    // The source ends with this call, so its id is dropped first: wait_for_host can then start a
    // new timer, and the destructor does not remove a source that is gone.
    item->grace = 0;
    if (!item->shown() && !item->told)
      guarded("the notice of no tray", [item] { item->tell_no_tray(); });
    return G_SOURCE_REMOVE;
  }
};

Tray::Tray(std::unique_ptr<Item> item) : item_(std::move(item)) {}

// Defined here because unique_ptr needs the complete Item to delete it.
Tray::~Tray() = default;

bool Tray::shown() const { return item_->shown(); }

// The state is asked at each close, so a tray that came or went since start-up changes the
// outcome. FALSE lets the event go on to later handlers and GTK's default; TRUE stops it there, so
// the window is not destroyed by the close itself. The handler holds the raw Item, so the Tray
// must live as long as the window can be closed.
void Tray::quit_on_close_when_not_shown(GtkWindow* window) {
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     auto* item = static_cast<Item*>(self);
                     if (item->shown()) return gboolean(FALSE);
                     guarded("the window's close", [item] {
                       state::log::info(kTrayModule,
                                        "The window was closed with no tray icon to come back "
                                        "from; quitting");
                       item->program.quit();
                     });
                     return gboolean(TRUE);
                   }),
                   item_.get());
}

// Fails when the icon file cannot be written or the item cannot be registered. A missing session
// bus is no failure: the Tray is made all the same, and its shown() stays false.
std::expected<std::unique_ptr<Tray>, std::string> build_tray(GtkWindow* main_window,
                                                             Program& program) {
  auto icons = mark_icon_folder();
  if (!icons) return std::unexpected("The tray icon could not be made: " + icons.error());
  auto item = std::make_unique<Tray::Item>(main_window, program, icons->string());
  // Without the probe's bus, asking GLib for one could start a bus of its own for the display.
  if (session_bus_available()) item->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (item->bus) {
    if (auto published = item->publish(); !published) return std::unexpected(published.error());
  } else {
    // With no bus no watcher callback ever comes, so the grace period is started by hand for the
    // notice to be told.
    item->wait_for_host();
  }
  return std::make_unique<Tray>(std::move(item));
}

}  // namespace tuckvault::shell::gtk
