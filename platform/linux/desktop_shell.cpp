#include "platform/linux/desktop_shell.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pennoak::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Runs a program and waits for it: for good, or for `limit` at most, after which it is left
// running on its own (a file manager that stays open must not hold its caller) and reaped
// when it ends. A failure to start, or an exit with a failure within the wait, throws.
void run(const std::vector<std::string>& argv_in, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  std::vector<char*> argv;
  for (const auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* err = nullptr;
  // The opener's output is not ours to pass on: our standard output may be a protocol.
  // Its standard input is /dev/null unless asked otherwise.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD);
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, &err)) {
    std::unique_ptr<GError, GErrorFree> e(err);
    throw std::runtime_error(e ? std::string(e->message) : "cannot start " + argv_in[0]);
  }
  struct Exit {
    std::mutex m;
    std::condition_variable cv;
    std::optional<int> status;
  };
  auto exit = std::make_shared<Exit>();
  std::thread([exit, pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(exit->m);
    exit->status = st;
    exit->cv.notify_all();
  }).detach();
  std::unique_lock lock(exit->m);
  const auto ended = [&] { return exit->status.has_value(); };
  if (limit) {
    if (!exit->cv.wait_for(lock, *limit, ended)) return;
  } else {
    exit->cv.wait(lock, ended);
  }
  if (!g_spawn_check_wait_status(*exit->status, &err)) {
    std::unique_ptr<GError, GErrorFree> e(err);
    throw std::runtime_error(argv_in[0] + ": " + (e ? std::string(e->message) : std::string("failed")));
  }
}

// How long a reveal is waited for: a file manager may stay open as long as its window.
constexpr std::chrono::seconds REVEAL_WAIT{5};

bool has_scheme(const std::string& s) {
  const std::size_t colon = s.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!g_ascii_isalnum(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return false;
  return g_ascii_isalpha(s[0]);
}

// A web address or file URL goes to its handler as it is; a path becomes a file URL.
std::string uri_for(const std::string& path) {
  if (has_scheme(path)) return path;
  std::unique_ptr<GFile, decltype(&g_object_unref)> f(g_file_new_for_path(path.c_str()), g_object_unref);
  char* uri = g_file_get_uri(f.get());
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace

DesktopShell::DesktopShell() {
  if (const char* v = std::getenv("PENNOAK_OPEN_COMMAND")) override_ = v;
}

namespace {

void open_with_default(const std::string& override, const std::string& path, std::optional<std::chrono::milliseconds> limit) {
  if (!override.empty()) return run({override, "open", path}, limit);
  GError* err = nullptr;
  const std::string uri = uri_for(path);
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return;
  std::unique_ptr<GError, GErrorFree> e(err);
  const std::string first = e ? e->message : "no handler";
  try {
    run({"xdg-open", path}, limit);
  } catch (const std::exception& second) {
    throw std::runtime_error(first + " / " + second.what());
  }
}

}  // namespace

void DesktopShell::open_default(const std::string& path) { open_with_default(override_, path, std::nullopt); }

void DesktopShell::reveal(const std::string& path, bool select) {
  if (!override_.empty()) return run({override_, "reveal", path}, REVEAL_WAIT);
  GError* err = nullptr;
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err),
                                                                   g_object_unref);
  if (err) g_error_free(err);
  if (bus) {
    const std::string uri = uri_for(path);
    const gchar* uris[] = {uri.c_str(), nullptr};
    err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        select ? "ShowItems" : "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &err);
    if (r) {
      g_variant_unref(r);
      return;
    }
    if (err) g_error_free(err);
  }
  // No file manager on the bus: open the folder with its default handler.
  const std::string folder = select ? std::string(path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'))) : path;
  open_with_default(override_, folder, REVEAL_WAIT);
}

void DesktopShell::set_clipboard(const std::string&) {
  throw std::runtime_error("クリップボードは画面のあるときだけ使えます");
}

}  // namespace pennoak::platform

namespace pennoak::platform {

std::string DesktopShell::default_program(const std::string& mime) {
  GAppInfo* app = g_app_info_get_default_for_type(mime.c_str(), FALSE);
  if (!app) return "";
  std::string name;
  if (const char* exe = g_app_info_get_executable(app)) {
    name = exe;
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  }
  g_object_unref(app);
  return name;
}

}  // namespace pennoak::platform
