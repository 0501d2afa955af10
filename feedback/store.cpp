// Local copies: the report's text and images in a folder per report, marked as ours; at most
// 30 marked folders stay.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>

#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"

namespace pennoak::feedback {
namespace {

constexpr std::string_view FORBIDDEN = "\\/:*?\"<>|\r\n\t";

bool forbidden(char c) { return FORBIDDEN.find(c) != std::string_view::npos; }

std::string replace_runs(std::string_view s, bool (*bad)(char)) {
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (bad(c)) {
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::string strip_chars(std::string s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string folder_name(const std::string& app) {
  std::string ascii = strip_chars(replace_runs(app, [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_' && c != '.' && c != '-';
  }), "_");
  if (!ascii.empty()) return ascii;
  std::string loose = strip_chars(replace_runs(app, forbidden), " ._");
  return loose.empty() ? "app" : loose;
}

std::string mime_by_name(const std::string& name) {
  const std::string ext = text::lower_ascii(files::extension(name));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// A folder we may write into: ours, not a link. In a shared save_dir someone else's folder
// of the same name must not receive the report (nor a link lead it elsewhere).
bool own_dir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string write_all(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::strerror(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "通常のファイルではありません";
  }
  int err = 0;
  std::size_t done = 0;
  while (!err && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else if (n == 0) err = ENOSPC;
    else done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err) return "";
  ::unlink(path.c_str());  // a cut-short copy must not pass for the report
  return std::strerror(err);
}

namespace {

const std::regex& copy_name() {
  static const std::regex r(R"(^\d{8}_\d{6}_.+$)");
  return r;
}

// The place in the order of making that a marked copy folder records; nullopt for a folder
// that is not a copy of ours (no mark, a link, someone else's).
std::optional<unsigned long long> mark_of(const std::string& root, const std::string& name) {
  const std::string dir = files::join(root, name);
  if (!std::regex_match(name, copy_name()) || !own_dir(dir)) return std::nullopt;
  const std::string mark = files::join(dir, std::string(COPY_MARK));
  struct stat st{};
  if (::lstat(mark.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64) return std::nullopt;
  try {
    const std::string v = text::trim(files::read_file(mark, 64));
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The files a copy folder may hold: the mark, the text, the draft and the numbered images.
bool copy_file_name(const std::string& n) {
  static const std::regex image(R"(^\d{2,}_.+$)");
  return n == COPY_MARK || n == "本文.txt" || n == "問合せ.eml" || std::regex_match(n, image);
}

// Removes a copy folder when it holds only what a copy holds (regular files of those names);
// anything else there (a file the user put in, a folder, a link) keeps the whole folder.
bool remove_copy(const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = files::list_dir(dir);
  } catch (const std::exception&) {
    return false;
  }
  for (const std::string& n : names) {
    struct stat st{};
    if (!copy_file_name(n) || ::lstat(files::join(dir, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  for (const std::string& n : names)
    if (n != COPY_MARK) ::unlink(files::join(dir, n).c_str());
  ::unlink(files::join(dir, std::string(COPY_MARK)).c_str());
  return ::rmdir(dir.c_str()) == 0;
}

// The next place in the order of making: one past the highest mark in the folder.
unsigned long long next_mark(const std::string& root) {
  unsigned long long top = 0;
  try {
    for (const std::string& n : files::list_dir(root))
      if (auto m = mark_of(root, n)) top = std::max(top, *m);
  } catch (const std::exception&) {
  }
  return top + 1;
}

}  // namespace

std::string clean_name(std::string_view name) {
  std::string n = text::trim(name);
  if (n.empty()) n = "image.png";
  n = replace_runs(n, forbidden);
  // A name of dots alone would name the folder itself or its parent.
  if (n.empty() || n.find_first_not_of('.') == std::string::npos) return "image.png";
  return n;
}

std::string save_dir(const Config& cfg) {
  const std::string set = text::trim(cfg.get("save_dir"));
  if (!set.empty()) {
    std::string dir = files::expand_env(set);
    if (dir == "~" || dir.starts_with("~/")) {
      std::string home;
      if (const char* h = std::getenv("HOME"); h && *h) home = h;
      else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
      if (!home.empty()) dir = home + dir.substr(1);
    }
    // A relative folder belongs to the program's user files, wherever it was started from:
    // beside a folder version, in a packaged program's data folder (never the system's).
    if (!dir.starts_with('/')) {
      const std::string here = hooks().here;
      if (!here.empty()) dir = files::join(user_folders::for_program(here, user_folders::Kind::data), dir);
    }
    return dir;
  }
  if (user_folders::packaged(hooks().here))
    return files::join(user_folders::for_program(hooks().here, user_folders::Kind::data), "feedback");
  // A folder version: an absolute $LOCALAPPDATA, else the XDG data folder; never a shared one.
  std::string base;
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v == '/') base = v;
  else base = user_folders::base(user_folders::Kind::data);
  if (base.empty()) throw user_folders::NoHome();
  return files::join(files::join(base, folder_name(app_name_of(cfg))), "feedback");
}

std::optional<Decoded> decode_image(const json& image) {
  Decoded d;
  d.name = clean_name(field(image, "name"));
  std::string data = field(image, "data");
  std::string uri_type;
  if (data.starts_with("data:")) {
    const std::size_t comma = data.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string head = data.substr(5, comma - 5);
    if (!text::lower_ascii(head).ends_with(";base64")) return std::nullopt;
    uri_type = text::trim(head.substr(0, head.size() - 7));
    data.erase(0, comma + 1);
  }
  try {
    d.bytes = base64::decode(data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  d.mime = text::trim(field(image, "mime"));
  if (d.mime.empty()) d.mime = uri_type;
  if (d.mime.empty()) d.mime = mime_by_name(d.name);
  return d;
}

Stored store(const Config& cfg, const json& payload, const std::string& subject, const std::string& body) {
  Stored s;
  std::string root;
  try {
    root = save_dir(cfg);
    // A packaged program's data folder is made private, as its other user files are.
    user_folders::made_for_program(hooks().here, user_folders::Kind::data);
  } catch (const user_folders::NoHome& e) {
    s.notes.push_back(std::string("控えを残せませんでした: ") + e.what());
    return s;
  }
  std::string kind;
  {
    const std::string k = text::trim(field(payload, "kind"));
    std::size_t i = 0;
    const std::string from = k.empty() ? std::string(KINDS[0]) : k;
    while (i < from.size()) {
      const std::size_t at = i;
      const char32_t c = text::next_code_point(from, i);
      if (text::is_space(c) || (c < 0x80 && forbidden(static_cast<char>(c)))) continue;
      kind.append(from, at, i - at);
    }
    if (kind.empty()) kind = "報告";
  }
  // Each report gets a folder of its own, made here and now: a second report in the same
  // second gets "_2", never the first one's folder.
  const std::string stamp = files::join(root, local_time("%Y%m%d_%H%M%S") + "_" + kind);
  std::string folder;
  std::string crlf;
  for (char c : subject + "\n\n" + body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  bool made = false;
  try {
    files::make_dirs(root);
    for (int n = 1; n < 1000 && folder.empty(); ++n) {
      const std::string candidate = n == 1 ? stamp : stamp + "_" + std::to_string(n);
      if (::mkdir(candidate.c_str(), 0777) == 0) folder = candidate;
      else if (errno != EEXIST) break;
    }
    made = !folder.empty() && own_dir(folder) &&
           write_all(files::join(folder, std::string(COPY_MARK)), std::to_string(next_mark(root)) + "\n").empty() &&
           write_all(files::join(folder, "本文.txt"), crlf).empty();
  } catch (const std::exception&) {
  }
  if (!made) {
    s.notes.push_back("控えを残せませんでした");
    return s;
  }
  s.folder = folder;
  const json* images = payload.is_object() && payload.contains("images") ? &payload["images"] : nullptr;
  std::uint64_t total = 0;
  if (images && images->is_array()) {
    std::size_t n = 0;
    for (const json& im : *images) {
      ++n;
      auto d = decode_image(im);
      if (!d) {
        s.notes.push_back("画像 " + std::to_string(n) + " を読み取れませんでした");
        continue;
      }
      if (d->bytes.empty()) continue;
      if (d->bytes.size() > IMAGE_LIMIT) {
        s.notes.push_back(d->name + " は大きすぎるので外しました");
        continue;
      }
      if (total + d->bytes.size() > TOTAL_LIMIT) {
        s.notes.push_back(d->name + " 以降は合計が大きすぎるので外しました");
        break;
      }
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%02zu_", n);
      const std::string path = files::join(folder, prefix + d->name);
      if (!write_all(path, d->bytes).empty()) {
        s.notes.push_back(d->name + " を控えに置けませんでした");
        continue;
      }
      total += d->bytes.size();
      s.files.push_back({path, d->name, d->mime});
    }
  }
  return s;
}

void prune(const std::string& root, std::size_t keep, const std::string& in_hand) {
  std::vector<std::pair<unsigned long long, std::string>> copies;
  try {
    for (const std::string& n : files::list_dir(root))
      if (auto m = mark_of(root, n)) copies.emplace_back(*m, n);
  } catch (const std::exception&) {
    return;
  }
  if (copies.size() <= keep) return;
  // Earliest made first; the names' time stamps are not trusted (a clock set back or ahead).
  std::sort(copies.begin(), copies.end());
  std::size_t over = copies.size() - keep;
  for (const auto& [mark, name] : copies) {
    if (over == 0) break;
    const std::string dir = files::join(root, name);
    if (!in_hand.empty() && dir == in_hand) continue;
    if (remove_copy(dir)) --over;
  }
}

}  // namespace pennoak::feedback
