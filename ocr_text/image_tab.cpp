#include "ocr_text/image_tab.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "platform/texts.h"

namespace pennoak::bridge {

json new_tab(const std::string& path, const std::string& text) {
  const std::string name = text::utf8_replace(files::file_name(path));
  json p;
  p["name"] = files::stem(name) + ".md";
  p["path"] = nullptr;
  p["text"] = text;
  p["encoding"] = "utf-8";
  p["source"] = name;
  json list = json::array();
  list.push_back(std::move(p));
  return list;
}

std::string image_kind(const std::string& path) {
  std::string head;
  try {
    head = files::read_head(path, 16);
  } catch (const std::exception&) {
    return "";
  }
  const auto starts = [&](std::string_view magic) { return std::string_view(head).starts_with(magic); };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "PNG";
  if (starts("\xFF\xD8\xFF"sv)) return "JPEG";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "GIF";
  if (starts("BM"sv)) return "BMP";
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "TIFF";
  return "";
}

std::string image_alt(const std::string& name) {
  // Balanced brackets may stand in an alt text as they are (and the preview keeps them);
  // an unmatched one would end it early or leave it open, so it is escaped.
  std::vector<bool> escape(name.size(), false);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '[') {
      open.push_back(i);
    } else if (name[i] == ']') {
      if (open.empty()) escape[i] = true;
      else open.pop_back();
    }
  }
  for (const std::size_t i : open) escape[i] = true;
  std::string alt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A backslash escapes the punctuation after it (or the closing bracket at the end).
    const char next = i + 1 < name.size() ? name[i + 1] : ']';
    if (escape[i] || (c == '\\' && std::ispunct(static_cast<unsigned char>(next)))) alt += '\\';
    // A line break would end the image line.
    alt += c == '\n' || c == '\r' ? ' ' : c;
  }
  return alt;
}

std::string file_uri(const std::string& path) {
  std::string rest = path, out = "file://";
  if (rest.starts_with("//")) {
    // A network path: the server stays as it is, the share and the rest are encoded.
    const auto slash = rest.find('/', 2);
    out += rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  } else if (!rest.starts_with("/")) {
    out += "/";
  }
  for (const unsigned char c : rest) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

json image_page(const std::string& path, const std::string& kind, const std::string& recognised,
                const std::string& how, const std::string& note) {
  const std::string name = text::utf8_replace(files::file_name(path));
  std::string t = fmt::format(texts::OCR_IMAGE_HEAD, name, kind, how);
  t += "> **誤読が混じります。** すぐ下の画像と見比べてください。\n";
  if (!note.empty()) t += "> " + note + "\n";
  t += fmt::format("\n![{}]({})\n\n---\n\n", image_alt(name), file_uri(files::absolute(path)));
  t += recognised + "\n";
  return new_tab(path, t);
}

}  // namespace pennoak::bridge
