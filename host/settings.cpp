/*
 * Builds a Config by starting from the defaults and overwriting only what the file gives in a
 * usable form. load_config gets decoded text from read_settings_text, parses it as INI and hands
 * the values found to the readers, which answer the current value or an empty result for what they
 * cannot use. A file that cannot be read or parsed leaves the defaults in force and puts the
 * reason in state.
 */
#include "host/settings.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"

namespace pennoak::host {
namespace {

std::string word(std::string_view t) { return text::lower(text::trim(t)); }

bool one_of(const std::string& w, std::initializer_list<std::string_view> words) {
  for (auto x : words)
    if (w == x) return true;
  return false;
}

// Removes the whole run of c at both ends and keeps inner ones: with c as x, "xxaxbx" gives "axb".
// A string of nothing but c becomes empty.
std::string strip_char(std::string s, char c) {
  const auto a = s.find_first_not_of(c);
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(c);
  return s.substr(a, b - a + 1);
}

}  // namespace

bool _as_bool(std::string_view t, bool current) {
  const std::string w = word(t);
  if (one_of(w, {"はい", "yes", "y", "true", "on", "1"})) return true;
  if (one_of(w, {"いいえ", "no", "n", "false", "off", "0"})) return false;
  return current;
}

bool _as_keep(std::string_view t, bool current) {
  const std::string w = word(t);
  if (one_of(w, {"保存する", "保存", "keep", "reuse", "はい", "yes", "true", "on", "1"})) return true;
  if (one_of(w, {"使い捨て", "毎回作成", "temp", "いいえ", "no", "false", "off", "0"})) return false;
  return current;
}

std::optional<int> _as_pos(std::string_view t, std::optional<int> current) {
  const std::string w = word(t);
  if (one_of(w, {"center", "centre", "中央", "まんなか", "真ん中"})) return std::nullopt;
  // strtod would also take "inf", "nan" and hexadecimal, so the characters are checked first.
  if (w.empty() || w.find_first_not_of("0123456789+-.e") != std::string::npos) return current;
  char* end = nullptr;
  const double v = std::strtod(w.c_str(), &end);
  // The whole word must be consumed, which refuses "12-3"; an overflow to infinity such as "1e999"
  // also keeps the current value.
  if (end != w.c_str() + w.size() || !std::isfinite(v)) return current;
  const double cut = std::trunc(v);
  // The value is held between 0 and the int maximum before the cast, which is undefined out of
  // range: "12.7" gives 12, "-5" gives 0, "1e10" gives the maximum.
  if (cut <= 0) return 0;
  return cut >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(cut);
}

std::string _as_folder(std::string_view t) {
  std::string s = text::trim(t);
  if (s.empty()) return "";
  s = strip_char(strip_char(s, '"'), '\'');
  return text::trim(s);
}

// Splits, cleans and removes repeats in order of first appearance: "*.md; TXT, .md" gives ".md"
// and ".txt". Empty pieces between neighbouring separators vanish.
std::vector<std::string> parse_exts(std::string_view t) {
  std::vector<std::string> out;
  if (!text::is_valid_utf8(t)) return out;
  std::string piece;
  const auto flush = [&] {
    std::string p = text::trim(piece);
    piece.clear();
    p = strip_char(strip_char(p, '"'), '\'');
    p.erase(0, p.find_first_not_of('*') == std::string::npos ? p.size() : p.find_first_not_of('*'));
    p = text::lower(p);
    if (p.empty()) return;
    if (p[0] != '.') p.insert(0, ".");
    for (const auto& e : out)
      if (e == p) return;
    out.push_back(p);
  };
  // next_code_point moves i past one character, so the full-width separators are matched whole and
  // other characters are copied with all their bytes.
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t at = i;
    const char32_t cp = text::next_code_point(t, i);
    if (text::is_space(cp) || cp == U',' || cp == U';' || cp == U'、' || cp == U'，') {
      flush();
    } else {
      piece.append(t.substr(at, i - at));
    }
  }
  flush();
  return out;
}

std::optional<std::string> read_settings_text(const std::string& path) {
  std::string data;
  try {
    data = files::read_file(path, 16u << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // UTF-8 is tried before code page 932 because UTF-8 bytes can often be decoded as 932 too,
  // giving wrong text without an error.
  if (data.starts_with("\xEF\xBB\xBF")) {
    const std::string rest = data.substr(3);
    if (text::is_valid_utf8(rest)) return rest;
  } else if (text::is_valid_utf8(data)) {
    return data;
  }
  return text::cp932_decode_strict(data);
}

Config load_config(const std::string& path, bool* applied) {
  Config c;
  // Cleared first so that every early return reports the file as not applied.
  if (applied) *applied = false;
  if (!files::exists(path)) return c;
  const auto content = read_settings_text(path);
  if (!content) {
    c.state = "読めませんでした: " + path;
    return c;
  }
  ini::Document doc;
  try {
    doc = ini::parse(*content, path);
  } catch (const ini::ParseError& e) {
    c.state = std::string("読み込みに失敗しました（既定値で動作）: ") + e.what();
    return c;
  }
  const auto get = [&](std::vector<std::string_view> keys) { return doc.lookup(CONFIG_SECTIONS, keys); };
  if (auto v = get({"log", "計測ログ", "ログ"})) c.log_enabled = _as_bool(*v, c.log_enabled);
  // A blank folder value leaves the default in place.
  if (auto v = get({"log_dir", "ログ出力先"}); v && !_as_folder(*v).empty()) c.log_dir = _as_folder(*v);
  if (auto v = get({"webview_profile", "WebView2プロファイル", "プロファイル"})) c.keep_profile = _as_keep(*v, c.keep_profile);
  if (auto v = get({"window_x", "ウィンドウX", "位置X"})) c.window_x = _as_pos(*v, c.window_x);
  if (auto v = get({"window_y", "ウィンドウY", "位置Y"})) c.window_y = _as_pos(*v, c.window_y);
  if (auto v = get({"grep_exts", "Grepの拡張子"})) {
    auto exts = parse_exts(*v);
    if (!exts.empty()) c.grep_exts = std::move(exts);
  }
  if (auto v = get({"profile_dir", "プロファイルフォルダ"}); v && !_as_folder(*v).empty()) c.profile_dir = _as_folder(*v);
  c.state = "読み込みました: " + path;
  if (applied) *applied = true;
  return c;
}

}  // namespace pennoak::host
