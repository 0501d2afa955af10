#include "startup_log/startup_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/files.h"
#include "common/user_folders.h"
#include "platform/process_facts.h"
#include "platform/texts.h"

namespace pennoak::startup_log {
namespace {

namespace fs = std::filesystem;
namespace facts = platform::facts;

constexpr std::size_t FOLDER_WALK_FILES = 20000;
constexpr std::size_t CSV_READ_LIMIT = 64u << 20;

double steady_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string env_or(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const char* v = std::getenv(n); v && *v) return v;
  return {};
}

// Opens `path` only when it is a regular file and not a link: a FIFO or device named like
// our log must neither block the start nor be written to, and a link planted beside a
// shared program must not make the log append to some other file.
int open_regular(const std::string& path, int flags, bool* created = nullptr) {
  int fd = -1;
  if (created) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
    *created = fd >= 0;
  }
  if (fd < 0) fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The CSV of earlier runs; nullopt when it cannot be read (or is not a regular file).
std::optional<std::string> read_quietly(const std::string& path) {
  try {
    return files::read_file(path, CSV_READ_LIMIT);
  } catch (...) {
    return std::nullopt;
  }
}

// A short append (a full disk) is taken back when nothing was appended after it, so the
// next block or row never joins a cut one.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      struct stat st {};
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (done > 0 && end >= 0 && ::fstat(fd, &st) == 0 && st.st_size == end)
        (void)!::ftruncate(fd, end - static_cast<off_t>(done));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the file behind `fd` (opened for reading) holds text whose last line has no line
// end, as after an editor stripped it: what is appended then starts on a line of its own.
bool ends_mid_line(int fd) {
  struct stat st {};
  char last = '\n';
  return ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// The whole file behind `fd` from its start; nullopt when it cannot be read or is larger
// than CSV_READ_LIMIT.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (out.size() > CSV_READ_LIMIT) return std::nullopt;
  }
}

Value file_size_in(const std::string& path, double unit, int decimals) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const double scale = std::pow(10.0, decimals);
  return std::round(static_cast<double>(st.st_size) / unit * scale) / scale;
}

std::string modified_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm tm{};
  if (!::localtime_r(&st.st_mtime, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Total bytes and files below `folder`, links not followed; stops after the folder in
// which the count passed the limit.
std::pair<std::uintmax_t, std::size_t> folder_size(const std::string& folder) {
  std::uintmax_t bytes = 0;
  std::size_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  fs::path passed_in;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path parent = it->path().parent_path();
    if (!passed_in.empty() && parent != passed_in) break;
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(e2);
    if (e2) continue;
    bytes += size;
    if (++count > FOLDER_WALK_FILES && passed_in.empty()) passed_in = parent;
  }
  return {bytes, count};
}

std::string app_executable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void merge(Facts& into, const Facts& extra) {
  for (const auto& fact : extra) {
    // A named pair, not a structured binding: clang 14 (the sanitizer build) cannot capture one.
    auto it = std::find_if(into.begin(), into.end(), [&](const auto& p) { return p.first == fact.first; });
    if (it != into.end())
      it->second = fact.second;
    else
      into.push_back(fact);
  }
}

}  // namespace

Origin choose_origin(const OriginInput& in) {
  if (!in.self_start_ms)
    return {in.component_start_ms, "ランタイム開始時刻（プロセス生成時刻を取得できないため）", std::nullopt};
  if (in.packaged && in.parent_start_ms && in.parent_exe && !in.self_exe.empty() &&
      fs::path(*in.parent_exe).lexically_normal() == fs::path(in.self_exe).lexically_normal() &&
      *in.parent_start_ms <= *in.self_start_ms)
    return {*in.parent_start_ms, "起動元プロセス生成時刻（展開を含む）", in.self_start_ms};
  return {*in.self_start_ms, "プロセス生成時刻", std::nullopt};
}

StartupLog::StartupLog() {
  // Both clocks together: later moments are the wall start plus steady time elapsed, so
  // a clock change during the start does not distort intervals.
  steady_start_ = steady_ms();
  wall_start_ = facts::wall_now_ms();
  std::string remark;
  self_start_ = facts::process_start_ms(0, &remark);
  if (!remark.empty()) api_notes_.push_back(remark);
  OriginInput in;
  in.component_start_ms = wall_start_;
  in.self_start_ms = self_start_;
  in.packaged = settings_.packaged;
  in.self_exe = app_executable();
  std::string parent_remark;
  if (const auto p = facts::parent_process(&parent_remark)) {
    in.parent_exe = p->path;
    in.parent_start_ms = p->start_ms;
  }
  if (!parent_remark.empty()) api_notes_.push_back(parent_remark);
  origin_ = choose_origin(in);
  if (const auto m = facts::memory_status()) {
    memory_total_ = m->total_gib;
    memory_free_ = m->available_gib;
    memory_load_ = m->load_percent;
  }
}

StartupLog::~StartupLog() {
  std::vector<std::thread> writers;
  {
    std::lock_guard lock(mutex_);
    writers.swap(writers_);
  }
  for (auto& t : writers)
    if (t.joinable()) t.join();
}

double StartupLog::now_ms() const { return wall_start_ + (steady_ms() - steady_start_); }

void StartupLog::event(std::string_view name, std::string_view detail) { event_at(name, detail, now_ms()); }

void StartupLog::event_at(std::string_view name, std::string_view detail, double moment_ms) {
  host::trace_event(name, detail);
  try {
    std::lock_guard lock(mutex_);
    if (suppressed_ || !settings_.enabled) return;
    events_.push_back({moment_ms, moment_ms - origin_.ms, std::string(name), std::string(detail)});
  } catch (...) {
  }
}

void StartupLog::configure(const Settings& s) {
  try {
    std::lock_guard lock(mutex_);
    settings_ = s;
    if (settings_.self_path.empty()) settings_.self_path = app_executable();
    const std::string folder =
        resolved_log_dir(settings_.log_dir, user_folders::for_program(settings_.here, user_folders::Kind::state));
    log_path_ = (fs::path(folder) / (settings_.base_name + ".log")).string();
    csv_path_ = (fs::path(folder) / (settings_.base_name + "_計測.csv")).string();
    configured_ = true;
  } catch (...) {
  }
}

void StartupLog::suppress() {
  std::lock_guard lock(mutex_);
  suppressed_ = true;
}

bool StartupLog::logging_on() const {
  std::lock_guard lock(mutex_);
  return settings_.enabled && configured_ && !suppressed_;
}

std::string StartupLog::note_profile_state() {
  std::lock_guard lock(mutex_);
  std::string state;
  if (!settings_.keep_profile) {
    state = texts::PROFILE_THROWAWAY_LOG;
  } else {
    std::error_code ec;
    const bool filled = fs::is_directory(settings_.profile_dir, ec) && !fs::is_empty(settings_.profile_dir, ec) && !ec;
    state = (filled ? "保存・既存: " : "保存・新規作成: ") + settings_.profile_dir;
  }
  profile_state_ = state;
  profile_noted_ = true;
  return state;
}

void StartupLog::set_target(std::string_view names) {
  std::lock_guard lock(mutex_);
  target_ = std::string(names);
}

void StartupLog::note_toolkit_version(std::string_view version) {
  std::lock_guard lock(mutex_);
  toolkit_version_ = std::string(version);
}

void StartupLog::page_loaded(double time_origin_ms) {
  event("DOM構築完了");
  {
    std::lock_guard lock(mutex_);
    if (std::isfinite(time_origin_ms) && time_origin_ms != 0) page_origin_ = time_origin_ms;
  }
  // Called on the window's main loop: gathering the facts walks the program's folder.
  flush_in_background();
}

void StartupLog::window_closed() { event("ウィンドウを閉じた"); }

std::string StartupLog::from_page(std::string_view name, std::optional<double> ms, std::string_view detail) {
  try {
    std::optional<double> origin;
    {
      std::lock_guard lock(mutex_);
      origin = page_origin_;
    }
    const double moment = origin && ms && std::isfinite(*ms) ? *origin + *ms : now_ms();
    event_at(name, detail, moment);
    // The start-up is measured now: its row is written at once, so a window that is
    // killed or loses its display later still leaves it.
    if (name == "画面表示完了") flush_block(false, true);
  } catch (...) {
  }
  return "ok";
}

void StartupLog::event_written(std::string_view name, std::string_view detail) {
  event(name, detail);
  flush(false);
}

void StartupLog::note_interface(std::string_view remark) { add_remark(std::string(remark)); }

void StartupLog::add_remark(std::string text) {
  std::lock_guard lock(mutex_);
  if (std::find(api_notes_.begin(), api_notes_.end(), text) == api_notes_.end()) api_notes_.push_back(std::move(text));
}

std::string StartupLog::log_path() const {
  std::lock_guard lock(mutex_);
  return configured_ ? log_path_ : std::string();
}

std::string StartupLog::csv_path() const {
  std::lock_guard lock(mutex_);
  return configured_ ? csv_path_ : std::string();
}

void StartupLog::flush_in_background() {
  try {
    std::lock_guard lock(mutex_);
    writers_.emplace_back([this] { flush(false); });
  } catch (...) {
    flush(false);
  }
}

Facts StartupLog::collect_env() {
  Settings s;
  std::string profile_state, toolkit, csv;
  bool noted = false;
  {
    std::lock_guard lock(mutex_);
    if (!env_.empty()) return env_;
    s = settings_;
    profile_state = profile_state_;
    noted = profile_noted_;
    toolkit = toolkit_version_;
    csv = csv_path_;
  }
  if (!noted) profile_state = note_profile_state();
  const std::string exe = s.self_path.empty() ? app_executable() : s.self_path;
  const std::string pack = packaging(s.packaged, s.here, s.bundle);
  const auto csv_text = csv.empty() ? std::nullopt : read_quietly(csv);
  const LaunchKind kind = launch_kind(csv_text ? *csv_text : "", exe, origin_.ms, facts::uptime_ms(), now_ms());
  Facts f;
  f.emplace_back("起動区分", kind.kind);
  f.emplace_back("OS起動からの分", kind.minutes_since_boot);
  f.emplace_back("前回起動からの分", kind.minutes_since_previous);
  f.emplace_back("WebView2データ", profile_state);
  f.emplace_back("EXE更新日時", modified_stamp(exe));
  f.emplace_back("ホスト名", [] {
    const std::string v = env_or({"COMPUTERNAME"});
    return v.empty() ? facts::host_name() : v;
  }());
  f.emplace_back("ユーザ名", [] {
    const std::string v = env_or({"USERNAME", "USER"});
    return v.empty() ? facts::account_name() : v;
  }());
  f.emplace_back("ドメイン", env_or({"USERDNSDOMAIN", "USERDOMAIN"}));
  f.emplace_back("OS", facts::os_name());
  f.emplace_back("CPU", facts::cpu_name());
  const int cpus = facts::logical_cpus();
  f.emplace_back("論理CPU数", cpus > 0 ? Value(static_cast<long long>(cpus)) : Value{});
  f.emplace_back("メモリGB", memory_total_ ? Value(*memory_total_) : Value{});
  f.emplace_back("空きメモリGB", memory_free_ ? Value(*memory_free_) : Value{});
  f.emplace_back("メモリ使用率%", memory_load_ ? Value(*memory_load_) : Value{});
  f.emplace_back(std::string(RUNTIME_VERSION_KEY), facts::runtime_version());
  f.emplace_back("WebView2版", toolkit.empty() ? std::string("不明") : toolkit);
  f.emplace_back("包み方", pack);
  f.emplace_back("アプリ版", fmt::format("{} v{}", s.app_title, s.app_version));
  f.emplace_back("EXEパス", exe);
  f.emplace_back("配置ドライブ", exe.empty() ? std::string("不明") : facts::drive_kind(exe));
  f.emplace_back("EXEサイズMB", file_size_in(exe, 1048576.0, 2));
  Value folder_mb, folder_files;
  if (pack == "1フォルダ版" && !s.here.empty()) {
    const auto [bytes, count] = folder_size(s.here);
    if (bytes) folder_mb = std::round(static_cast<double>(bytes) / 1048576.0 * 100) / 100;
    if (count) folder_files = static_cast<long long>(count);
  }
  f.emplace_back("フォルダ合計MB", folder_mb);
  f.emplace_back("ファイル数", folder_files);
  f.emplace_back("HTMLパス", s.content_path);
  f.emplace_back("HTMLサイズKB", s.content_path.empty() ? Value{} : file_size_in(s.content_path, 1024.0, 1));
  f.emplace_back("展開先", pack == "1ファイル版" ? s.bundle : std::string());
  f.emplace_back("設定ファイル", s.config_state);
  f.emplace_back("計測の起点", origin_.kind);
  merge(f, s.extra);
  std::lock_guard lock(mutex_);
  if (env_.empty()) env_ = f;
  return env_;
}

void StartupLog::flush(bool final) { flush_block(final, final); }

void StartupLog::flush_block(bool final, bool row) {
  try {
    if (!logging_on()) return;
    std::lock_guard writing(write_mutex_);
    Block b;
    Settings s;
    std::vector<std::string> notes;
    std::string log, csv;
    {
      std::lock_guard lock(mutex_);
      if (final && final_written_) final = false;
      if (row && csv_written_) row = false;
      b.first = !written_once_;
      b.final = final;
      b.previous_elapsed = written_ > 0 && written_ <= events_.size() ? events_[written_ - 1].elapsed_ms : 0;
      b.events.assign(events_.begin() + static_cast<std::ptrdiff_t>(std::min(written_, events_.size())), events_.end());
      b.all_events = events_;
      written_ = events_.size();
      written_once_ = true;
      if (final) final_written_ = true;
      if (row) csv_written_ = true;
      s = settings_;
      notes = api_notes_;
      b.target = target_;
      log = log_path_;
      csv = csv_path_;
    }
    if (!b.first && !b.final && !row && b.events.empty()) return;
    if (!ensure_log_folder(s)) return;
    b.facts = collect_env();
    b.origin_ms = origin_.ms;
    b.origin_kind = origin_.kind;
    b.heading_name = s.app_title;
    for (const auto& [k, v] : b.facts)
      if (k == "アプリ版" && !is_blank(v)) b.heading_name = value_text(v);
    if (final || row) {
      std::vector<std::string> remarks;
      if (std::holds_alternative<std::monostate>(milestone(b.all_events, "DOM構築完了")))
        remarks.emplace_back("DOM構築完了を受け取れませんでした（ウィンドウの読み込み完了にログが接続されていない可能性があります）");
      std::string joined;
      for (const auto& r : remarks) joined += (joined.empty() ? "" : "／") + r;
      for (const auto& n : notes)
        if (joined.find(n) == std::string::npos) joined += (joined.empty() ? "" : "／") + n;
      b.remarks = joined;
    }
    if (b.first || b.final || !b.events.empty()) append_block(log, compose_block(b), b.first);
    if (row) {
      Run run;
      run.origin_ms = origin_.ms;
      if (origin_.self_start_ms) run.unpack_ms = *origin_.self_start_ms - origin_.ms;
      run.events = b.all_events;
      run.target = b.target;
      run.remarks = b.remarks;
      append_row(csv, b.facts, run);
    }
  } catch (...) {
  }
}

// The row goes in under an exclusive lock on the CSV, so that two runs ending together
// neither take the same number nor both write the header of a new file.
void StartupLog::append_row(const std::string& csv, const Facts& facts, const Run& run) {
  bool created = false;
  const int fd = open_regular(csv, O_RDWR | O_APPEND, &created);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  const std::optional<std::string> existing = read_all(fd);
  const bool is_new = existing && existing->empty();
  const Value serial = is_new ? Value(1LL) : existing ? Value(static_cast<long long>(csv_records(*existing))) : Value{};
  const std::string text = (is_new ? "\xEF\xBB\xBF" + csv_line(csv_columns()) : std::string()) +
                           (existing && !existing->empty() && existing->back() != '\n' ? "\r\n" : "") +
                           csv_line(csv_values(facts, run, serial));
  write_all(fd, text);
  ::close(fd);
}

// Appends a block in one write under an exclusive lock on the log. A later block of this
// run that does not follow its own previous one directly (another window wrote in between)
// starts with a line naming this run, so its lines cannot be taken for the other's.
void StartupLog::append_block(const std::string& log, const std::string& block, bool first) {
  const int fd = open_regular(log, O_RDWR | O_APPEND, nullptr);
  int use = fd;
  if (use < 0) {
    bool created = false;
    use = open_regular(log, O_RDWR | O_APPEND, &created);
  }
  if (use < 0) return;
  ::flock(use, LOCK_EX);
  struct stat st {};
  std::string text = block;
  if (!first && ::fstat(use, &st) == 0 && st.st_size != log_end_)
    text = continuation_line(::getpid(), origin_.ms) + text;
  if (ends_mid_line(use)) text = "\r\n" + text;
  if (write_all(use, text) && ::fstat(use, &st) == 0) log_end_ = st.st_size;
  ::close(use);
}

bool StartupLog::ensure_log_folder(const Settings& s) {
  if (s.log_dir.empty()) {
    // The default folder: the program's own, or a packaged program's XDG folder, made on the
    // first write rather than on every start.
    try {
      user_folders::made_for_program(s.here, user_folders::Kind::state);
    } catch (...) {
    }
    return true;
  }
  std::lock_guard lock(mutex_);
  if (log_folder_checked_) return log_folder_ok_;
  log_folder_checked_ = true;
  try {
    files::make_dirs(fs::path(log_path_).parent_path().string());
    log_folder_ok_ = true;
  } catch (...) {
    log_folder_ok_ = false;
  }
  return log_folder_ok_;
}

void StartupLog::at_exit() {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = !final_written_ || !csv_written_;
  }
  if (pending) flush(true);
  std::vector<std::thread> writers;
  {
    std::lock_guard lock(mutex_);
    writers.swap(writers_);
  }
  for (auto& t : writers)
    if (t.joinable()) t.join();
}

}  // namespace pennoak::startup_log
