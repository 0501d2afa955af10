#include "bridge/images.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "bridge/intake.h"
#include "bridge/ocr_thread.h"
#include "bridge/ops.h"
#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"

namespace pennoak::bridge {
namespace {

std::string md5(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

json fail(std::string message) { return {{"ok", false}, {"message", std::move(message)}}; }

bool starts(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// An SVG is text, so anything could pass for one by name: it must be UTF-8 with no NUL, and
// its first element, after an XML declaration, comments and a doctype, must be <svg>. A head
// of the file (`whole` false) may end inside a character.
bool is_svg(std::string_view bytes, bool whole) {
  if (bytes.find('\0') != std::string_view::npos) return false;
  if (whole ? !text::is_valid_utf8(bytes) : text::utf8_valid_prefix(bytes) + 3 < bytes.size()) return false;
  std::size_t i = starts(bytes, "\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (i < bytes.size() && std::string_view(" \t\r\n").find(bytes[i]) != std::string_view::npos) ++i;
    const std::string_view rest = bytes.substr(i);
    std::string_view close;
    if (rest.starts_with("<?")) close = "?>";
    else if (rest.starts_with("<!--")) close = "-->";
    else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) close = ">";
    else break;
    const std::size_t end = rest.find(close, 2);
    if (end == std::string_view::npos) return false;
    i += end + close.size();
  }
  const std::string_view rest = bytes.substr(i);
  return rest.starts_with("<svg") && rest.size() > 4 && std::string_view(" \t\r\n>/").find(rest[4]) != std::string_view::npos;
}

std::string type_of(std::string_view b, bool whole) {
  if (starts(b, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
  if (starts(b, "BM") && b.size() >= 26) return "image/bmp";
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4))) return "image/tiff";
  if (starts(b, std::string_view("\0\0\1\0", 4)) && b.size() >= 22) return "image/vnd.microsoft.icon";
  if (starts(b, "ftyp", 4)) {
    if (starts(b, "avif", 8) || starts(b, "avis", 8)) return "image/avif";
    if (starts(b, "heic", 8) || starts(b, "heix", 8) || starts(b, "mif1", 8)) return "image/heic";
  }
  if (is_svg(b, whole)) return "image/svg+xml";
  return "";
}

// Reads into bytes[from, bytes.size()); false when the file ends first or cannot be read.
bool read_range(int fd, std::string& bytes, std::size_t from) {
  while (from < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + from, bytes.size() - from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string image_type_of(std::string_view bytes) { return type_of(bytes, true); }

std::optional<std::string> read_image(const std::string& path, std::uint64_t limit) {
  // Non-blocking, so that opening a FIFO returns at once; fstat then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A /proc file reports size 0 and would read as anything: an empty file is no image.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  // The head decides before the rest is read: a file that is no image is never read whole.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string bytes(std::min<std::size_t>(size, 4096), '\0');
  if (!read_range(fd, bytes, 0) || type_of(bytes, bytes.size() == size).empty()) return std::nullopt;
  const std::size_t head = bytes.size();
  bytes.resize(size);
  if (!read_range(fd, bytes, head) || image_type_of(bytes).empty()) return std::nullopt;
  return bytes;
}

std::string safe_name(std::string_view name_in) {
  std::string name = name_in.empty() ? "image.png" : std::string(name_in);
  for (char& c : name)
    if (c == '\\') c = '/';
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  name = text::trim(text::utf8_replace(name));
  if (name.empty()) name = "image.png";
  if (files::extension(name).empty()) name += ".png";
  return name;
}

std::string unique_path(const std::string& path) {
  if (!files::exists(path)) return path;
  const std::string dir = files::parent(path);
  const std::string stem = files::stem(path), ext = files::extension(path);
  for (int n = 2;; ++n) {
    const std::string candidate = files::join(dir, stem + "_" + std::to_string(n) + ext);
    if (!files::exists(candidate)) return candidate;
  }
}

bool same_bytes(const std::string& path, std::string_view blob) {
  const auto size = files::file_size(path);
  if (!size || *size != blob.size()) return false;
  try {
    return md5(files::read_file(path)) == md5(blob);
  } catch (const std::exception&) {
    return false;
  }
}

std::string image_folder(const std::string& base_dir) { return files::join(base_dir, IMAGE_SUBDIR); }

std::string relative_to(const std::string& base_dir, const std::string& path) {
  const std::filesystem::path rel = std::filesystem::path(path).lexically_relative(base_dir);
  const std::string r = rel.generic_string();
  if (r.empty() || r.starts_with("..")) return std::filesystem::path(path).generic_string();
  return r;
}

std::string mime_type_for(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},  {".jpe", "image/jpeg"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},     {".webp", "image/webp"},  {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"},
      {".avif", "image/avif"}, {".heic", "image/heic"},   {".pdf", "application/pdf"},
  };
  const auto it = table.find(text::lower_ascii(files::extension(name)));
  return it == table.end() ? "image/png" : it->second;
}

json op_drop_image(Api&, const Args& a) {
  const std::string doc_path = local_path(a.str(0));
  if (doc_path.empty()) return fail("先に文書を保存してください（保存すると相対パスを作れます）");
  std::string bytes;
  try {
    bytes = base64::decode(a.str(2));
  } catch (const std::invalid_argument& e) {
    return fail(std::string("画像を読み取れません: ") + e.what());
  }
  if (bytes.empty()) return fail("画像の中身が空です");
  const std::string base_dir = files::parent(files::absolute(doc_path));
  if (!files::is_dir(base_dir)) return fail("文書のフォルダが見つかりません");
  const std::string target = files::join(image_folder(base_dir), [](std::string n) { return n.starts_with('.') ? "_" + n : n; }(safe_name(a.str(1))));  // never "..", never hidden
  if (same_bytes(target, bytes)) {
    const std::string rel = text::utf8_replace(relative_to(base_dir, target));
    return {{"ok", true}, {"rel", rel}, {"copied", false}, {"message", "同じ画像がすでにあります: " + rel}};
  }
  try {
    files::make_dirs(image_folder(base_dir));
    const std::string path = unique_path(target);
    files::write_file_atomic(path, bytes);
    const std::string rel = text::utf8_replace(relative_to(base_dir, path));
    return {{"ok", true}, {"rel", rel}, {"copied", true}, {"message", "img に取り込みました: " + rel}};
  } catch (const FsError& e) {
    return fail(std::string("画像を置けません: ") + e.what());
  }
}

json op_image_data_uri(Api&, const Args& a) {
  json out = json::object();
  const auto paths = a.str_list(0);
  for (std::size_t i = 0; i < paths.size() && i < DATA_URI_MAX_PATHS; ++i) {
    // A document names these paths: only what is an image by its content leaves the host.
    const std::string p = local_path(paths[i]);
    if (p.empty()) continue;
    const auto bytes = read_image(p, DATA_URI_MAX_BYTES);
    if (!bytes) continue;
    std::string type = mime_type_for(p);
    if (!type.starts_with("image/")) type = image_type_of(*bytes);
    out[paths[i]] = "data:" + type + ";base64," + base64::encode(*bytes);
  }
  return out;
}

json op_open_external(Api& api, const Args& a) {
  const std::string p = local_path(a.str(0));
  const std::string path = p.empty() ? "" : files::absolute(p);
  if (path.empty() || !files::is_file(path)) return fail("ファイルが見つかりません: " + text::utf8_replace(path));
  try {
    platform::Shell* shell = &api.shell();
    ocr_thread([shell, path] { shell->open_default(path); }, 20.0, "起動");
    return {{"ok", true}, {"message", "開きました: " + text::utf8_replace(files::file_name(path))}};
  } catch (const std::exception& e) {
    return fail(std::string("開けません: ") + e.what());
  }
}

json op_reveal(Api& api, const Args& a) {
  const std::string raw = a.str(0);
  if (raw.empty()) return fail("その場所は見つかりません");
  const std::string path = files::absolute(raw);
  try {
    if (files::is_dir(path)) {
      api.shell().reveal(path, false);
    } else if (files::exists(path)) {
      api.shell().reveal(path, true);
    } else if (files::is_dir(files::parent(path))) {
      api.shell().reveal(files::parent(path), false);
    } else {
      return fail("その場所は見つかりません");
    }
  } catch (const std::exception& e) {
    return fail(std::string("開けません: ") + e.what());
  }
  return {{"ok", true}, {"message", "エクスプローラーで開きました"}};
}

json op_pick_folder(Api& api, const Args& a) {
  platform::FileDialog d;
  d.title = "フォルダを選ぶ";
  const std::string dir = local_path(a.str(0));
  if (!dir.empty() && files::is_dir(dir)) d.directory = dir;
  const auto chosen = api.dialogs().pick_folder(d);
  if (!chosen || chosen->empty() || chosen->front().empty()) return nullptr;
  return text::utf8_replace(chosen->front());
}

json op_log(Api& api, const Args& a) {
  const std::string name = a.str(0);
  const auto ms = a.number(1);
  const std::string detail = a.at(2).is_string() ? a.at(2).get<std::string>() : a.at(2).is_null() ? "" : a.at(2).dump();
  if (api.services().log_from_page) return api.services().log_from_page(name, ms, detail);
  return "ok";
}

}  // namespace pennoak::bridge
