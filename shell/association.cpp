#include "shell/association.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/app.h"
#include "common/user_folders.h"
#include "shell/key_file.h"
#include "platform/texts.h"

extern char** environ;

namespace pennoak::shell {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view DEFAULTS = "Default Applications";
constexpr std::string_view ADDED = "Added Associations";
constexpr std::string_view REMOVED = "Removed Associations";
// Key files are small; a bigger one is not what we think it is.
constexpr std::uint64_t KEY_FILE_LIMIT = 4u << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A folder variable counts only when it holds an absolute path, as the XDG rules say.
std::string dir_var(const char* name, const std::string& home, const char* fallback) {
  std::string v = env(name);
  if (!v.empty() && v[0] == '/') return v;
  return home.empty() ? "" : files::join(home, fallback);
}

// The non-empty pieces of a ":"-separated list (PATH, XDG_DATA_DIRS, XDG_CURRENT_DESKTOP).
std::vector<std::string> colon_list(std::string_view v) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t c = v.find(':', i);
    if (c == std::string_view::npos) c = v.size();
    if (c > i) out.emplace_back(v.substr(i, c - i));
    i = c + 1;
  }
  return out;
}

std::vector<std::string> dir_list(const char* name, std::string_view fallback) {
  std::string v = env(name);
  std::vector<std::string> out;
  for (auto& d : colon_list(v.empty() ? fallback : v))
    if (d[0] == '/') out.push_back(std::move(d));
  return out;
}

std::optional<std::string> read_key_file(const std::string& path) {
  try {
    return files::read_file(path, KEY_FILE_LIMIT);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string applications(const std::string& data_dir) { return files::join(data_dir, "applications"); }

std::string icon_path(const std::string& data_home) {
  return files::join(data_home, "icons/hicolor/scalable/apps/" + std::string(ICON_NAME) + ".svg");
}

// The desktop entry file that `id` names, when it is installed and not hidden. The first
// folder that holds the name decides, so a user's hidden copy hides the system's.
std::optional<std::string> installed_entry(const XdgDirs& d, const std::string& id, std::string* exec = nullptr) {
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
  std::vector<std::string> roots{d.data_home};
  roots.insert(roots.end(), d.data_dirs.begin(), d.data_dirs.end());
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const std::string path = files::join(applications(root), id);
    if (!files::exists(path)) continue;
    const auto text = read_key_file(path);
    if (!text) return std::nullopt;
    const auto hidden = key_file::value(*text, "Desktop Entry", "Hidden");
    if (hidden && *hidden == "true") return std::nullopt;
    if (exec) *exec = key_file::unescape(key_file::value(*text, "Desktop Entry", "Exec").value_or(""));
    return path;
  }
  return std::nullopt;
}

// The mimeapps.list files in the order the desktop consults them.
std::vector<std::string> mimeapps_files(const XdgDirs& d) {
  std::vector<std::string> out;
  auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    for (const auto& desk : d.desktops) out.push_back(files::join(folder, desk + "-mimeapps.list"));
    out.push_back(files::join(folder, "mimeapps.list"));
  };
  add(d.config_home);
  for (const auto& c : d.config_dirs) add(c);
  if (!d.data_home.empty()) add(applications(d.data_home));
  for (const auto& x : d.data_dirs) add(applications(x));
  return out;
}

// The default in force for `mime`: the first installed entry of the first list naming one,
// else the first installed entry of the desktop database's cache.
std::optional<std::string> effective_default(const XdgDirs& d, std::string_view mime) {
  for (const auto& file : mimeapps_files(d)) {
    const auto text = read_key_file(file);
    if (!text) continue;
    for (const auto& id : key_file::list(*text, DEFAULTS, mime))
      if (installed_entry(d, id)) return id;
  }
  std::vector<std::string> roots{d.data_home};
  roots.insert(roots.end(), d.data_dirs.begin(), d.data_dirs.end());
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const auto text = read_key_file(files::join(applications(root), "mimeinfo.cache"));
    if (!text) continue;
    for (const auto& id : key_file::list(*text, "MIME Cache", mime))
      if (installed_entry(d, id)) return id;
  }
  return std::nullopt;
}

// Whether the running program is the system package's, whose desktop entry the package installs.
bool packaged_program() { return user_folders::packaged(app::folders().here); }

// The desktop entry that stands for this program: the package's, or the one register_exe writes.
std::string our_desktop_id() { return std::string(packaged_program() ? PACKAGE_DESKTOP_ID : DESKTOP_ID); }

std::string progid_of(const std::string& id) {
  return id.ends_with(".desktop") ? id.substr(0, id.size() - 8) : id;
}

// Tells the desktop's database about the folder; a missing tool is no failure.
void update_desktop_database(const std::string& folder) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string prog = "update-desktop-database", q = "-q";
  std::string dir = folder;
  char* argv[] = {prog.data(), q.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

// A mimeapps.list of the user as it stands: nullopt when there is none. A file that exists
// but cannot be read throws: it is not overwritten, its other lines would be lost.
std::optional<std::string> read_list(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return files::read_file(path, KEY_FILE_LIMIT);
}

// Writes a list back; nullopt removes a list that is a plain file (a link is written
// through instead, with nothing in it).
void put_list(const std::string& path, const std::optional<std::string>& text) {
  struct stat st;
  const bool present = ::lstat(path.c_str(), &st) == 0;
  if (!text) {
    if (present && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    if (!present || S_ISREG(st.st_mode)) return;
  }
  files::make_dirs(files::parent(path));
  files::write_file_atomic(path, text.value_or(""));
}

// What --register found in each list it changed and what it wrote there, kept in the user's
// state folder, so that --unregister gives a list nobody changed since back byte for byte:
// a missing final newline, blank lines, an empty group and our entry among the removed
// associations come back as they were. A list changed since is edited instead.
class ListMemory {
 public:
  ListMemory() {
    const std::string folder = user_folders::xdg(user_folders::Kind::state);
    if (folder.empty()) return;
    path_ = files::join(folder, "mimeapps_kept.json");
    try {
      entries_ = json::parse(files::read_file(path_, 8 * KEY_FILE_LIMIT));
      if (!entries_.is_object()) entries_ = json::object();
    } catch (...) {
      entries_ = json::object();
    }
  }
  // The list as it was before our registration, when `now` is what that registration wrote.
  std::optional<std::optional<std::string>> before(const std::string& list, const std::optional<std::string>& now) const {
    try {
      const json& e = entries_.at(list);
      if (!now || base64::decode(e.at("after").get<std::string>()) != *now) return std::nullopt;
      if (e.at("before").is_null()) return std::optional<std::string>();
      return std::optional<std::string>(base64::decode(e.at("before").get<std::string>()));
    } catch (...) {
      return std::nullopt;
    }
  }
  void wrote(const std::string& list, const std::optional<std::string>& was, const std::string& now) {
    json e;
    if (const auto older = before(list, was))
      e["before"] = *older ? json(base64::encode(**older)) : json(nullptr);  // registered twice: the first one's
    else
      e["before"] = was ? json(base64::encode(*was)) : json(nullptr);
    e["after"] = base64::encode(now);
    entries_[list] = std::move(e);
  }
  void forget(const std::string& list) { entries_.erase(list); }
  // Failures are passed over: the lists are then only edited.
  void save() const {
    if (path_.empty()) return;
    try {
      if (entries_.empty()) {
        ::unlink(path_.c_str());
        return;
      }
      const std::string folder = files::parent(path_);
      files::make_dirs(files::parent(folder));
      ::mkdir(folder.c_str(), 0700);
      files::write_file_atomic(path_, entries_.dump());
    } catch (...) {
    }
  }

 private:
  std::string path_;
  json entries_ = json::object();
};

// A mimeapps.list of the user with `change` applied to each of our types' lists, written
// only when it changed (and then remembered). A file the edit leaves empty was ours alone
// and is removed.
void edit_mimeapps_file(const std::string& path, const std::function<std::string(std::string, std::string_view)>& change,
                        ListMemory* memory = nullptr) {
  const std::optional<std::string> was = read_list(path);
  std::string edited = was.value_or("");
  for (const auto mime : MIME_TYPES) edited = change(std::move(edited), mime);
  if (edited == was.value_or("")) return;
  put_list(path, edited.empty() ? std::nullopt : std::optional<std::string>(edited));
  if (memory) memory->wrote(path, was, edited);
}

// The user's desktop-specific lists ($XDG_CONFIG_HOME/<desktop>-mimeapps.list) that exist:
// the desktop reads them before mimeapps.list, so a default named there wins over ours.
std::vector<std::string> desktop_mimeapps(const XdgDirs& d) {
  std::vector<std::string> out;
  struct stat st;
  for (const auto& desk : d.desktops) {
    const std::string p = files::join(d.config_home, desk + "-mimeapps.list");
    if (::lstat(p.c_str(), &st) == 0) out.push_back(p);
  }
  return out;
}

std::string desktop_entry(const std::string& command, bool icon) {
  std::string mimes;
  for (const auto m : MIME_TYPES) mimes += std::string(m) + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "GenericName=Markdown エディタ\n"
      "Comment=Markdown ドキュメント\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "StartupNotify=true\n"
      "Categories=Office;TextEditor;\n"
      "MimeType={}\n",
      app::APP_NAME, command, icon ? std::string(ICON_NAME) : "text-markdown", mimes);
}

// Our icon ships in the bundle beside the executable being registered, or in ours.
std::optional<std::string> icon_source(const std::string& exe) {
  const std::string name = std::string(ICON_NAME) + ".svg";
  for (const auto& folder : {files::join(files::parent(exe), "_internal"), files::parent(exe), app::folders().bundle}) {
    const std::string p = files::join(folder, name);
    if (files::is_file(p)) return p;
  }
  return std::nullopt;
}

// Our desktop entry for `exe` (and our icon, when there is one to copy) in the user's folders.
void write_entry(const std::string& exe, const std::string& entry, const std::string& command, const XdgDirs& d) {
  bool icon = false;
  if (const auto src = icon_source(exe)) {
    try {
      const std::string dest = icon_path(d.data_home);
      files::make_dirs(files::parent(dest));
      files::write_file_atomic(dest, files::read_file(*src, KEY_FILE_LIMIT));
      icon = true;
    } catch (const std::exception&) {
      // Without our icon the desktop shows a generic document icon; the association works.
    }
  }
  files::make_dirs(files::parent(entry));
  // Our entry is ours to replace, but never by writing through a pipe or a device.
  struct stat st;
  if (::lstat(entry.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    throw FsError(entry + ": 通常のファイルではありません");
  if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(entry.c_str());  // replaced, not followed
  files::write_file_atomic(entry, desktop_entry(command, icon));
}


}  // namespace

XdgDirs xdg_dirs() {
  XdgDirs d;
  const std::string home = env("HOME");
  d.config_home = dir_var("XDG_CONFIG_HOME", home, ".config");
  d.data_home = dir_var("XDG_DATA_HOME", home, ".local/share");
  d.config_dirs = dir_list("XDG_CONFIG_DIRS", "/etc/xdg");
  d.data_dirs = dir_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (const auto& desk : colon_list(env("XDG_CURRENT_DESKTOP")))
    if (desk.find('/') == std::string::npos) d.desktops.push_back(text::lower_ascii(desk));
  return d;
}

std::optional<std::string> open_command(const std::string& exe) {
  const std::string path = files::absolute(exe);
  // GLib looks the program up by the Exec's first word as written, "%%" and all, so a path
  // with "%" never loads although the entry is valid (checked up to GLib 2.74).
  if (path.find('%') != std::string::npos) return std::nullopt;
  const auto q = key_file::exec_quote(path);
  if (!q) return std::nullopt;
  // %F: the desktop hands every file of one launch to one process; %f would start one
  // process per file, all at once.
  return *q + " %F";
}

std::optional<std::string> unregistrable(const std::string& exe) {
  if (open_command(exe)) return std::nullopt;
  const std::string path = files::absolute(exe);
  if (text::is_valid_utf8(path) && path.find('%') != std::string::npos &&
      std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fmt::format("関連付けを登録できません。\n\n{}\n\n実行ファイルのパスに「%」が含まれています。デスクトップはこのパスの\n"
                       "プログラムを起動できません。「%」を含まない名前のフォルダに置いてからお試しください。",
                       path);
  return fmt::format("関連付けを登録できません。\n\n{}\n\n実行ファイルのパスに改行などの制御文字か、"
                     "UTF-8 でない文字が含まれています。\n別の名前のフォルダに置いてからお試しください。",
                     text::utf8_replace(path));
}

int register_exe(host::MessageBoxes& boxes, const std::string& exe_given) {
  const std::string exe = files::absolute(exe_given.empty() ? app::folders().executable : exe_given);
  const bool packaged = exe_given.empty() && packaged_program();
  const XdgDirs d = xdg_dirs();
  std::optional<std::string> command;
  if (packaged) {
    // The package's own entry is the one to choose; a second entry would show the program
    // twice in the menus and outlive the package.
    std::string exec;
    if (!installed_entry(d, std::string(PACKAGE_DESKTOP_ID), &exec))
      return boxes.fail(fmt::format("関連付けを登録できません。\n\nパッケージのデスクトップエントリ {} が見つかりません。\n"
                                    "パッケージを入れ直してからお試しください。",
                                    PACKAGE_DESKTOP_ID));
    command = exec;
  } else {
    command = open_command(exe);
  }
  if (!command) return boxes.fail(*unregistrable(exe));
  if (d.data_home.empty() || d.config_home.empty())
    return boxes.fail("関連付けを登録できません。\n\nホームフォルダ（HOME）も XDG_DATA_HOME・XDG_CONFIG_HOME も\n"
                      "設定されていないため、書き込む場所がわかりません。");
  const std::string apps = applications(d.data_home);
  const std::string entry = files::join(apps, std::string(DESKTOP_ID));
  std::string step = entry;
  try {
    if (!packaged) write_entry(exe, entry, *command, d);
    step = files::join(d.config_home, "mimeapps.list");
    const std::string id = packaged ? std::string(PACKAGE_DESKTOP_ID) : std::string(DESKTOP_ID);
    auto first = [&id](std::vector<std::string>& l) {
      std::erase(l, id);
      l.insert(l.begin(), id);
    };
    auto gone = [&id](std::vector<std::string>& l) { std::erase(l, id); };
    ListMemory memory;
    edit_mimeapps_file(
        step,
        [&](std::string t, std::string_view mime) {
          t = key_file::edit_list(t, DEFAULTS, mime, first);
          t = key_file::edit_list(t, ADDED, mime, first);
          return key_file::edit_list(t, REMOVED, mime, gone);
        },
        &memory);
    // Where a desktop's own list names a default for our types, ours goes first there too,
    // or the desktop would go on opening .md with the other program.
    for (const auto& path : desktop_mimeapps(d)) {
      step = path;
      edit_mimeapps_file(
          path,
          [&](std::string t, std::string_view mime) {
            if (!key_file::list(t, DEFAULTS, mime).empty()) t = key_file::edit_list(t, DEFAULTS, mime, first);
            return key_file::edit_list(t, REMOVED, mime, gone);
          },
          &memory);
    }
    memory.save();
  } catch (const std::exception& e) {
    return boxes.fail(fmt::format("関連付けを登録できません。\n\n{}\n\n{}\n\n書き込み権限があるか確かめてください。", step, e.what()));
  }
  if (!packaged) update_desktop_database(apps);
  return boxes.info(fmt::format(texts::REGISTERED, *command));
}

int unregister(host::MessageBoxes& boxes) {
  const XdgDirs d = xdg_dirs();
  const bool packaged = packaged_program();  // the package's entry and icon are the package's
  if (!d.data_home.empty() && !packaged) {
    const std::string entry = files::join(applications(d.data_home), std::string(DESKTOP_ID));
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(entry.c_str());
    const std::string icon = icon_path(d.data_home);
    if (::lstat(icon.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(icon.c_str());
  }
  if (!d.config_home.empty()) {
    const std::string id = our_desktop_id();
    auto gone = [&id](std::vector<std::string>& l) { std::erase(l, id); };
    auto take_out = [&](std::string t, std::string_view mime) {
      t = key_file::edit_list(t, DEFAULTS, mime, gone);
      return key_file::edit_list(t, ADDED, mime, gone);
    };
    std::vector<std::string> lists = desktop_mimeapps(d);
    lists.push_back(files::join(d.config_home, "mimeapps.list"));
    ListMemory memory;
    for (const auto& path : lists) {
      try {
        const std::optional<std::string> now = read_list(path);
        if (const auto before = memory.before(path, now)) {
          // As register found it; an entry of ours from before (an older registration) goes too.
          std::optional<std::string> back = *before;
          if (back)
            for (const auto mime : MIME_TYPES) back = take_out(std::move(*back), mime);
          put_list(path, back);
        } else {
          edit_mimeapps_file(path, take_out);
        }
        memory.forget(path);
      } catch (const std::exception&) {
        // Left as it was; the confirmation follows all the same.
      }
    }
    memory.save();
  }
  if (!d.data_home.empty() && !packaged && files::is_dir(applications(d.data_home))) update_desktop_database(applications(d.data_home));
  return boxes.info(std::string(texts::UNREGISTERED));
}

json association_info() {
  const XdgDirs d = xdg_dirs();
  if (d.config_home.empty() || d.data_home.empty()) return {{"available", false}};
  json r;
  r["available"] = true;
  const auto mine = read_key_file(files::join(d.config_home, "mimeapps.list"));
  const auto users = mine ? key_file::list(*mine, DEFAULTS, "text/markdown") : std::vector<std::string>{};
  r["user_choice"] = users.empty() ? json(nullptr) : json(progid_of(users.front()));
  const auto in_force = effective_default(d, "text/markdown");
  r["progid"] = in_force ? json(progid_of(*in_force)) : json(nullptr);
  const std::string our_id = our_desktop_id();
  r["ours"] = progid_of(our_id);
  const auto our_entry = installed_entry(d, our_id);
  const auto our_text = our_entry ? read_key_file(*our_entry) : std::nullopt;
  const auto our_exec = our_text ? key_file::value(*our_text, "Desktop Entry", "Exec") : std::nullopt;
  r["our_command"] = our_exec ? json(key_file::unescape(*our_exec)) : json(nullptr);
  std::string command;
  if (in_force) installed_entry(d, *in_force, &command);
  r["command"] = command.empty() ? json(nullptr) : json(command);
  const std::string target = command_exe(command);
  r["target"] = target.empty() ? json(nullptr) : json(target);
  r["matches"] = same_path(target, app::folders().executable);
  return r;
}

std::string command_exe(std::string_view command) {
  const auto args = key_file::exec_args(command);
  if (args.empty()) return "";
  const std::string& exe = args.front();
  if (exe.find('/') != std::string::npos) return exe;
  for (const auto& dir : colon_list(env("PATH"))) {
    const std::string p = files::join(dir, exe);
    if (::access(p.c_str(), X_OK) == 0 && files::is_file(p)) return p;
  }
  return exe;
}

bool same_path(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace pennoak::shell
