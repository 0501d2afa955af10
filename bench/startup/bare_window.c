/* The baselines: a bare WebKitGTK window (GtkWindow + WebKitWebView, nothing else).
 *
 *   bare_window --minimal   a <textarea> through load_html; prints "frame <ms>" at the first
 *                           animation frame after DOMContentLoaded: the floor of any page-based
 *                           window here
 *   bare_window PAGE        the page file by its URL; prints "dom <ms>" when its
 *                           DOMContentLoaded arrives
 *   bare_window --own PAGE  the page file by its URL; prints "frame <ms>" when the page itself
 *                           posts to window.webkit.messageHandlers.frame
 *
 * Times are wall-clock milliseconds since 1970, taken in this process. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
  (void)m; (void)r;
  printf("%s %.3f\n", (const char *)data, g_get_real_time() / 1000.0);
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const gboolean minimal = argc > 1 && strcmp(argv[1], "--minimal") == 0;
  const gboolean own = argc > 2 && strcmp(argv[1], "--own") == 0;
  const char *name = minimal || own ? "frame" : "dom";
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, name);
  gchar *signal = g_strdup_printf("script-message-received::%s", name);
  g_signal_connect(ucm, signal, G_CALLBACK(on_message), (gpointer)name);
  g_free(signal);
  const char *js = minimal
      ? "document.addEventListener('DOMContentLoaded', function () { requestAnimationFrame(function () {"
        " window.webkit.messageHandlers.frame.postMessage(1); }); });"
      : "document.addEventListener('DOMContentLoaded', function () { window.webkit.messageHandlers.dom.postMessage(1); });";
  WebKitUserScript *s = webkit_user_script_new(js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  if (!own) webkit_user_content_manager_add_script(ucm, s);
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1229, 652);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (minimal) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><textarea autofocus></textarea>", NULL);
  } else {
    gchar *uri = g_filename_to_uri(argv[own ? 2 : 1], NULL, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  }
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
