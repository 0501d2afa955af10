/* The baseline: a bare WebKitGTK window on the same page file, printing the wall-clock
 * time (ms since 1970) at which the page's DOMContentLoaded arrives. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_dom(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
  (void)m; (void)r; (void)data;
  printf("dom %.3f\n", g_get_real_time() / 1000.0);
  fflush(stdout);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "dom");
  g_signal_connect(ucm, "script-message-received::dom", G_CALLBACK(on_dom), NULL);
  WebKitUserScript *s = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', function () { window.webkit.messageHandlers.dom.postMessage(1); });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, s);
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1229, 652);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gchar *uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
