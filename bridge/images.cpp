/*
 * Places dropped images beside a document, turns image files into data URIs, and passes requests
 * to open, reveal or pick something on to the desktop. A drop goes through a cleaned file name, a
 * comparison with the file already there and then an exclusive create, so an existing file is
 * reused or left alone but not overwritten. The link returned is relative to the document's
 * folder, which is why the document must have been saved first. Paths coming from the page mostly
 * pass through local_path, so file: addresses work as well as plain paths.
 */
#include "bridge/images.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "bridge/intake.h"
#include "common/ocr_thread.h"
#include "bridge/ops.h"
#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/image_file.h"
#include "common/text.h"
#include "platform/texts.h"

namespace pennoak::bridge {
namespace {

// Returns the 16 raw digest bytes, not hex text. They serve only to compare two contents in
// same_bytes.
std::string md5(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

json fail(std::string message) { return {{"ok", false}, {"message", std::move(message)}}; }

}  // namespace

// The steps depend on their order: separators are unified, the last part is cut out, forbidden
// characters are replaced, and only then are the empty name and missing extension filled in.
// "C:\pics\a?b" becomes "C:/pics/a?b", then "a?b", "a_b" and finally "a_b.png".
std::string safe_name(std::string_view name_in) {
  std::string name = name_in.empty() ? "image.png" : std::string(name_in);
  for (char& c : name)
    if (c == '\\') c = '/';
  // A name ending in a separator leaves an empty part here, which the test further down turns into
  // "image.png".
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  for (char& c : name) {
    // Where char is signed, bytes of UTF-8 characters are negative and would count as below 0x20.
    // The cast keeps Japanese names from turning into underscores.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  name = text::trim(text::utf8_replace(name));
  if (name.empty()) name = "image.png";
  if (files::extension(name).empty()) name += ".png";
  return name;
}

// "img/a.png" with n = 3 gives "img/a_3.png". The numbering starts at 2 because the plain name
// counts as the first.
std::string numbered_path(const std::string& path, int n) {
  if (n < 2) return path;
  return files::join(files::parent(path), files::stem(path) + "_" + std::to_string(n) + files::extension(path));
}

bool same_bytes(const std::string& path, std::string_view blob) {
  // The size is compared first, so a file of another length is ruled out without being read. A
  // missing or unreadable file counts as different.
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
  // Works on the text of the paths and does not touch the disk. From "/d", "/d/img/a.png" gives
  // "img/a.png", while "/e/a.png" gives "../e/a.png" and is returned as "/e/a.png". The result is
  // empty when the two cannot be related, for instance when just one is absolute.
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
  // Made absolute before the parent is taken, so a bare file name also has a folder.
  const std::string base_dir = files::parent(files::absolute(doc_path));
  if (!files::is_dir(base_dir)) return fail("文書のフォルダが見つかりません");
  const std::string target = files::join(image_folder(base_dir), [](std::string n) { return n.starts_with('.') ? "_" + n : n; }(safe_name(a.str(1))));  // never "..", never hidden
  // Dropping the same image again links to the existing file and writes nothing. Just the
  // unnumbered name is compared here.
  if (same_bytes(target, bytes)) {
    const std::string rel = text::utf8_replace(relative_to(base_dir, target));
    return {{"ok", true}, {"rel", rel}, {"copied", false}, {"message", "同じ画像がすでにあります: " + rel}};
  }
  try {
    files::make_dirs(image_folder(base_dir));
    // The name is claimed by creating the file: two drops of the same name at once get two files.
    std::string path = target;
    // create_new_file returning false means the name is taken, and the next number is tried:
    // a.png, a_2.png, a_3.png. The name is always built from `target`, not from the last attempt,
    // which would give a_2_3.png. Other failures arrive as FsError and end the loop.
    for (int n = 2; !files::create_new_file(path, bytes); ++n) {
      if (n > 100000) throw FsError::from_errno(EEXIST, target);
      path = numbered_path(target, n);
    }
    const std::string rel = text::utf8_replace(relative_to(base_dir, path));
    return {{"ok", true}, {"rel", rel}, {"copied", true}, {"message", "img に取り込みました: " + rel}};
  } catch (const FsError& e) {
    return fail(std::string("画像を置けません: ") + e.what());
  }
}

json op_image_data_uri(Api&, const Args& a) {
  json out = json::object();
  const auto paths = a.str_list(0);
  // The limit counts paths, including those that are skipped. A path that is left out has no key
  // in the reply, and that is how the page learns that there is no image for it.
  for (std::size_t i = 0; i < paths.size() && i < DATA_URI_MAX_PATHS; ++i) {
    // A document names these paths: only what is an image by its content leaves the host.
    const std::string p = local_path(paths[i]);
    if (p.empty()) continue;
    const auto bytes = read_image(p, DATA_URI_MAX_BYTES);
    if (!bytes) continue;
    std::string type = mime_type_for(p);
    // The content has already been accepted as an image, so an extension that says otherwise is
    // overruled: a PNG named "a.pdf" gets its type from its bytes.
    if (!type.starts_with("image/")) type = image_type_of(*bytes);
    // The key is the path exactly as the page sent it, not the converted one, so the page can find
    // its own spelling again.
    out[paths[i]] = "data:" + type + ";base64," + base64::encode(*bytes);
  }
  return out;
}

json op_open_external(Api& api, const Args& a) {
  const std::string p = local_path(a.str(0));
  // An empty path is kept from files::absolute, so it stays empty and is refused below.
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
    // Tried from the most exact to the least: a folder is opened, a file is shown selected, and
    // for something that no longer exists its parent folder is opened. It fails only when the
    // parent is gone too.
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
  return {{"ok", true}, {"message", std::string(texts::REVEALED)}};
}

json op_pick_folder(Api& api, const Args& a) {
  platform::FileDialog d;
  d.title = "フォルダを選ぶ";
  const std::string dir = local_path(a.str(0));
  if (!dir.empty() && files::is_dir(dir)) d.directory = dir;
  const auto chosen = api.dialogs().pick_folder(d);
  // Cancelling gives null and a choice gives a string, so the page needs no further field to tell
  // them apart.
  if (!chosen || chosen->empty() || chosen->front().empty()) return nullptr;
  return text::utf8_replace(chosen->front());
}

json op_log(Api& api, const Args& a) {
  const std::string name = a.str(0);
  const auto ms = a.number(1);
  // Text is passed without quotes, null becomes empty, and other values are written as JSON, so an
  // object still arrives in the log as one string.
  const std::string detail = a.at(2).is_string() ? a.at(2).get<std::string>() : a.at(2).is_null() ? "" : a.at(2).dump();
  if (api.services().log_from_page) return api.services().log_from_page(name, ms, detail);
  return "ok";
}

}  // namespace pennoak::bridge
