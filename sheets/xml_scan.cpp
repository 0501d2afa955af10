#include "sheets/xml_scan.h"

#include <charconv>

#include "common/text.h"

namespace pennoak::sheets::xml {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool name_end(char c) { return is_ws(c) || c == '>' || c == '/' || c == '='; }

// Walks the attributes of a tag: fn(qname, value, begin, end) with [begin, end) covering the
// attribute and the white space before it. fn returns false to stop.
template <class Fn>
void each_attr(std::string_view tag, Fn fn) {
  std::size_t i = 1;
  while (i < tag.size() && !name_end(tag[i])) ++i;  // element name
  while (i < tag.size()) {
    const std::size_t begin = i;
    while (i < tag.size() && is_ws(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return;
    const std::size_t n0 = i;
    while (i < tag.size() && !name_end(tag[i])) ++i;
    const std::string_view name = tag.substr(n0, i - n0);
    while (i < tag.size() && is_ws(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') return;
    ++i;
    while (i < tag.size() && is_ws(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return;
    const char q = tag[i++];
    const std::size_t v0 = i;
    while (i < tag.size() && tag[i] != q) ++i;
    if (i >= tag.size()) return;
    const std::string_view value = tag.substr(v0, i - v0);
    ++i;
    if (!fn(name, value, begin, i)) return;
  }
}

}  // namespace

std::string_view Tag::local() const {
  const auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::optional<Tag> next_tag(std::string_view xml, std::size_t pos) {
  const std::size_t lt = xml.find('<', pos);
  if (lt == std::string_view::npos || lt + 1 >= xml.size()) return std::nullopt;
  Tag t;
  t.begin = lt;
  const auto skip_to = [&](std::string_view close) -> std::optional<Tag> {
    const std::size_t k = xml.find(close, lt + 2);
    if (k == std::string_view::npos) return std::nullopt;
    t.kind = Tag::other;
    t.end = k + close.size();
    return t;
  };
  if (xml.substr(lt, 4) == "<!--") return skip_to("-->");
  if (xml.substr(lt, 9) == "<![CDATA[") return skip_to("]]>");
  if (xml[lt + 1] == '?') return skip_to("?>");
  if (xml[lt + 1] == '!') return skip_to(">");
  std::size_t i = lt + 1;
  if (xml[i] == '/') {
    t.kind = Tag::close;
    ++i;
  }
  const std::size_t n0 = i;
  while (i < xml.size() && !name_end(xml[i])) ++i;
  t.qname = xml.substr(n0, i - n0);
  // Quoted values may hold ">".
  char quote = 0;
  for (; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= xml.size()) return std::nullopt;
  t.end = i + 1;
  if (t.kind != Tag::close) t.kind = xml[i - 1] == '/' ? Tag::empty : Tag::open;
  return t;
}

std::size_t element_end(std::string_view xml, const Tag& start) {
  if (start.kind != Tag::open) return start.end;
  int depth = 1;
  std::size_t pos = start.end;
  while (auto t = next_tag(xml, pos)) {
    pos = t->end;
    if (t->kind == Tag::open) ++depth;
    else if (t->kind == Tag::close && --depth == 0) return pos;
  }
  return std::string_view::npos;
}

std::optional<std::string_view> attr(std::string_view tag, std::string_view qname) {
  std::optional<std::string_view> out;
  each_attr(tag, [&](std::string_view n, std::string_view v, std::size_t, std::size_t) {
    if (n != qname) return true;
    out = v;
    return false;
  });
  return out;
}

std::optional<std::string_view> prefixed_attr(std::string_view tag, std::string_view local) {
  std::optional<std::string_view> out;
  each_attr(tag, [&](std::string_view n, std::string_view v, std::size_t, std::size_t) {
    const auto colon = n.find(':');
    if (colon == std::string_view::npos || n.substr(0, colon) == "xmlns" || n.substr(colon + 1) != local) return true;
    out = v;
    return false;
  });
  return out;
}

std::string without_attr(std::string_view tag, std::string_view qname) {
  std::string out(tag);
  each_attr(tag, [&](std::string_view n, std::string_view, std::size_t b, std::size_t e) {
    if (n != qname) return true;
    out = std::string(tag.substr(0, b)) + std::string(tag.substr(e));
    return false;
  });
  return out;
}

std::string without_prefixed_attr(std::string_view tag, std::string_view local) {
  std::string out(tag);
  each_attr(tag, [&](std::string_view n, std::string_view, std::size_t b, std::size_t e) {
    const auto colon = n.find(':');
    if (colon == std::string_view::npos || n.substr(0, colon) == "xmlns" || n.substr(colon + 1) != local) return true;
    out = std::string(tag.substr(0, b)) + std::string(tag.substr(e));
    return false;
  });
  return out;
}

std::string with_attr(std::string_view tag, std::string_view qname, std::string_view value) {
  const std::string base = without_attr(tag, qname);
  std::size_t close = base.size() - 1;  // ">"
  if (close > 0 && base[close - 1] == '/') --close;
  while (close > 0 && is_ws(base[close - 1])) --close;
  return base.substr(0, close) + " " + std::string(qname) + "=\"" + escape(value) + "\"" + base.substr(close);
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i]);
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      unsigned v = 0;
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string_view digits = ent.substr(hex ? 2 : 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      if (ec != std::errc() || p != digits.data() + digits.size() || v > 0x10FFFF) {
        out.push_back(s[i]);
        continue;
      }
      text::append_utf8(out, static_cast<char32_t>(v));
    } else {
      out.push_back(s[i]);
      continue;
    }
    i = semi;
  }
  return out;
}

}  // namespace pennoak::sheets::xml
