#include "instance/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "instance/wake_socket.h"

extern char** environ;

namespace pennoak::instance {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string temp_folder() {
  const std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// This user's own folder (not a link) with the given permission bits closed to others.
bool folder_of_this_user(const std::string& path, mode_t closed_to_others) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return (st.st_mode & closed_to_others) == 0;
}

// A hand-off folder name is usable when nothing is there yet or when it is ours alone.
bool usable_queue_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return is_private_folder(path);
}

std::optional<double> to_number(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class Int>
std::optional<Int> to_integer(std::string_view s) {
  Int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes through a hidden temporary name and a rename, so a reader sees the old file or the
// new one. No fsync: a beat lost to a crash is rewritten three seconds later.
void write_replacing(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> serial{0};
  const std::string tmp = files::join(files::parent(path), fmt::format(".{}.{}.{}", files::file_name(path), ::getpid(), serial++));
  files::write_file(tmp, bytes);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FsError::from_errno(err, path);
  }
}

std::mutex g_undeletable_mutex;
std::set<std::string> g_undeletable;  // items delivered once that would not go away

}  // namespace

// --- Folders -------------------------------------------------------------------------------

bool is_private_folder(const std::string& path) { return folder_of_this_user(path, 077); }

bool private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno == ENOENT) {
    try {
      files::make_dirs(files::parent(path));
    } catch (...) {
      return false;
    }
    ::mkdir(path.c_str(), 0700);
  }
  return is_private_folder(path);
}

std::string queue_dir() {
  std::string root = env("LOCALAPPDATA");
  if (root.empty()) root = env("XDG_CACHE_HOME");
  if (root.empty() || !files::is_dir(root)) root = temp_folder();
  // The temporary folder is shared by every user: a "pennoak_queue" that someone else made
  // there (or one others may enter) is never used; the user's own name takes its place.
  const std::string shared = files::join(root, "pennoak_queue");
  if (usable_queue_name(shared)) return shared;
  return files::join(root, fmt::format("pennoak_queue-{}", ::getuid()));
}

std::string alive_file(const std::string& queue) { return files::join(queue, "alive.txt"); }

std::optional<std::string> runtime_dir() {
  const std::string xdg = env("XDG_RUNTIME_DIR");
  const std::string dir = !xdg.empty() && files::is_dir(xdg) ? files::join(xdg, "pennoak")
                                                              : files::join(temp_folder(), fmt::format("pennoak-{}", ::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Someone else's folder, or one others may enter, could hold a planted socket.
  if (!is_private_folder(dir)) return std::nullopt;
  return dir;
}

// --- Single instance ----------------------------------------------------------------------

bool acquire_single_instance() {
  const auto dir = runtime_dir();
  if (!dir) return true;
  const std::string path = files::join(*dir, "single_instance.lock");
  // Kept open for the life of the process; the system drops the lock when it ends.
  static int fd = -1;
  if (fd >= 0) return true;
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return true;
  return false;  // the descriptor stays open, as the handle to an existing mutex would
}

StartLock::StartLock(int wait_ms) {
  const auto dir = runtime_dir();
  if (!dir) return;
  const int fd = ::open(files::join(*dir, "start.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Polled rather than blocking, so that a holder that never lets go cannot hold this launch.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) break;
    ::usleep(5000);
  }
  ::close(fd);
}

StartLock::~StartLock() { release(); }

void StartLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing drops the lock
  fd_ = -1;
}

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::string stat;
  try {
    stat = files::read_head(fmt::format("/proc/{}/stat", pid), 512);
  } catch (...) {
    return true;  // no /proc: the kill test has to do
  }
  // "pid (comm) S ...": the state follows the last ")"; comm may hold spaces and ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// --- Heartbeat ----------------------------------------------------------------------------

std::string format_alive(const Alive& a) {
  return fmt::format("{}\n{}\n{:.3f}\n{:.3f}\n", a.pid, a.window, a.beat, a.page);
}

std::optional<Alive> parse_alive(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() < 3) return std::nullopt;
  const auto pid = to_integer<std::int64_t>(fields[0]);
  const auto window = to_integer<std::uint64_t>(fields[1]);
  const auto beat = to_number(fields[2]);
  if (!pid || !window || !beat) return std::nullopt;
  Alive a{*pid, *window, *beat, 0};
  if (fields.size() > 3)
    if (const auto page = to_number(fields[3])) a.page = *page;
  return a;
}

bool is_fresh(double beat, double now) { return now - beat <= ALIVE_FRESH; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Heartbeat::Heartbeat(std::string path, std::function<std::uint64_t()> window)
    : path_(std::move(path)), window_source_(std::move(window)) {}

Heartbeat::~Heartbeat() {
  {
    std::lock_guard lock(wake_mutex_);
    beating_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::set_window_source(std::function<std::uint64_t()> window) {
  std::lock_guard lock(source_mutex_);
  window_source_ = std::move(window);
}

void Heartbeat::start_beating() {
  beat(false);
  if (thread_started_.exchange(true)) return;
  // The thread touches this object only, and ends as soon as beating stops: the destructor
  // wakes it and waits for it, so no beat runs on an object that is gone.
  thread_ = std::thread([this] {
    std::unique_lock lock(wake_mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(static_cast<int>(BEAT_INTERVAL * 1000)),
                           [this] { return !beating_; })) {
      lock.unlock();
      beat(false);
      lock.lock();
    }
  });
}

void Heartbeat::beat(bool from_page) {
  if (!beating_) return;
  const double now = now_seconds();
  if (from_page) page_ = now;
  if (window_ == 0) {
    std::function<std::uint64_t()> source;
    {
      std::lock_guard lock(source_mutex_);
      source = window_source_;
    }
    if (source) window_ = source();
  }
  std::lock_guard lock(write_mutex_);
  if (!beating_) return;  // stop_beating ran meanwhile: never bring the file back
  try {
    if (!private_folder(files::parent(path_))) return;
    write_replacing(path_, format_alive({::getpid(), window_.load(), now, page_.load()}));
  } catch (...) {
    // the next beat writes again
  }
}

void Heartbeat::stop_beating() {
  {
    std::lock_guard lock(write_mutex_);
    bool was_beating;
    {
      std::lock_guard wake(wake_mutex_);
      was_beating = beating_.exchange(false);
    }
    // Only our own beat is taken away: once beating stopped, a later window may have written
    // its own, and removing that would make the next launch open a third window.
    if (was_beating && is_private_folder(files::parent(path_))) {
      std::optional<Alive> a;
      try {
        a = parse_alive(files::read_file(path_, 4096));
      } catch (...) {
      }
      if (!a || a->pid == ::getpid()) ::unlink(path_.c_str());
    }
  }
  wake_.notify_all();
}

std::optional<Receiver> receiver(const std::string& alive_path, const ReceiverChecks& checks) {
  // A heartbeat anyone else could have written names no receiver.
  if (!is_private_folder(files::parent(alive_path))) return std::nullopt;
  std::string text;
  try {
    text = files::read_file(alive_path, 4096);
  } catch (...) {
    return std::nullopt;
  }
  const auto a = parse_alive(text);
  if (!a) return std::nullopt;
  if (!is_fresh(a->beat, checks.now())) return std::nullopt;
  if (!checks.alive(a->pid)) return std::nullopt;
  const bool answers = checks.responsive ? checks.responsive(a->pid, a->window) : window_responsive(a->pid, a->window);
  if (!answers) return std::nullopt;
  return Receiver{a->pid, a->window};
}

bool window_responsive(std::int64_t pid, std::uint64_t window) {
  if (window == 0) return true;
  return send_request(pid, Request::ping, ANSWER_TIMEOUT_MS);
}

// --- Hand-off queue -----------------------------------------------------------------------

bool is_queue_item(std::string_view name) {
  static const std::regex item(R"(^\d+_[0-9a-fA-F]{8}\.txt$)");
  return std::regex_match(name.begin(), name.end(), item);
}

std::string queue_item_name(std::int64_t ms, std::string_view hex8) { return fmt::format("{:d}_{}.txt", ms, hex8); }

bool enqueue(const std::string& path, const std::string& queue) {
  try {
    if (!private_folder(queue)) return false;
    uuid_t id;
    uuid_generate_random(id);
    char hex[37];
    uuid_unparse_lower(id, hex);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Through a temporary name that does not match an item, so a drain never reads half.
    write_replacing(files::join(queue, queue_item_name(ms, std::string_view(hex, 8))), path.empty() ? "" : files::absolute(path));
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> drain_queue(const std::string& queue) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  try {
    if (!is_private_folder(queue)) return out;  // missing, or items anyone could have planted
    names = files::list_dir(queue);
  } catch (...) {
    return out;
  }
  std::sort(names.begin(), names.end());
  std::lock_guard lock(g_undeletable_mutex);
  for (const std::string& name : names) {
    if (!is_queue_item(name)) continue;
    const std::string path = files::join(queue, name);
    if (g_undeletable.contains(path)) continue;
    std::string text;
    try {
      text = files::read_file(path, 1 << 20);
    } catch (...) {
      continue;  // stays for the next drain
    }
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;  // another process drained it first: it is delivered there
      g_undeletable.insert(path);
    }
    out.push_back(item_path(text));
  }
  return out;
}

std::string item_path(std::string_view text) {
  // A path is bytes: names that are not UTF-8 pass unchanged, and only ASCII white space is
  // trimmed. A NUL cannot be part of a path; such an item names nothing.
  if (text.find('\0') != std::string_view::npos) return {};
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

void clear_queue(const std::string& queue) {
  drain_queue(queue);
  if (is_private_folder(queue)) ::unlink(alive_file(queue).c_str());
}

// --- The end of a window ----------------------------------------------------------------------

std::vector<std::string> stop_receiving(Heartbeat& heartbeat, const std::string& queue, int wait_ms) {
  StartLock lock(wait_ms);
  heartbeat.stop_beating();
  // A window that started after our heartbeat stopped drains the queue itself.
  if (const auto other = receiver(alive_file(queue)); other && other->pid != ::getpid()) return {};
  return drain_queue(queue);
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Its own session: it outlives us, and a terminal's hang-up meant for us is not its.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

// --- Hand-over of a later launch ----------------------------------------------------------

void bring_to_front(const Receiver& r) {
  if (r.window == 0) return;
  send_request(r.pid, Request::raise, ANSWER_TIMEOUT_MS);
}

void signal_shell_ready() {
  // Nothing to do on this desktop: the launch's startup notification ends when the raised
  // window presents itself, or by its own time-out.
}

}  // namespace pennoak::instance
