// Local copies: the report's text and images in a folder per report, at most 30 folders.
#include <fcntl.h>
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
  if (!set.empty()) return files::expand_env(set);
  std::string base;
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) base = v;
  else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = files::join(h, ".local/share");
  else base = "/tmp";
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
  const std::string root = save_dir(cfg);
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
    made = !folder.empty() && own_dir(folder) && write_all(files::join(folder, "本文.txt"), crlf).empty();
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
  prune(root);
  return s;
}

void prune(const std::string& root, std::size_t keep) {
  static const std::regex copy_folder(R"(^\d{8}_\d{6}_.+$)");
  std::vector<std::string> names;
  try {
    for (const std::string& n : files::list_dir(root)) {
      struct stat st{};
      // In a shared folder another user's copies are theirs to keep.
      if (std::regex_match(n, copy_folder) && ::lstat(files::join(root, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == ::geteuid())
        names.push_back(n);
    }
  } catch (const std::exception&) {
    return;
  }
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + keep < names.size(); ++i) files::remove_all_quietly(files::join(root, names[i]));
}

}  // namespace pennoak::feedback
