/*
 * Converts between UTF-8 and UTF-16 or code page 932, finds and replaces malformed UTF-8, and
 * offers small helpers for case, spaces, line ends and percent escapes. UTF-8 is the form in the
 * middle: decoders build it with append_utf8, and encoders walk it with next_code_point, which
 * does not validate, so untrusted text goes through is_valid_utf8 first. The code page functions
 * share one table, built on first use and only read afterwards. A lossless save checks with
 * cp932_unencodable before calling cp932_encode_to.
 */
#include "common/text.h"

#include <iconv.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pennoak::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is malformed; `bad` gets the
// length of the maximal malformed subpart in that case.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // The narrowed range applies to the second byte only. It shuts out overlong forms (after E0 and
  // F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    // Grows with each accepted byte, so a failure reports how much belonged together: for E6 97
    // 'b' it is 2 when the third byte fails, and one mark then replaces both bytes.
    bad = k + 1;
  }
  return n;
}

}  // namespace

// Returns the byte offset of the first malformed sequence, or the full size when there is none. A
// sequence cut off at the end counts as malformed, so the offset is where it starts.
std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII runs dominate most text: test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set top bit in some byte means non-ASCII; the code below then finds its place one byte
      // at a time.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t len = utf8_seq(s, i, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

std::string utf8_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copies the whole valid run in one go. If text remains after it, the run stopped at a
    // malformed sequence, so utf8_seq fails there and sets `bad` to at least 1, which keeps the
    // loop moving.
    const std::size_t ok = utf8_valid_prefix(s.substr(i));
    out.append(s.substr(i, ok));
    i += ok;
    if (i >= s.size()) break;
    std::size_t bad;
    utf8_seq(s, i, bad);
    out.append(REPLACEMENT);
    i += bad;
  }
  return out;
}

// Encodes whatever number it gets: surrogates and values above U+10FFFF are not refused, so
// callers must not pass them.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs i < s.size() and i at the start of a sequence. The lead byte alone decides the length, and
// continuation bytes are not checked. For E6 97 A5 the parts are 0x6000, 0x5C0 and 0x25, which
// give U+65E5.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) -> char32_t {
    // A byte past the end reads as 0, so a cut-off sequence causes no read outside the text. `i`
    // may still end up beyond the size, so loops must test with <, not !=.
    return k < s.size() ? static_cast<unsigned char>(s[k]) & 0x3F : 0;
  };
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    char32_t cp = ((c & 0x1F) << 6) | b(i + 1);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    char32_t cp = ((c & 0x0F) << 12) | (b(i + 1) << 6) | b(i + 2);
    i += 3;
    return cp;
  }
  char32_t cp = ((c & 0x07) << 18) | (b(i + 1) << 12) | (b(i + 2) << 6) | b(i + 3);
  i += 4;
  return cp;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which equals the number of code points in
  // valid UTF-8.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A byte order mark gets no special treatment and comes out as U+FEFF, so a caller that does not
// want it has to strip it first.
std::optional<std::string> utf16_decode(std::string_view bytes, bool little, bool strict) {
  if (strict && bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  // One unit of two bytes takes at most three bytes in UTF-8, hence one and a half times the size.
  reserve_large(out, bytes.size() + bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t k) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
    } else if (u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of k skips the
      // low half, which is already used.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else {
      if (strict) return std::nullopt;
      // Only the unpaired unit is replaced; the next one is looked at afresh and may begin a good
      // pair.
      out.append(REPLACEMENT);
    }
  }
  // Strict decoding has already returned for an odd size, so this marks the left-over byte in
  // lenient decoding only.
  if (bytes.size() % 2 != 0) out.append(REPLACEMENT);
  return out;
}

std::string utf16_encode(std::string_view utf8, bool little) {
  std::string out;
  // Twice the input is enough: one ASCII byte becomes two, and longer sequences never more than
  // double.
  out.reserve(utf8.size() * 2);
  const auto put = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (little) {
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(hi);
      out.push_back(lo);
    }
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = next_code_point(utf8, i);
    if (cp >= 0x10000) {
      // The reverse of the decoder's sum: the upper ten bits of cp - 0x10000 go into the high
      // surrogate, the lower ten into the low one.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

namespace {

// Code page 932 through tables built once from iconv: a lookup per character is several
// times faster than calling iconv over large files. Each decode entry holds the character's
// UTF-8 bytes (low byte first) and their count in the top byte; 0 means undefined.
//
// iconv's own encoder is not used: it writes look-alikes without an error (U+00A5 as 0x5C,
// U+2014 as 0x815C, which reads back as U+2015). The encoder here is the inverse of the
// decode table, so whatever it writes reads back as the same text.
struct Cp932Table {
  std::array<std::uint32_t, 256> single{};
  // True for a byte that begins at least one defined pair; the decoders use it to choose between
  // `single` and `pairs`.
  std::array<bool, 256> lead{};
  std::vector<std::uint32_t> pairs;   // lead * 256 + trail
  std::vector<std::uint16_t> encode;  // BMP code point -> byte or byte pair; 0 = no form
  // U+65E5 (E6 97 A5) packs to 0x03A597E6. The count takes the fourth byte, so only characters of
  // up to three UTF-8 bytes fit, that is, those below U+10000.
  static std::uint32_t pack(char32_t cp) {
    std::string u;
    append_utf8(u, cp);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < u.size(); ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(u[k])) << (8 * k);
    return v | (static_cast<std::uint32_t>(u.size()) << 24);
  }
  // Where a character has several codes, Windows writes the lowest, except that the NEC
  // selection of IBM extensions (rows 0xED, 0xEE) gives way to the IBM extensions.
  static bool preferred(std::uint16_t code, std::uint16_t over) {
    // False sorts before true, so a code outside those two rows wins whatever its number; equal
    // ranks are compared by value.
    const auto rank = [](std::uint16_t c) { return (c >> 8) == 0xED || (c >> 8) == 0xEE; };
    return rank(code) != rank(over) ? rank(code) < rank(over) : code < over;
  }
  std::vector<bool> several;  // BMP code point -> the code page has more than one code for it
  void add(char32_t cp, std::uint16_t code) {
    if (cp >= 0x10000) return;
    std::uint16_t& e = encode[cp];
    // The constructor adds each code once, so a slot that is already filled means a second code
    // for the same character. This must be read before `e` changes.
    if (e != 0) several[cp] = true;
    // Codes arrive in ascending order, so the first one usually stays. ⅰ is an exception: 0xEEEF
    // comes first and then gives way to 0xFA40.
    if (e == 0 || preferred(code, e)) e = code;
  }
  Cp932Table() : pairs(256 * 256, 0), encode(0x10000, 0), several(0x10000, false) {
    iconv_t cd = iconv_open("UTF-32LE", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: CP932 is not available");
    const auto conv = [&](const char* in, std::size_t len) -> char32_t {
      // Resets the converter, so a failed attempt leaves no state behind for the next code.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char inbuf[2];
      std::memcpy(inbuf, in, len);
      char* ip = inbuf;
      std::size_t il = len;
      char32_t outv[2] = {0, 0};
      char* op = reinterpret_cast<char*>(outv);
      std::size_t ol = sizeof outv;
      // A lone lead byte fails here as incomplete input, which is how the loop below learns to try
      // it with trail bytes.
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return 0;
      // The buffer has room for two code points so that a code giving more than one can be told
      // apart; it is treated as undefined.
      return (sizeof outv - ol) == 4 ? outv[0] : 0;
    };
    // Single bytes the code page defines but iconv cannot decode.
    const auto fixed_single = [](int c) -> char32_t {
      switch (c) {
        case 0x80: return 0x80;
        case 0xA0: return 0xF8F0;
        case 0xFD: return 0xF8F1;
        case 0xFE: return 0xF8F2;
        case 0xFF: return 0xF8F3;
        default: return 0;
      }
    };
    for (int c = 0x80; c < 256; ++c) {
      const char b = static_cast<char>(c);
      char32_t cp = conv(&b, 1);
      // Only tried after iconv has failed, so iconv's answer wins where there is one.
      if (cp == 0) cp = fixed_single(c);
      if (cp != 0) {
        single[c] = pack(cp);
        add(cp, static_cast<std::uint16_t>(c));
        continue;
      }
      for (int t = 0x40; t < 0x100; ++t) {
        const char two[2] = {b, static_cast<char>(t)};
        if (const char32_t p = conv(two, 2)) {
          pairs[c * 256 + t] = pack(p);
          lead[c] = true;
          add(p, static_cast<std::uint16_t>(c * 256 + t));
        }
      }
    }
    iconv_close(cd);
  }
};

const Cp932Table& cp932_table() {
  // Initialised once even when several threads arrive together. If the constructor throws, the
  // next call tries again.
  static const Cp932Table table;
  return table;
}

}  // namespace

namespace {
template <bool Strict>
std::optional<std::string> cp932_decode_impl(std::string_view bytes, DecodeStats* stats) {
  std::size_t points = 0, bad = 0;
  const Cp932Table& t = cp932_table();
  std::string out;
  reserve_large(out, bytes.size() + bytes.size() / 2 + 16);
  // Decoded in blocks into a buffer on the stack; each block is appended in one copy.
  constexpr std::size_t BLOCK = 32768;
  // One input byte gives at most three output bytes (a half-width kana does). The spare bytes take
  // the four-byte copy of the last character.
  char buf[BLOCK * 3 + 8];
  const std::size_t n = bytes.size();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < n) {
    const std::size_t block_end = std::min(n, i + BLOCK);
    char* o = buf;
    while (i < block_end) {
      if (i + 8 <= block_end) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        // Eight ASCII bytes, none of them a control or DEL.
        const std::uint64_t control = (w - 0x2020202020202020ULL) & ~w;
        // These tricks flag a byte below 0x20 or equal to 0x7F, and a borrow can flag a neighbour
        // wrongly. That only costs speed, since flagged blocks go through the byte-by-byte path,
        // which does the counting.
        const std::uint64_t del = ((w ^ 0x7F7F7F7F7F7F7F7FULL) - 0x0101010101010101ULL) & ~(w ^ 0x7F7F7F7F7F7F7F7FULL);
        if (!((w | control | del) & 0x8080808080808080ULL)) {
          std::memcpy(o, &w, 8);
          o += 8;
          i += 8;
          points += 8;
          continue;
        }
      }
      const unsigned char c = in[i];
      std::uint32_t v;
      ++points;
      if (c < 0x80) {
        bad += c == 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
        *o++ = static_cast<char>(c);
        ++i;
        continue;
      }
      if (!t.lead[c]) {
        v = t.single[c];
        ++i;
      } else if (i + 1 >= n) {  // lead byte cut off at the end
        v = 0;
        ++i;
      } else {
        // The check above was against n, not block_end, so a pair that straddles two blocks is
        // read whole and the next block starts after it.
        const unsigned char trail = in[i + 1];
        v = t.pairs[c * 256 + trail];
        // A bad pair: one U+FFFD, and an ASCII trail byte is read again on its own.
        i += (v != 0 || trail >= 0x80) ? 2 : 1;
      }
      if (v == 0) {
        if (Strict) return std::nullopt;
        // EF BF BD, the UTF-8 form of U+FFFD, in the packed layout of the table with a length of
        // 3.
        v = 0xBDBFEF | (3u << 24);
        ++bad;
      }
      std::memcpy(o, &v, 4);  // room is left for the whole word
      o += v >> 24;
    }
    out.append(buf, static_cast<std::size_t>(o - buf));
  }
  if (stats) *stats = {points, bad};
  return out;
}
}  // namespace

// The lenient form never returns nullopt, so the result can be dereferenced without a test.
std::string cp932_decode(std::string_view bytes, DecodeStats* stats) { return *cp932_decode_impl<false>(bytes, stats); }
std::optional<std::string> cp932_decode_strict(std::string_view bytes) { return cp932_decode_impl<true>(bytes, nullptr); }

std::size_t cp932_unencodable(std::string_view utf8) {
  const Cp932Table& t = cp932_table();
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(utf8, i);
    // ASCII is let through before the table is asked. This matters for U+0000, whose code would
    // look like the 0 that means "no form".
    if (cp >= 0x80 && (cp >= 0x10000 || t.encode[cp] == 0)) return at;
  }
  return std::string_view::npos;
}

// Records which code the given bytes use for a character that has several, so that saving can keep
// it. For ≒ stored as 0x8790 the result maps U+2252 to 0x8790, because the encoder alone would
// write 0x81E0.
Cp932Choices cp932_choices(std::string_view bytes) {
  const Cp932Table& t = cp932_table();
  Cp932Choices out;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0, n = bytes.size(); i < n;) {
    const unsigned char c = in[i];
    if (c < 0x80 || !t.lead[c] || i + 1 >= n) {
      ++i;
      continue;
    }
    const unsigned char trail = in[i + 1];
    const std::uint32_t v = t.pairs[c * 256 + trail];
    i += (v != 0 || trail >= 0x80) ? 2 : 1;  // stepped as the decoder steps
    if (v == 0) continue;
    std::size_t at = 0;
    std::string u;  // the code point back from its UTF-8 form
    for (std::uint32_t k = 0; k < (v >> 24); ++k) u.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    const char32_t cp = next_code_point(u, at);
    // emplace does not overwrite, so when the bytes mix several codes for one character, the first
    // one counts for all its occurrences.
    if (cp < 0x10000 && t.several[cp]) out.emplace(cp, static_cast<std::uint16_t>(c * 256 + trail));
  }
  std::erase_if(out, [&](const auto& kv) { return t.encode[kv.first] == kv.second; });  // as Windows writes anyway
  return out;
}

bool cp932_has_several(std::string_view utf8) {
  const Cp932Table& t = cp932_table();
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      continue;
    }
    const char32_t cp = next_code_point(utf8, i);
    if (cp < 0x10000 && t.several[cp]) return true;
  }
  return false;
}

void cp932_encode_to(std::string_view utf8, std::string& out) {
  static const Cp932Choices none;
  cp932_encode_to(utf8, out, none);
}

void cp932_encode_to(std::string_view utf8, std::string& out, const Cp932Choices& choices) {
  const Cp932Table& t = cp932_table();
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = next_code_point(utf8, i);
    std::uint16_t code = cp < 0x80 ? static_cast<std::uint16_t>(cp) : cp < 0x10000 ? t.encode[cp] : 0;
    // A choice replaces only a code that already has two bytes, so ASCII, half-width kana and
    // characters without a form are left alone. The chosen code is written unchecked and must
    // decode to the same character.
    if (code > 0xFF && !choices.empty())
      if (const auto chosen = choices.find(cp); chosen != choices.end()) code = chosen->second;
    // The test for 0x80 keeps U+0000 out of this branch: its code is rightly 0 and is written as a
    // zero byte.
    if (cp >= 0x80 && code == 0) {
      out.append("?");  // callers check with cp932_unencodable first
    } else if (code > 0xFF) {
      out.push_back(static_cast<char>(code >> 8));
      out.push_back(static_cast<char>(code & 0xFF));
    } else {
      out.push_back(static_cast<char>(code));
    }
  }
}

std::optional<std::string> cp932_encode(std::string_view utf8) {
  // Validity is tested first because the search for unencodable characters relies on well-formed
  // sequences.
  if (!is_valid_utf8(utf8) || cp932_unencodable(utf8) != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(utf8.size());
  cp932_encode_to(utf8, out);
  return out;
}

void reserve_large(std::string& s, std::size_t size) {
  s.reserve(size);
  constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
  // Below 8 MiB this is a plain reserve.
  if (size < 4 * HUGE_PAGE) return;
  // The start is rounded up and the end down, so the advice covers whole 2 MiB pages inside the
  // buffer and touches no neighbouring memory. The result is ignored because this is only a hint.
  // The decoders ask before they fill the string, while its pages are still untouched.
  const auto begin = (reinterpret_cast<std::uintptr_t>(s.data()) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(s.data()) + size) & ~(HUGE_PAGE - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view s) {
  // Malformed text still gets its ASCII letters lowered, and its other bytes stay as they are.
  if (!is_valid_utf8(s)) return lower_ascii(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    // In each of these ranges the small letter lies 32 above the capital, as with U+0416 and
    // U+0436. The gaps are U+00D7, the multiplication sign, and the unassigned U+03A2. Letters
    // outside the ranges pass unchanged. The UTF-8 length of a character never changes, so byte
    // offsets hold in the result.
    if (cp >= U'A' && cp <= U'Z') cp += 32;
    else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 32;
    else if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
    else if (cp >= 0xFF21 && cp <= 0xFF3A) cp += 32;  // full-width Latin
    append_utf8(out, cp);
  }
  return out;
}

// Covers the separators 0x1C to 0x1F, the no-break spaces and the ideographic space U+3000, but
// not the zero-width space U+200B.
bool is_space(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
         cp == 0x1F || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trim(std::string_view s) {
  if (!is_valid_utf8(s)) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_space(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && is_space(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
  }
  // One forward pass finds both ends, since `end` moves only past characters that are not spaces.
  // For U+3000 followed by "ab " the start is 3 and the end 5. Spaces between words are kept, and
  // text made of spaces alone gives "".
  std::size_t start = 0, i = 0, end = 0;
  bool seen = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (!is_space(cp)) {
      if (!seen) start = at;
      seen = true;
      end = i;
    }
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

std::string unify_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // A CR swallows only the LF right after it, so "\r\r\n" becomes two line ends, not one or
      // three.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works on bytes, so the result may hold zero bytes or malformed UTF-8. A plus sign is not turned
// into a space.
std::string percent_decode(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there: "%4" at the end of the text is copied as it stands. The output is
    // not scanned again, so "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace pennoak::text
