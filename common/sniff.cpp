/*
 * Guesses the encoding of a file's bytes while turning them into UTF-8 text, and writes text back
 * in an encoding given by name. Reading tries a byte order mark, then UTF-16 by its zero bytes,
 * then strict UTF-8, and cp932 last. Writing depends on that order: cp932 output that the reader
 * would take for UTF-8 is not used. When the requested encoding cannot serve, the text is saved as
 * UTF-8 and the result carries a note saying why.
 */
#include "common/sniff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/files.h"
#include "common/text.h"

namespace pennoak::bridge {

std::string head_bytes(const std::string& path, std::size_t size) { return files::read_head(path, size); }

// One zero byte decides at once; otherwise 3% control bytes are enough: 3 in 100 is binary, 2 in
// 100 is not. Bytes 09 to 0D, tab through carriage return, do not count.
bool looks_binary(std::string_view head) {
  if (head.empty()) return false;
  std::size_t control = 0;
  for (unsigned char c : head) {
    if (c == 0) return true;
    if (c < 0x09 || (c >= 0x0E && c <= 0x1F) || c == 0x7F) ++control;
  }
  return control * 100 >= head.size() * 3;
}

// Expects UTF-8 and counts characters, not bytes. Fewer than 1% may be bad: one in 100 fails, one
// in 101 passes. Unlike looks_binary, vertical tab and form feed count as bad here.
bool text_like(std::string_view text) {
  if (text.empty()) return true;
  std::size_t bad = 0, length = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Eight printable ASCII bytes at a time: none of them is bad.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t high = w & 0x8080808080808080ULL;
      const std::uint64_t low = (w - 0x2020202020202020ULL) & ~w & 0x8080808080808080ULL;  // a byte < 0x20
      const std::uint64_t del = ((w ^ 0x7F7F7F7F7F7F7F7FULL) - 0x0101010101010101ULL) & ~(w ^ 0x7F7F7F7F7F7F7F7FULL) &
                                0x8080808080808080ULL;  // a byte == 0x7F
      // Tabs and line breaks also fail this test; they go through the single-byte path below,
      // which accepts them.
      if (!high && !low && !del) {
        i += 8;
        length += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) ++bad;
      ++i;
    } else {
      if (c == 0xEF && i + 2 < n && p[i + 1] == 0xBF && p[i + 2] == 0xBD) ++bad;  // U+FFFD
      // Steps by the lead byte alone, without checking the bytes that follow.
      i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    }
    ++length;
  }
  return bad * 100 < length;
}

std::optional<Sniffed> sniff_text(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.starts_with("\xEF\xBB\xBF"sv)) return Sniffed{text::utf8_replace(data.substr(3)), "utf-8-sig"};
  if (data.starts_with("\xFF\xFE"sv)) return Sniffed{*text::utf16_decode(data.substr(2), true, false), "utf-16-le"};
  if (data.starts_with("\xFE\xFF"sv)) return Sniffed{*text::utf16_decode(data.substr(2), false, false), "utf-16-be"};

  const std::string_view head = data.substr(0, HEAD_SIZE);
  // UTF-16 comes in two-byte units, so an odd size rules it out. This must precede the UTF-8 test,
  // since ASCII text in UTF-16 is also valid UTF-8 with zero bytes in it.
  if (head.find('\0') != std::string_view::npos && data.size() % 2 == 0) {
    std::size_t odd = 0, even = 0;
    for (std::size_t i = 0; i < head.size(); ++i)
      if (head[i] == '\0') (i % 2 ? odd : even)++;
    // "A" is 41 00 in little endian, so zeros at odd offsets point to it; a tie goes to little
    // endian too. The other order is tried if the first does not decode to plausible text.
    const bool le_first = odd >= even;
    for (const bool little : {le_first, !le_first}) {
      auto decoded = text::utf16_decode(data, little, true);
      if (decoded && text_like(*decoded)) return Sniffed{std::move(*decoded), little ? "utf-16-le" : "utf-16-be"};
    }
  }
  if (text::is_valid_utf8(data)) return Sniffed{std::string(data), "utf-8"};
  if (looks_binary(head)) return std::nullopt;
  text::DecodeStats stats;
  std::string decoded = text::cp932_decode(data, &stats);
  // The same 1% bound as text_like, on the decoder's own counts; no code points at all also
  // passes.
  if (stats.bad * 100 < stats.code_points || stats.code_points == 0) return Sniffed{std::move(decoded), "cp932"};
  return std::nullopt;
}

namespace {

// The writer's name for an encoding name as people spell it, or "" when it is not one we write.
std::string canonical_encoding(std::string_view name) {
  std::string n = text::lower_ascii(text::trim(name));
  for (char& c : n)
    if (c == '_') c = '-';
  if (n.empty() || n == "utf-8" || n == "utf8") return "utf-8";
  if (n == "utf-8-sig" || n == "utf8-sig") return "utf-8-sig";
  if (n == "utf-16-le" || n == "utf-16le") return "utf-16-le";
  if (n == "utf-16-be" || n == "utf-16be") return "utf-16-be";
  if (n == "cp932" || n == "ms932" || n == "windows-31j" || n == "shift-jis" || n == "sjis") return "cp932";
  return "";
}

// Pieces of about this many bytes of text, cut at character boundaries, so a large document
// is never held twice.
constexpr std::size_t PIECE = 1 << 20;

// A cut moves forward past continuation bytes, so a piece can exceed PIECE by up to three bytes: a
// three-byte character starting at 1048575 moves the end from 1048576 to 1048578. The text must
// already be valid UTF-8. Empty text makes no call to put.
template <class Encode>
void in_pieces(std::string_view text, const files::Sink& put, Encode encode) {
  std::string buf;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = std::min(text.size(), i + PIECE);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    buf.clear();
    encode(text.substr(i, end - i), buf);
    put(buf);
    i = end;
  }
}

}  // namespace

// Returns the encoding really used, which may differ from the one asked for, and a note that is
// empty when the request was met.
Written encode_text_to(std::string_view text_in, std::string_view encoding, const files::Sink& put,
                       const text::Cp932Choices* choices) {
  // Text from the page is UTF-8; anything else is mended first.
  std::string mended;
  std::string_view text = text_in;
  if (!text::is_valid_utf8(text)) {
    mended = text::utf8_replace(text);
    text = mended;
  }
  const std::string name = canonical_encoding(encoding);
  if (name == "utf-8" || name == "utf-8-sig") {
    if (name == "utf-8-sig") put("\xEF\xBB\xBF");
    put(text);
    return {name, ""};
  }
  if (name == "utf-16-le" || name == "utf-16-be") {
    const bool little = name == "utf-16-le";
    in_pieces(text, put, [little](std::string_view piece, std::string& out) { out = text::utf16_encode(piece, little); });
    return {name, ""};
  }
  // Bytes that are also valid UTF-8 would be read back as UTF-8 (it is tried first), as other text.
  const auto read_as_utf8 = [](std::string_view bytes) {
    // Pure ASCII reads the same either way and is exempt. Bytes C2 A9 are two half-width katakana
    // in cp932 but "©" in UTF-8.
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
           text::is_valid_utf8(bytes);
  };
  bool misread = false;
  if (name == "cp932" && text::cp932_unencodable(text) == std::string_view::npos) {
    // Encoded whole, not in pieces: the misreading check needs all the bytes, and nothing may
    // reach put before it is certain that cp932 will be used.
    std::string out;
    text::reserve_large(out, text.size());
    if (choices && !choices->empty()) {
      text::cp932_encode_to(text, out, *choices);
      if (read_as_utf8(out)) out.clear();  // the file's own codes would be misread: Windows' codes
    }
    // Runs when no choices were given or their result was dropped, so Windows' codes get their own
    // check before UTF-8 is chosen.
    if (out.empty()) text::cp932_encode_to(text, out);
    misread = read_as_utf8(out);
    if (!misread) {
      put(out);
      return {name, ""};
    }
  }
  put(text);
  // The name is cut at 40 bytes, possibly inside a character, which utf8_replace then mends for
  // the note.
  std::string asked = text::utf8_replace(encoding.substr(0, 40));
  if (misread) return {"utf-8", fmt::format("（{} で書くと UTF-8 と読み違えられるため UTF-8 で保存）", asked)};
  if (name.empty()) return {"utf-8", fmt::format("（{} という文字コードでは書けないため UTF-8 で保存）", asked)};
  return {"utf-8", fmt::format("（{} で表せない文字があるため UTF-8 で保存）", asked)};
}

std::pair<std::string, Written> encode_text(std::string_view text, std::string_view encoding) {
  std::string bytes;
  Written w = encode_text_to(text, encoding, [&](std::string_view piece) { bytes.append(piece); });
  return {std::move(bytes), std::move(w)};
}

// Reads what is at the path now, so it has to run before a save replaces that content. The file is
// opened only for cp932 text that has such characters, and only up to 64 MiB.
std::optional<text::Cp932Choices> cp932_choices_at(const std::string& path, std::string_view encoding,
                                                   std::string_view text) {
  if (canonical_encoding(encoding) != "cp932" || !text::cp932_has_several(text) || !files::is_file(path)) return std::nullopt;
  try {
    return text::cp932_choices(files::read_file(path, 64ull << 20));
  } catch (const std::exception&) {  // larger, or unreadable: the codes Windows writes
    return std::nullopt;
  }
}

// The producer runs inside write_file_atomic and fills `written` there; if the save throws, no
// result is returned.
Written write_text(const std::string& path, std::string_view text, std::string_view encoding) {
  Written written;
  files::write_file_atomic(path, [&](const files::Sink& put) { written = encode_text_to(text, encoding, put); });
  return written;
}

}  // namespace pennoak::bridge
