/*
 * Builds a GTK window around a read-only text and blocks in gtk_main until that window is gone.
 * The close button, Escape and the window manager all end in the window's "destroy" signal, whose
 * handler quits the loop and lets show_copyable return. The copy handler works on a CopyWindow
 * that lives on show_copyable's stack, so it is valid only while that loop runs.
 */
#include "platform/copy_window.h"

#include <gtk/gtk.h>

namespace pennoak::platform {
namespace {

// `text` is a copy of its own; `status` belongs to the window and is valid until the window is
// destroyed.
struct CopyWindow {
  std::string text;
  GtkWidget* status = nullptr;
};

// The width is set on the label inside the button and counted in characters, so it follows the
// font.
GtkWidget* sized_button(const char* label, int chars) {
  GtkWidget* b = gtk_button_new_with_label(label);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(b)); child && GTK_IS_LABEL(child))
    gtk_label_set_width_chars(GTK_LABEL(child), chars);
  return b;
}

void on_copy(GtkButton*, gpointer data) {
  auto* w = static_cast<CopyWindow*>(data);
  GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // GTK copies the text, so the clipboard does not depend on `w` afterwards. The length is in
  // bytes, not characters.
  gtk_clipboard_set_text(clip, w->text.c_str(), static_cast<gint>(w->text.size()));
  // A clipboard manager, where there is one, keeps the text after this window ends.
  gtk_clipboard_set_can_store(clip, nullptr, 0);
  gtk_label_set_text(GTK_LABEL(w->status), "コピーしました");
}

gboolean on_key(GtkWidget* window, GdkEventKey* e, gpointer) {
  // FALSE passes other keys on, so scrolling, selecting and Tab still work.
  if (e->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_destroy(window);
  return TRUE;
}

}  // namespace

bool show_copyable(const std::string& title, const std::string& text) {
  // Unlike gtk_init, this returns on a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  CopyWindow state{text, nullptr};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 520);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), column);

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_widget_set_margin_start(scroll, 10);
  gtk_widget_set_margin_end(scroll, 10);
  gtk_widget_set_margin_top(scroll, 10);
  gtk_widget_set_margin_bottom(scroll, 6);
  gtk_box_pack_start(GTK_BOX(column), scroll, TRUE, TRUE, 0);

  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_NONE);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  // Tab moves on to the buttons: the text is read-only.
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "textview { font-family: monospace; font-size: 10pt; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider.
  g_object_unref(css);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), static_cast<gint>(text.size()));
  gtk_container_add(GTK_CONTAINER(scroll), view);

  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_margin_start(bar, 10);
  gtk_widget_set_margin_end(bar, 10);
  gtk_widget_set_margin_bottom(bar, 10);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);

  state.status = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(state.status), 0);
  gtk_box_pack_start(GTK_BOX(bar), state.status, TRUE, TRUE, 0);
  GtkWidget* close = sized_button("閉じる", 10);
  GtkWidget* copy = sized_button("すべてコピー", 14);
  // pack_end fills from the right edge, so the button packed first is the rightmost.
  gtk_box_pack_end(GTK_BOX(bar), close, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(bar), copy, FALSE, FALSE, 6);

  g_signal_connect(copy, "clicked", G_CALLBACK(on_copy), &state);
  // The swapped form passes `window` as the first argument; otherwise the button would destroy
  // itself.
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return true;
}

}  // namespace pennoak::platform
