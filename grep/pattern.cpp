// Patterns and line matching. A case-sensitive literal is found with memmem; everything else
// through PCRE2 (UTF + UCP, JIT). Candidates are found over the whole text at once, and only
// the line around a candidate is split off and matched again on its own, so the lines are
// what anchors and the limits see.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/failure.h"
#include "grep/grep.h"

namespace pennoak::grep {

namespace {

// A regular expression that can run away is stopped here and reported for its file.
constexpr uint32_t MATCH_LIMIT = 5'000'000;
constexpr uint32_t DEPTH_LIMIT = 10'000;
constexpr uint32_t HEAP_LIMIT_KIB = 20 * 1024;
// A regular expression reports to the matcher at every item it tries (an automatic callout),
// so the time and the stop are seen inside one long match too; they are looked at once per
// CHECK_EVERY reports, and at every report in a subject of LONG_SUBJECT bytes or more, where
// one item alone can walk the whole subject. A file's reports past MATCH_WORK end its
// matching whatever the clock says.
constexpr std::uint64_t CHECK_EVERY = 1024;
constexpr std::size_t LONG_SUBJECT = 64 * 1024;
constexpr std::uint64_t CHECK_LONG = 16;
constexpr std::uint64_t MATCH_WORK = 1'000'000'000;
// A literal this long (in bytes) can take needle-times-line work in one match: it is
// watched as a regular expression is.
constexpr std::size_t WATCHED_LITERAL = 64;
// The JIT's stack starts small; a match that runs out of it is tried again once with the
// largest stack (kept by the matcher for its later matches), then by the interpreter.
constexpr std::size_t JIT_STACK_START = 2 * 1024 * 1024;
constexpr std::size_t JIT_STACK_MAX = 32 * 1024 * 1024;

// Seconds on a cheap monotonic clock (a few milliseconds' resolution, which is unbiased
// when many short intervals are summed).
double clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return fmt::format("error {}", code);
  return reinterpret_cast<const char*>(buf);
}

// Every ASCII character that is not a letter or digit is escaped: the pattern then means
// itself, and caseless matching still applies (PCRE2_LITERAL cannot be combined with UCP).
// With `report_every`, a callout goes between every that many characters.
std::string escape_literal(std::string_view s, std::size_t report_every = 0) {
  std::string out;
  out.reserve(s.size() * 2);
  std::size_t chars = 0;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) != 0x80 && report_every && chars++ % report_every == 0) out += "(?C)";
    if (u == 0) {
      out += "\\x{0}";
    } else if (u < 0x80 && !std::isalnum(u)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Constructs whose meaning changes when a line is seen inside the whole text (subject
// anchors, lookaround, atomic and possessive parts, verbs): such patterns are tried line by line.
bool needs_lines(std::string_view p) {
  for (std::string_view s : {"\\A", "\\z", "\\Z", "\\G", "\\K", "(?", "(*", "*+", "++", "?+", "}+"})
    if (p.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace

struct Pattern::Impl {
  bool plain = false;  // case-sensitive literal
  std::string needle;
  pcre2_code* code = nullptr;
  bool per_line = false;
  ~Impl() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view pattern, bool match_case, bool regex) : impl_(std::make_shared<Impl>()) {
  if (pattern.empty()) throw Refusal("探す文字が空です");
  Impl& im = *impl_;
  if (!regex && match_case) {
    im.plain = true;
    im.needle = std::string(pattern);
    return;
  }
  // A long literal reports every WATCHED_LITERAL characters (a report at every character
  // would make a long one too large to compile).
  const bool watched = !regex && pattern.size() >= WATCHED_LITERAL;
  const std::string source = regex ? std::string(pattern) : escape_literal(pattern, watched ? WATCHED_LITERAL : 0);
  im.per_line = regex && needs_lines(pattern);
  // \C would match one byte of a character, and a hit would start or end inside it.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE | PCRE2_NEVER_BACKSLASH_C;
  // A short literal cannot run away; a regular expression is watched while it matches.
  if (regex) options |= PCRE2_AUTO_CALLOUT;
  if (!match_case) options |= PCRE2_CASELESS;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE at = 0;
  im.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &err, &at, cc);
  pcre2_compile_context_free(cc);
  if (!im.code) {
    if (!regex) throw Refusal(fmt::format("探す文字を扱えません: {}", pcre_message(err)));
    throw Refusal(fmt::format("正規表現の書き方が正しくありません: {}", pcre_message(err)));
  }
  pcre2_jit_compile(im.code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
}

Pattern::~Pattern() = default;

struct Matcher::State {
  std::shared_ptr<const Pattern::Impl> p;
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mc = nullptr;
  pcre2_jit_stack* stack = nullptr;
  std::string lf_copy;
  std::function<bool()> stop;
  double budget = MATCH_SECONDS;
  // The file's matching so far: reports, and the seconds spent inside the engine (summed
  // over all its calls, so many short matches use up the time as one long one does).
  std::uint64_t reports = 0;
  double spent = 0;
  double call_start = 0;  // when the engine's current call began
  std::uint64_t check_every = CHECK_EVERY;
  bool big_stack = false;
  enum class Why { none, stopped, slow } why = Why::none;
  ~State() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
    pcre2_jit_stack_free(stack);
  }
  void stop_check() const {
    if (stop && stop()) throw SearchStopped{};
  }
  // From inside a match: false ends it (the stop, or the file's time or work used up).
  bool may_go_on() {
    if (stop && stop()) {
      why = Why::stopped;
      return false;
    }
    if (spent + (clock_now() - call_start) > budget || reports > MATCH_WORK) {
      why = Why::slow;
      return false;
    }
    return true;
  }
  static int on_report(pcre2_callout_block*, void* data) {
    auto& s = *static_cast<State*>(data);
    if (++s.reports % s.check_every) return 0;
    return s.may_go_on() ? 0 : PCRE2_ERROR_CALLOUT;
  }
  int match(std::string_view s, std::size_t from, uint32_t options) {
    check_every = s.size() >= LONG_SUBJECT ? CHECK_LONG : CHECK_EVERY;
    call_start = clock_now();
    const int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                               options | PCRE2_NOTEMPTY | PCRE2_NO_UTF_CHECK, md, mc);
    spent += clock_now() - call_start;
    return rc;
  }
  // Start of the next non-empty match at or after `from`, npos for none.
  std::size_t next(std::string_view s, std::size_t from, std::size_t* end) {
    int rc = match(s, from, 0);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !big_stack) {
      big_stack = true;
      if (pcre2_jit_stack* bigger = pcre2_jit_stack_create(32 * 1024, JIT_STACK_MAX, nullptr)) {
        pcre2_jit_stack_free(stack);
        stack = bigger;
        pcre2_jit_stack_assign(mc, nullptr, stack);
        rc = match(s, from, 0);
      }
    }
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = match(s, from, PCRE2_NO_JIT);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (spent > budget) throw MatchTooSlow{};
      return std::string_view::npos;
    }
    if (rc == PCRE2_ERROR_CALLOUT) {
      if (why == Why::stopped) throw SearchStopped{};
      throw MatchTooSlow{};
    }
    if (rc < 0)
      throw Refusal(fmt::format("正規表現の照合を打ち切った: {}", pcre_message(rc)));
    if (spent > budget) throw MatchTooSlow{};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    *end = ov[1];
    return ov[0];
  }
};

Matcher::Matcher(const Pattern& pattern, std::function<bool()> stop, double seconds)
    : s_(std::make_unique<State>()) {
  s_->p = pattern.impl_;  // the compiled code lives as long as any matcher made from it
  s_->stop = std::move(stop);
  s_->budget = seconds;
  if (!s_->p->code) return;
  s_->md = pcre2_match_data_create_from_pattern(s_->p->code, nullptr);
  s_->mc = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(s_->mc, MATCH_LIMIT);
  pcre2_set_depth_limit(s_->mc, DEPTH_LIMIT);
  pcre2_set_heap_limit(s_->mc, HEAP_LIMIT_KIB);
  pcre2_set_callout(s_->mc, &State::on_report, s_.get());
  s_->stack = pcre2_jit_stack_create(32 * 1024, JIT_STACK_START, nullptr);
  if (s_->stack) pcre2_jit_stack_assign(s_->mc, nullptr, s_->stack);
}

Matcher::~Matcher() = default;

void Matcher::start_file() {
  s_->reports = 0;
  s_->spent = 0;
  s_->why = State::Why::none;
}

void Matcher::release_buffers() { s_->lf_copy = std::string(); }

ByteRanges Matcher::line_matches(std::string_view line, std::size_t max) {
  s_->stop_check();
  ByteRanges out;
  const Pattern::Impl& p = *s_->p;
  if (p.plain) {
    for (std::size_t k = line.find(p.needle); k != std::string_view::npos && out.size() < max;
         k = line.find(p.needle, k + p.needle.size()))
      out.emplace_back(k, k + p.needle.size());
    return out;
  }
  std::size_t from = 0;
  while (out.size() < max && from <= line.size()) {
    std::size_t end = 0;
    std::size_t start;
    try {
      start = s_->next(line, from, &end);
    } catch (const Refusal&) {
      throw MatchTooSlow{};  // the engine's own limit, within one line
    }
    if (start == std::string_view::npos) break;
    if (end <= start) {  // \K can report a start after the end: step over it
      from = start + 1;
      while (from < line.size() && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) ++from;
      continue;
    }
    out.emplace_back(start, end);
    from = end;
  }
  return out;
}

void Matcher::each_line(std::string_view text,
                        const std::function<bool(std::size_t, std::string_view, const ByteRanges&)>& on_line) {
  const Pattern::Impl& p = *s_->p;
  bool per_line = p.per_line;
  // "$" must see the end of a CRLF line: search a copy without the CRs of line ends (the
  // text's last CR too, as the line split drops it).
  bool crs_gone = false;
  if (!p.plain && !per_line && std::memchr(text.data(), '\r', text.size())) {
    crs_gone = true;
    std::string& copy = s_->lf_copy;
    copy.clear();
    copy.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'))) copy += text[i];
    text = copy;
  }
  const char* base = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0, counted = 0, line_no = 1;
  while (pos < n) {
    s_->stop_check();
    std::size_t cand;
    if (per_line) {
      cand = pos;
    } else if (p.plain) {
      const void* hit = memmem(base + pos, n - pos, p.needle.data(), p.needle.size());
      if (!hit) return;
      cand = static_cast<const char*>(hit) - base;
    } else {
      std::size_t end = 0;
      try {
        cand = s_->next(text, pos, &end);
      } catch (const Refusal&) {
        per_line = true;  // the limit counts over the whole text; each line gets its own
        continue;
      }
      if (cand == std::string_view::npos) return;
    }
    std::size_t ls = pos;
    if (cand > pos) {
      const void* nl = memrchr(base + pos, '\n', cand - pos);
      if (nl) ls = static_cast<const char*>(nl) - base + 1;
    }
    const void* nl = std::memchr(base + cand, '\n', n - cand);
    const std::size_t le = nl ? static_cast<const char*>(nl) - base : n;
    line_no += static_cast<std::size_t>(std::count(base + counted, base + ls, '\n'));
    counted = ls;
    std::string_view line(base + ls, le - ls);
    if (!crs_gone && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const ByteRanges ms = line_matches(line);
    if (!ms.empty() && !on_line(line_no, line, ms)) return;
    pos = le + 1;
  }
}

// ---- Positions -------------------------------------------------------------------------

std::size_t u16(std::string_view row, std::size_t i) {
  std::size_t cp = 0, units = 0;
  for (std::size_t k = 0; k < row.size() && cp < i; ++k) {
    const auto b = static_cast<unsigned char>(row[k]);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
    ++cp;
  }
  return units + (i - cp);
}

std::string col_letter(std::uint32_t n) {
  std::string out;
  while (n > 0) {
    --n;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

json utf16_cols(std::string_view line, const ByteRanges& ranges) {
  json out = json::array();
  std::size_t at = 0, units = 0;
  const auto advance = [&](std::size_t to) {
    for (; at < to && at < line.size(); ++at) {
      const auto b = static_cast<unsigned char>(line[at]);
      if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
  };
  for (const auto& [s, e] : ranges) {
    const std::size_t a = advance(s);
    out.push_back(json::array({a, advance(e)}));
  }
  return out;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t cp = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) continue;
    if (cp == n) return s.substr(0, k);
    ++cp;
  }
  return s;
}

}  // namespace pennoak::grep
