/*
 * Reads XML in two ways. One set of functions works on a whole text in memory: next_tag and
 * element_end find spans in it, and the attribute functions read a tag or return an edited copy,
 * stopping quietly at malformed markup. The other is a strict pull scanner that takes a part piece
 * by piece: the caller calls feed, then next until it gives need_more, then feed again, until
 * done. It checks characters, syntax and nesting on the way and throws on a violation. Its events
 * point into the current window of bytes; append_text and attr_value turn their raw text into the
 * final characters.
 */
#include "sheets/xml_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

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
    // Starting before the white space lets a caller cut the range out whole: without s, the
    // attributes r="A1" s="5" leave r="A1" and no stray blank.
    const std::size_t begin = i;
    while (i < tag.size() && is_ws(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return;
    const std::size_t n0 = i;
    while (i < tag.size() && !name_end(tag[i])) ++i;
    const std::string_view name = tag.substr(n0, i - n0);
    while (i < tag.size() && is_ws(tag[i])) ++i;
    // A name without a value ends the walk, as do an unquoted value and a missing closing quote;
    // the attributes before it have been passed to fn by then.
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

// qname is a view into xml, so a Tag is good only while that text lives. The result is nullopt
// both when no "<" is left and when the token does not end within xml.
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
  // These tests come before the name scan because "<" and ">" inside a comment or CDATA section
  // are not markup; the whole section comes back as one token of kind other.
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
  // The "/" has to stand directly before the ">": after b="x/" the byte before it is the quote, so
  // the tag counts as open.
  if (t.kind != Tag::close) t.kind = xml[i - 1] == '/' ? Tag::empty : Tag::open;
  return t;
}

// Counts depth without comparing names: an open tag adds one, a close tag takes one, empty tags
// and other tokens change nothing. For an element holding one child pair, depth goes 1, 2, 1, 0.
// Gives the offset just past the matching close tag, or npos when the text ends first.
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

// The value comes back as written, references included; unescape resolves them. The prefix is part
// of the comparison, so id does not find r:id.
std::optional<std::string_view> attr(std::string_view tag, std::string_view qname) {
  std::optional<std::string_view> out;
  each_attr(tag, [&](std::string_view n, std::string_view v, std::size_t, std::size_t) {
    if (n != qname) return true;
    out = v;
    return false;
  });
  return out;
}

// Matches under whatever prefix the document chose, but a prefix is required: asked for id, it
// finds r:id, not a bare id, and not xmlns:id, which declares a prefix.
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

// Removes the first match and the white space before it; all other bytes stay as they were, and a
// tag without the attribute comes back unchanged.
std::string without_attr(std::string_view tag, std::string_view qname) {
  std::string out(tag);
  each_attr(tag, [&](std::string_view n, std::string_view, std::size_t b, std::size_t e) {
    if (n != qname) return true;
    out = std::string(tag.substr(0, b)) + std::string(tag.substr(e));
    return false;
  });
  return out;
}

// Uses the match rule of prefixed_attr, so the attribute that one reads is the one removed here.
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

// The old attribute is taken out first so that the name does not stand twice, which XML forbids;
// the new one goes last, so its place may change. The value must be plain text, since it is
// escaped here: "&amp;" passed in would become "&amp;amp;". The tag must run through its ">".
std::string with_attr(std::string_view tag, std::string_view qname, std::string_view value) {
  const std::string base = without_attr(tag, qname);
  std::size_t close = base.size() - 1;  // ">"
  // Steps back over "/" and white space, so the new attribute lands right after the last one or
  // the element name, and an ending such as " />" follows it unchanged.
  if (close > 0 && base[close - 1] == '/') --close;
  while (close > 0 && is_ws(base[close - 1])) --close;
  return base.substr(0, close) + " " + std::string(qname) + "=\"" + escape(value) + "\"" + base.substr(close);
}

// Apostrophes stay as they are, so the result fits element text and values in double quotes, as
// with_attr writes them, but not values in single quotes.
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

// The lenient counterpart of reference(): what it does not know stays as written. Output is not
// looked at again, so "&amp;lt;" gives "&lt;" and not "<".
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
    // Keeps a lone "&" from pairing with a ";" far behind it. In "&#x10FFFF;" the ";" is 9 places
    // after the "&", which still fits.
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
      // The digits must be used up: "&#12z;" stays as written rather than being read as 12.
      if (ec != std::errc() || p != digits.data() + digits.size() || v > 0x10FFFF) {
        out.push_back(s[i]);
        continue;
      }
      text::append_utf8(out, static_cast<char32_t>(v));
    } else {
      out.push_back(s[i]);
      continue;
    }
    // Lands on the ";", which the loop's own step then passes.
    i = semi;
  }
  return out;
}

}  // namespace pennoak::sheets::xml

namespace pennoak::sheets::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that end a name, as a table: names are most of what a sheet part holds.
constexpr auto NAME_ENDS = [] {
  // Includes "<" and both quotes, which name_end does not: a name stops there, and the check that
  // follows it in scan_start or scan_end refuses the tag.
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view(" \t\n\r>/=<\"'")) t[c] = true;
  return t;
}();
inline bool ends_name(char c) { return NAME_ENDS[static_cast<unsigned char>(c)]; }

// What the loops over attribute values and character data look for, one lookup a byte.
enum : std::uint8_t { C_DQUOTE = 1, C_SQUOTE = 2, C_LT = 4, C_AMP = 8, C_TAB_LF_CR = 16, C_CR = 32 };
constexpr auto CLASS = [] {
  std::array<std::uint8_t, 256> t{};
  t['"'] = C_DQUOTE;
  t['\''] = C_SQUOTE;
  t['<'] = C_LT;
  t['&'] = C_AMP;
  t['\t'] = t['\n'] = C_TAB_LF_CR;
  // CR has two bits because the users differ: in an attribute value tab, LF and CR all turn into
  // blanks, in text only CR is changed.
  t['\r'] = C_TAB_LF_CR | C_CR;
  return t;
}();
inline std::uint8_t class_of(char c) { return CLASS[static_cast<unsigned char>(c)]; }

// A tag, comment, processing instruction or CDATA section longer than this is refused, be it
// held across pieces or in one: no sheet has one, and each piece would scan it again.
constexpr std::size_t MAX_HELD = 16u << 20;
constexpr const char* TOO_LONG = "タグや注釈が長すぎます";
// Longest reference read ("&#x0000010FFFF;" with leading zeros still fits).
constexpr std::size_t MAX_REF = 32;

// Length of the character at `s` (1 to 4), 0 when the `avail` bytes end inside it, -1 when
// it is not a UTF-8 encoded XML character.
int char_len(const unsigned char* s, std::size_t avail) {
  const unsigned c = s[0];
  if (c < 0x80) return (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D) ? 1 : -1;
  int len = 0;
  // The range of the second byte shuts out overlong forms (E0 below A0, F0 below 90), surrogates
  // (ED above 9F) and values past 10FFFF (F4 above 8F). C0 and C1 could begin only overlong forms,
  // so they reach the -1 below.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // Bytes are judged as far as they go, so a wrong second byte is refused before the rest arrives.
  // E2 82 AC gives 3; with only E2 82 there, the answer is 0 and the caller waits.
  if (avail < 2) return 0;
  if (s[1] < lo || s[1] > hi) return -1;
  for (int k = 2; k < len; ++k) {
    if (avail <= static_cast<std::size_t>(k)) return 0;
    if ((s[k] & 0xC0) != 0x80) return -1;
  }
  if (len == 3 && c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) return -1;  // U+FFFE, U+FFFF
  return len;
}

// Applied to numeric references, which could otherwise bring in characters that char_len refuses
// as bytes, such as "&#0;" or a surrogate.
bool xml_char(std::uint32_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
         (v >= 0x10000 && v <= 0x10FFFF);
}

// The reference starting at `amp` ("&amp;", "&#x41;"): its length through ";" and the text it
// stands for in `out`; 0 when it is not one we know.
std::size_t reference(const char* amp, const char* end, char32_t& cp) {
  // Stricter than unescape: a capital X does not mark hex here, and characters XML forbids are
  // refused. cp is set only when the result is not 0. "&#x41;" gives 6 and U+0041.
  const std::size_t avail = static_cast<std::size_t>(end - amp);
  const std::size_t limit = std::min<std::size_t>(avail, MAX_REF);
  const void* semi = std::memchr(amp, ';', limit);
  if (!semi) return 0;
  const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(semi) - amp) + 1;
  const std::string_view body(amp + 1, len - 2);
  if (body == "amp") cp = '&';
  else if (body == "lt") cp = '<';
  else if (body == "gt") cp = '>';
  else if (body == "quot") cp = '"';
  else if (body == "apos") cp = '\'';
  else if (body.size() > 1 && body[0] == '#') {
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || !xml_char(v)) return 0;
    cp = static_cast<char32_t>(v);
  } else {
    return 0;
  }
  return len;
}

void append_cp(std::string& out, char32_t cp) {
  if (cp < 0x80) out.push_back(static_cast<char>(cp));
  else text::append_utf8(out, cp);
}

}  // namespace

std::string_view Event::local() const {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first attribute in written order wins, whatever its prefix. The value is raw, and a missing
// attribute looks the same as an empty one.
std::string_view Event::attr(std::string_view local_name) const {
  for (std::size_t i = 0; i < attr_count; ++i) {
    std::string_view n = attrs[i].name;
    const auto colon = n.rfind(':');
    if (colon != std::string_view::npos) n = n.substr(colon + 1);
    if (n == local_name) return attrs[i].value;
  }
  return {};
}

Pull::Pull() {
  attrs_.reserve(16);
  names_.reserve(256);
  name_starts_.reserve(16);
}

// consumed_ counts the bytes before the window, so the offset is one into the whole part; the
// pointer given must lie in the present window.
void Pull::fail(const char* at, std::string what) const {
  throw Malformed{consumed_ + static_cast<std::uint64_t>(at - begin_), std::move(what)};
}

// Runs once over each piece as it arrives, so bytes that are held and scanned again are not
// checked again. validated_ is the offset of the piece's first byte until the last line adds n.
void Pull::validate(const char* p, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  const auto bad = [&](std::size_t at) {
    throw Malformed{validated_ + at, "UTF-8 の文字として正しくないバイトがあります"};
  };
  // Adds a byte at a time until char_len can decide: with E2 82 kept from before, AC completes the
  // character and utf8_have_ goes back to 0.
  while (utf8_have_ > 0 && i < n) {  // a character begun in the previous piece
    utf8_[utf8_have_++] = s[i++];
    const int r = char_len(utf8_, utf8_have_);
    if (r < 0) bad(i - 1);
    if (r > 0) utf8_have_ = 0;
  }
  constexpr std::uint64_t HIGH = 0x8080808080808080ull, SPACE = 0x2020202020202020ull;
  while (i < n) {
    while (i + 8 <= n) {  // printable ASCII, eight bytes at a time
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // The first test finds bytes from 80 hex up, the second bytes below 20: for a tab, 09 - 20
      // wraps to E9, whose high bit is set while the tab's own is not. Tabs and line ends
      // therefore go to char_len, which accepts them.
      if ((w & HIGH) || ((w - SPACE) & ~w & HIGH)) break;
      i += 8;
    }
    if (i >= n) break;
    const int len = char_len(s + i, n - i);
    if (len < 0) bad(i);
    if (len == 0) {
      // At most three bytes remain here, since char_len can decide on any character once it has
      // four.
      for (; i < n; ++i) utf8_[utf8_have_++] = s[i];
      break;
    }
    i += static_cast<std::size_t>(len);
  }
  validated_ += n;
}

// Call it for the first piece and after that only on need_more: it replaces the window, and bytes
// next had not read would be lost. With nothing held, the window is the caller's own memory, which
// must stay in place until need_more or done. With a token held, the window is built in carry_
// instead.
void Pull::feed(const char* p, std::size_t n, bool last) {
  static const char nothing = 0;
  if (!p) p = &nothing;
  validate(p, n);
  if (last && utf8_have_ > 0) throw Malformed{validated_, "最後の文字が途中で切れています"};
  last_ = last;
  if (carry_.empty()) {
    begin_ = pos_ = p;
    end_ = p + n;
    rest_size_ = 0;
  } else {
    rest_ = p;
    rest_size_ = n;
    take_rest();
  }
}

void Pull::take_rest() {
  // Through the next ">", and at least as much again as is held, so that a long token is
  // not scanned again for every ">" in it.
  const void* gt = std::memchr(rest_, '>', rest_size_);
  // With 10 bytes held, a ">" at offset 5 and 100000 bytes left, 4096 are taken; with 20000 held,
  // 20000. As long as enough is left, carry_ at least doubles, so the repeated scans of a long
  // token add up to linear work.
  std::size_t take = gt ? static_cast<std::size_t>(static_cast<const char*>(gt) - rest_) + 1 : rest_size_;
  take = std::max(take, std::min(rest_size_, std::max<std::size_t>(4096, carry_.size())));
  carry_.append(rest_, take);
  rest_ += take;
  rest_size_ -= take;
  // The append may have moved the buffer, so old pointers into it are void. The window starts at
  // the unfinished token, which is scanned again from its first byte.
  begin_ = pos_ = carry_.data();
  end_ = begin_ + carry_.size();
}

// Keeps the bytes from the start of an unfinished token and drops those before it. True means that
// another piece must be fed; false that more of the present piece is now in the window and
// scanning can go on.
bool Pull::hold(const char* at) {
  const std::size_t keep = static_cast<std::size_t>(end_ - at);
  if (keep > MAX_HELD) fail(at, TOO_LONG);
  // Has to come before the window changes, as begin_ still measures the old one; the offsets given
  // by fail depend on this sum.
  consumed_ += static_cast<std::uint64_t>(at - begin_);
  if (keep == 0) carry_.clear();
  else if (!carry_.empty() && begin_ == carry_.data()) carry_.erase(0, static_cast<std::size_t>(at - begin_));
  else carry_.assign(at, keep);
  if (rest_size_ > 0) {
    // Only the head of the piece was moved over: scan on in the piece itself, or move more.
    if (carry_.empty()) {
      begin_ = pos_ = rest_;
      end_ = rest_ + rest_size_;
      rest_size_ = 0;
    } else {
      take_rest();
    }
    return false;
  }
  begin_ = pos_ = end_ = nullptr;
  return true;
}

// Run on text and attribute values before an event carries them. append_text and attr_value step
// by the length reference() gives, less one, and so need it not to be 0.
void Pull::check_text_refs(const char* b, const char* e) const {
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(e - p))));) {
    char32_t cp = 0;
    const std::size_t len = reference(p, e, cp);
    if (len == 0) fail(p, "文字参照・実体参照が正しくありません");
    p += len;
  }
}

// False means the window ends inside the tag. By then only attrs_ has changed, so the tag can be
// scanned anew with more bytes; the stack, root_seen_ and pos_ are touched once the tag is known
// to be complete.
bool Pull::scan_start(const char* at, Event& e) {
  const char* p = at + 1;
  const char* n0 = p;
  while (p < end_ && !ends_name(*p)) ++p;
  if (p >= end_) return false;
  if (p == n0 || (*n0 >= '0' && *n0 <= '9') || *n0 == '-' || *n0 == '.') fail(at, "要素名が正しくありません");
  const std::string_view name(n0, static_cast<std::size_t>(p - n0));
  attrs_.clear();
  bool empty = false;
  for (;;) {
    const char* ws0 = p;
    while (p < end_ && is_space(*p)) ++p;
    if (p >= end_) return false;
    if (*p == '>') {
      ++p;
      break;
    }
    if (*p == '/') {
      if (p + 1 >= end_) return false;
      if (p[1] != '>') fail(p, "タグが正しく閉じていません");
      p += 2;
      empty = true;
      break;
    }
    if (p == ws0) fail(p, "属性の前に空白がありません");
    const char* a0 = p;
    while (p < end_ && !ends_name(*p)) ++p;
    if (p >= end_) return false;
    if (p == a0) fail(p, "属性名がありません");
    Attr a;
    a.name = std::string_view(a0, static_cast<std::size_t>(p - a0));
    while (p < end_ && is_space(*p)) ++p;
    if (p >= end_) return false;
    if (*p != '=') fail(p, "属性に値がありません");
    ++p;
    while (p < end_ && is_space(*p)) ++p;
    if (p >= end_) return false;
    if (*p != '"' && *p != '\'') fail(p, "属性の値が引用符で囲まれていません");
    const char q = *p++;
    // One pass to the closing quote, noting what the value holds (values are short: a loop
    // beats a memchr call and a second pass).
    const char* v1 = p;
    // The other kind of quote may stand inside the value; it sets its bit in seen, which none of
    // the tests below looks at.
    const std::uint8_t stop = q == '"' ? C_DQUOTE : C_SQUOTE;
    std::uint8_t seen = 0;
    for (; v1 < end_; ++v1) {
      const std::uint8_t c = class_of(*v1);
      if (c & stop) break;
      seen |= c;
    }
    if (v1 >= end_) return false;
    a.value = std::string_view(p, static_cast<std::size_t>(v1 - p));
    if (seen & C_LT) fail(p, "属性の値に < があります");
    // With no references, tabs or line ends, the bytes as written are already the value, and
    // attr_value just copies them.
    a.plain = !(seen & (C_AMP | C_TAB_LF_CR));
    if (seen & C_AMP) check_text_refs(p, v1);
    // Names are compared as written, prefix included, so id and r:id may stand in one tag.
    for (const Attr& b : attrs_)
      if (b.name == a.name) fail(a0, "同じ属性が二つあります");
    attrs_.push_back(a);
    p = v1 + 1;
  }
  // No open element means that this tag is a root, and a document has just one.
  if (name_starts_.empty()) {
    if (root_seen_) fail(at, "ルート要素の後に要素があります");
    root_seen_ = true;
  }
  // An empty tag does not go on the stack. The following call of next gives its end event, so
  // callers see the same two events as for a start tag and its end tag.
  if (empty) {
    pending_end_ = true;
    pending_name_ = name;
  } else {
    // names_ holds the open names end to end and name_starts_ where each begins: a and then bc
    // give "abc" with 0 and 1. Names are copied because the window may be gone when the end tag
    // comes.
    name_starts_.push_back(static_cast<std::uint32_t>(names_.size()));
    names_.append(name);
  }
  e.kind = Event::start;
  e.name = name;
  e.attrs = attrs_.data();
  e.attr_count = attrs_.size();
  pos_ = p;
  return true;
}

bool Pull::scan_end(const char* at, Event& e) {
  const char* p = at + 2;
  const char* n0 = p;
  while (p < end_ && !ends_name(*p)) ++p;
  while (p < end_ && is_space(*p)) ++p;
  if (p >= end_) return false;
  if (*p != '>') fail(p, "終了タグが正しくありません");
  // The scan above also went over white space before the ">", which is not part of the name.
  std::string_view name(n0, static_cast<std::size_t>(p - n0));
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name_starts_.empty()) fail(at, "対応する開始タグのない終了タグがあります");
  // The innermost open name runs from its start to the end of names_, so cutting names_ there
  // takes it off.
  if (std::string_view(names_).substr(name_starts_.back()) != name)
    fail(at, "終了タグ </" + std::string(name) + "> が開始タグと対応していません");
  names_.resize(name_starts_.back());
  name_starts_.pop_back();
  e.kind = Event::end;
  e.name = name;
  pos_ = p + 1;
  return true;
}

// True with produced false means the token was passed but gives no event: a comment, a processing
// instruction or an empty CDATA section.
bool Pull::scan_other(const char* at, Event& e, bool& produced) {
  produced = false;
  const std::string_view rest(at, static_cast<std::size_t>(end_ - at));
  const auto through = [&](std::size_t from, std::string_view close) -> const char* {
    const std::size_t k = rest.find(close, from);
    return k == std::string_view::npos ? nullptr : at + k + close.size();
  };
  if (at[1] == '?') {
    const char* stop = through(2, "?>");
    if (!stop) return false;
    std::size_t t = 2;
    while (t < rest.size() && !is_space(rest[t]) && rest[t] != '?') ++t;
    std::string target(rest.substr(2, t - 2));
    for (char& c : target) c = static_cast<char>(c | 0x20);
    if (target == "xml" && (started_ || root_seen_)) fail(at, "XML 宣言が先頭にありません");
    // Set only after the closing "?>" was found. Set earlier, an XML declaration cut by the end of
    // a piece would count as not being first when it is scanned again.
    started_ = true;
    pos_ = stop;
    return true;
  }
  started_ = true;
  // The openings of CDATA and DOCTYPE take 9 bytes; judged on fewer, one cut by the end of a piece
  // would be refused as unknown.
  if (rest.size() < 9) {
    // Long enough to tell a comment, CDATA and a declaration apart?
    if (!(rest.size() >= 4 && rest.substr(0, 4) == "<!--")) return false;
  }
  if (rest.substr(0, 4) == "<!--") {
    const char* stop = through(4, "-->");
    if (!stop) return false;
    pos_ = stop;
    return true;
  }
  if (rest.substr(0, 9) == "<![CDATA[") {
    if (name_starts_.empty()) fail(at, "ルート要素の外に CDATA があります");
    const char* stop = through(9, "]]>");
    if (!stop) return false;
    const std::string_view body(at + 9, static_cast<std::size_t>(stop - 3 - (at + 9)));
    pos_ = stop;
    if (body.empty()) return true;
    e.kind = Event::text;
    e.raw = body;
    e.cdata = true;
    // An "&" is literal in CDATA, so CR is the one thing append_text has to change there.
    e.plain = body.find('\r') == std::string_view::npos;
    produced = true;
    return true;
  }
  // With no DTD accepted, a document cannot define entities of its own, and the five names in
  // reference() are enough.
  if (rest.substr(0, 9) == "<!DOCTYPE" || rest.substr(0, 8) == "<!ENTITY") throw Doctype{};
  fail(at, "解釈できない宣言があります");
}

// An event's views point into the window and attrs_, so they hold until the following call of next
// or feed; copy what must last longer. The text of one element may come in several events, split
// by the end of a piece, a comment or CDATA, and the caller has to join them.
Event Pull::next() {
  Event e;
  if (pending_end_) {
    pending_end_ = false;
    e.kind = Event::end;
    e.name = pending_name_;
    return e;
  }
  Event more;
  more.kind = Event::need_more;
  for (;;) {
    if (!bom_checked_) {  // a byte-order mark, perhaps cut by the end of a piece
      const std::size_t n = std::min<std::size_t>(3, static_cast<std::size_t>(end_ - pos_));
      const bool bom_so_far = n == 0 || std::memcmp(pos_, "\xEF\xBB\xBF", n) == 0;
      // One or two matching bytes decide nothing yet, so they are held. Once the mark is passed
      // begin_ stays put, and error offsets count its three bytes.
      if (bom_so_far && n < 3 && !at_end()) {
        if (hold(pos_)) return more;
        continue;
      }
      if (bom_so_far && n == 3) pos_ += 3;
      bom_checked_ = true;
    }
    if (pos_ >= end_) {
      if (!at_end()) {
        if (hold(pos_)) return more;
        continue;
      }
      if (!root_seen_) fail(pos_, "要素がありません");
      if (!name_starts_.empty()) fail(pos_, "途中で終わっています");
      e.kind = Event::done;
      return e;
    }
    if (*pos_ != '<') {
      // Character data is short between the tags of a workbook part: one loop to the next
      // "<", noting references and CRs on the way.
      const char* q = pos_;
      std::uint8_t seen = 0;
      for (; q < end_; ++q) {
        const std::uint8_t c = class_of(*q);
        if (c & C_LT) break;
        seen |= c;
      }
      bool amp = seen & C_AMP, cr = seen & C_CR;
      const char* lt = q < end_ ? q : nullptr;
      const char* stop = lt ? lt : end_;
      if (!lt && !at_end()) {
        // Keep back what the next piece may change: a reference without its ";", a CR
        // that may be the first half of CR LF.
        const char* back = end_ - std::min<std::ptrdiff_t>(end_ - pos_, MAX_REF);
        // Meeting ";" first means that the last reference is whole. A piece ending in "a &am"
        // sends "a " and holds "&am" until "p;" arrives.
        for (const char* q = end_; q > back;) {
          --q;
          if (*q == ';') break;
          if (*q == '&') {
            stop = q;
            break;
          }
        }
        // CR LF is one line end; sent apart, the two would come out of append_text as two.
        if (stop > pos_ && stop[-1] == '\r') --stop;
        if (stop == pos_) {
          if (hold(pos_)) return more;
          continue;
        }
      }
      const std::string_view raw(pos_, static_cast<std::size_t>(stop - pos_));
      if (name_starts_.empty()) {
        for (const char c : raw)
          if (!is_space(c)) fail(pos_, "ルート要素の外に文字があります");
        // Even white space counts as a start, so an XML declaration after a blank line is refused.
        started_ = true;
        pos_ = stop;
        continue;
      }
      if (stop != q) {  // held back from the end of the piece: what is left may hold neither
        amp = std::memchr(raw.data(), '&', raw.size()) != nullptr;
        cr = std::memchr(raw.data(), '\r', raw.size()) != nullptr;
      }
      if (amp) check_text_refs(pos_, stop);
      e.kind = Event::text;
      e.raw = raw;
      e.plain = !amp && !cr;
      pos_ = stop;
      return e;
    }
    // The byte after "<" picks the scanner, so a lone "<" has to wait for it.
    if (end_ - pos_ < 2) {
      if (at_end()) fail(pos_, "途中で終わっています");
      if (hold(pos_)) return more;
      continue;
    }
    // A token is scanned no further than MAX_HELD bytes, however much of the part the window
    // holds: one that does not end by then is refused, as when it is held across pieces.
    const char* const window_end = end_;
    const bool long_window = static_cast<std::size_t>(end_ - pos_) > MAX_HELD;
    if (long_window) end_ = pos_ + MAX_HELD;
    bool complete = false;
    bool produced = true;
    if (pos_[1] == '/') {
      complete = scan_end(pos_, e);
    } else if (pos_[1] == '?' || pos_[1] == '!') {
      complete = scan_other(pos_, e, produced);
    } else {
      started_ = true;
      complete = scan_start(pos_, e);
    }
    end_ = window_end;  // (a failure above ends the scan: nothing reads end_ after it)
    if (complete && !produced) continue;
    if (!complete) {
      // Comes before hold because more bytes would not help: the token already failed to end
      // within MAX_HELD.
      if (long_window) fail(pos_, TOO_LONG);
      if (at_end()) fail(pos_, "途中で終わっています");
      if (hold(pos_)) return more;
      continue;
    }
    return e;
  }
}

// Looks at the first bytes of a part before it is scanned. UTF-16 marks give false, a missing
// declaration or encoding gives true, as UTF-8 is the XML default, and otherwise the name decides.
bool declares_utf8(std::string_view head) {
  if (head.size() >= 2 && ((head[0] == '\xFE' && head[1] == '\xFF') || (head[0] == '\xFF' && head[1] == '\xFE')))
    return false;
  // "<" in UTF-16 without a mark has a zero byte beside it.
  if (head.size() >= 2 && (head[0] == '\0' || head[1] == '\0')) return false;
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  if (!head.starts_with("<?xml")) return true;
  const auto close = head.find("?>");
  const std::string_view decl = head.substr(0, close);
  const auto k = decl.find("encoding");
  if (k == std::string_view::npos) return true;
  std::size_t i = k + 8;
  while (i < decl.size() && (is_space(decl[i]) || decl[i] == '=')) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return true;  // malformed: the scanner says so
  const char q = decl[i];
  const auto end = decl.find(q, i + 1);
  std::string name(decl.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1));
  // Setting this bit lowers letters and leaves "-" and "8" alone, so "UTF-8" and "utf-8" both
  // match.
  for (char& c : name) c = static_cast<char>(c | 0x20);
  return name == "utf-8";
}

// Adds to out, so the split text of one element can be gathered over several events. CR LF and a
// lone CR become one LF, while "&#13;" stays a CR, because resolved characters are not looked at
// again.
void append_text(std::string& out, const Event& e) {
  if (e.plain) {
    out.append(e.raw);
    return;
  }
  const std::string_view s = e.raw;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '&' && !e.cdata) {
      char32_t cp = 0;
      const std::size_t len = reference(s.data() + i, s.data() + s.size(), cp);
      append_cp(out, cp);  // the scanner let only known references through
      i += len - 1;
    } else {
      out.push_back(c);
    }
  }
}

// Written tabs and line ends become blanks, CR LF a single one, as XML asks for attribute values.
// A line end given as "&#10;" is kept.
std::string attr_value(const Attr& a) {
  if (a.plain) return std::string(a.value);
  std::string out;
  const std::string_view s = a.value;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n' || c == '\t') {
      out.push_back(' ');
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '&') {
      char32_t cp = 0;
      const std::size_t len = reference(s.data() + i, s.data() + s.size(), cp);
      append_cp(out, cp);
      i += len - 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace pennoak::sheets::xml
