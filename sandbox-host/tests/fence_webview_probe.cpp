// The tests' own web view, started inside the fence's multi-process profile:
// loads a page whose script renames it and reports on descriptor REPORT_FD
// "webview ok" once the script ran, or "webview failed ..." .
//   quelvo_fence_webview_probe REPORT_FD
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int report_fd = -1;

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(report_fd, text.data(), text.size());
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title && std::strcmp(title, "script-ran") == 0) {
    say("webview ok");
    gtk_main_quit();
  }
}

gboolean on_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  say(std::string("webview failed ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  gtk_main_quit();
  return TRUE;
}

void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  say("webview failed: web process ended (" + std::to_string(static_cast<int>(reason)) + ")");
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  report_fd = std::atoi(argv[1]);
  if (!gtk_init_check(&argc, &argv)) {
    say("webview failed: no display");
    return 3;
  }
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crashed), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<title>loaded</title><script>document.title = 'script-ran'</script>", nullptr);
  gtk_main();
  return 0;
}
