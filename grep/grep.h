#pragma once
// Folder search: every matching line of the text files, every matching cell of the
// workbooks, every matching line of the PDF pages and of the OCR text of the images in a
// folder. Match positions are UTF-16 offsets, as page script counts them.
//
// One search runs on its caller's thread and publishes a progress record that other threads
// read (grep_progress_snapshot). A file that cannot be searched becomes a skip entry with its
// reason; only a missing folder, an empty pattern or a bad regular expression end a search
// before it starts (as a result record with `ok` false). The OCR text of images is kept in
// "grep_ocr_cache.json" and the seconds per kind of file in "grep_speed.json", both in the
// executable's folder unless the options name another.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocr_text/ocr_fix.h"
#include "ocr_win/ocr_win.h"

namespace pennoak::grep {

using json = nlohmann::ordered_json;

inline constexpr std::size_t GREP_MAX_HITS = 2000;
inline constexpr std::uint64_t GREP_MAX_BYTES = 20971520;  // 20 MiB
inline constexpr std::size_t MAX_COLS = 50;                // match positions kept per hit
inline constexpr std::size_t HIT_TEXT = 1000;              // code points of a hit's text
inline constexpr std::size_t REASON_LENGTH = 80;           // code points of a failure in a skip reason
inline constexpr double GREP_OCR_TIMEOUT = 120;
inline constexpr double OCR_AVAILABLE_TIMEOUT = 60;
inline constexpr std::string_view GREP_OCR_CACHE = "grep_ocr_cache.json";
inline constexpr std::string_view GREP_SPEED_FILE = "grep_speed.json";
inline constexpr std::string_view GREP_OCR_NOTE =
    "Grep から開いたため、誤読辞書（ocr_fix.csv）を当ててあります。";

extern const std::vector<std::string> GREP_EXTS;
extern const std::vector<std::string> GREP_IMAGE_EXTS;
extern const std::vector<std::string> GREP_BOOK_EXTS;

// ---- Positions -------------------------------------------------------------------------

// The UTF-16 offset of code point index `i` in the UTF-8 `row`.
std::size_t u16(std::string_view row, std::size_t i);
// Column letters, bijective base 26: 1 "A", 26 "Z", 27 "AA", 703 "AAA"; "" for 0.
std::string col_letter(std::uint32_t n);
// [start, end] pairs in UTF-16 units from byte ranges of a valid UTF-8 `line` (ranges
// ascending, not overlapping).
json utf16_cols(std::string_view line, const std::vector<std::pair<std::size_t, std::size_t>>& bytes);
// The first `n` code points of valid UTF-8.
std::string_view first_code_points(std::string_view utf8, std::size_t n);

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF); vectorised
// where the processor allows.
bool valid_utf8_fast(std::string_view s);
// The same check one character at a time, as on processors without AVX2.
bool valid_utf8_portable(std::string_view s);

// ---- Pattern ---------------------------------------------------------------------------

// A compiled search pattern: literal, or a regular expression (PCRE2, UTF + UCP, JIT);
// caseless over all of Unicode unless `match_case`. Shared read-only between threads; each
// thread matches through its own Matcher.
class Pattern {
 public:
  // Refusal "探す文字が空です" for an empty pattern; "正規表現の書き方が正しくありません: {}"
  // with the engine's description for a regular expression it cannot compile.
  Pattern(std::string_view pattern, bool match_case, bool regex);
  ~Pattern();
  struct Impl;

 private:
  friend class Matcher;
  std::shared_ptr<Impl> impl_;
};

using ByteRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// A regular expression's matching time per file: past it the file is skipped.
inline constexpr double MATCH_SECONDS = 5;
inline constexpr std::string_view REGEX_TOO_SLOW = "正規表現の照合に時間がかかりすぎる";
// Thrown from inside a file's matching once the search has been asked to stop.
struct SearchStopped {};
// Thrown when a file's matching has used up its time; the file becomes a skip entry with
// REGEX_TOO_SLOW.
struct MatchTooSlow {};

class Matcher {
 public:
  // `stop` (may be empty) is asked between lines and from inside a long match whether the
  // search is to stop; `seconds` is the matching time one file may take.
  explicit Matcher(const Pattern& pattern, std::function<bool()> stop = {}, double seconds = MATCH_SECONDS);
  // Starts the next file: its matching time and work are counted afresh.
  void start_file();
  // Gives back the memory of the copy a large text was matched in.
  void release_buffers();
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  // The non-empty matches in one line (valid UTF-8, no line feed), left to right, not
  // overlapping, at most `max`. MatchTooSlow when the engine gives up (match, depth or heap
  // limit) or the file's time is used up; SearchStopped as the constructor says.
  ByteRanges line_matches(std::string_view line, std::size_t max = MAX_COLS);
  // Calls `on_line(number, line, matches)` for every matching line of a text (valid UTF-8,
  // lines split at "\n", a "\r" before it dropped); `on_line` returns false to stop.
  // Lines without a candidate are never split off. Failures as line_matches.
  void each_line(std::string_view text,
                 const std::function<bool(std::size_t, std::string_view, const ByteRanges&)>& on_line);
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// ---- Files -----------------------------------------------------------------------------

// A folder that could not be listed, and the error number of the attempt.
struct Unlisted {
  std::string folder;
  int err = 0;
};
// The files to search, in search order: depth first, each folder's files before its
// subfolders, names in code-point order; dot-folders and linked folders not entered, "~$"
// names and anything but regular files left out. An unlistable folder yields nothing and is
// added to `unlisted` (when given) when `recursive`; without `recursive` the top folder
// throws FsError. `stop` (may be empty) is asked at every entry; SearchStopped once it
// answers true.
std::vector<std::string> grep_files(const std::string& folder, bool recursive, const std::vector<std::string>& exts,
                                    std::vector<Unlisted>* unlisted = nullptr, const std::function<bool()>& stop = {});

enum class Kind { text, book, pdf, img_new, img_cached };
inline constexpr Kind KINDS[] = {Kind::text, Kind::book, Kind::pdf, Kind::img_new, Kind::img_cached};
std::string_view kind_name(Kind k);
std::string_view kind_label(Kind k);
double kind_default_seconds(Kind k);
bool is_image(std::string_view path);
bool is_book(std::string_view path);
bool is_pdf(std::string_view path);

// ---- OCR cache -------------------------------------------------------------------------

using LogEvent = std::function<void(const std::string&, const std::string&)>;
using OcrImport = std::function<const ocr_win::Adapter*()>;

// One search's, estimate's or opening's view of the OCR text cache. Used by one thread.
class GrepOcr {
 public:
  // `cache_path` "" means grep_ocr_cache.json in the executable's folder; `import` ""
  // means the ocr_win component; `log` receives the reading events.
  explicit GrepOcr(std::string cache_path = "", OcrImport import = {}, LogEvent log = {});
  // The cache contents, read at the first call; a missing or damaged file gives {}.
  json& load();
  // Writes the cache when something changed ("<file>.new", then put in place); failures
  // are ignored. Entries saved meanwhile by another search are kept.
  void save();
  // The correction pairs, read once; empty when the dictionary cannot be read.
  const bridge::OcrFixRows& fixes();
  // True when the cache holds text for the file at its current size and whole-second mtime.
  bool has_cache(const std::string& path);
  // The recognised text, from the cache or by OCR. Refusal "この PC では文字認識が使えない"
  // when OCR is not usable, the reading's own failure or time-out; FsError when the file
  // cannot be examined.
  std::string raw_text(const std::string& path);
  std::string text(const std::string& path);
  // Asked while an image is being read; once it answers true the wait ends in SearchStopped
  // (the reading finishes in the background).
  void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
  int new_count() const { return new_; }
  const std::string& cache_path() const { return path_; }

 private:
  std::string path_;
  OcrImport import_;
  LogEvent log_;
  std::optional<json> cache_;
  std::set<std::string> added_;
  bool changed_ = false;
  std::optional<const ocr_win::Adapter*> ocr_;  // decided at the first image that needs reading
  std::optional<bridge::OcrFixRows> fixes_;
  int new_ = 0;
  std::function<bool()> stop_;
  // A reading left running (timed out or stopped): it holds the engine, so later images
  // are refused at once until it ends.
  std::shared_future<std::string> busy_;
};

// The cache key of a path: absolute and lexically normal (names keep their case).
std::string ocr_cache_key(const std::string& path);
// The OCR tab of an image opened from a search hit (the corrected text, the Grep note).
json grep_ocr_payloads(const std::string& path, GrepOcr& ocr);

// ---- Speed table, estimate, progress ---------------------------------------------------

using SpeedTable = std::vector<double>;  // seconds per file, indexed by Kind
// Defaults merged with the file (members of a known kind with a number not below 0).
SpeedTable grep_speed_load(const std::string& path = "");
// Per kind: measured seconds and files.
struct Spent {
  std::vector<double> seconds = std::vector<double>(5, 0.0);
  std::vector<int> files = std::vector<int>(5, 0);
};
// Folds a search's times into the file: the mean over the files measured before (the
// defaults count as 10 files) and this search's, each file weighing alike; a search of n files
// moves a value by at most a factor of n + 1. Failures are ignored.
void grep_speed_save(const Spent& spent, const std::string& path = "");
Kind grep_kind(const std::string& path, GrepOcr* cache);

struct Progress {
  bool started = false;  // false until the first search
  bool running = false;
  std::size_t done = 0;
  std::size_t total = 0;
  double t0 = 0;  // wall clock, seconds
  double est_total = 0;
  double est_done = 0;
};
Progress grep_progress_snapshot();
// The bridge's answer: {"running": false} before any search, else running, done, total,
// elapsed and rest.
json grep_progress_record(const Progress& p, double now);
double wall_seconds();
// Asks the running search to stop after the file (or image) at hand; false when none runs.
bool grep_cancel();

// `folder` is an existing folder; {"ok": false, "message"} otherwise.
json grep_estimate(const std::string& folder, bool recursive, const std::vector<std::string>& exts,
                   const std::string& cache_path = "", const std::string& speed_path = "");

// ---- The search ------------------------------------------------------------------------

struct BookHit {
  std::string sheet;
  std::uint32_t row = 0, col = 0;
  std::string text;
  ByteRanges matches;
};
// The matching cells of a workbook's worksheets (hidden ones too), saved values only, at
// most `max`. Refusal or FsError when the workbook cannot be read.
std::vector<BookHit> grep_book(const std::string& path, Matcher& m, std::size_t max);

struct PdfHit {
  int page = 0;
  std::size_t line = 0;
  std::string text;
  ByteRanges matches;
};
// The matching lines of a text PDF (its first pages, as the PDF component reads them), at
// most `max`; `note` gets "" or the notice of pages left unread. Refusal
// "文字を持たない（スキャン）" for a PDF without text, the component's refusal otherwise.
// `stop` (may be empty) is asked between pages; SearchStopped once it answers true.
std::vector<PdfHit> grep_pdf(const std::string& path, Matcher& m, std::size_t max, std::string& note,
                             const std::function<bool()>& stop = {});

struct GrepOptions {
  bool match_case = false;
  bool regex = false;
  bool recursive = true;
  std::vector<std::string> exts = GREP_EXTS;
  std::size_t max_hits = GREP_MAX_HITS;
  std::string cache_path;  // "" = beside the executable
  std::string speed_path;
  OcrImport ocr_import;
  LogEvent log;
  double match_seconds = MATCH_SECONDS;  // a regular expression's time per file
};

// The search's result record (see the header comment). Failures that are not a file's
// own (the top folder unlistable without `recursive`) are thrown.
json grep_folder(const std::string& folder, const std::string& pattern, const GrepOptions& opts);

}  // namespace pennoak::grep
