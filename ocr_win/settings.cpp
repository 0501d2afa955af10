/*
 * Finds the program's settings file, decodes it and turns two of its values into a scale and a
 * switch. Nothing is cached, so an edit takes effect on the next call. Trouble with finding,
 * reading or parsing the file ends as nullopt, which scale_from and english_from turn into their
 * defaults, 1.0 and on.
 */
#include "ocr_win/settings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"
#include "common/user_folders.h"

namespace pennoak::ocr_win {

std::string settings_path() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  const std::string exe(buf, static_cast<std::size_t>(n));
  try {
    return files::join(user_folders::for_program(files::parent(exe), user_folders::Kind::config), files::stem(files::file_name(exe)) + ".ini");
  } catch (const user_folders::NoHome&) {
    return "";  // no settings file to read
  }
}

std::optional<std::string> ini_value_in(std::string_view data, const std::vector<std::string_view>& keys) {
  std::optional<std::string> content;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // UTF-8 is tried first, and CP932 only for bytes that are not valid UTF-8.
  if (text::is_valid_utf8(data)) {
    content = std::string(data);
  } else {
    content = text::cp932_decode_strict(data);
  }
  if (!content) return std::nullopt;
  try {
    return ini::parse(*content, "settings").lookup({"settings", "設定"}, keys);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> _ini_value(const std::vector<std::string_view>& keys) {
  try {
    const std::string path = settings_path();
    if (path.empty() || !files::is_file(path)) return std::nullopt;
    return ini_value_in(files::read_file(path, 16u << 20), keys);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double scale_from(const std::optional<std::string>& value) {
  if (!value) return 1.0;
  const std::string t = text::trim(*value);
  if (t.empty()) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The whole trimmed text must be a number: "2x" and "inf" give 1.0, while "0.5" is raised to 1.0
  // and "9" lowered to 4.0.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return 1.0;
  return std::clamp(v, 1.0, 4.0);
}

bool english_from(const std::optional<std::string>& value) {
  if (!value) return true;
  // Trimmed and lowercased first, so " Off " matches; an empty value matches nothing and leaves
  // English on.
  const std::string w = text::lower(text::trim(*value));
  for (std::string_view off : {"いいえ", "no", "false", "off", "0", "しない"})
    if (w == off) return false;
  return true;
}

}  // namespace pennoak::ocr_win
