// The report's subject and body, and the environment lines printed under it.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <ctime>

#include "common/text.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"

namespace pennoak::feedback {
namespace {

// LABELS and the `values` array in build_body follow this same order and are matched by index, so
// a new field has to go into all three.
const std::array<std::string_view, 5> FIELDS = {"app", "version", "feature", "kind", "title"};
const std::array<std::string_view, 5> LABELS = {"【対象アプリ名】", "【バージョン　】", "【対象機能　　】", "【種別　　　　】",
                                                "【標題　　　　】"};

// East Asian Width W, F and A, coarsely: the blocks a name on a Japanese desktop may use.
bool wide(char32_t c) {
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0x00A1, 0x00A1}, {0x00A4, 0x00A4}, {0x00A7, 0x00A8}, {0x00AA, 0x00AA}, {0x00AD, 0x00AE},
      {0x00B0, 0x00B4}, {0x00B6, 0x00BA}, {0x00BC, 0x00BF}, {0x00C6, 0x00C6}, {0x00D0, 0x00D0},
      {0x00D7, 0x00D8}, {0x00DE, 0x00E1}, {0x00E6, 0x00E6}, {0x00E8, 0x00EA}, {0x00EC, 0x00ED},
      {0x00F0, 0x00F0}, {0x00F2, 0x00F3}, {0x00F7, 0x00FA}, {0x00FC, 0x00FC}, {0x00FE, 0x00FE},
      {0x0300, 0x036F}, {0x0391, 0x03A9}, {0x03B1, 0x03C9}, {0x0401, 0x0401}, {0x0410, 0x044F},
      {0x0451, 0x0451}, {0x1100, 0x115F}, {0x2010, 0x2027}, {0x2030, 0x203E}, {0x2103, 0x2116},
      {0x2121, 0x2122}, {0x2160, 0x2179}, {0x2190, 0x21FF}, {0x2200, 0x22FF}, {0x2312, 0x2312},
      {0x231A, 0x231B}, {0x2329, 0x232A}, {0x2460, 0x24FF}, {0x2500, 0x257F}, {0x2580, 0x25FF},
      {0x2600, 0x27BF}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xE000, 0xF8FF}, {0xF900, 0xFAFF}, {0xFE00, 0xFE0F},
      {0xFE30, 0xFE4F}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0xFFFD, 0xFFFD}, {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}, {0xF0000, 0x10FFFD},
  };
  for (const auto& [a, b] : ranges)
    if (c >= a && c <= b) return true;
  return false;
}

// A run of spaces is only remembered, and written as one space when another character follows.
// Leading and trailing runs therefore vanish: " a  b " gives "a b".
std::string collapse_space(std::string_view s) {
  std::string out;
  bool in_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_code_point(s, i);
    if (text::is_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty: find would match at every position and the loop would
// not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

struct Report {
  std::string kind, app, version, feature, title;
};

// The form's values win; a blank kind becomes the first of KINDS, and a blank app, version or
// screen falls back to the stored identity.
Report report_of(const json& payload) {
  Report r;
  r.kind = text::trim(field(payload, "kind"));
  if (r.kind.empty()) r.kind = KINDS[0];
  r.app = text::trim(field(payload, "app"));
  if (r.app.empty()) r.app = text::trim(app_name());
  r.version = text::trim(field(payload, "version"));
  if (r.version.empty()) r.version = text::trim(app_version());
  std::string screen = text::trim(field(payload, "screen"));
  if (screen.empty()) screen = text::trim(identity().screen);
  // Version "2.0" with screen "A" becomes "2.0（A）"; without a version the screen label stands
  // alone.
  if (!screen.empty()) r.version = r.version.empty() ? screen : r.version + "（" + screen + "）";
  r.feature = text::trim(field(payload, "feature"));
  r.title = text::trim(field(payload, "title"));
  return r;
}

}  // namespace

std::vector<std::string> labels() { return {LABELS.begin(), LABELS.end()}; }

// A payload that is no object, a missing key and a value that is no string all read as "", so
// callers need no type checks of their own.
std::string field(const json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  std::string s = text::utf8_replace(it->get_ref<const std::string&>());
  // The explicit length 1 matters: built from the bare literal, the view would be empty.
  replace_all(s, std::string_view("\0", 1), text::REPLACEMENT);
  return s;
}

// trim works on both ends, so a leading "x" shields the indentation and is cut off afterwards: " a
// " becomes "x a", then " a". Blank text leaves just the "x" and returns "".
std::string rstrip(std::string_view s) {
  std::string t = text::trim(std::string("x") + std::string(s));
  return t.substr(1);
}

// The result must fit in 64 bytes with its terminator, since strftime leaves the buffer's contents
// undefined otherwise. The capture's file name takes 26 bytes in UTF-8.
std::string local_time(const char* format) {
  char buf[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string template_for(std::string_view kind) {
  if (kind == "要望") return "＜どの場面ですか＞\n\n\n＜追加してほしい機能＞\n\n\n＜あると、どう良くなりますか＞\n\n";
  if (kind == "不具合") return "＜事象＞\n\n\n＜期待していた結果＞\n\n\n＜実際の結果＞\n\n\n＜再現の手順＞\n1. \n2. \n3. \n";
  // The inquiry form, also used for an unknown or empty kind.
  return "＜どの場面ですか＞\n\n\n＜こうなると思っていました＞\n\n\n＜実際はこうなっていました＞\n\n\n＜聞きたいこと＞\n"
         "これを避けるには、どうしたらよいでしょうか。\n";
}

json env_lines() {
  json out = json::array();
  const auto add = [&](const std::string& name, const std::string& value) {
    // Host names, user names and paths can hold bytes that are not UTF-8, on which the JSON
    // library's dump throws by default.
    out.push_back({{"name", text::utf8_replace(name)}, {"value", text::utf8_replace(value)}});
  };
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is kept from the call, so a name that is cut short still ends in the zero set
  // above.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) add("PC名", host);
  std::string user;
  // The account of the effective user comes first; the USER variable, which the environment can
  // set freely, is only the fallback.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) user = pw->pw_name;
  if (user.empty())
    if (const char* u = std::getenv("USER")) user = u;
  if (!user.empty()) add("ユーザー名", user);
  utsname u{};
  if (::uname(&u) == 0) add("OS", std::string(u.sysname) + " " + u.release + " (" + u.version + ")");
  char exe[PATH_MAX] = {};
  // readlink writes no terminator, so the string is built from the returned length.
  if (const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) add("実行体", std::string(exe, n));
  add("C++", __VERSION__);
  for (const auto& [n, v] : identity().extra) add(n, v);
  add("日時", local_time("%Y/%m/%d %H:%M:%S"));
  return out;
}

std::size_t display_width(std::string_view s) {
  const std::string v = text::utf8_replace(s);
  std::size_t w = 0, i = 0;
  while (i < v.size()) w += wide(text::next_code_point(v, i)) ? 2 : 1;
  return w;
}

// Fills up with full-width spaces of two columns each, rounding an odd gap up. At width 12, "PC名"
// (4 columns) gets four and ends at 12, while "C++" (3 columns) gets five and ends at 13.
std::string pad(std::string_view name, std::size_t width) {
  std::string out(name);
  const std::size_t w = display_width(name);
  // Keeps the unsigned subtraction below from wrapping round when the name is wider than the
  // field.
  if (w < width + 1)
    for (std::size_t k = 0; k < (width - w + 1) / 2; ++k) out += "　";
  return out;
}

std::string version_part(std::string_view version) {
  if (version.empty()) return "";
  if (version.starts_with("v")) return " " + std::string(version);
  return " v" + std::string(version);
}

std::string app_and_version(const json& payload) {
  const Report r = report_of(payload);
  return r.app + version_part(r.version);
}

std::string build_subject(const json& payload) {
  const Report r = report_of(payload);
  std::string s = load_config(false)->get("mail_subject");
  // No space stands before {版} because version_part brings its own. For kind 要望, app "Ed", version
  // "2.0" and no title this gives "[要望] Ed v2.0 （標題なし）".
  if (text::trim(s).empty()) s = "[{種別}] {アプリ}{版} {標題}";
  replace_all(s, "{種別}", r.kind);
  replace_all(s, "{アプリ}", r.app);
  replace_all(s, "{版}", version_part(r.version));
  replace_all(s, "{標題}", r.title.empty() ? "（標題なし）" : r.title);
  replace_all(s, "{対象機能}", r.feature);
  // Closes the gaps that empty values leave in a configured subject.
  return collapse_space(s);
}

std::string build_body(const json& payload, const json* env) {
  const Report r = report_of(payload);
  const std::string values[] = {r.app, r.version, r.feature, r.kind, r.title};
  std::string out;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) out += std::string(LABELS[i]) + values[i] + "\n";
  // Only the end is trimmed, so an indented first line keeps its indentation.
  out += "\n" + rstrip(field(payload, "body")) + "\n\n";
  // The key is checked first because operator[] on a const object requires it to exist.
  const json* images = payload.is_object() && payload.contains("images") ? &payload["images"] : nullptr;
  if (images && images->is_array() && !images->empty()) {
    out += "【添付画像　　】" + std::to_string(images->size()) + " 枚\n";
    std::size_t n = 0;
    for (const json& im : *images) {
      std::string name = text::trim(field(im, "name"));
      if (name.empty()) name = "image.png";
      out += "　 " + std::to_string(++n) + ". " + name + "\n";
    }
    out += "\n";
  }
  for (int i = 0; i < 30; ++i) out += "─";
  out += "\n＜環境＞\n";
  const json lines = env ? *env : env_lines();
  // Entries given in `env` must be objects whose name and value are strings; value() throws on
  // other types.
  for (const json& e : lines)
    out += "　" + pad(e.value("name", "")) + " : " + e.value("value", "") + "\n";
  // Leaves exactly one line break at the end, whatever the last environment value ended in.
  return rstrip(out) + "\n";
}

}  // namespace pennoak::feedback
