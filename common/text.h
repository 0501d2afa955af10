#pragma once
// Unicode and code page 932 conversions on byte strings. UTF-8 is the program's text form.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pennoak::text {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Offset of the first byte that breaks strict UTF-8, or s.size() when valid.
std::size_t utf8_valid_prefix(std::string_view s);
// UTF-8 with each maximal malformed subsequence replaced by U+FFFD.
std::string utf8_replace(std::string_view s);

// UTF-16 in the given byte order. Strict: an unpaired surrogate or an odd byte count gives
// nullopt. Lenient: each of them becomes U+FFFD.
std::optional<std::string> utf16_decode(std::string_view bytes, bool little_endian, bool strict);
// Valid UTF-8 to UTF-16 without a byte-order mark.
std::string utf16_encode(std::string_view utf8, bool little_endian);

// What a decoder saw: code points written, and the bad ones among them (U+FFFD, U+007F and
// C0 controls other than tab, LF and CR), so no second pass over the text is needed.
struct DecodeStats {
  std::size_t code_points = 0;
  std::size_t bad = 0;
};

// Windows code page 932; undecodable bytes become U+FFFD.
std::string cp932_decode(std::string_view bytes, DecodeStats* stats = nullptr);
// nullopt at the first undecodable byte.
std::optional<std::string> cp932_decode_strict(std::string_view bytes);
// nullopt when a character has no code page 932 form. Strict: what it writes decodes to
// the same text.
std::optional<std::string> cp932_encode(std::string_view utf8);
// Offset of the first character of valid UTF-8 without a code page 932 form, or npos.
std::size_t cp932_unencodable(std::string_view utf8);
// Appends the code page 932 form of valid UTF-8 whose characters all have one.
void cp932_encode_to(std::string_view utf8, std::string& out);
// Characters the code page has several codes for (NEC row 13 and JIS row 2, the NEC selection of
// IBM extensions and the IBM extensions), mapped to the code `bytes` used for them where that is
// not the one Windows writes (the first use wins). Encoding with them gives back the bytes of a
// file read and saved without changes.
using Cp932Choices = std::unordered_map<char32_t, std::uint16_t>;
Cp932Choices cp932_choices(std::string_view bytes);
// True when the text holds a character the code page has several codes for.
bool cp932_has_several(std::string_view utf8);
void cp932_encode_to(std::string_view utf8, std::string& out, const Cp932Choices& choices);

// Code points in valid UTF-8 (continuation bytes are not counted).
std::size_t count_code_points(std::string_view utf8);
void append_utf8(std::string& out, char32_t cp);
// Next code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view utf8, std::size_t& i);

// Reserves room in `s`; a large buffer is backed by huge pages where the system allows,
// which saves tens of thousands of page faults when a big file is decoded into it.
void reserve_large(std::string& s, std::size_t size);

std::string lower_ascii(std::string_view s);
// Lower-cases ASCII and the Latin-1/Greek/Cyrillic/full-width letters that file
// extensions and words in settings may carry.
std::string lower(std::string_view utf8);
// CR LF and lone CR become LF.
std::string unify_line_ends(std::string_view s);
// "%hh" escapes decoded to their bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view s);
// Removes Unicode white space at both ends.
std::string trim(std::string_view utf8);
bool is_space(char32_t cp);

}  // namespace pennoak::text
