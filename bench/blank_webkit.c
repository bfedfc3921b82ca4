// A blank WebKitGTK page in a GTK window: the floor the window benchmark holds the program's
// start-up and memory against. It makes the engine choices the program's window makes (GTK off
// GL, no hardware acceleration, the document viewer's cache model), so that the difference is the
// interface and the core. It prints "loaded" once the page has finished loading, and
// "painted MS" for its first painted frame (the second animation frame, stamped by the page's own
// clock in milliseconds since the epoch, as the benchmark stamps the program's page), then stays
// until killed.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

// The page's one script hands its stamp over through the title, which needs no message handler.
static const char kPage[] =
    "<!doctype html><title>blank</title><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'painted ' + (performance.timeOrigin + performance.now()); }));"
    "</script>";

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    puts("loaded");
    fflush(stdout);
  }
}

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  const char* title = webkit_web_view_get_title(view);
  if (title && g_str_has_prefix(title, "painted ")) {
    puts(title);
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  g_setenv("GDK_GL", "disable", FALSE);
  gtk_init(&argc, &argv);
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 704);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
