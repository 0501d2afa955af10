#pragma once
// Turning paths into tab payloads, and the open dialog's file types.
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api.h"

namespace pennoak::bridge {

extern const std::vector<std::string> OPEN_FILTER;

// Text files larger than this are refused: no editor page can hold them.
inline constexpr std::uint64_t TEXT_LIMIT = 512ull << 20;

// Start-up files this small together are read before the page loads, when nothing among them
// needs converting or asking.
inline constexpr std::uint64_t QUICK_STARTUP_LIMIT = 1ull << 20;

// The start-up tabs, made at once from the start-up list, when the start-up files are text
// files of at most QUICK_STARTUP_LIMIT bytes together (no workbook, PDF or image: those convert
// or ask first; a path that is not a file is passed over, as the startup call does), as JSON
// text. They stay the first startup call's answer, for a page that asks all the same.
// Otherwise "", and the list stays for the page's startup call.
std::string quick_startup_text(Api& api) noexcept;
// The tabs of the start-up files (the startup call's answer); paths that are not files are
// passed over.
json startup_tabs(Api& api, const std::vector<std::string>& paths);
// The payloads of one existing file: workbook tabs, the PDF tab, the OCR tab, or one text
// payload. Throws Refusal or FsError.
json payloads_for(Api& api, const std::string& path);
// One text payload. Throws Refusal (not text, a PDF) or FsError.
json read_payload(const std::string& path);
// The error tab for a file that cannot be opened.
json cannot_open_doc(const std::string& path, const std::string& err);
// A path from a plain path or a file URL ("" for empty).
std::string local_path(std::string_view pathlike);
// The extensions of one file-type entry: "Markdown (*.md;*.txt)" gives .md and .txt.
std::vector<std::string> filter_exts(std::string_view entry);
// OPEN_FILTER with the entry for `ext` first, as the open dialog shows it.
std::vector<std::string> open_filter_for(std::string_view ext);
// The payload's `path` as JSON: null when the path is not valid UTF-8 (the page could not
// hand it back intact), so such a tab saves with save_as.
json path_value(const std::string& path);

}  // namespace pennoak::bridge
