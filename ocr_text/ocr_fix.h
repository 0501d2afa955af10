#pragma once
// The OCR correction dictionary: pairs (misread, correct) in a CSV file beside the
// executable, seeded from a starter file on first use. Every operation reads the file anew.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennoak::bridge {

inline constexpr std::string_view OCR_FIX_NAME = "ocr_fix.csv";
inline constexpr std::string_view OCR_SEED_NAME = "初期誤読辞書.csv";
inline constexpr std::string_view OCR_FIX_HEADER[2] = {"誤読", "正しい"};

using OcrFixPair = std::pair<std::string, std::string>;  // misread, correct
using OcrFixRows = std::vector<OcrFixPair>;
// A start-up-log event: name, detail.
using LogEvent = std::function<void(const std::string&, const std::string&)>;

// The dictionary's path: ocr_fix.csv in the executable's folder.
std::string ocr_fix_path();
// Copies the starter dictionary (beside the executable, else among the built-in files) into
// place when nothing exists at the dictionary's path; the new path, or "".
std::string ocr_fix_seed(const LogEvent& log = {});
// A byte copy "<dictionary>.bak_%Y%m%d_%H%M%S" (then "_2", "_3", ... when that name is taken:
// a backup never replaces a file); "" when there is no dictionary or the copy failed.
std::string ocr_fix_backup();
// The pairs of a file in dictionary format (UTF-8 with or without mark, else code page 932);
// empty when it is not an existing file. Throws FsError when it cannot be read or decoded.
OcrFixRows ocr_fix_read_file(const std::string& path);
// ocr_fix_seed(), then the dictionary's pairs.
OcrFixRows ocr_fix_read(const LogEvent& log = {});
// Rewrites the dictionary through a temporary file of its own replaced in one step. Throws FsError.
void ocr_fix_write(const OcrFixRows& rows);
// Why a pair would be skipped when the file is read back (a comment, a header copy), or
// nullopt when it reads back as it is.
std::optional<std::string> ocr_fix_unreadable(const std::string& wrong, const std::string& right);
// The text with every correction applied, longest misreading first. A pair that would make
// the text longer than 8 times its original length plus 1 MiB is left out.
std::string ocr_fix_text(std::string text, const OcrFixRows& rows);

// CSV rows of a decoded text: comma separated, double-quote quoting, quoted fields may span lines.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
// The file's bytes: UTF-8 with mark, header row, one row per pair, "\r\n" after every row.
std::string ocr_fix_bytes(const OcrFixRows& rows);

}  // namespace pennoak::bridge
