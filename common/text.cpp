#include "common/text.h"

#include <iconv.h>

#include <array>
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
    bad = k + 1;
  }
  return n;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII runs dominate most text: test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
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

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) -> char32_t {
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
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> utf16_decode(std::string_view bytes, bool little, bool strict) {
  if (strict && bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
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
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else {
      if (strict) return std::nullopt;
      out.append(REPLACEMENT);
    }
  }
  if (bytes.size() % 2 != 0) out.append(REPLACEMENT);
  return out;
}

std::string utf16_encode(std::string_view utf8, bool little) {
  std::string out;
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
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

namespace {

// Code page 932 through a table built once from iconv: a lookup per character is several
// times faster than calling iconv over large files, with exactly iconv's mapping.
struct Cp932Table {
  std::array<char32_t, 256> single{};       // 0 = lead byte or undefined
  std::array<bool, 256> lead{};
  std::vector<char32_t> pairs;              // (lead, trail) -> code point, 0 = undefined
  Cp932Table() : pairs(256 * 256, 0) {
    iconv_t cd = iconv_open("UTF-32LE", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: CP932 is not available");
    const auto conv = [&](const char* in, std::size_t len) -> char32_t {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char inbuf[2];
      std::memcpy(inbuf, in, len);
      char* ip = inbuf;
      std::size_t il = len;
      char32_t outv[2] = {0, 0};
      char* op = reinterpret_cast<char*>(outv);
      std::size_t ol = sizeof outv;
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return 0;
      return (sizeof outv - ol) == 4 ? outv[0] : 0;
    };
    for (int c = 0; c < 256; ++c) {
      const char b = static_cast<char>(c);
      const char32_t cp = c == 0 ? 0 : conv(&b, 1);
      single[c] = cp;
      if (c != 0 && cp == 0) {
        bool any = false;
        for (int t = 0x40; t < 0x100; ++t) {
          const char two[2] = {b, static_cast<char>(t)};
          const char32_t p = conv(two, 2);
          pairs[c * 256 + t] = p;
          any = any || p != 0;
        }
        lead[c] = any;
      }
    }
    iconv_close(cd);
  }
};

const Cp932Table& cp932_table() {
  static const Cp932Table table;
  return table;
}

}  // namespace

namespace {
template <bool Strict>
std::optional<std::string> cp932_decode_impl(std::string_view bytes) {
  const Cp932Table& t = cp932_table();
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (!t.lead[c]) {
      if (t.single[c] != 0) {
        append_utf8(out, t.single[c]);
      } else {
        if (Strict) return std::nullopt;
        out.append(REPLACEMENT);
      }
      ++i;
      continue;
    }
    if (i + 1 >= n) {  // lead byte cut off at the end
      if (Strict) return std::nullopt;
      out.append(REPLACEMENT);
      break;
    }
    const auto trail = static_cast<unsigned char>(bytes[i + 1]);
    const char32_t cp = t.pairs[c * 256 + trail];
    if (cp != 0) {
      append_utf8(out, cp);
      i += 2;
    } else {
      // A bad pair: one U+FFFD, and an ASCII trail byte is read again on its own.
      if (Strict) return std::nullopt;
      out.append(REPLACEMENT);
      i += trail < 0x80 ? 1 : 2;
    }
  }
  return out;
}
}  // namespace

std::string cp932_decode(std::string_view bytes) { return *cp932_decode_impl<false>(bytes); }
std::optional<std::string> cp932_decode_strict(std::string_view bytes) { return cp932_decode_impl<true>(bytes); }

std::optional<std::string> cp932_encode(std::string_view utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(utf8.size() + 16, '\0');
  char* ip = const_cast<char*>(utf8.data());
  std::size_t il = utf8.size();
  char* op = out.data();
  std::size_t ol = out.size();
  // Every UTF-8 character is at least as long as its code page 932 form: one pass fits.
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || il != 0) return std::nullopt;
  out.resize(out.size() - ol);
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view s) {
  if (!is_valid_utf8(s)) return lower_ascii(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp >= U'A' && cp <= U'Z') cp += 32;
    else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 32;
    else if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
    else if (cp >= 0xFF21 && cp <= 0xFF3A) cp += 32;  // full-width Latin
    append_utf8(out, cp);
  }
  return out;
}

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

}  // namespace pennoak::text
