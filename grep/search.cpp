// The search over a folder: the files in list order, each failure a skip entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <typeinfo>

#include "common/sniff.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "grep/grep.h"
#include "grep/progress_state.h"
#include "ocr_text/image_tab.h"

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

// Why a file or folder could not be opened, in the user's words.
std::string os_reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "権限がない";
    case ENOENT: return "見つからない";
    case ENOTDIR: return "フォルダではない";
    case EIO: return "読み込みエラー";
    case ELOOP: return "リンクをたどれない";
    case ENAMETOOLONG: return "名前が長すぎる";
    case EMFILE:
    case ENFILE: return "開いているファイルが多すぎる";
    default: {
      char buf[256];
      return strerror_r(err, buf, sizeof buf);
    }
  }
}

Skip cannot_read(int err) { return Skip{"ファイルを読めない: " + os_reason(err)}; }

// Reads a regular file whole into `buf`, never opening anything else (a FIFO would block).
void read_regular(const std::string& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw cannot_read(errno);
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
    // The size the file had when opened: no second call just to see the end (a file that
    // grows meanwhile is searched as it was).
    if (got == static_cast<std::size_t>(st.st_size)) break;
  }
  if (got > GREP_MAX_BYTES) throw Skip{"大きすぎる"};
  buf.resize(got);
}

using namespace std::string_view_literals;

}  // namespace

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

// The path relative to the searched folder, as the user reads it.
std::string rel_path(const std::string& root, const std::string& path) {
  std::string_view p = path;
  if (p.starts_with(root)) p.remove_prefix(root.size());
  while (p.starts_with('/')) p.remove_prefix(1);
  return text::utf8_replace(p);
}

// One file's outcome: made on a worker thread, taken by the search in list order.
struct Outcome {
  json hits = json::array();
  std::vector<std::string> skips;
  bool searched = false;  // counts in `files`
  bool stopped = false;   // the search was asked to stop inside this file
};

// The bytes that the text files being searched may hold at once, whatever the number of
// threads: a file's bytes, its decoded text and its copy without CRs take about four times
// its size. A file alone always fits; files below SMALL_FILE are not counted.
constexpr std::size_t BYTES_IN_FLIGHT = 256u << 20;
constexpr std::size_t SMALL_FILE = 1u << 20;

class ByteBudget {
 public:
  void take(std::size_t n) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return used_ == 0 || used_ + n <= BYTES_IN_FLIGHT; });
    used_ += n;
  }
  void give(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      used_ -= n;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t used_ = 0;
};

// What every file's search is given: the search's stop, a regular expression's time and the
// bytes shared by the threads.
struct Limits {
  std::function<bool()> stop;
  double match_seconds = MATCH_SECONDS;
  ByteBudget* bytes = nullptr;
};

// Searches single files. Each thread has its own (the matcher and the buffers are not
// shared); only the search's own thread has the OCR cache, so only it reads images.
class FileSearch {
 public:
  FileSearch(const std::string& root, const Pattern& pat, const Limits& limits, GrepOcr* ocr)
      : root_(root), m_(pat, limits.stop, limits.match_seconds), stop_(limits.stop), ocr_(ocr), bytes_(limits.bytes) {}

  // At most `max` hits (at least 1).
  Outcome run(const std::string& path, std::size_t max) {
    Outcome out;
    out_ = &out;
    max_ = max;
    m_.start_file();
    try {
      // A text file's size is checked on the open file itself.
      if (is_image(path) || is_book(path) || is_pdf(path)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw cannot_read(errno);
        if (static_cast<std::uint64_t>(st.st_size) > GREP_MAX_BYTES) throw Skip{"大きすぎる"};
        // A file that cannot be opened says so alike for every kind, before its reader
        // gives a reason of its own.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw cannot_read(errno);
        ::close(fd);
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
    } catch (const SearchStopped&) {
      out.stopped = true;
    } catch (const MatchTooSlow&) {
      skip(path, std::string(REGEX_TOO_SLOW));
    } catch (const std::exception& e) {
      std::string reason = first_line_cut(e);
      if (is_book(path)) reason = "Excel として読めない: " + reason;
      else if (is_pdf(path) && !reason.starts_with("文字を持たない")) reason = "PDF として読めない: " + reason;
      else if (is_image(path) && !reason.starts_with("この PC")) reason = "文字認識できない: " + reason;
      skip(path, reason);
    }
    out_ = nullptr;
    return out;
  }

  std::string rel(const std::string& path) const { return rel_path(root_, path); }

 private:
  void skip(const std::string& path, const std::string& reason) { out_->skips.push_back(rel(path) + "（" + reason + "）"); }

  json hit_head(const std::string& path, std::size_t line) const {
    json h;
    // A name that is not UTF-8 travels as a file URL, which opens the file byte for byte.
    h["path"] = text::is_valid_utf8(path) ? path : bridge::file_uri(path);
    h["name"] = text::utf8_replace(files::file_name(path));
    h["rel"] = rel(path);
    h["line"] = line;
    return h;
  }

  // Adds one hit; false once the file has given as many as can be used.
  bool add(json h, std::string_view line, const ByteRanges& ms) {
    h["cols"] = utf16_cols(line, ms);
    h["text"] = std::string(first_code_points(line, HIT_TEXT));
    out_->hits.push_back(std::move(h));
    return out_->hits.size() < max_;
  }

  void image(const std::string& path) {
    if (!ocr_) throw std::logic_error("image outside the search's thread");
    const std::string t = ocr_->text(path);
    out_->searched = true;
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
    std::vector<BookHit> found = grep_book(path, m_, max_);
    out_->searched = true;
    for (auto& b : found) {
      json h = hit_head(path, b.row);
      h["sheet"] = b.sheet;
      h["cell"] = fmt::format("{}!{}{}", b.sheet, col_letter(b.col), b.row);
      if (!add(std::move(h), b.text, b.matches)) return;
    }
  }

  void pdf(const std::string& path) {
    std::string note;
    std::vector<PdfHit> found = grep_pdf(path, m_, max_, note, stop_);
    out_->searched = true;
    if (!note.empty()) skip(path, note);
    for (auto& p : found) {
      json h = hit_head(path, p.line);
      h["page"] = p.page;
      h["cell"] = fmt::format("p.{}", p.page);
      if (!add(std::move(h), p.text, p.matches)) return;
    }
  }

  void text_file(const std::string& path) {
    struct stat st {};
    const std::size_t cost = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                 ? std::min<std::size_t>(static_cast<std::size_t>(st.st_size), GREP_MAX_BYTES) * 4
                                 : 0;
    struct Held {
      ByteBudget* budget;
      std::size_t n;
      FileSearch& fs;
      ~Held() {
        if (!budget) return;
        // A large file's buffers go back before its bytes do.
        fs.buf_ = std::string();
        fs.decoded_ = std::string();
        fs.m_.release_buffers();
        budget->give(n);
      }
    } held{cost >= SMALL_FILE ? bytes_ : nullptr, cost, *this};
    if (held.budget) held.budget->take(cost);
    read_regular(path, buf_);
    auto t = decode(buf_, decoded_);
    if (!t) throw Skip{"テキストとして読めない"};
    out_->searched = true;
    m_.each_line(*t, [&](std::size_t line_no, std::string_view line, const ByteRanges& ms) {
      return add(hit_head(path, line_no), line, ms);
    });
  }

  const std::string& root_;
  Matcher m_;
  std::function<bool()> stop_;
  GrepOcr* ocr_;
  Outcome* out_ = nullptr;
  std::size_t max_ = 0;
  std::string buf_, decoded_;
  ByteBudget* bytes_;
};

// Helper threads and the search's own thread search the files, at most a window of files
// ahead of the one the search takes next, and the search takes the outcomes in list order:
// the hits, the limit, the progress and a stop come out as if the files had been searched one
// after another. Images are left to the search's thread. The search's thread only sleeps when
// there is nothing it could search meanwhile, so a file done is not a wake-up.
class Pool {
 public:
  Pool(const std::string& root, const Pattern& pat, const Limits& limits, const std::vector<std::string>& list,
       const std::vector<bool>& for_caller, std::size_t max_hits)
      : list_(list), for_caller_(for_caller), max_hits_(max_hits) {
    std::size_t n = std::max(1u, std::thread::hardware_concurrency());
    n = std::min<std::size_t>(n, MAX_THREADS) - 1;  // the search's thread is one of them
    const auto ahead = static_cast<std::size_t>(std::count(for_caller.begin(), for_caller.end(), false));
    n = std::min(n, ahead > 1 ? ahead - 1 : 0);
    window_ = std::max<std::size_t>(16, 8 * (n + 1));
    slots_.resize(window_);
    try {
      for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, &root, &pat, &limits] { work(root, pat, limits); });
    } catch (const std::system_error&) {
      // Fewer helpers: the search's thread does the rest.
    }
  }

  ~Pool() { stop(); }

  // Stops the helpers (the files at hand are finished first).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The outcome of file `i`; the calls come in list order, and not for the files left to the
  // caller. While it is not ready, `own` searches the next files.
  Outcome take(std::size_t i, FileSearch& own) {
    std::unique_lock lock(mutex_);
    Slot& s = slots_[i % window_];
    while (s.index != i) {
      if (std::size_t j; claim(j)) {
        lock.unlock();
        Outcome o = search(own, j);
        lock.lock();
        put(j, std::move(o));
        continue;
      }
      want_ = i;
      ready_.wait(lock, [&] { return s.index == i; });
      want_ = NONE;
    }
    Outcome o = std::move(s.outcome);
    s.index = NONE;
    passed_locked(i, lock);
    return o;
  }

  // The search's thread has passed file `i` itself.
  void passed(std::size_t i) {
    std::unique_lock lock(mutex_);
    passed_locked(i, lock);
  }

  void hits_taken(std::size_t n) { hits_taken_ = n; }

 private:
  static constexpr std::size_t MAX_THREADS = 16;
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Slot {
    std::size_t index = NONE;
    Outcome outcome;
  };

  // The next file to search, when there is one within the window (mutex held).
  bool claim(std::size_t& j) {
    while (next_ < list_.size() && for_caller_[next_]) ++next_;
    if (next_ >= list_.size() || next_ >= taken_ + window_) return false;
    j = next_++;
    return true;
  }

  void put(std::size_t j, Outcome o) {
    Slot& s = slots_[j % window_];
    s.outcome = std::move(o);
    s.index = j;
  }

  void passed_locked(std::size_t i, std::unique_lock<std::mutex>& lock) {
    taken_ = i + 1;
    // Helpers wait for half a window of room, so they are not woken for every file.
    const bool wake = waiting_ > 0 && next_ + window_ / 2 <= taken_ + window_;
    lock.unlock();
    if (wake) room_.notify_all();
  }

  // No file can add more hits than the limit leaves after the files already taken.
  Outcome search(FileSearch& fs, std::size_t j) {
    const std::size_t room = std::max<std::size_t>(1, max_hits_ - std::min(max_hits_, hits_taken_.load()));
    try {
      return fs.run(list_[j], room);
    } catch (...) {
      Outcome o;
      o.skips.push_back(fs.rel(list_[j]) + "（Error）");
      return o;
    }
  }

  void work(const std::string& root, const Pattern& pat, const Limits& limits) {
    FileSearch fs(root, pat, limits, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      std::size_t j;
      while (!stopping_ && !claim(j)) {
        if (next_ >= list_.size()) return;
        ++waiting_;
        room_.wait(lock, [&] { return stopping_ || next_ + window_ / 2 <= taken_ + window_; });
        --waiting_;
      }
      if (stopping_) return;
      lock.unlock();
      Outcome o = search(fs, j);
      lock.lock();
      put(j, std::move(o));
      if (want_ == j) ready_.notify_one();
    }
  }

  const std::vector<std::string>& list_;
  const std::vector<bool>& for_caller_;
  const std::size_t max_hits_;
  std::size_t window_ = 16;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0, taken_ = 0, want_ = NONE, waiting_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> hits_taken_{0};
  std::vector<std::thread> threads_;
};

class Search {
 public:
  Search(const std::string& root, const Pattern& pat, const GrepOptions& o)
      : root_(root), pat_(pat), opts_(o), ocr_(o.cache_path, o.ocr_import, o.log) {}

  json run() {
    // The search can be stopped from its start, while its files are still being listed.
    const ProgressTicket ticket = progress_start(0, 0);
    std::vector<Unlisted> unlisted;
    std::vector<std::string> list;
    try {
      list = grep_files(root_, opts_.recursive, opts_.exts, &unlisted, [&ticket] { return cancel_requested(ticket); });
    } catch (const SearchStopped&) {
      stopped_ = truncated_ = true;
    } catch (...) {
      progress_end(ticket);
      throw;
    }
    for (const auto& u : unlisted) {
      const std::string name = u.folder == root_ ? text::utf8_replace(files::file_name(root_)) : rel_path(root_, u.folder);
      skipped_.push_back(name + "/（フォルダを開けない: " + os_reason(u.err) + "）");
    }
    SpeedTable table;
    std::vector<Kind> kinds;
    std::vector<bool> for_caller;
    double est_total = 0;
    try {
      table = grep_speed_load(opts_.speed_path);
      for (const auto& f : list) {
        kinds.push_back(grep_kind(f, &ocr_));
        for_caller.push_back(is_image(f));
        est_total += table[static_cast<int>(kinds.back())];
      }
    } catch (...) {
      progress_end(ticket);
      throw;
    }
    progress_set_total(ticket, list.size(), est_total);
    ByteBudget bytes;
    const Limits limits{[&ticket] { return cancel_requested(ticket); }, opts_.match_seconds, &bytes};
    std::size_t done = 0;
    Spent spent;
    ocr_.set_stop(limits.stop);
    FileSearch own(root_, pat_, limits, &ocr_);
    try {
      Pool pool(root_, pat_, limits, list, for_caller, opts_.max_hits);
      // Each file is charged the time from the end of the one before, as the search's
      // thread sees it: the seconds per file are then what a file adds to the whole.
      auto started = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < list.size() && !truncated_; ++i) {
        if (cancel_requested(ticket)) {
          stopped_ = true;
          truncated_ = true;
          break;
        }
        Outcome o;
        if (for_caller[i]) {
          o = own.run(list[i], std::max<std::size_t>(1, opts_.max_hits - hits_.size()));
          pool.passed(i);
        } else {
          o = pool.take(i, own);
        }
        if (o.stopped) {  // what the file gave before the stop is kept
          take(std::move(o));
          ++done;
          stopped_ = true;
          truncated_ = true;
          break;
        }
        take(std::move(o));
        pool.hits_taken(hits_.size());
        const int k = static_cast<int>(kinds[i]);
        const auto now = std::chrono::steady_clock::now();
        spent.seconds[k] += std::chrono::duration<double>(now - started).count();
        ++spent.files[k];
        started = now;
        progress_file_done(ticket, table[k]);
        ++done;
      }
    } catch (...) {
      progress_end(ticket);
      throw;
    }
    ocr_.save();
    progress_end(ticket);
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
  void take(Outcome o) {
    if (o.searched) ++files_;
    for (auto& s : o.skips) skipped_.push_back(std::move(s));
    std::size_t added = 0;
    for (auto& h : o.hits) {
      if (hits_.size() >= opts_.max_hits) break;
      hits_.push_back(std::move(h));
      ++added;
    }
    if (added) ++matched_;
    if (hits_.size() >= opts_.max_hits) truncated_ = true;
  }

  std::string root_;
  const Pattern& pat_;
  const GrepOptions& opts_;
  GrepOcr ocr_;
  json hits_ = json::array();
  json skipped_ = json::array();
  std::size_t files_ = 0, matched_ = 0;
  bool truncated_ = false, stopped_ = false;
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
