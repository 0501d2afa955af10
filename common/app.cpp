/*
 * Finds the program's folders through the running executable's link on first request and keeps
 * them behind one mutex; a set installed beforehand takes the place of detection.
 */
#include "common/app.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>

#include "common/files.h"

namespace pennoak::app {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Folders> g_folders;
}  // namespace

Folders detect_folders() {
  Folders f;
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. A failed
  // or empty read falls back to "pennoak" in the current folder.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  f.executable = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : files::absolute("pennoak");
  f.here = files::parent(f.executable);
  const std::string internal = files::join(f.here, "_internal");
  f.bundle = files::is_dir(internal) ? internal : f.here;
  f.base_name = files::stem(files::file_name(f.executable));
  return f;
}

const Folders& folders() {
  std::lock_guard lock(g_mutex);
  if (!g_folders) g_folders = std::make_shared<const Folders>(detect_folders());
  return *g_folders;  // replaced only at start, before other threads exist
}

void set_folders(Folders f) {
  std::lock_guard lock(g_mutex);
  g_folders = std::make_shared<const Folders>(std::move(f));
}

}  // namespace pennoak::app
