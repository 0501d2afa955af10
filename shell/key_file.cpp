#include "shell/key_file.h"

#include <algorithm>

#include "common/text.h"

namespace pennoak::shell::key_file {
namespace {

struct Line {
  std::string body;  // without its line end
  std::string end;   // "\n", "\r\n" or "" (the last line of a file without a final newline)
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      out.push_back({std::string(text.substr(i)), ""});
      break;
    }
    std::string_view body = text.substr(i, nl - i);
    if (body.ends_with('\r')) {
      body.remove_suffix(1);
      out.push_back({std::string(body), "\r\n"});
    } else {
      out.push_back({std::string(body), "\n"});
    }
    i = nl + 1;
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "[name]" gives name; anything else nullopt.
std::optional<std::string_view> group_of(std::string_view body) {
  const std::string_view t = trim_ws(body);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return std::nullopt;
}

// "key = value": both trimmed; comments and other lines give false.
bool key_value(std::string_view body, std::string_view& key, std::string_view& val) {
  const std::string_view t = trim_ws(body);
  if (t.empty() || t.front() == '#') return false;
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim_ws(t.substr(0, eq));
  val = trim_ws(t.substr(eq + 1));
  return true;
}

std::vector<std::string> split_list(std::string_view v) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t semi = v.find(';', i);
    if (semi == std::string_view::npos) semi = v.size();
    const std::string_view item = trim_ws(v.substr(i, semi - i));
    if (!item.empty()) out.emplace_back(item);
    i = semi + 1;
  }
  return out;
}

std::string list_line(std::string_view key, const std::vector<std::string>& items) {
  std::string s(key);
  s += '=';
  for (const auto& i : items) s += i + ";";
  return s;
}

// The line with its list changed, written as the user wrote it where the change is one
// entry put in front or taken out, so that taking our entry out again restores the line
// byte for byte; any other change writes the list anew.
std::string edited_line(std::string_view body, std::string_view value, const std::vector<std::string>& was,
                        const std::vector<std::string>& now, std::string_view key) {
  const std::size_t at = static_cast<std::size_t>(value.data() - body.data());
  const std::string_view head = body.substr(0, at), tail = body.substr(at + value.size());
  if (now.size() == was.size() + 1 && std::equal(was.begin(), was.end(), now.begin() + 1))
    return std::string(head) + now.front() + ";" + std::string(value) + std::string(tail);
  if (now.size() + 1 == was.size()) {
    // Drop the one segment whose trimmed text is the entry that went, with its ";".
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t semi = value.find(';', i);
      const std::size_t end = semi == std::string_view::npos ? value.size() : semi + 1;
      segments.push_back(value.substr(i, end - i));
      if (semi == std::string_view::npos) break;
      i = end;
    }
    for (std::size_t k = 0; k < was.size(); ++k) {
      std::vector<std::string> rest = was;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
      if (rest != now) continue;
      std::string out;
      bool skipped = false;
      for (const auto seg : segments) {
        std::string_view item = seg;
        if (item.ends_with(';')) item.remove_suffix(1);
        if (!skipped && trim_ws(item) == was[k]) {
          skipped = true;
          continue;
        }
        out += seg;
      }
      if (skipped && split_list(out) == now) return std::string(head) + out + std::string(tail);
    }
  }
  return list_line(key, now);
}

}  // namespace

std::optional<std::string> value(std::string_view text, std::string_view group, std::string_view key) {
  std::optional<std::string> found;
  bool in_group = false;
  for (const Line& l : split_lines(text)) {
    if (const auto g = group_of(l.body)) {
      in_group = *g == group;
      continue;
    }
    std::string_view k, v;
    if (in_group && key_value(l.body, k, v) && k == key) found = std::string(v);
  }
  return found;
}

std::vector<std::string> list(std::string_view text, std::string_view group, std::string_view key) {
  const auto v = value(text, group, key);
  return v ? split_list(*v) : std::vector<std::string>{};
}

std::string edit_list_impl(std::string_view text, std::string_view group, std::string_view key,
                           void (*edit)(std::vector<std::string>&, const void*), const void* ctx) {
  std::vector<Line> lines = split_lines(text);
  const std::string eol = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
  std::vector<bool> drop(lines.size(), false);
  bool found = false;
  bool in_group = false;
  std::size_t occurrences = 0;
  {
    bool in = false;
    for (const Line& l : lines) {
      if (const auto g = group_of(l.body)) {
        in = *g == group;
        continue;
      }
      std::string_view k, v;
      if (in && key_value(l.body, k, v) && k == key) ++occurrences;
    }
  }
  std::optional<std::size_t> insert_after;  // last non-blank line of the group's first block
  int blocks = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto g = group_of(lines[i].body)) {
      in_group = *g == group;
      if (in_group && ++blocks == 1) insert_after = i;
      continue;
    }
    if (!in_group) continue;
    if (blocks == 1 && !trim_ws(lines[i].body).empty()) insert_after = i;
    std::string_view k, v;
    if (!key_value(lines[i].body, k, v) || k != key) continue;
    found = true;
    const std::vector<std::string> was = split_list(v);
    std::vector<std::string> items = was;
    edit(items, ctx);
    // An emptied list loses its line, unless another line of the same key would then take
    // its place.
    if (items.empty() && occurrences == 1)
      drop[i] = true;
    else if (items != was)
      lines[i].body = edited_line(lines[i].body, v, was, items, key);
  }
  std::vector<Line> added;
  if (!found) {
    std::vector<std::string> items;
    edit(items, ctx);
    if (!items.empty()) {
      if (!insert_after) {
        if (!lines.empty() && !trim_ws(lines.back().body).empty()) added.push_back({"", eol});
        added.push_back({"[" + std::string(group) + "]", eol});
      }
      added.push_back({list_line(key, items), eol});
    }
  }
  // A group this edit left without a line goes with its header and the blank line before
  // it (and, at the end of the file, its trailing blank lines): taking out what an edit
  // added then gives back the file as it was.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto g = group_of(lines[i].body);
    if (!g || *g != group) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !group_of(lines[end].body)) ++end;
    bool emptied = false, kept = false;
    for (std::size_t j = i + 1; j < end; ++j) {
      if (drop[j])
        emptied = true;
      else if (!trim_ws(lines[j].body).empty())
        kept = true;
    }
    if (!emptied || kept) continue;
    drop[i] = true;
    if (end == lines.size())
      for (std::size_t j = i + 1; j < end; ++j) drop[j] = true;
    if (i > 0 && !drop[i - 1] && trim_ws(lines[i - 1].body).empty()) drop[i - 1] = true;
    if (insert_after && *insert_after >= i && *insert_after < end) insert_after.reset();
  }
  std::string out;
  out.reserve(text.size() + 64);
  auto put_added = [&] {
    for (const Line& a : added) out += a.body + a.end;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) {
      out += lines[i].body;
      // A line that had no end gets one when something follows it.
      const bool follows = !added.empty() && (insert_after ? *insert_after == i : i + 1 == lines.size());
      out += lines[i].end.empty() && follows ? eol : lines[i].end;
    }
    if (insert_after && *insert_after == i) put_added();
  }
  if (!insert_after) put_added();
  return out;
}

std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += v[i];  // not an escape: kept as written
    }
  }
  return out;
}

std::vector<std::string> exec_args(std::string_view exec) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        cur += exec[++i];
      } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        cur += '%';
        ++i;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      cur += '%';
      have = true;
      ++i;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(std::move(cur));
  return out;
}

std::optional<std::string> exec_quote(std::string_view arg) {
  if (!text::is_valid_utf8(arg)) return std::nullopt;
  std::string out = "\"";
  for (const char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";  // the quoting backslash, itself escaped as a string value
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace pennoak::shell::key_file
