#pragma once
// One window per user: the single-instance lock, the heartbeat file `alive.txt` that tells a
// later launch whether a live window will take its files, and the hand-off queue folder the
// page drains on every poll.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pennoak::instance {

inline constexpr double ALIVE_FRESH = 30.0;   // seconds; a beat exactly this old is fresh
inline constexpr double BEAT_INTERVAL = 3.0;  // seconds
inline constexpr int ANSWER_TIMEOUT_MS = 1000;

// --- Folders -------------------------------------------------------------------------------

// QUEUE_DIR: $LOCALAPPDATA (else $XDG_CACHE_HOME) when that folder exists, plus
// "pennoak_queue"; otherwise "pennoak_queue" in the temporary folder. When that name is
// taken by anything but this user's private folder, "pennoak_queue-<uid>" beside it.
// Every read and write checks the folder again (is_private_folder) and leaves it alone when
// it fails.
std::string queue_dir();
// ALIVE_FILE: alive.txt in the queue folder.
std::string alive_file(const std::string& queue = queue_dir());
// A folder only this user can enter, for the lock file and the wake-up sockets:
// $XDG_RUNTIME_DIR/pennoak, else /tmp/pennoak-<uid>. Created 0700; nullopt when it exists
// but belongs to someone else or others may enter it.
std::optional<std::string> runtime_dir();
// This user's own folder, not a link, closed to everyone else (no group or other bits).
bool is_private_folder(const std::string& path);
// Creates the folder (mode 0700, parents as needed) when missing; true when it is then a
// private folder as above. An existing folder is never changed.
bool private_folder(const std::string& path);

// --- Single instance ----------------------------------------------------------------------

// Takes the session-wide lock (flock on a file in runtime_dir()) and holds it until the
// process ends. True when no other process holds it, and when the lock cannot be tried.
bool acquire_single_instance();
// Serialises the start of launches: "is there a window to hand over to, or do I become the
// window" is asked and answered (the first heartbeat written) by one launch at a time, so
// launches started together end with one window, whatever their timing. Holds an flock on
// a second file in runtime_dir() from construction until release() or destruction. A lock
// held elsewhere for longer than `wait_ms` (a launch stopped half-way) is waited for no
// longer: the launch then goes on without it. No runtime folder: not held, no wait.
class StartLock {
 public:
  static constexpr int WAIT_MS = 15000;
  explicit StartLock(int wait_ms = WAIT_MS);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};
// Alive: the process exists and is not a zombie. Pid 0 is not alive.
bool process_alive(std::int64_t pid);

// --- Heartbeat ----------------------------------------------------------------------------

struct Alive {
  std::int64_t pid = 0;
  std::uint64_t window = 0;  // X11 id of the toplevel, 0 while unknown
  double beat = 0;           // seconds since 1970-01-01 UTC
  double page = 0;           // the page's last poll, 0 before the first
};

// The four lines of alive.txt: pid, window, beat time and page time with three decimals.
std::string format_alive(const Alive& a);
// Whitespace-separated fields; nullopt when the first three are not an integer, an integer
// and a number. A missing or unreadable fourth field counts as 0.
std::optional<Alive> parse_alive(std::string_view text);
// now − beat ≤ ALIVE_FRESH.
bool is_fresh(double beat, double now);
double now_seconds();

class Heartbeat {
 public:
  // `window` answers the window's id (0 while unknown); it is asked on every beat until it
  // gives a non-zero id, which is then kept.
  explicit Heartbeat(std::string path = alive_file(), std::function<std::uint64_t()> window = {});
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void set_window_source(std::function<std::uint64_t()> window);
  // Writes one beat at once, then every BEAT_INTERVAL on a background thread.
  void start_beating();
  // Writes alive.txt unless beating stopped; `from_page` also records the page's poll time.
  void beat(bool from_page);
  // No beat writes again; alive.txt is removed when it is still this process's own (a window
  // that started meanwhile may have replaced it). Safe to call twice: only the first removes.
  void stop_beating();

 private:
  std::string path_;
  std::mutex source_mutex_;
  std::function<std::uint64_t()> window_source_;
  std::atomic<std::uint64_t> window_{0};
  std::atomic<bool> beating_{true};
  std::atomic<double> page_{0};
  std::atomic<bool> thread_started_{false};
  std::mutex write_mutex_;
  std::mutex wake_mutex_;  // with wake_: the beating thread sleeps until the next beat or the stop
  std::condition_variable wake_;
  std::thread thread_;
};

struct Receiver {
  std::int64_t pid = 0;
  std::uint64_t window = 0;
};

// How a launch judges the window process; the defaults are the real checks.
struct ReceiverChecks {
  std::function<double()> now = now_seconds;
  std::function<bool(std::int64_t)> alive = process_alive;
  std::function<bool(std::int64_t, std::uint64_t)> responsive;  // empty: ping its socket
};
// The window process that will take handed-over files, or nullopt; nullopt also when the
// heartbeat's folder is not private.
std::optional<Receiver> receiver(const std::string& alive_path = alive_file(), const ReceiverChecks& checks = {});
// Window 0 is responsive (still starting); otherwise the process must answer a ping on its
// socket within ANSWER_TIMEOUT_MS, naming itself.
bool window_responsive(std::int64_t pid, std::uint64_t window);

// --- Hand-off queue -----------------------------------------------------------------------

// "{ms}_{8 lower-case hex}.txt"
bool is_queue_item(std::string_view name);
std::string queue_item_name(std::int64_t ms, std::string_view hex8);
// Writes one item holding the path's bytes (nothing for ""). False when it could not be
// written, the folder being someone else's or open to others among the reasons.
bool enqueue(const std::string& path, const std::string& queue = queue_dir());
// The items' paths (item_path) in name order (the order of arrival), deleting each. An item
// that cannot be read stays for the next drain; one that was read but cannot be deleted is
// delivered once and then passed over; one that another drain deleted first is that drain's.
// Nothing when the folder is not private.
std::vector<std::string> drain_queue(const std::string& queue = queue_dir());
// The path an item's bytes name: unchanged bytes (not UTF-8 included) without surrounding
// ASCII white space; "" for a text holding a NUL.
std::string item_path(std::string_view text);
// Throws the waiting items away and removes alive.txt.
void clear_queue(const std::string& queue = queue_dir());

// --- The end of a window ----------------------------------------------------------------------

// A window whose loop has ended takes what launches handed it in its last moments. Under the
// start lock, the heartbeat stops (every later launch then opens a window of its own) and the
// items still in the queue are drained, so a launch either handed over before this drain or
// asks after it; none is lost between the two. When another window already receives, the
// queue is that window's and nothing is taken. The items as drain_queue gives them.
std::vector<std::string> stop_receiving(Heartbeat& heartbeat, const std::string& queue = queue_dir(),
                                        int wait_ms = StartLock::WAIT_MS);
// Starts `program` with `args` on its own: a session of its own, standard input from
// /dev/null, standard output and error shared, never waited for. False when it cannot start.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

// --- Hand-over of a later launch ----------------------------------------------------------

// Asks the receiver to present its window (over its socket); window 0: nothing.
void bring_to_front(const Receiver& r);
// Ends the launch's startup notification so the desktop stops showing it busy.
void signal_shell_ready();

}  // namespace pennoak::instance
