// The search over a folder: one file after another in list order, each failure a skip entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <typeinfo>

#include "bridge/sniff.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "grep/grep.h"
#include "grep/progress_state.h"

namespace pennoak::grep {
namespace {

// A file that is skipped with a reason of the search's own words.
struct Skip {
  std::string reason;
};

std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const Refusal*>(&e)) return "Refusal";
  if (dynamic_cast<const FsError*>(&e)) return "OSError";
  return "Error";
}

std::string first_line_cut(const std::exception& e) {
  std::string t = text::utf8_replace(e.what());
  const auto nl = t.find('\n');
  if (nl != std::string::npos) t.resize(nl);
  if (!t.empty() && t.back() == '\r') t.pop_back();
  if (t.empty()) return failure_kind(e);
  return std::string(first_code_points(t, REASON_LENGTH));
}

// Reads a regular file whole into `buf`, never opening anything else (a FIFO would block).
void read_regular(const std::string& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FsError::from_errno(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FsError::from_errno(errno, path);
  if (!S_ISREG(st.st_mode)) throw Skip{"通常のファイルではない"};
  if (static_cast<std::uint64_t>(st.st_size) > GREP_MAX_BYTES) throw Skip{"大きすぎる"};
  // One byte more than the limit tells a file that grew past it since it was listed.
  buf.resize(GREP_MAX_BYTES + 1 > static_cast<std::size_t>(st.st_size) + 1 ? static_cast<std::size_t>(st.st_size) + 1
                                                                           : GREP_MAX_BYTES + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got > GREP_MAX_BYTES) throw Skip{"大きすぎる"};
      buf.resize(std::min<std::size_t>(GREP_MAX_BYTES + 1, buf.size() * 2));
    }
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FsError::from_errno(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > GREP_MAX_BYTES) throw Skip{"大きすぎる"};
  buf.resize(got);
}

using namespace std::string_view_literals;

}  // namespace

// Strict UTF-8 as text::is_valid_utf8 judges it, in one tight loop: Japanese text is mostly
// three-byte characters, and validating them is most of the work of a text search.
bool valid_utf8_fast(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      while (end - p >= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if ((a | b) & 0x8080808080808080ULL) break;
        p += 16;
      }
      continue;
    }
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      if (end - p < 3 || !cont(p[1]) || !cont(p[2])) return false;
      p += 3;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c == 0xE0 || c == 0xED) {
      if (end - p < 3 || !cont(p[2])) return false;
      if (c == 0xE0 ? (p[1] < 0xA0 || p[1] > 0xBF) : (p[1] < 0x80 || p[1] > 0x9F)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (end - p < 4 || !cont(p[2]) || !cont(p[3])) return false;
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (p[1] < lo || p[1] > hi) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// The text of a file's bytes as sniff_text decodes it; valid UTF-8 without a mark is used
// in place, without a copy. nullopt when the bytes are not text.
std::optional<std::string_view> decode(std::string_view data, std::string& decoded) {
  const bool mark = data.starts_with("\xEF\xBB\xBF"sv) || data.starts_with("\xFF\xFE"sv) || data.starts_with("\xFE\xFF"sv);
  const bool maybe_utf16 = data.size() % 2 == 0 && data.substr(0, bridge::HEAD_SIZE).find('\0') != std::string_view::npos;
  std::string_view out;
  if (!mark && !maybe_utf16 && valid_utf8_fast(data)) {
    out = data;
  } else {
    auto s = bridge::sniff_text(data);
    if (!s) return std::nullopt;
    decoded = std::move(s->text);
    out = decoded;
  }
  if (out.starts_with("\xEF\xBB\xBF"sv)) out.remove_prefix(3);
  return out;
}

class Search {
 public:
  Search(const std::string& root, const Pattern& pat, const GrepOptions& o)
      : root_(root), m_(pat), opts_(o), ocr_(o.cache_path, o.ocr_import, o.log) {}

  json run() {
    const std::vector<std::string> list = grep_files(root_, opts_.recursive, opts_.exts);
    const SpeedTable table = grep_speed_load(opts_.speed_path);
    std::vector<Kind> kinds;
    double est_total = 0;
    for (const auto& f : list) {
      kinds.push_back(grep_kind(f, &ocr_));
      est_total += table[static_cast<int>(kinds.back())];
    }
    progress_start(list.size(), est_total);
    Spent spent;
    std::optional<std::size_t> pending;
    auto started = std::chrono::steady_clock::now();
    const auto account = [&] {
      if (!pending) return;
      const int k = static_cast<int>(kinds[*pending]);
      spent.seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ++spent.files[k];
      progress_file_done(table[k]);
      pending.reset();
    };
    try {
      for (std::size_t i = 0; i < list.size(); ++i) {
        account();
        if (truncated_) break;
        if (cancel_requested()) {
          stopped_ = true;
          truncated_ = true;
          break;
        }
        pending = i;
        started = std::chrono::steady_clock::now();
        one_file(list[i]);
      }
      account();
    } catch (...) {
      progress_end();
      throw;
    }
    ocr_.save();
    const std::size_t done = grep_progress_snapshot().done;
    progress_end();
    grep_speed_save(spent, opts_.speed_path);

    json r;
    r["ok"] = true;
    r["folder"] = text::utf8_replace(root_);
    r["hits"] = std::move(hits_);
    r["files"] = files_;
    r["matched_files"] = matched_;
    r["skipped"] = std::move(skipped_);
    r["truncated"] = truncated_;
    r["ocr_new"] = ocr_.new_count();
    r["exts"] = opts_.exts;
    r["stopped"] = stopped_;
    if (stopped_) r["note"] = fmt::format("途中で止めました（{} / {} ファイルまで調べました）", done, list.size());
    return r;
  }

 private:
  std::string rel(const std::string& path) const {
    std::string_view p = path;
    if (p.starts_with(root_)) p.remove_prefix(root_.size());
    while (p.starts_with('/')) p.remove_prefix(1);
    return text::utf8_replace(p);
  }

  void skip(const std::string& path, const std::string& reason) { skipped_.push_back(rel(path) + "（" + reason + "）"); }

  json hit_head(const std::string& path, std::size_t line) const {
    json h;
    h["path"] = text::utf8_replace(path);
    h["name"] = text::utf8_replace(files::file_name(path));
    h["rel"] = rel(path);
    h["line"] = line;
    return h;
  }

  // Adds one hit; false once the limit is reached.
  bool add(json h, std::string_view line, const ByteRanges& ms) {
    h["cols"] = utf16_cols(line, ms);
    h["text"] = std::string(first_code_points(line, HIT_TEXT));
    hits_.push_back(std::move(h));
    if (hits_.size() >= opts_.max_hits) {
      truncated_ = true;
      return false;
    }
    return true;
  }

  std::size_t room() const { return opts_.max_hits - hits_.size(); }

  void one_file(const std::string& path) {
    const std::size_t before = hits_.size();
    try {
      // A text file's size is checked on the open file itself.
      if (is_image(path) || is_book(path) || is_pdf(path)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw FsError::from_errno(errno, path);
        if (static_cast<std::uint64_t>(st.st_size) > GREP_MAX_BYTES) throw Skip{"大きすぎる"};
      }
      if (is_image(path)) {
        image(path);
      } else if (is_book(path)) {
        book(path);
      } else if (is_pdf(path)) {
        pdf(path);
      } else {
        text_file(path);
      }
    } catch (const Skip& s) {
      skip(path, s.reason);
    } catch (const std::exception& e) {
      std::string reason = first_line_cut(e);
      if (is_book(path)) reason = "Excel として読めない: " + reason;
      else if (is_pdf(path) && !reason.starts_with("文字を持たない")) reason = "PDF として読めない: " + reason;
      else if (is_image(path) && !reason.starts_with("この PC")) reason = "文字認識できない: " + reason;
      skip(path, reason);
    }
    if (hits_.size() > before) ++matched_;
  }

  void image(const std::string& path) {
    const std::string t = ocr_.text(path);
    ++files_;
    std::size_t line_no = 0, start = 0;
    for (;;) {
      const std::size_t nl = t.find('\n', start);
      const std::string_view line = std::string_view(t).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      ++line_no;
      const ByteRanges ms = line.empty() ? ByteRanges{} : m_.line_matches(line);
      if (!ms.empty()) {
        json h = hit_head(path, line_no);
        h["ocr"] = true;
        h["cell"] = fmt::format("OCR {}", line_no);
        if (!add(std::move(h), line, ms)) return;
      }
      if (nl == std::string::npos) return;
      start = nl + 1;
    }
  }

  void book(const std::string& path) {
    std::vector<BookHit> found = grep_book(path, m_, room());
    ++files_;
    for (auto& b : found) {
      json h = hit_head(path, b.row);
      h["sheet"] = b.sheet;
      h["cell"] = fmt::format("{}!{}{}", b.sheet, col_letter(b.col), b.row);
      if (!add(std::move(h), b.text, b.matches)) return;
    }
  }

  void pdf(const std::string& path) {
    std::string note;
    std::vector<PdfHit> found = grep_pdf(path, m_, room(), note);
    ++files_;
    if (!note.empty()) skip(path, note);
    for (auto& p : found) {
      json h = hit_head(path, p.line);
      h["page"] = p.page;
      h["cell"] = fmt::format("p.{}", p.page);
      if (!add(std::move(h), p.text, p.matches)) return;
    }
  }

  void text_file(const std::string& path) {
    read_regular(path, buf_);
    auto t = decode(buf_, decoded_);
    if (!t) throw Skip{"テキストとして読めない"};
    ++files_;
    m_.each_line(*t, [&](std::size_t line_no, std::string_view line, const ByteRanges& ms) {
      return add(hit_head(path, line_no), line, ms);
    });
  }

  std::string root_;
  Matcher m_;
  const GrepOptions& opts_;
  GrepOcr ocr_;
  json hits_ = json::array();
  json skipped_ = json::array();
  std::size_t files_ = 0, matched_ = 0;
  bool truncated_ = false, stopped_ = false;
  std::string buf_, decoded_;
};

}  // namespace

json grep_folder(const std::string& folder, const std::string& pattern, const GrepOptions& opts) {
  if (folder.empty() || !files::is_dir(folder))
    return json{{"ok", false}, {"message", "フォルダが見つかりません: " + text::utf8_replace(folder)}};
  std::optional<Pattern> pat;
  try {
    pat.emplace(pattern, opts.match_case, opts.regex);
  } catch (const Refusal& e) {
    return json{{"ok", false}, {"message", e.what()}};
  }
  return Search(files::absolute(folder), *pat, opts).run();
}

}  // namespace pennoak::grep
