#pragma once
// The application window on GTK 3 + WebKitGTK 4.1: one web view on the page's file URL, the
// bridge object `window.pennoak.api` whose operations return promises, dialogs, clipboard
// and the window's events. Every call runs on a thread of its own; dialogs and page script
// hop to the main thread while the caller waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/linux/desktop_shell.h"

namespace pennoak::platform {

// The toolkit cannot be loaded (no display, GTK refused to start).
class ToolkitUnavailable : public std::runtime_error {
 public:
  ToolkitUnavailable(std::string kind, const std::string& text) : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

namespace toolkit {
// Starts GTK on the display; throws ToolkitUnavailable. Call once on the main thread.
void load();
bool loaded();
// "WebKitGTK 2.50.6 (GTK 3.24.38)"
std::string version();
// Size of the first monitor, when there is one.
std::optional<std::pair<int, int>> first_screen();
// `last_words` runs (on the thread that found out) when the connection to the X display is
// lost, as at a logout; the process then ends with status 1 as GDK would end it. Call after
// load(); nothing happens on other display systems.
void on_display_lost(std::function<void()> last_words);
}  // namespace toolkit

// Dialogs shown with GTK on the main thread; callers on other threads wait. Without a
// parent they are plain top-most boxes (the maintenance switches' message boxes).
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(void* parent_window = nullptr) : parent_(parent_window) {}
  void set_parent(void* parent_window) { parent_ = parent_window; }
  bool confirm(const std::string& title, const std::string& message) override;
  bool native_yes_no(const std::string& title, const std::string& message) override;
  std::string native_yes_no_cancel(const std::string& title, const std::string& message) override;
  Paths open_files(const FileDialog& d) override;
  Paths save_file(const FileDialog& d) override;
  Paths pick_folder(const FileDialog& d) override;
  void show_message(bool error, const std::string& title, const std::string& message) override;

 private:
  void* parent_;  // GtkWindow*
};

// The desktop shell with the clipboard of the window's display (set on the main thread).
class WindowShell final : public DesktopShell {
 public:
  void set_clipboard(const std::string& text) override;
};

struct WindowSpec {
  std::string title;
  std::string page_path;  // the editor page; shown by its file URL
  int width = 1280, height = 820;
  int min_width = 760, min_height = 480;
  std::optional<std::pair<int, int>> position;  // nullopt: centred
  std::vector<std::string> operations;          // names the page may call
  std::string profile_dir;                      // kept website data; "" for a throw-away profile
  // JSON the page finds as window.pennoak.startup while its first load runs ("" for none): what
  // the host had ready for it before the page started.
  std::string startup_value;
};

class WebWindow {
 public:
  // Answers one bridge request {"op", "args"} (JSON text) with {"result"} or {"error"}
  // (JSON text). Runs on a worker thread of its own.
  using CallHandler = std::function<std::string(const std::string& request)>;

  // Builds the window (not shown yet). Throws std::runtime_error when the profile folder
  // cannot be used; the caller may retry with a throw-away profile.
  WebWindow(const WindowSpec& spec, CallHandler handler);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Main-thread hooks. The closing hook answers false to keep the window.
  void on_closing(std::function<bool()> hook);
  void on_loaded(std::function<void()> hook);
  // The page's document is built; `time_origin` is its performance.timeOrigin.
  void on_dom_ready(std::function<void(double time_origin)> hook);
  void on_closed(std::function<void()> hook);

  // Shows the window and runs the main loop until it is closed.
  void run();
  // Evaluates script in the page from any thread and waits up to `timeout_ms`: the result
  // as JSON text (a string result as its JSON string), nullopt on failure or time-out.
  std::optional<std::string> evaluate(const std::string& script, int timeout_ms);
  // X11 id of the toplevel, 0 while unknown or not on X11. Any thread.
  std::uint64_t native_id() const;
  // Brings the window to the front (restoring it when minimised). Any thread.
  void present();
  // Calls `ready` on the main thread whenever fd is readable, while the loop runs.
  void watch_fd(int fd, std::function<void()> ready);

  Dialogs& dialogs();
  Shell& shell();
  // The WebKitWebView*, for main-thread code of platform/linux only (window_capture).
  void* web_view() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pennoak::platform
