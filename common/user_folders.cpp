/*
 * Resolves a Kind step by step: for_program asks packaged, then xdg, which builds on base, which
 * tries the XDG variable, HOME and the account entry in turn. An empty string travels up this
 * chain as "no home known" until for_program turns it into NoHome. No result is cached, so a
 * changed environment shows at the next call. Folders are created in made_for_program alone.
 */
#include "common/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"

namespace pennoak::user_folders {
namespace {

struct Rule {
  const char* variable;
  const char* fallback;  // under the home folder
};

Rule rule(Kind kind) {
  switch (kind) {
    case Kind::config: return {"XDG_CONFIG_HOME", ".config"};
    case Kind::data: return {"XDG_DATA_HOME", ".local/share"};
    case Kind::state: return {"XDG_STATE_HOME", ".local/state"};
    case Kind::cache: break;
  }
  return {"XDG_CACHE_HOME", ".cache"};
}

// mkdir -p with the mode the XDG rules ask for; folders already there are left as they are.
void make_private_dirs(const std::string& path) {
  // The search starts at 1 to skip the root slash. For /home/u/.cache/pennoak it tries /home,
  // /home/u, /home/u/.cache and, at npos, the whole path. A failing mkdir, as for a folder that
  // exists, does not stop the loop.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0700);
    if (at == std::string::npos) break;
  }
}

// HOME, else the account's home folder; "" when neither is known.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, so `found` is tested too.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir == '/')
    return found->pw_dir;
  return "";
}

}  // namespace

NoHome::NoHome()
    : FsError("ホームフォルダが分からないため、利用者のファイル（設定・FAQ・誤読辞書・記録）の置き場所がありません。"
              "環境変数 HOME にホームフォルダを設定してから起動してください。") {}
NoHome::~NoHome() = default;

bool packaged(const std::string& program_dir) {
  return !program_dir.empty() && files::is_file(files::join(program_dir, PACKAGED_MARK));
}

std::string base(Kind kind) {
  const Rule r = rule(kind);
  if (const char* v = std::getenv(r.variable); v && *v == '/') return v;
  if (const std::string home = home_dir(); !home.empty()) return files::join(home, r.fallback);
  return "";
}

std::string xdg(Kind kind) {
  const std::string root = base(kind);
  return root.empty() ? "" : files::join(root, "pennoak");
}

std::string for_program(const std::string& program_dir, Kind kind) {
  if (!packaged(program_dir)) return program_dir;
  std::string folder = xdg(kind);
  if (folder.empty()) throw NoHome();
  return folder;
}

std::string made_for_program(const std::string& program_dir, Kind kind) {
  std::string folder = for_program(program_dir, kind);
  if (folder != program_dir && !files::is_dir(folder)) make_private_dirs(folder);
  return folder;
}

}  // namespace pennoak::user_folders
