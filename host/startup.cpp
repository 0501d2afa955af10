#include "host/startup.h"

#include <cstdlib>

#include "common/files.h"
#include "common/user_folders.h"

namespace pennoak::host {

std::vector<std::string> paths_to_open(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!a.empty() && a[0] != '-' && files::is_file(a)) out.push_back(files::absolute(a));
  return out;
}

std::string default_profile_dir(const std::string& base_name) {
  std::string root;
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
    root = v;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    root = x;
  } else {
    const char* home = std::getenv("HOME");
    root = files::join(home && *home ? home : "/tmp", ".local/share");
  }
  return files::join(files::join(root, base_name), "WebView2");
}

Host start_up(int argc, char** argv) {
  Host h;
  h.folders = app::detect_folders();
  app::set_folders(h.folders);
  h.viewer = choose_viewer(h.folders.here, h.folders.bundle);
  h.config_path = files::join(user_folders::for_program(h.folders.here, user_folders::Kind::config), h.folders.base_name + ".ini");
  h.config = load_config(h.config_path);
  h.profile_dir = h.config.profile_dir.empty() ? default_profile_dir(h.folders.base_name) : h.config.profile_dir;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  h.paths_to_open = paths_to_open(args);
  return h;
}

}  // namespace pennoak::host
