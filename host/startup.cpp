#include "host/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "common/files.h"
#include "common/user_folders.h"

namespace pennoak::host {

std::vector<std::string> paths_to_open(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!a.empty() && a[0] != '-' && files::is_file(a)) out.push_back(files::absolute(a));
  return out;
}

namespace {

}  // namespace

std::string data_root() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v == '/' && files::is_dir(v)) return v;
  return user_folders::base(user_folders::Kind::data);
}

std::string default_profile_dir(const std::string& base_name) {
  const std::string root = data_root();
  return root.empty() ? "" : files::join(files::join(root, base_name + "-profile"), "WebView2");
}

std::string earlier_profile_dir(const std::string& base_name) {
  const std::string root = data_root();
  return root.empty() ? "" : files::join(files::join(root, base_name), "WebView2");
}

bool move_earlier_profile(const std::string& base_name) {
  const std::string from = earlier_profile_dir(base_name);
  const std::string to = default_profile_dir(base_name);
  struct stat st;
  // Only a real folder moves (never what a link points to), and never over a profile
  // that is already in the new place.
  if (from.empty() || to.empty() || ::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
  try {
    files::make_dirs(files::parent(to));
  } catch (...) {
    return false;
  }
  // One rename: the profile is either still in the old place or whole in the new one. On
  // another file system the rename fails and the profile stays where it was.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

Host start_up(int argc, char** argv) {
  Host h;
  h.folders = app::detect_folders();
  app::set_folders(h.folders);
  h.viewer = choose_viewer(h.folders.here, h.folders.bundle);
  try {
    h.config_path = files::join(user_folders::for_program(h.folders.here, user_folders::Kind::config), h.folders.base_name + ".ini");
  } catch (const user_folders::NoHome&) {
    // No settings file to read: the defaults hold, and what would be written says why it cannot.
  }
  h.config = load_config(h.config_path);
  if (h.config.profile_dir.empty()) {
    move_earlier_profile(h.folders.base_name);
    h.profile_dir = default_profile_dir(h.folders.base_name);
  } else {
    h.profile_dir = h.config.profile_dir;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  h.paths_to_open = paths_to_open(args);
  return h;
}

}  // namespace pennoak::host
