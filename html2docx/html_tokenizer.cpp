#include "html2docx/html_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace pennoak::html2docx {
namespace {

struct Entity {
  const char* name;
  const char* value;
};

constexpr Entity ENTITIES[] = {
#include "html2docx/entities.inc"
};

const char* named_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(ENTITIES), std::end(ENTITIES), name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != std::end(ENTITIES) && it->name == name ? it->value : nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Numeric references in the C1 range name Windows-1252 characters, as browsers read them.
constexpr char32_t C1_MAP[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                 0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

void append_numeric(std::string& out, std::uint64_t n) {
  if (n == 0) return out.append(text::REPLACEMENT), void();
  if (n == 0x0D) return out.push_back('\r');
  if (n >= 0x80 && n <= 0x9F) return text::append_utf8(out, C1_MAP[n - 0x80]);
  if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return out.append(text::REPLACEMENT), void();
  // Control characters and non-characters are dropped.
  if ((n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F) || n == 0x7F ||
      (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE)
    return;
  text::append_utf8(out, static_cast<char32_t>(n));
}

// Decodes the reference at s[i] == '&'; returns the offset after what was consumed, or i
// when nothing there is a reference.
std::size_t decode_one(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t start = j;
    std::uint64_t n = 0;
    while (j < s.size() && (hex ? is_hex(s[j]) : is_digit(s[j]))) {
      const char c = s[j];
      const int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      n = std::min<std::uint64_t>(n * (hex ? 16 : 10) + d, 0x110000);
      ++j;
    }
    if (j == start) return i;
    if (j < s.size() && s[j] == ';') ++j;
    append_numeric(out, n);
    return j;
  }
  // A name: up to 32 characters other than white space, '<', '&', '#' and ';', then an
  // optional ';'. The longest prefix that names a reference wins.
  while (j < s.size() && j - (i + 1) < 32) {
    const char c = s[j];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
    ++j;
  }
  if (j == i + 1) return i;
  if (j < s.size() && s[j] == ';') ++j;
  const std::string_view name = s.substr(i + 1, j - i - 1);
  if (const char* v = named_entity(name)) {
    out += v;
    return j;
  }
  for (std::size_t len = name.size() - 1; len >= 2; --len) {
    if (const char* v = named_entity(name.substr(0, len))) {
      out += v;
      return i + 1 + len;
    }
  }
  return i;
}

class Tokenizer {
 public:
  Tokenizer(std::string_view s, TokenSink& sink) : s_(s), sink_(sink) {}

  void run() {
    std::size_t text_start = 0;
    std::size_t i = 0;
    while ((i = s_.find('<', i)) != std::string_view::npos) {
      const std::size_t end = construct(i);
      if (end == std::string_view::npos) {
        ++i;  // a '<' that opens nothing is text
        continue;
      }
      flush(text_start, i);
      i = emit(i, end);
      text_start = i;
    }
    flush(text_start, s_.size());
  }

 private:
  // The end of the markup construct that begins at s[i] == '<' (offset after it), or npos
  // when it is text. A tag cut off by the end of input is text.
  std::size_t construct(std::size_t i) const {
    const std::size_t n = s_.size();
    if (i + 1 >= n) return std::string_view::npos;
    const char c = s_[i + 1];
    if (is_alpha(c)) return tag_end(i + 1);
    if (c == '/') {
      if (i + 2 >= n) return std::string_view::npos;
      const std::size_t gt = next_gt(i + 2);
      return gt == std::string_view::npos ? std::string_view::npos : gt + 1;
    }
    if (c == '!') {
      if (s_.compare(i, 4, "<!--") == 0) {
        const std::size_t close = s_.find("-->", i + 4);
        return close == std::string_view::npos ? n : close + 3;  // an open comment runs to the end
      }
      const std::size_t gt = next_gt(i + 2);
      return gt == std::string_view::npos ? n : gt + 1;
    }
    if (c == '?') {
      const std::size_t gt = next_gt(i + 2);
      return gt == std::string_view::npos ? n : gt + 1;
    }
    return std::string_view::npos;
  }

  // Every search below remembers its last answer: a '<' that opens nothing is followed by
  // the next one, whose search would cover the same ground again (quadratic on a run of
  // unfinished tags).

  // The first '>' at or after `from`.
  std::size_t next_gt(std::size_t from) const {
    if (from < gt_from_ || (gt_ != std::string_view::npos && from > gt_)) gt_ = s_.find('>', from);
    gt_from_ = from;
    return gt_;
  }

  // The end of a tag name that begins at `from`: white space, '/', '>' or the end.
  std::size_t name_end(std::size_t from) const {
    if (from < name_from_ || from > name_end_) {
      name_end_ = from;
      while (name_end_ < s_.size() && !is_space(s_[name_end_]) && s_[name_end_] != '/' && s_[name_end_] != '>')
        ++name_end_;
    }
    name_from_ = from;
    return name_end_;
  }

  // A start tag ends at the first '>' outside quoted attribute values.
  std::size_t tag_end(std::size_t i) const {
    const std::size_t n = s_.size();
    i = name_end(i);
    // From here on the outcome depends on the position alone; the positions of a scan that
    // found no end are marked, and a later scan that reaches one of them stops there.
    visited_.clear();
    std::size_t run = i;  // the positions run .. i were walked one by one
    while (i < n) {
      if (!dead_.empty() && dead_[i]) break;
      const char c = s_[i];
      if (c == '>') return i + 1;
      if (c == '=') {
        // The blanks after '=' are passed over, not walked: a scan that starts on one of
        // them reads what follows differently.
        visited_.emplace_back(run, ++i);
        while (i < n && is_space(s_[i])) ++i;
        run = i;
        if (i < n && (s_[i] == '"' || s_[i] == '\'')) {
          const std::size_t close = s_.find(s_[i], i + 1);
          if (close == std::string_view::npos) break;
          i = run = close + 1;
        }
        continue;
      }
      ++i;
    }
    visited_.emplace_back(run, i);
    if (dead_.empty()) dead_.assign(n + 1, false);
    for (const auto& [from, to] : visited_) std::fill(dead_.begin() + from, dead_.begin() + to, true);
    return std::string_view::npos;
  }

  void flush(std::size_t from, std::size_t to) {
    if (to <= from) return;
    std::string t = decode_references(s_.substr(from, to - from));
    if (!t.empty()) sink_.text(std::move(t));
  }

  // Emits the construct s[i, end); returns where scanning goes on.
  std::size_t emit(std::size_t i, std::size_t end) {
    const char c = s_[i + 1];
    if (c == '!' || c == '?') return end;
    if (c == '/') {
      std::size_t j = i + 2;
      if (!is_alpha(s_[j])) return end;  // "</>" and "</ ...>" are nothing
      const std::size_t start = j;
      while (j < end - 1 && !is_space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
      sink_.end_tag(text::lower_ascii(s_.substr(start, j - start)));
      return end;
    }
    return start_tag(i, end);
  }

  std::size_t start_tag(std::size_t i, std::size_t end) {
    std::size_t j = i + 1;
    const std::size_t inner_end = end - 1;  // the '>'
    while (j < inner_end && !is_space(s_[j]) && s_[j] != '/') ++j;
    const std::string name = text::lower_ascii(s_.substr(i + 1, j - i - 1));
    Attributes attrs;
    bool slash_last = false;  // "<name .../>": a '/' that is no part of a value ends the tag
    while (j < inner_end) {
      const char c = s_[j];
      if (is_space(c) || c == '/') {
        if (c == '/') slash_last = true;
        ++j;
        continue;
      }
      slash_last = false;
      const std::size_t a = j;
      while (j < inner_end && !is_space(s_[j]) && s_[j] != '/' && s_[j] != '=') ++j;
      if (j == a) ++j;  // a lone '=' before any name
      std::string attr_name = text::lower_ascii(s_.substr(a, j - a));
      std::size_t k = j;
      while (k < inner_end && is_space(s_[k])) ++k;
      std::string value;
      if (k < inner_end && s_[k] == '=') {
        while (k < inner_end && s_[k] == '=') ++k;
        while (k < inner_end && is_space(s_[k])) ++k;
        if (k < inner_end && (s_[k] == '"' || s_[k] == '\'')) {
          const std::size_t close = std::min(s_.substr(0, inner_end).find(s_[k], k + 1), inner_end);
          value = decode_references(s_.substr(k + 1, close - k - 1));
          j = std::min(close + 1, inner_end);
        } else {
          const std::size_t v = k;
          while (k < inner_end && !is_space(s_[k])) ++k;
          value = decode_references(s_.substr(v, k - v));
          j = k;
        }
      }
      if (!attr_name.empty() && attr_name != "=") attrs.emplace_back(std::move(attr_name), std::move(value));
    }
    if (slash_last) {
      sink_.self_closing_tag(name, std::move(attrs));
      return end;
    }
    sink_.start_tag(name, std::move(attrs));
    if (name == "script" || name == "style") return raw_text(end, name);
    return end;
  }

  // Script and style content is raw text up to the matching end tag.
  std::size_t raw_text(std::size_t from, const std::string& name) {
    const std::string close = "</" + name;
    std::size_t j = from;
    while (true) {
      j = s_.find("</", j);
      if (j == std::string_view::npos) {
        flush_raw(from, s_.size());
        return s_.size();
      }
      const std::string_view cand = s_.substr(j, close.size());
      const std::size_t after = j + close.size();
      if (cand.size() == close.size() && text::lower_ascii(cand) == close &&
          (after >= s_.size() || is_space(s_[after]) || s_[after] == '>' || s_[after] == '/'))
        break;
      j += 2;
    }
    flush_raw(from, j);
    const std::size_t gt = s_.find('>', j);
    sink_.end_tag(name);
    return gt == std::string_view::npos ? s_.size() : gt + 1;
  }

  void flush_raw(std::size_t from, std::size_t to) {
    if (to > from) sink_.text(std::string(s_.substr(from, to - from)));
  }

  std::string_view s_;
  TokenSink& sink_;
  mutable std::size_t gt_from_ = std::string_view::npos, gt_ = 0;
  mutable std::size_t name_from_ = std::string_view::npos, name_end_ = 0;
  mutable std::vector<bool> dead_;
  mutable std::vector<std::pair<std::size_t, std::size_t>> visited_;
};

}  // namespace

std::string decode_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, amp - i));
    const std::size_t next = decode_one(s, amp, out);
    if (next == amp) {
      out.push_back('&');
      i = amp + 1;
    } else {
      i = next;
    }
  }
}

void tokenize(std::string_view html, TokenSink& sink) { Tokenizer(html, sink).run(); }

}  // namespace pennoak::html2docx
