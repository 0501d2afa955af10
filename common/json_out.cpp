/*
 * Serializes a JSON value by walking it recursively and collecting the text in a buffer that is
 * passed to the sink each time it fills. Strings get a fast path that checks eight bytes at once
 * and copies long runs whole; numbers, booleans and null go through the library's own dump. write
 * must flush at the end, because the buffer's destructor hands nothing over.
 */
#include "common/json_out.h"

#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace pennoak::json_out {
namespace {

// A buffer handed to the sink whenever it holds a megabyte.
class Out {
 public:
  // Keeps a reference to the sink, which must outlive this object. The spare 64 bytes leave room
  // for push_back to go one past CHUNK without a reallocation.
  explicit Out(const Sink& sink) : sink_(sink) { buf_.reserve(CHUNK + 64); }
  ~Out() = default;
  // Fills the buffer to exactly CHUNK before each flush, cutting by bytes, so a piece may end
  // inside a UTF-8 character and the sink must not treat pieces as separate texts. A buffer that
  // is already full gives room 0 and is simply flushed first.
  void append(std::string_view s) {
    while (buf_.size() + s.size() > CHUNK) {
      const std::size_t room = CHUNK - std::min(CHUNK, buf_.size());
      buf_.append(s.substr(0, room));
      s.remove_prefix(room);
      flush();
    }
    buf_.append(s);
  }
  void push_back(char c) {
    buf_.push_back(c);
    if (buf_.size() >= CHUNK) flush();
  }
  Out& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  void flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  const Sink& sink_;
  std::string buf_;
};

// Bytes of the valid UTF-8 sequence at p (lead byte >= 0x80), 0 when malformed.
inline std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  // C0 and C1 could only start overlong forms, so they fall through to 0 like stray continuation
  // bytes.
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    // After E0 a second byte below A0 is overlong; after ED one above 9F would be a surrogate.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    // After F0 a second byte below 90 is overlong; after F4 one above 8F would pass U+10FFFF.
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// True when none of the eight bytes needs an escape or is non-ASCII.
inline bool plain8(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Nonzero when some byte of x is zero. A borrow can mark a neighbour wrongly, but only when a
  // lower byte was already a true hit, so the yes or no for the whole word is exact. XOR with a
  // repeated character turns each match into a zero byte.
  const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const bool control = ((w - 0x2020202020202020ULL) & ~w & highs) != 0;
  return !(w & highs) && !control && !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
}

// Alternates between copying a run that needs no change and handling the single byte that ended
// it.
void write_string(Out& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no escape in one go.
    std::size_t j = i;
    while (j < n) {
      if (j + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + j, 8);
        if (plain8(w)) {
          j += 8;
          continue;
        }
      }
      const unsigned char c = p[j];
      if (c < 0x80) {
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++j;
        continue;
      }
      // A malformed byte ends the run, and only that byte is consumed below. A cut-off E3 81 at
      // the end of the string therefore becomes two U+FFFD.
      const std::size_t len = utf8_len(p + j, n - j);
      if (len == 0) break;
      j += len;
    }
    out.append(std::string_view(s.data() + i, j - i));
    i = j;
    if (i >= n) break;
    const unsigned char c = p[i];
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x80) {  // malformed UTF-8: one U+FFFD per byte
          out.append(text::REPLACEMENT);
        } else {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        }
    }
  }
  out.push_back('"');
}

// Recursion is as deep as the nesting of the value, and members come out in the order the object
// holds them.
void write_value(Out& out, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::ordered_json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      return;
    }
    default:
      out += v.dump();
  }
}

}  // namespace

void write(const nlohmann::ordered_json& v, const Sink& sink) {
  Out out(sink);
  write_value(out, v);
  out.flush();
}

std::string dump(const nlohmann::ordered_json& v) {
  std::string s;
  write(v, [&](std::string_view piece) { s.append(piece); });
  return s;
}

}  // namespace pennoak::json_out
