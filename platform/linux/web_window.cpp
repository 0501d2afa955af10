/*
 * Shows one local page in a GTK window through WebKitGTK and lets that page call into the program.
 * A call arrives in on_call, runs the handler through CallsInFlight, and comes back through
 * send_answer and answer_call, which settle the page's promise. Dialogs, the clipboard and script
 * evaluation reach GTK through on_main, which compares the current thread with the one recorded by
 * toolkit::load. So load has to succeed first, on the thread that later builds the WebWindow and
 * calls run. Impl holds the state that signal handlers, hooks and queued callbacks share.
 */
#include "platform/linux/web_window.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "common/calls_in_flight.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace pennoak::platform {
namespace {

// Written by toolkit::load before g_loaded becomes true, so code that has seen g_loaded set can
// compare against it.
std::thread::id g_main_thread;
std::atomic<bool> g_loaded{false};

// Runs fn on the GTK main thread and waits for it; on the main thread itself, runs it at once.
template <class F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  // Queueing here and then waiting would block the very loop that has to run the task.
  if (std::this_thread::get_id() == g_main_thread) return fn();
  // The task lives on the heap because the callback below must be a captureless function and gets
  // its state through one pointer.
  auto* task = new std::packaged_task<R()>(std::move(fn));
  auto done = task->get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<std::packaged_task<R()>*>(p);
        (*t)();
        // The future keeps the shared result alive, so the task can go before the waiting thread
        // has read it.
        delete t;
        return G_SOURCE_REMOVE;
      },
      task);
  // Blocks until fn has run, which is why callers may capture their locals by reference. An
  // exception thrown by fn is stored in the future and rethrown here, in the calling thread.
  return done.get();
}

void require_toolkit() {
  if (!g_loaded) throw DialogUnavailable("画面を使えないため尋ねられません");
}

// --- Dialog helpers (main thread) ----------------------------------------------------------

int run_message(GtkWindow* parent, GtkMessageType type, const std::string& title, const std::string& message,
                const std::vector<std::pair<const char*, int>>& buttons, int default_response) {
  // The message goes in as an argument to "%s", so a percent sign in it is shown as text and not
  // read as a format.
  GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                        GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Without a parent there is no window for the dialog to stay in front of, so it asks to be kept
  // above the others.
  if (!parent) gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  for (const auto& [label, response] : buttons) gtk_dialog_add_button(GTK_DIALOG(d), label, response);
  gtk_dialog_set_default_response(GTK_DIALOG(d), default_response);
  // Runs a nested main loop: page calls, watches and other queued work go on while the dialog is
  // open. Closing the dialog without a button gives a response that matches none of the buttons,
  // so callers test for the answer they want and treat the rest as refusal.
  const int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return r;
}

// "*.md" as a pattern that ignores letter case: "*.[mM][dD]".
std::string caseless_pattern(const std::string& p) {
  std::string out;
  for (char c : p) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Only letters become bracket pairs. Wildcards, dots, digits and, in the C locale, the bytes
    // of UTF-8 characters pass through unchanged.
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Turns each entry into one filter, named by the full entry and matching the patterns between its
// last parentheses. "Markdown (*.md; *.txt)" gives the patterns "*.[mM][dD]" and "*.[tT][xX][tT]";
// an entry without parentheses matches everything.
void add_filters(GtkFileChooser* chooser, const std::vector<std::string>& filters) {
  for (const std::string& entry : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, entry.c_str());
    // Searching from the right lets the descriptive part contain parentheses of its own.
    const auto open = entry.rfind('('), close = entry.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      std::string inner = entry.substr(open + 1, close - open - 1);
      std::size_t start = 0;
      // The bound includes size() so that a trailing semicolon is handled: "*.md;" leaves start at
      // 5, the length, which yields an empty piece that is skipped, and then the loop ends.
      while (start <= inner.size()) {
        const auto semi = inner.find(';', start);
        std::string piece = inner.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        while (!piece.empty() && piece.front() == ' ') piece.erase(piece.begin());
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        // As a glob, "*.*" demands a dot and would hide names such as Makefile.
        if (piece == "*.*") piece = "*";
        if (!piece.empty()) gtk_file_filter_add_pattern(f, caseless_pattern(piece).c_str());
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    } else {
      gtk_file_filter_add_pattern(f, "*");
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
}

// Runs one file dialog to its end and returns the chosen paths, or an empty optional when the user
// did not accept. The result is engaged before the list is read, so acceptance and cancellation
// stay distinct.
Paths run_chooser(GtkWindow* parent, GtkFileChooserAction action, const FileDialog& d, const char* accept) {
  GtkFileChooserNative* n = gtk_file_chooser_native_new(d.title.c_str(), parent, action, accept, "キャンセル");
  GtkFileChooser* c = GTK_FILE_CHOOSER(n);
  if (action == GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_select_multiple(c, d.multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // GTK asks before an existing file is chosen for saving, so the user has already agreed to the
    // replacement when a path comes back.
    gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
    if (!d.name.empty()) gtk_file_chooser_set_current_name(c, d.name.c_str());
  }
  if (!d.directory.empty()) gtk_file_chooser_set_current_folder(c, d.directory.c_str());
  // Filters describe files and have no use when a folder is being picked.
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(c, d.filters);
  const int r = gtk_native_dialog_run(GTK_NATIVE_DIALOG(n));
  Paths out;
  if (r == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    // The caller owns both the list and each string in it: the strings are freed in the loop, the
    // list nodes after it.
    GSList* list = gtk_file_chooser_get_filenames(c);
    for (GSList* i = list; i; i = i->next) {
      out->emplace_back(static_cast<char*>(i->data));
      g_free(i->data);
    }
    g_slist_free(list);
  }
  // A native chooser is a plain object and not a widget, so it is released by dropping the
  // reference rather than by destroying it.
  g_object_unref(n);
  return out;
}

// Quotes and escapes a string as JSON. Invalid UTF-8 is replaced with U+FFFD, where the default
// error handler would throw.
std::string js_string(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// WebKitGTK's DMA-BUF renderer draws nothing (and never runs the page) on an X server
// without a GPU render node, such as Xvfb or a remote desktop. Remove once WebKitGTK
// falls back by itself.
namespace webkit_dmabuf {
void apply_workaround() {
  // A value already set by the user wins, and a Wayland session or a missing DISPLAY means this is
  // not the X case described above.
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") || g_getenv("WAYLAND_DISPLAY") || !g_getenv("DISPLAY")) return;
  if (g_file_test("/dev/dri/renderD128", G_FILE_TEST_EXISTS)) return;
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
}
}  // namespace webkit_dmabuf

}  // namespace

// --- Toolkit -----------------------------------------------------------------------------------

namespace toolkit {

// Starts GTK and records the calling thread as the main thread. Repeated calls after a success do
// nothing; after a failure g_loaded stays false, so dialogs keep refusing and load may be tried
// again.
void load() {
  if (g_loaded) return;
  g_main_thread = std::this_thread::get_id();
  // Has to come before any web view exists, because WebKit takes the setting from the environment.
  webkit_dmabuf::apply_workaround();
  GError* err = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &err)) {
    // GTK can fail without filling in an error, so there is a text for that case. The message is
    // copied before the error that owns it is freed.
    const std::string text = err ? err->message : "GTK could not open the display (DISPLAY / WAYLAND_DISPLAY)";
    if (err) g_error_free(err);
    throw ToolkitUnavailable("GtkInitError", text);
  }
  g_loaded = true;
}

bool loaded() { return g_loaded; }

// Workaround: GDK's own handler of a lost X connection ends the process at once
// (_exit), so nothing of ours would run. Ours says its last words first, then ends the
// same way.
namespace display_lost {
std::function<void()> g_last_words;

#ifdef GDK_WINDOWING_X11
// Xlib calls this when the connection is gone and ends the process itself if the handler returns.
int handler(Display* display) {
  std::fprintf(stderr, "pennoak: lost the connection to the display %s\n", display ? DisplayString(display) : "");
  static std::atomic<bool> once{false};
  // If the last words touch the display they can land in this handler again. The exchange lets
  // only the first entry run them; a nested one goes straight to the exit.
  if (!once.exchange(true) && g_last_words) {
    try {
      g_last_words();
    } catch (...) {
    }
  }
  // Skips exit handlers and static destructors, which could try to use the dead connection.
  _exit(1);
}
#endif
}  // namespace display_lost

// Call it after load: before that there is no default display, the check below is false and no
// handler is installed. The X error handler is one per process, so this one takes the place of
// GDK's.
void on_display_lost(std::function<void()> last_words) {
  display_lost::g_last_words = std::move(last_words);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(display_lost::handler);
#endif
}

std::string version() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version()) + " (GTK " + std::to_string(gtk_get_major_version()) + "." +
         std::to_string(gtk_get_minor_version()) + "." + std::to_string(gtk_get_micro_version()) + ")";
}

// Size of monitor 0 in GDK's application pixels, so a monitor 3840 pixels wide at scale 2 reports
// 1920. It talks to GDK directly, without on_main, and so belongs on the main thread.
std::optional<std::pair<int, int>> first_screen() {
  if (!g_loaded) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) < 1) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return std::pair{r.width, r.height};
}

}  // namespace toolkit

// --- Dialogs -----------------------------------------------------------------------------------

bool GtkDialogs::confirm(const std::string& title, const std::string& message) {
  require_toolkit();
  // This question is tied to the window, so without one it refuses by throwing instead of showing
  // a free-standing dialog as native_yes_no does.
  if (!parent_) throw DialogUnavailable("ウィンドウがないため尋ねられません");
  return on_main([&] {
    // No is the default button, and closing the dialog also counts as no: only an explicit yes
    // returns true.
    return run_message(GTK_WINDOW(parent_), GTK_MESSAGE_QUESTION, title, message, {{"いいえ", GTK_RESPONSE_NO}, {"はい", GTK_RESPONSE_YES}},
                       GTK_RESPONSE_NO) == GTK_RESPONSE_YES;
  });
}

// Asks without a parent, so it needs the toolkit but no window.
bool GtkDialogs::native_yes_no(const std::string& title, const std::string& message) {
  require_toolkit();
  return on_main([&] {
    return run_message(nullptr, GTK_MESSAGE_WARNING, title, message, {{"いいえ", GTK_RESPONSE_NO}, {"はい", GTK_RESPONSE_YES}},
                       GTK_RESPONSE_NO) == GTK_RESPONSE_YES;
  });
}

std::string GtkDialogs::native_yes_no_cancel(const std::string& title, const std::string& message) {
  require_toolkit();
  return on_main([&] {
    const int r = run_message(nullptr, GTK_MESSAGE_QUESTION, title, message,
                              {{"キャンセル", GTK_RESPONSE_CANCEL}, {"いいえ", GTK_RESPONSE_NO}, {"はい", GTK_RESPONSE_YES}},
                              GTK_RESPONSE_CANCEL);
    // Anything other than a clear yes or no, such as closing the dialog, becomes "cancel".
    return std::string(r == GTK_RESPONSE_YES ? "yes" : r == GTK_RESPONSE_NO ? "no" : "cancel");
  });
}

Paths GtkDialogs::open_files(const FileDialog& d) {
  require_toolkit();
  // A null parent is accepted here, unlike in confirm: the chooser then opens on its own.
  return on_main([&] { return run_chooser(GTK_WINDOW(parent_), GTK_FILE_CHOOSER_ACTION_OPEN, d, "開く"); });
}

Paths GtkDialogs::save_file(const FileDialog& d) {
  require_toolkit();
  return on_main([&] { return run_chooser(GTK_WINDOW(parent_), GTK_FILE_CHOOSER_ACTION_SAVE, d, "保存"); });
}

Paths GtkDialogs::pick_folder(const FileDialog& d) {
  require_toolkit();
  return on_main([&] { return run_chooser(GTK_WINDOW(parent_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, d, "選択"); });
}

void GtkDialogs::show_message(bool error, const std::string& title, const std::string& message) {
  require_toolkit();
  on_main([&] {
    run_message(GTK_WINDOW(parent_), error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, title, message, {{"OK", GTK_RESPONSE_OK}},
                GTK_RESPONSE_OK);
    return 0;
  });
}

void WindowShell::set_clipboard(const std::string& text) {
  // The base class handles the clipboard when GTK was never started, as nothing below could work
  // then.
  if (!g_loaded) return DesktopShell::set_clipboard(text);
  on_main([&] {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is passed explicitly, in bytes and not in characters.
    gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(c);  // hands the text to a clipboard manager, when there is one
    return 0;
  });
}

// --- Window ------------------------------------------------------------------------------------

struct WebWindow::Impl {
  // Kept after construction because on_event rebuilds the bridge script from it, with the start-up
  // value cleared.
  WindowSpec spec;
  CallHandler handler;
  // Null before construction finishes building the window and again after on_destroy; present
  // tests it before use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The one address on_decide_policy lets the view navigate to, stored without a fragment.
  std::string page_uri;
  std::function<bool()> closing;
  std::function<void()> loaded, closed;
  std::function<void(double)> dom_ready;
  // Atomic because native_id may be read from another thread while on_realize sets it. Zero means
  // not realized yet, or not an X11 window.
  std::atomic<std::uint64_t> xid{0};
  GtkDialogs dialogs;
  WindowShell shell;
  // Pointers rather than values: GLib holds each pair's address, which must not move when the
  // vector grows.
  std::vector<std::pair<int, std::function<void()>>*> watches;
};

namespace {

// Defines window.pennoak.api before any page script runs: one function per operation, each
// posting {"op", "args"} and resolving with the result (or rejecting with the error); and
// window.pennoak.startup when a start-up value (JSON) is given.
std::string bridge_script(const std::vector<std::string>& operations, const std::string& startup_value) {
  nlohmann::json names = operations;
  // Answers are JSON text holding either "result" or "error". The page looks for an own "error"
  // key, so a null result still resolves, and a failure rejects with an Error carrying the message
  // and kind. The start-up value is pasted in as an expression and must therefore be valid JSON;
  // when empty it becomes undefined and bridge.startup is left out. Once the document is parsed,
  // the script posts "dom " and the page's time origin, which on_event picks up.
  return R"JS((function () {
  'use strict';
  var post = window.webkit.messageHandlers.pennoak;
  var names = )JS" + names.dump() + R"JS(;
  var api = Object.create(null);
  names.forEach(function (name) {
    api[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return post.postMessage(JSON.stringify({ op: name, args: args })).then(function (text) {
        var answer = JSON.parse(text);
        if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) {
          var e = new Error(answer.error && answer.error.message || String(answer.error));
          e.kind = answer.error && answer.error.kind;
          throw e;
        }
        return answer.result;
      });
    };
  });
  Object.freeze(api);
  var bridge = { api: api };
  var startup = )JS" + (startup_value.empty() ? std::string("undefined") : startup_value) + R"JS(;
  if (startup !== undefined) bridge.startup = startup;
  Object.defineProperty(window, 'pennoak', { value: Object.freeze(bridge), enumerable: false, configurable: false, writable: false });
  document.addEventListener('DOMContentLoaded', function () {
    window.webkit.messageHandlers.pennoak_event.postMessage('dom ' + performance.timeOrigin);
  });
})();)JS";
}

void add_bridge_script(WebKitUserContentManager* content, const WindowSpec& spec) {
  // Top frame only: a frame embedded in the page gets no bridge object. Injection at document
  // start puts the bridge in place before the page's own scripts look for it.
  WebKitUserScript* script = webkit_user_script_new(bridge_script(spec.operations, spec.startup_value).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// One call in flight. The answer is made in the context the request's value lives in: that
// context belongs to WebKit and outlives the call. A context made per answer and dropped again
// tears down a JavaScriptCore VM each time, which crashes once answers overlap.
struct PendingCall {
  // The references to reply and context are taken in on_call and dropped in answer_call, which
  // also deletes the struct.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string answer;
};

gboolean answer_call(gpointer p) {
  std::unique_ptr<PendingCall> c(static_cast<PendingCall*>(p));
  // Uses JavaScriptCore and the reply object, so it runs from the main context and not on the
  // thread that ran the handler.
  JSCValue* v = jsc_value_new_string(c->context, c->answer.c_str());
  webkit_script_message_reply_return_value(c->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(c->reply);
  // The context goes last, after the value made in it has been handed over and released.
  g_object_unref(c->context);
  return G_SOURCE_REMOVE;
}

// Resolves the page's promise on the main thread.
void send_answer(PendingCall* call, std::string answer) {
  // Takes over the pending call: once it is queued, answer_call may delete it at any moment, so
  // the sender must not touch it again. Send exactly one answer per call.
  call->answer = std::move(answer);
  g_main_context_invoke(nullptr, answer_call, call);
}

// Receives one request from the page, hands it to a worker and returns at once, so a slow handler
// does not stall the window.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  char* raw = jsc_value_to_string(value);
  std::string request = raw ? raw : "";
  g_free(raw);
  // WebKit's own hold on the reply and the value ends with this callback, while the answer comes
  // later; the extra references bridge that gap.
  auto* call = new PendingCall{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
  // The worker gets its own copy of the handler and the request, and so never reads Impl.
  auto handler = impl->handler;
  // Calls that wait (on dialogs, slow files) each hold a thread: past the limit a call is
  // answered with an error at once rather than ending the process when threads run out.
  static CallsInFlight calls;
  // Two paths can answer: the worker when start returns true, the refusal below when it returns
  // false. Only one of them is taken, so the pending call is answered and freed once.
  const bool started = calls.start([handler, request = std::move(request), call] {
    std::string answer;
    try {
      answer = handler(request);
    } catch (const std::exception& e) {
      // The exception text may hold bytes that are not UTF-8, such as a file name; replacing them
      // keeps dump from throwing inside the catch block.
      answer = nlohmann::json{{"error", {{"kind", "internal"}, {"message", e.what()}}}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    send_answer(call, std::move(answer));
  });
  if (!started)
    send_answer(call, nlohmann::json{{"error", {{"kind", "protocol"}, {"message", "呼び出しが多すぎます（同時に動かせるのは " + std::to_string(calls.limit()) + " 件までです）。先の呼び出しが終わってから送ってください"}}}}.dump());
  // Tells WebKit that the message is handled and that the reply will follow through the reference
  // kept above.
  return TRUE;
}

void on_event(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  char* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string msg = raw ? raw : "";
  g_free(raw);
  // An empty value means there is nothing to withdraw. As the value is cleared below, this branch
  // runs at most once per window.
  if (msg.rfind("dom ", 0) == 0 && !impl->spec.startup_value.empty()) {
    // The start-up value belongs to the first load only: a later load (the page's process
    // restarted) asks for its files instead of opening them a second time.
    impl->spec.startup_value.clear();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(impl->view);
    // A user script cannot be edited in place, so it is removed and added again without the value.
    // The current page keeps the bridge it already has; the new script takes effect at the next
    // load.
    webkit_user_content_manager_remove_all_scripts(content);
    add_bridge_script(content, impl->spec);
  }
  if (msg.rfind("dom ", 0) == 0 && impl->dom_ready) {
    double origin = 0;
    try {
      // "dom 1234.5" gives 1234.5: the first four characters are the prefix. Text that is no
      // number leaves 0, and the hook is still called.
      origin = std::stod(msg.substr(4));
    } catch (...) {
    }
    impl->dom_ready(origin);
  }
}

// The window shows its page and nothing else: links and scripts cannot take it elsewhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // Refused whatever the target, the page's own address included, since no second window is ever
  // made.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    std::string target = uri ? uri : "";
    // The fragment is dropped before comparing, so a jump from page.html to page.html#notes stays
    // allowed.
    if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (target != impl->page_uri) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default, which lets the page's own load and its
  // resources through.
  return FALSE;
}

// Reloading or going back would throw the open tabs away.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Removing an item changes the menu's own list, so the loop walks a copy.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  // FALSE lets the menu appear with what is left, such as copy and paste.
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // WebKit also reports a load as finished after an error, so the hook alone does not prove that
  // the page was shown.
  if (event == WEBKIT_LOAD_FINISHED && impl->loaded) impl->loaded();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // Without a hook the default handling goes on and destroys the window, which leads to
  // on_destroy.
  if (!impl->closing) return FALSE;
  bool allow = true;
  try {
    // The hook decides whether the window may close. If it throws, allow stays true, so a failing
    // hook cannot leave the user with a window that will not close.
    allow = impl->closing();
  } catch (...) {
  }
  return allow ? FALSE : TRUE;  // TRUE keeps the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // Cleared before the hook runs, so that neither the hook nor a queued present uses a window
  // being destroyed.
  impl->window = nullptr;
  if (impl->closed) impl->closed();
  // Makes gtk_main return, which ends WebWindow::run.
  gtk_main_quit();
}

void on_realize(GtkWidget* w, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(w);
  // The X window id exists only from realization on. Under Wayland the test fails and xid stays 0.
  if (gw && GDK_IS_X11_WINDOW(gw)) impl->xid = gdk_x11_window_get_xid(gw);
#else
  (void)w;
  (void)impl;
#endif
}

std::string file_uri(const std::string& path) {
  GError* err = nullptr;
  // Needs an absolute path; a relative one is reported as an error. Spaces and other special
  // characters come back percent-encoded.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    const std::string text = err ? err->message : path;
    if (err) g_error_free(err);
    throw std::runtime_error(text);
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace

// Builds everything from the inside out: data store, context, bridge, view, then the window around
// it. Nothing is shown until run. Signal handlers receive the address of Impl, which stays fixed
// because it is on the heap.
WebWindow::WebWindow(const WindowSpec& spec, CallHandler handler) : impl_(std::make_unique<Impl>()) {
  if (!g_loaded) throw ToolkitUnavailable("NotLoaded", "the window toolkit is not loaded");
  Impl& m = *impl_;
  m.spec = spec;
  m.handler = std::move(handler);
  m.page_uri = file_uri(spec.page_path);

  WebKitWebsiteDataManager* data = nullptr;
  if (spec.profile_dir.empty()) {
    // With no profile folder, cookies, storage and cache stay in memory and end with the process.
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Existing folders are fine; new ones are made accessible to their owner only.
    if (g_mkdir_with_parents(spec.profile_dir.c_str(), 0700) != 0)
      throw std::runtime_error("cannot create the profile folder: " + spec.profile_dir);
    const std::string cache = spec.profile_dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", spec.profile_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, as the view later does to the context
  // and the content manager, so ours can be dropped each time.
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pennoak", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::pennoak", G_CALLBACK(on_call), &m);
  webkit_user_content_manager_register_script_message_handler(content, "pennoak_event");
  // A second channel without replies carries page events, so they never take up one of the limited
  // call slots.
  g_signal_connect(content, "script-message-received::pennoak_event", G_CALLBACK(on_event), &m);
  add_bridge_script(content, spec);

  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
  // mermaid.min.js beside the page is loaded by a script element; nothing reads other files.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // PENNOAK_DEVTOOLS=1: the inspector, and page console messages on standard output.
  const bool devtools = g_getenv("PENNOAK_DEVTOOLS") != nullptr;
  // Only the presence of the variable counts, whatever its value.
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(on_decide_policy), &m);
  g_signal_connect(m.view, "context-menu", G_CALLBACK(on_context_menu), &m);
  g_signal_connect(m.view, "load-changed", G_CALLBACK(on_load_changed), &m);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A title names a file, and file names are bytes: GTK takes only valid UTF-8.
  gchar* title = g_utf8_make_valid(spec.title.c_str(), static_cast<gssize>(spec.title.size()));
  gtk_window_set_title(GTK_WINDOW(m.window), title);
  g_free(title);
  gtk_window_set_default_size(GTK_WINDOW(m.window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  // Sets a lower bound alone; the window can still grow freely.
  gtk_window_set_geometry_hints(GTK_WINDOW(m.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (spec.position)
    gtk_window_move(GTK_WINDOW(m.window), spec.position->first, spec.position->second);
  else
    gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
  // The container takes over the view's floating reference, so the view's life is tied to the
  // window from here on.
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  g_signal_connect(m.window, "delete-event", G_CALLBACK(on_delete), &m);
  g_signal_connect(m.window, "destroy", G_CALLBACK(on_destroy), &m);
  g_signal_connect(m.window, "realize", G_CALLBACK(on_realize), &m);
  // From here on confirm can ask and the other dialogs open over this window.
  m.dialogs.set_parent(m.window);
  // Comes last: the bridge script, the policy check and the load handlers must be in place before
  // the first navigation starts.
  webkit_web_view_load_uri(m.view, m.page_uri.c_str());
}

WebWindow::~WebWindow() {
  for (auto* w : impl_->watches) delete w;  // sources end with the loop; the process ends next
}

// The hooks are plain members that the signal handlers read without a lock, so set them on the
// main thread, before run.
void WebWindow::on_closing(std::function<bool()> hook) { impl_->closing = std::move(hook); }
void WebWindow::on_loaded(std::function<void()> hook) { impl_->loaded = std::move(hook); }
void WebWindow::on_dom_ready(std::function<void(double)> hook) { impl_->dom_ready = std::move(hook); }
void WebWindow::on_closed(std::function<void()> hook) { impl_->closed = std::move(hook); }

void WebWindow::run() {
  // Showing realizes the window, which fills in xid where X11 is used.
  gtk_widget_show_all(impl_->window);
  // Blocks until on_destroy quits the loop. Work queued by on_main and send_answer from other
  // threads is carried out here.
  gtk_main();
}

// Runs a script in the page and returns its value as JSON text: the string ab comes back as "ab"
// with its quotes, the number 3 as 3. An empty optional covers a timeout, a script error, a value
// with no JSON form and a call from the main thread alike.
std::optional<std::string> WebWindow::evaluate(const std::string& script, int timeout_ms) {
  if (std::this_thread::get_id() == g_main_thread) return std::nullopt;  // cannot wait on ourselves
  struct Result {
    std::promise<std::optional<std::string>> promise;
  };
  // Shared between this call and the callback, since after a timeout the callback may still arrive
  // and must find a live promise to fill.
  auto result = std::make_shared<Result>();
  auto done = result->promise.get_future();
  Impl* m = impl_.get();
  // Only starts the script and returns; the value arrives later through the main loop. The script
  // text may be captured by reference because on_main waits for this part.
  on_main([&] {
    if (!m->view) {
      result->promise.set_value(std::nullopt);
      return 0;
    }
    auto* keep = new std::shared_ptr<Result>(result);
    webkit_web_view_evaluate_javascript(
        m->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          // Takes back the heap copy of the shared pointer, so it is released on every way out of
          // the callback.
          std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
          std::optional<std::string> out;
          if (v) {
            // Strings take the js_string path below, so text is null for them and freeing it is
            // harmless.
            char* text = jsc_value_is_string(v) ? nullptr : jsc_value_to_json(v, 0);
            if (jsc_value_is_string(v)) {
              char* s = jsc_value_to_string(v);
              out = js_string(s ? s : "");
              g_free(s);
            } else if (text) {
              out = text;
            }
            g_free(text);
            g_object_unref(v);
          }
          if (err) g_error_free(err);
          (*r)->promise.set_value(std::move(out));
        },
        keep);
    return 0;
  });
  // The limit counts from here, after the script has been handed over. Giving up does not stop the
  // script; its late result is simply dropped.
  if (done.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

std::uint64_t WebWindow::native_id() const { return impl_->xid; }

// Queues the request and does not wait for it, unlike on_main, so it has no result to report. Impl
// has to be alive when the callback runs.
void WebWindow::present() {
  Impl* m = impl_.get();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<Impl*>(p);
        // Checked when the callback runs and not when it is queued, as the window may be destroyed
        // in between.
        if (impl->window) {
          gtk_window_deiconify(GTK_WINDOW(impl->window));
          gtk_window_present_with_time(GTK_WINDOW(impl->window), GDK_CURRENT_TIME);
        }
        return G_SOURCE_REMOVE;
      },
      m);
}

// Calls ready from the main loop whenever fd has input. The descriptor stays the caller's to
// close.
void WebWindow::watch_fd(int fd, std::function<void()> ready) {
  auto* w = new std::pair<int, std::function<void()>>(fd, std::move(ready));
  impl_->watches.push_back(w);
  g_unix_fd_add(
      fd, G_IO_IN,
      [](gint, GIOCondition, gpointer p) -> gboolean {
        static_cast<std::pair<int, std::function<void()>>*>(p)->second();
        // The watch stays active, and it fires for as long as unread data remains: ready must
        // consume the input, or it is called again at once.
        return G_SOURCE_CONTINUE;
      },
      w);
}

// The references and the view pointer handed out here belong to this object and must not be kept
// beyond it.
Dialogs& WebWindow::dialogs() { return impl_->dialogs; }
Shell& WebWindow::shell() { return impl_->shell; }
void* WebWindow::web_view() const { return impl_->view; }

}  // namespace pennoak::platform
