// The tests' own web view, started inside the fence's multi-process profile:
// writes a file under /tmp ("write PATH ok" or "write PATH errno=E…"), then
// loads a page whose script fetches each URL ("fetch URL ok" when anything
// answered, "fetch URL failed" otherwise) and reports on descriptor REPORT_FD
// "webview ok" once the script ran, or "webview failed ..." .
//   quelvo_fence_webview_probe REPORT_FD [URL]...
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <string>

#include "fence_probe_report.h"

namespace {

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || std::strncmp(title, "script-ran", 10) != 0) return;
  // "script-ran|fetch URL ok|fetch URL failed…"
  std::string rest = title + 10;
  while (!rest.empty()) {
    rest.erase(0, 1);
    auto bar = rest.find('|');
    say(rest.substr(0, bar));
    rest = bar == std::string::npos ? "" : rest.substr(bar);
  }
  say("webview ok");
  gtk_main_quit();
}

std::string page(int argc, char** argv) {
  std::string urls;
  for (int i = 2; i < argc; ++i) urls += std::string(urls.empty() ? "" : ",") + "'" + argv[i] + "'";
  return "<title>loaded</title><script>Promise.all([" + urls +
         "].map(u => fetch(u, {mode: 'no-cors', cache: 'no-store'}).then(() => 'fetch ' + u + ' ok', "
         "() => 'fetch ' + u + ' failed'))).then(r => { document.title = ['script-ran'].concat(r).join('|'); });"
         "</script>";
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
  std::string scratch = "/tmp/quelvo-webview-probe-" + std::to_string(::getpid());
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  say("write " + scratch + " " + (fd >= 0 ? std::string("ok") : std::string("errno=") + ::strerrorname_np(errno)));
  if (fd >= 0) ::close(fd);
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
  webkit_web_view_load_html(view, page(argc, argv).c_str(), nullptr);
  gtk_main();
  return 0;
}
