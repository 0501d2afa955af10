#pragma once
// Text identification, decoding and writing by encoding name: "utf-8-sig", "utf-16-le",
// "utf-16-be", "utf-8", "cp932".
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/text.h"

namespace pennoak::bridge {

inline constexpr std::size_t HEAD_SIZE = 8192;

struct Sniffed {
  std::string text;      // UTF-8
  std::string encoding;  // one of the five names
};

// The first `size` bytes of the file; never reads the whole file. Throws FsError.
std::string head_bytes(const std::string& path, std::size_t size = HEAD_SIZE);
// True when the bytes cannot be text (a zero byte, or 3 % or more control bytes).
bool looks_binary(std::string_view head);
// True when fewer than 1 % of the code points are U+FFFD, U+007F or C0 controls other
// than tab, LF and CR.
bool text_like(std::string_view text);
// The decoded text and its encoding, or nullopt when the bytes are not text.
std::optional<Sniffed> sniff_text(std::string_view data);

struct Written {
  std::string encoding;  // the encoding actually used
  std::string note;      // "" or the UTF-8 fallback note
};
// The text encoded as the encoding (UTF-8 with the note when a character does not fit or
// the name is unknown; "" means "utf-8"), handed to `put` in pieces. Spellings such as
// "UTF-8" or "utf_16le" name the same encodings; `Written` gives the writer's own name. For
// code page 932, `choices` gives the codes to keep where a character has several.
Written encode_text_to(std::string_view text, std::string_view encoding, const files::Sink& put,
                       const text::Cp932Choices* choices = nullptr);
std::pair<std::string, Written> encode_text(std::string_view text, std::string_view encoding);
// When `encoding` names code page 932, `text` holds a character the code page has several codes
// for and `path` is a regular file of at most 64 MiB, the codes the file used where a character
// has several (text::cp932_choices); otherwise nullopt, and nothing is read.
std::optional<text::Cp932Choices> cp932_choices_at(const std::string& path, std::string_view encoding,
                                                   std::string_view text);
// Encodes and writes the text as it goes; an I/O failure throws FsError. The file is
// replaced in one step (see files::write_file_atomic), so a failed write leaves the old content.
Written write_text(const std::string& path, std::string_view text, std::string_view encoding);

}  // namespace pennoak::bridge
