#include "shell/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/app.h"
#include "common/user_folders.h"
#include "host/startup.h"
#include "shell/association.h"
#include "platform/texts.h"

namespace pennoak::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t LISTED_NAMES = 8;

[[noreturn]] void fail_errno(const std::string& path) { throw FsError(path + ": " + std::strerror(errno)); }

// What an install writes, and so all that an install over an earlier one replaces: the
// programs and the built-in files. Everything else in the folder (settings, the FAQ
// database, dictionaries, logs, caches, a page or component put beside the program) stays.
bool written_by_install(const std::string& name, const std::string& exe_name) {
  return name == exe_name || name == "pennoak-bridge" || name == "_internal";
}

bool is_page_name(const std::string& name) {
  const std::string n = text::lower_ascii(name);
  return n == "pennoak_page.html" || (n.starts_with("pennoak_page_v") && n.ends_with(".html"));
}

// Whether `folder` (not a link) holds one of our editor pages as a regular file.
bool holds_page(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  try {
    for (const auto& n : files::list_dir(folder))
      if (is_page_name(n) && ::lstat(files::join(folder, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  } catch (const std::exception&) {
  }
  return false;
}

bool lexically_within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner == outer || inner.starts_with(outer + "/");
}

// The path with the links of its existing part resolved, so that two spellings of one folder
// compare equal.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return ec ? files::absolute(path) : p.lexically_normal().string();
}

// Whether one folder lies inside the other (or is it), under either spelling.
bool overlaps(const std::string& a, const std::string& b) {
  const std::string ra = resolved(a), rb = resolved(b);
  return lexically_within(ra, rb) || lexically_within(rb, ra);
}

// A whole copy: every byte written, flushed to the disk and the sizes compared, so a full
// disk or a file-size limit ends in an error, not in a shorter file.
void copy_file_whole(const std::string& from, const std::string& to) {
  const int in = files::open_regular(from);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    fail_errno(from);
  }
  ::unlink(to.c_str());  // an old file or link of that name is replaced, not written through
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    fail_errno(to);
  }
  auto give_up = [&](const std::string& path) {
    const int e = errno ? errno : EIO;
    ::close(in);
    ::close(out);
    errno = e;
    fail_errno(path);
  };
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) give_up(from);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) give_up(to);
      done += put;
    }
  }
  struct stat written;
  if (::fsync(out) != 0 || ::fstat(out, &written) != 0) give_up(to);
  if (written.st_size != st.st_size) {
    errno = EIO;
    give_up(to);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::fchmod(out, st.st_mode & 07777);
  ::futimens(out, times);
  ::close(in);
  if (::close(out) != 0) fail_errno(to);
}

// Folders are merged into existing ones, links are copied as links; pipes, devices and
// sockets are refused rather than opened.
void copy_entry(const std::string& from, const std::string& to, bool follow) {
  struct stat st;
  if ((follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st)) != 0) fail_errno(from);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) throw FsError(from + ": " + ec.message());
    ::unlink(to.c_str());
    if (::symlink(link.c_str(), to.c_str()) != 0) fail_errno(to);
  } else if (S_ISDIR(st.st_mode)) {
    struct stat there;
    // Another copy running at the same time may have made it first.
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) fail_errno(to);
    if (::lstat(to.c_str(), &there) != 0) {
      fail_errno(to);
    } else if (!S_ISDIR(there.st_mode)) {
      throw FsError(to + ": フォルダではないものがあります");
    }
    for (const auto& name : files::list_dir(from)) copy_entry(files::join(from, name), files::join(to, name), false);
    ::chmod(to.c_str(), st.st_mode & 07777);
  } else if (S_ISREG(st.st_mode)) {
    copy_file_whole(from, to);
  } else {
    throw FsError(from + ": 通常のファイルでもフォルダでもないため写せません");
  }
}

// The entries of the old built-in folder `old_dir` that an install replaces: those the new
// built-in folder `bundle` (empty: none) also holds, and the earlier editor pages.
std::vector<std::string> shipped_or_pages(const std::string& old_dir, const std::string& bundle) {
  std::vector<std::string> shipped, out;
  try {
    if (!bundle.empty()) shipped = files::list_dir(bundle);
    for (const auto& n : files::list_dir(old_dir))
      if (is_page_name(n) || std::find(shipped.begin(), shipped.end(), n) != shipped.end()) out.push_back(n);
  } catch (const std::exception&) {
  }
  return out;
}

std::string names_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < LISTED_NAMES; ++i) out += (i ? "\n" : "") + names[i];
  if (names.size() > LISTED_NAMES) out += fmt::format("\nほか {} 件", names.size() - LISTED_NAMES);
  return out;
}

}  // namespace

std::string default_install_dir() {
  const std::string root = host::data_root();
  if (root.empty()) return "";
  // An install made where earlier versions put it is updated there, with the data beside it.
  const std::string earlier = files::join(root, "pennoak");
  struct stat st;
  if (::lstat(files::join(earlier, "pennoak").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      holds_page(files::join(earlier, "_internal")))
    return earlier;
  // Otherwise a folder of its own: $XDG_DATA_HOME/pennoak is where the packaged program keeps
  // its user's FAQ and dictionary, which a folder copy must neither take over nor mix with.
  return files::join(root, std::string(INSTALL_DIR_NAME));
}

bool single_file_build(const std::string& here, const std::string& bundle) {
  return !lexically_within(files::absolute(bundle), files::absolute(here));
}

bool is_root_path(const std::string& path) {
  const std::string abs = files::absolute(path);
  if (abs == "/") return true;
  // A mount point, also one the system lists under the path's resolved spelling.
  const std::string real = resolved(abs);
  if (real == "/") return true;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
    if (pos == std::string::npos) continue;
    const std::size_t end = line.find(' ', pos + 1);
    const std::string raw = line.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    std::string point;  // spaces and the like come as \ooo
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i + 1]))) {
        point += static_cast<char>(std::strtol(raw.substr(i + 1, 3).c_str(), nullptr, 8));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    if (point == abs || point == real) return true;
  }
  // A mount the list does not show: the folder's device differs from its parent's.
  struct stat self, up;
  if (::stat(abs.c_str(), &self) == 0 && ::stat(files::parent(abs).c_str(), &up) == 0)
    return self.st_dev != up.st_dev || (self.st_ino == up.st_ino);
  return false;
}

bool looks_like_install(const std::string& target, const std::string& exe_name) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  std::vector<std::string> names;
  try {
    names = files::list_dir(target);
  } catch (const std::exception&) {
    return false;
  }
  if (names.empty()) return true;
  // Only what an install leaves marks an earlier one: the executable as a regular file and
  // our page in _internal/ (or beside it). A folder that merely bears the program's name,
  // such as a source checkout, is not one.
  const std::string exe = files::join(target, exe_name);
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return holds_page(files::join(target, "_internal")) || holds_page(target);
}

std::vector<std::string> clear_dir(const std::string& target) {
  std::vector<std::string> names;
  try {
    names = files::list_dir(target);
  } catch (const std::exception&) {
    return {};  // missing: nothing to empty
  }
  return remove_entries(target, names);
}

std::vector<std::string> remove_entries(const std::string& target, const std::vector<std::string>& names) {
  std::vector<std::string> stayed;
  for (const auto& n : names) {
    const std::string p = files::join(target, n);
    std::error_code ec;
    fs::remove_all(fs::path(p), ec);  // does not follow links
    struct stat st;
    if (ec || ::lstat(p.c_str(), &st) == 0) stayed.push_back(n);
  }
  return stayed;
}

int install(host::MessageBoxes& boxes, const std::string& target_given) {
  const app::Folders& f = app::folders();
  const std::string exe = f.executable;
  const std::string here = f.here;
  const std::string exe_name = files::file_name(exe);
  // The package is the installation: its programs find their parts in the package's folder,
  // which a copy of the executables would not have.
  if (user_folders::packaged(here))
    return boxes.fail(fmt::format("このプログラムはシステムのパッケージで入っているため、--install は使えません。\n\n"
                                  "パッケージがそのままインストールです。.md をこのプログラムで開くには pennoak --register を、\n"
                                  "フォルダ版のコピーを作るには、ビルドしたフォルダの pennoak --install を使ってください。\n\n"
                                  "実行ファイル: {}",
                                  exe));
  const std::string chosen = target_given.empty() ? default_install_dir() : target_given;
  if (chosen.empty()) return boxes.fail(std::string("配置先を決められません。\n\n") + user_folders::NoHome().what());
  const std::string target = files::absolute(chosen);

  // The page profile of earlier versions lay inside the default install folder: it moves
  // out first, so that folder counts as empty again and the profile is kept.
  host::move_earlier_profile(f.base_name);

  if (same_path(here, target)) return register_exe(boxes, exe);
  if (is_root_path(target)) return boxes.fail(fmt::format(texts::INSTALL_ROOT_REFUSED, target));
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    const std::string h = files::absolute(home);
    if (lexically_within(h, target) || lexically_within(resolved(h), resolved(target)))
      return boxes.fail(fmt::format("配置先にホームフォルダやその上のフォルダは指定できません。\n\n{}\n\n"
                                    "例) pennoak --install ~/.local/share/pennoak",
                                    target));
  }
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return boxes.fail(fmt::format("配置先がリンクになっています。\n\n{}\n\n安全のため中断しました。リンクではないフォルダを指定してください。", target));
  const bool single = single_file_build(here, f.bundle);
  // A folder build inside its own target, or a target inside the program's folder, would
  // copy itself or delete itself.
  if (overlaps(target, here) && (!single || lexically_within(resolved(here), resolved(target))))
    return boxes.fail(fmt::format("配置先と配置元のフォルダが重なっています。\n\n配置元: {}\n配置先: {}\n\n"
                                  "配置元のフォルダの外にある、別のフォルダを指定してください。",
                                  here, target));
  // Copying where the copy cannot be registered would leave a program nothing starts.
  if (const auto why = unregistrable(files::join(target, exe_name))) return boxes.fail(*why);
  if (!looks_like_install(target, exe_name))
    return boxes.fail(fmt::format("配置先に別のファイルが入っています。\n\n{}\n\n安全のため中断しました。空のフォルダか、\n"
                                  "以前この操作で作ったフォルダを指定してください。",
                                  target));

  std::vector<std::string> replaced;
  try {
    if (::lstat(target.c_str(), &st) == 0)
      for (const auto& n : files::list_dir(target))
        if (written_by_install(n, exe_name)) replaced.push_back(n);
  } catch (const std::exception&) {
  }
  std::string deletion;
  if (!replaced.empty())
    deletion = "配置先の次のファイルは新しいものに置き換えられます。ほかのファイル（設定・FAQ・辞書・記録など）はそのまま残ります。\n" +
               names_list(replaced) + "\n\n";
  if (!boxes.confirm(fmt::format("{}を配置し、.md を関連付けます。\n\n配置元: {}\n配置先: {}\n\n{}続けますか？",
                                 single ? texts::INSTALL_WHAT_SINGLE : texts::INSTALL_WHAT_FOLDER, here, target, deletion)))
    return 1;

  // The old _internal/ gives up only what the new install writes there and the old built-in
  // pages; whatever else was put inside it (settings read from there, notes) stays.
  const std::string bundle_from = !single && files::is_dir(f.bundle) && !same_path(f.bundle, here) ? f.bundle : "";
  std::vector<std::string> stayed;
  for (const auto& n : replaced) {
    const std::string p = files::join(target, n);
    if (n == "_internal" && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!remove_entries(p, shipped_or_pages(p, bundle_from)).empty()) stayed.push_back(n);
    } else if (!remove_entries(target, {n}).empty()) {
      stayed.push_back(n);
    }
  }
  if (!stayed.empty())
    return boxes.fail(fmt::format(texts::INSTALL_CLEAR_FAILED, names_list(stayed)));
  const std::string copied = files::join(target, exe_name);
  try {
    files::make_dirs(target);
    copy_entry(exe, copied, true);
    if (!single) {
      const std::string bridge = files::join(here, "pennoak-bridge");
      if (files::is_file(bridge)) copy_entry(bridge, files::join(target, "pennoak-bridge"), true);
      // The built-in files travel whole; a linked _internal is copied as what it points to.
      if (!bundle_from.empty()) copy_entry(bundle_from, files::join(target, "_internal"), true);
    }
  } catch (const std::exception& e) {
    return boxes.fail(fmt::format(texts::INSTALL_FAILED, e.what()));
  }
  return register_exe(boxes, copied);
}

}  // namespace pennoak::shell
