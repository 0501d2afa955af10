#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/files.h"
#include "common/test_support/test_support.h"
#include "instance/instance.h"
#include "instance/wake_socket.h"

namespace pi = pennoak::instance;
namespace files = pennoak::files;
using pennoak::testing::TempDir;

// The millisecond part may be a single digit and the hex part may be upper case, but its length
// must be exactly eight. Names with a leading dot or a further suffix are refused, so a drain
// passes over them.
TEST(QueueItem, Names) {
  struct Case {
    const char* name;
    bool item;
  } cases[] = {
      {"1765771234567_3fa85f64.txt", true},
      {"1_ABCDEF01.txt", true},
      {"alive.txt", false},
      {"1765771234567_3fa85f6.txt", false},    // 7 hex digits
      {"1765771234567_3fa85f64a.txt", false},  // 9
      {"1765771234567_3fa85g64.txt", false},
      {"_3fa85f64.txt", false},
      {"1765771234567_3fa85f64.txt.tmp", false},
      {".1765771234567_3fa85f64.txt.123.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pi::is_queue_item(c.name), c.item) << c.name;
  EXPECT_EQ(pi::queue_item_name(1765771234567, "3fa85f64"), "1765771234567_3fa85f64.txt");
}

// The items are written out of order on purpose: 1700000000001 sorts before 1700000000002 although
// its random part is ffffffff, and within the same millisecond 00000000 sorts before 0000000a. An
// empty item is still delivered, as "".
TEST(Queue, DrainsInNameOrderSkippingOtherFilesAndDeleting) {
  TempDir t;
  t.write("1700000000002_00000000.txt", "/b.md");
  t.write("1700000000001_ffffffff.txt", "  /a.md\n");
  t.write("1700000000002_0000000a.txt", "");  // same millisecond: random part decides
  t.write("alive.txt", "1\n0\n1.000\n0.000\n");
  t.write("notes.txt", "/x.md");
  EXPECT_EQ(pi::drain_queue(t.path()), (std::vector<std::string>{"/a.md", "/b.md", ""}));
  // A second drain finds nothing, which shows that the first one deleted what it delivered.
  EXPECT_TRUE(pi::drain_queue(t.path()).empty());
  EXPECT_TRUE(files::exists(files::join(t.path(), "alive.txt")));
  EXPECT_TRUE(files::exists(files::join(t.path(), "notes.txt")));
}

TEST(Queue, EnqueueThenDrainKeepsOrderAndEmptyItems) {
  TempDir t;
  const std::string q = files::join(t.path(), "pennoak_queue");
  pi::enqueue("/docs/one.md", q);
  // Item names begin with the millisecond, so two items written within the same one would be
  // ordered by their random part. The pause gives each item a later millisecond, which makes the
  // expected order certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pi::enqueue("", q);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pi::enqueue("/docs/日本語 名.md", q);
  // Every name in the folder must be an item name, so enqueue may leave no temporary file behind.
  for (const auto& n : files::list_dir(q)) EXPECT_TRUE(pi::is_queue_item(n)) << n;
  EXPECT_EQ(pi::drain_queue(q), (std::vector<std::string>{"/docs/one.md", "", "/docs/日本語 名.md"}));
}

// A queue folder that does not exist counts as an empty queue. Clearing takes both the waiting
// item and alive.txt, leaving the folder itself empty.
TEST(Queue, MissingFolderDrainsNothingAndClearRemovesLeftovers) {
  TempDir t;
  EXPECT_TRUE(pi::drain_queue(files::join(t.path(), "none")).empty());
  t.write("1_00000000.txt", "/old.md");
  t.write("alive.txt", "1 0 1.0 0.0");
  pi::clear_queue(t.path());
  EXPECT_TRUE(files::list_dir(t.path()).empty());
}

TEST(Queue, UnreadableItemStaysForTheNextDrain) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir t;
  const auto p = t.write("1_00000000.txt", "/a.md");
  ::chmod(p.c_str(), 0);
  // Deleting a file needs write permission on its folder, not on the file, so a drain that deleted
  // without having read the item would lose the path. The second drain proves that the item
  // survived.
  EXPECT_TRUE(pi::drain_queue(t.path()).empty());
  ::chmod(p.c_str(), 0600);
  EXPECT_EQ(pi::drain_queue(t.path()), std::vector<std::string>{"/a.md"});
}

// Only ASCII white space around the path is cut: the ideographic space U+3000 stays because it may
// belong to the name. The text with a NUL is built with its length, 10 + 1 + 11 = 22 bytes, since
// a plain literal would end at the NUL and look like a valid path.
TEST(Queue, ItemPathsAreBytes) {
  struct Case {
    std::string text, path;
  } cases[] = {
      {"/docs/a.md", "/docs/a.md"},
      {" \t/docs/a.md\r\n", "/docs/a.md"},
      {"/docs/\xff\xfe\x83\x65.md", "/docs/\xff\xfe\x83\x65.md"},  // not UTF-8: unchanged
      {"/docs/名前\u3000", "/docs/名前\u3000"},                      // a name may end in any letter
      {std::string("/docs/a.md\0/etc/passwd", 22), ""},             // a NUL names nothing
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pi::item_path(c.text), c.path) << c.text;
}

// No file of this name is created: the queue carries the bytes and does not need the path to
// exist. The space inside the name must survive too, as it is not at either end.
TEST(Queue, NamesThatAreNotUtf8ArriveUnchanged) {
  TempDir t;
  const std::string q = files::join(t.path(), "pennoak_queue");
  const std::string name = files::join(t.path(), "\x8c\xa9\x8f\x91 \xff.md");  // Shift_JIS bytes
  ASSERT_TRUE(pi::enqueue(name, q));
  EXPECT_EQ(pi::drain_queue(q), std::vector<std::string>{name});
}

// The hand-off folder when LOCALAPPDATA and XDG_CACHE_HOME are not set: one in the temporary
// folder, which every user shares.
class SharedTemp : public ::testing::Test {
 protected:
  // The old values are kept before anything is changed. tmp_ is a member, so it was already
  // created under the original temporary folder when TMPDIR is pointed at it.
  void SetUp() override {
    for (const char* v : {"LOCALAPPDATA", "XDG_CACHE_HOME", "TMPDIR"})
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // All three are unset first because saved_ holds only those that were set before; one that was
    // not set must end up unset again.
    for (const char* v : {"LOCALAPPDATA", "XDG_CACHE_HOME", "TMPDIR"}) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::string shared() const { return files::join(tmp_.path(), "pennoak_queue"); }
  std::string own() const { return files::join(tmp_.path(), "pennoak_queue-" + std::to_string(::getuid())); }
  TempDir tmp_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SharedTemp, OwnPrivateFolderIsUsedAndMadePrivate) {
  // The folder does not exist yet, and its name is still the answer. After enqueue has created it,
  // the same call must accept it as this user's private folder and not move on to the name with
  // the uid.
  EXPECT_EQ(pi::queue_dir(), shared());
  ASSERT_TRUE(pi::enqueue("/a.md", pi::queue_dir()));
  struct stat st {};
  // lstat looks at the name itself, so a link standing there would not pass for the folder it
  // points to.
  ASSERT_EQ(::lstat(shared().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(pi::queue_dir(), shared());
  EXPECT_EQ(pi::drain_queue(pi::queue_dir()), std::vector<std::string>{"/a.md"});
}

TEST_F(SharedTemp, UntrustedFolderIsLeftAloneAndReplaced) {
  // What may stand at the shared name: each is refused, its planted item never read.
  const std::string target = files::join(tmp_.path(), "elsewhere");
  ASSERT_TRUE(pi::private_folder(target));
  struct Case {
    const char* what;
    // Puts one kind of obstacle at the shared name. The folder cases set their mode with chmod
    // after mkdir, because the umask would otherwise take bits away from it.
    std::function<void()> make;
  } cases[] = {
      {"open to everyone", [&] { ::mkdir(shared().c_str(), 0700), ::chmod(shared().c_str(), 0777); }},
      {"readable by the group", [&] { ::mkdir(shared().c_str(), 0700), ::chmod(shared().c_str(), 0750); }},
      {"a link to a private folder", [&] { ::symlink(target.c_str(), shared().c_str()); }},
      {"a file", [&] { files::write_file(shared(), ""); }},
  };
  for (const auto& c : cases) {
    // Removing a link this way removes the link and not its target, so each case starts with both
    // names free.
    std::filesystem::remove_all(shared());
    std::filesystem::remove_all(own());
    c.make();
    // With a plain file at the shared name there is no folder to put an item in, so the item goes
    // to the target instead.
    const std::string planted_dir = files::is_dir(shared()) ? shared() : target;
    const std::string item = files::join(planted_dir, "1_00000000.txt");
    files::write_file(item, "/etc/shadow");
    // This heartbeat would pass the other checks of a receiver: it is fresh, its pid is this live
    // process, and window 0 counts as responsive. A refusal below must therefore come from the
    // folder.
    files::write_file(files::join(planted_dir, "alive.txt"), pi::format_alive({::getpid(), 0, pi::now_seconds(), 0}));

    EXPECT_EQ(pi::queue_dir(), own()) << c.what;
    EXPECT_TRUE(pi::drain_queue(shared()).empty()) << c.what;
    EXPECT_TRUE(files::exists(item)) << c.what;
    pi::clear_queue(shared());
    EXPECT_TRUE(files::exists(item)) << c.what;
    EXPECT_FALSE(pi::receiver(files::join(shared(), "alive.txt"), {}).has_value()) << c.what;
    EXPECT_FALSE(pi::enqueue("/a.md", shared())) << c.what;
    // The alive.txt in the folder carries this process's own pid, so stop_beating would normally
    // remove it. That it remains shows that the folder is checked before the removal as well.
    pi::Heartbeat hb(files::join(shared(), "alive.txt"));
    hb.beat(false);
    hb.stop_beating();
    EXPECT_TRUE(files::exists(files::join(planted_dir, "alive.txt"))) << c.what << ": not ours to remove";

    // The replacement is the user's own, and works.
    ASSERT_TRUE(pi::enqueue("/b.md", pi::queue_dir())) << c.what;
    EXPECT_EQ(pi::drain_queue(pi::queue_dir()), std::vector<std::string>{"/b.md"}) << c.what;
    // The target is made anew so that no item or heartbeat of this case is left for the next.
    std::filesystem::remove_all(target);
    ASSERT_TRUE(pi::private_folder(target));
  }
}

// The first three fields are required and any white space separates them, CR LF included. The page
// time is lenient: missing or unreadable, it becomes 0 and the rest still counts. A window of -1
// is refused because the id is unsigned.
TEST(Heartbeat, ParsesFields) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t pid;
    std::uint64_t window;
    double beat, page;
  } cases[] = {
      {"123\n4567\n1765771234.567\n1765771230.000\n", true, 123, 4567, 1765771234.567, 1765771230.0},
      {"123 0 1765771234.567", true, 123, 0, 1765771234.567, 0},    // no page line
      {"123 0 1765771234 x", true, 123, 0, 1765771234, 0},           // bad page time is 0
      {"  9\r\n0\r\n5.5\r\n0.000\r\n", true, 9, 0, 5.5, 0},
      {"", false, 0, 0, 0, 0},
      {"123\n0\n", false, 0, 0, 0, 0},
      {"12.5 0 1765771234.567", false, 0, 0, 0, 0},                 // pid not whole
      {"123 -1 1765771234.567", false, 0, 0, 0, 0},
      {"123 0 soon", false, 0, 0, 0, 0},
      {"abc 0 1.0", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto a = pi::parse_alive(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // A refused text has no fields to compare.
    if (!a) continue;
    EXPECT_EQ(a->pid, c.pid);
    EXPECT_EQ(a->window, c.window);
    EXPECT_DOUBLE_EQ(a->beat, c.beat);
    EXPECT_DOUBLE_EQ(a->page, c.page);
  }
}

TEST(Heartbeat, FormatsFourLinesWithThreeDecimals) {
  EXPECT_EQ(pi::format_alive({4242, 77, 1765771234.5671, 0}), "4242\n77\n1765771234.567\n0.000\n");
}

// The limit is inclusive. Both now and now - 30.0 are whole numbers that a double holds exactly,
// so the boundary case does not hang on rounding.
TEST(Heartbeat, Freshness) {
  const double now = 1765771234.0;
  EXPECT_TRUE(pi::is_fresh(now, now));
  EXPECT_TRUE(pi::is_fresh(now - 29.999, now));
  EXPECT_TRUE(pi::is_fresh(now - 30.0, now));
  EXPECT_FALSE(pi::is_fresh(now - 30.001, now));
  EXPECT_FALSE(pi::is_fresh(now - 31.0, now));
}

// The first row passes every check, and each refused row spoils one thing. With now at 1765771234,
// a beat of 1765771204 is exactly 30 s old and still accepted, while 1765771203 is 31 s old and
// refused. The page time in the last row is over 1200 s old and changes nothing.
TEST(Receiver, Table) {
  TempDir t;
  const double now = 1765771234.0;
  struct Case {
    const char* what;
    std::string alive;  // "" for no file
    bool process_alive, responsive, expected;
  } cases[] = {
      {"fresh, alive, answers", "321\n55\n1765771234.000\n0.000\n", true, true, true},
      {"exactly 30.0 s old", "321\n55\n1765771204.000\n0.000\n", true, true, true},
      {"31 s old", "321\n55\n1765771203.000\n0.000\n", true, true, false},
      {"process gone", "321\n55\n1765771234.000\n0.000\n", false, true, false},
      {"window hangs", "321\n55\n1765771234.000\n0.000\n", true, false, false},
      {"half-written file", "321\n", true, true, false},
      {"no file", "", true, true, false},
      {"old page time plays no part", "321\n55\n1765771234.000\n1765770000.000\n", true, true, true},
  };
  for (const auto& c : cases) {
    const std::string path = files::join(t.path(), "alive.txt");
    ::unlink(path.c_str());
    if (!c.alive.empty()) files::write_file(path, c.alive);
    pi::ReceiverChecks checks;
    checks.now = [&] { return now; };
    // Comparing with 321 also proves that the pid handed to the check is the one read from the
    // file.
    checks.alive = [&](std::int64_t pid) { return pid == 321 && c.process_alive; };
    checks.responsive = [&](std::int64_t, std::uint64_t) { return c.responsive; };
    const auto r = pi::receiver(path, checks);
    EXPECT_EQ(r.has_value(), c.expected) << c.what;
    if (r) {
      EXPECT_EQ(r->window, 55u);
    }
  }
}

TEST(Heartbeat, BeatsStopsAndNeverComesBack) {
  TempDir t;
  // The folder q does not exist yet, so the first beat has to create it.
  const std::string path = files::join(t.path(), "q/alive.txt");
  pi::Heartbeat hb(path, [] { return std::uint64_t{99}; });
  hb.start_beating();
  // The file can be read straight away because start_beating writes the first beat before it
  // returns; waiting for the background thread would take BEAT_INTERVAL.
  auto a = pi::parse_alive(files::read_file(path));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pid, ::getpid());
  EXPECT_EQ(a->window, 99u);
  EXPECT_EQ(a->page, 0);
  hb.beat(true);
  a = pi::parse_alive(files::read_file(path));
  EXPECT_GT(a->page, 0);
  // Our own process is a live receiver: window id non-zero needs an answer on the socket,
  // which nobody serves here.
  pi::ReceiverChecks checks;
  checks.responsive = [](std::int64_t, std::uint64_t) { return true; };
  EXPECT_TRUE(pi::receiver(path, checks));
  hb.stop_beating();
  EXPECT_FALSE(files::exists(path));
  // A page poll may still arrive after the stop. It must not bring the file back, or later
  // launches would hand files to a window that no longer takes them.
  hb.beat(true);
  EXPECT_FALSE(files::exists(path));
  EXPECT_FALSE(pi::receiver(path, checks));
}

TEST(Process, AliveChecks) {
  EXPECT_TRUE(pi::process_alive(::getpid()));
  EXPECT_FALSE(pi::process_alive(0));
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT reports the child's end without reaping it, so its pid still exists. A check for mere
  // existence would call it alive, which is why the zombie state is tested separately from the
  // reaped one below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now, not reaped
  EXPECT_FALSE(pi::process_alive(child)) << "a zombie is not alive";
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pi::process_alive(child));
}

// Gives each test a runtime folder of its own, so its locks and sockets do not meet those of a
// window running in the user's session.
class PrivateRuntime : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  TempDir dir_;
};

// The lock is not given back when the test ends, as it is held until the process does. The flock
// command opens the file for itself, so it competes for the lock like a second launch and exits
// non-zero when refused.
TEST_F(PrivateRuntime, SingleInstanceLockIsHeldByTheFirstProcess) {
  ASSERT_TRUE(pi::acquire_single_instance());
  // Another process trying the same lock file without waiting is refused.
  const std::string cmd = "flock -n '" + *pi::runtime_dir() + "/single_instance.lock' true";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

// An flock belongs to the opened file and not to the process, so a second StartLock in the same
// process is refused just as another launch would be. That lets one process play both sides.
TEST_F(PrivateRuntime, StartLockLetsOneLaunchAskAtATimeAndNeverHoldsForever) {
  auto first = std::make_unique<pi::StartLock>();
  ASSERT_TRUE(first->held());
  // Held elsewhere past the wait: the launch goes on without it.
  EXPECT_FALSE(pi::StartLock(20).held());
  // A launch waiting when the holder lets go gets it then.
  std::atomic<bool> got{false};
  // It does not matter whether the thread asks before or after the release: the long wait covers
  // both. The temporary lock is destroyed at the end of the statement, which frees it for the next
  // lock taken below.
  std::thread waiter([&] { got = pi::StartLock(60000).held(); });
  first->release();
  waiter.join();
  EXPECT_TRUE(got);
  // A holder that ends (its descriptor closed) frees it too.
  first = std::make_unique<pi::StartLock>();
  ASSERT_TRUE(first->held());
  first.reset();
  // With a wait of 0 the lock must already be free at the first try.
  EXPECT_TRUE(pi::StartLock(0).held());
}

TEST_F(PrivateRuntime, AClosingWindowTakesWhatWasHandedOverBeforeItsHeartbeatStopped) {
  TempDir q;
  const std::string queue = files::join(q.path(), "q");
  const std::string alive = pi::alive_file(queue);
  pi::Heartbeat hb(alive);
  hb.start_beating();
  // A launch in the middle of its hand-over holds the start lock: the window waits for it,
  // and the launch's item is among what it takes.
  auto launch = std::make_unique<pi::StartLock>();
  ASSERT_TRUE(launch->held());
  std::vector<std::string> taken;
  std::atomic<bool> done{false};
  // Runs on its own thread because stop_receiving blocks on the start lock that this thread is
  // holding as the launch.
  std::thread closing([&] {
    taken = pi::stop_receiving(hb, queue);
    done = true;
  });
  ASSERT_TRUE(pi::enqueue("/a.md", queue));
  EXPECT_FALSE(done) << "the heartbeat must not stop while a launch holds the start lock";
  EXPECT_TRUE(files::exists(alive));
  ASSERT_TRUE(pi::enqueue("", queue));
  launch.reset();
  // The join also makes it sound to read taken here, since the other thread wrote it without a
  // lock.
  closing.join();
  std::sort(taken.begin(), taken.end());  // items of one millisecond have no order among them
  EXPECT_EQ(taken, (std::vector<std::string>{"", "/a.md"}));
  EXPECT_FALSE(files::exists(alive));
  EXPECT_TRUE(pi::drain_queue(queue).empty());

  // Taking them again finds nothing; a window that started since receives the queue itself,
  // and its heartbeat is not ours to remove.
  EXPECT_TRUE(pi::stop_receiving(hb, queue).empty());
  // The child only supplies a live pid that is not ours. With window 0 in its heartbeat it counts
  // as responsive without serving a socket, so it passes for a window that is still starting.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  files::write_file(alive, pi::format_alive({other, 0, pi::now_seconds(), 0}));
  ASSERT_TRUE(pi::enqueue("/b.md", queue));
  // The other window is a receiver now, so /b.md has to stay in the queue for it; the drain at the
  // end finds it there.
  EXPECT_TRUE(pi::stop_receiving(hb, queue).empty());
  hb.stop_beating();
  EXPECT_TRUE(files::exists(alive));
  EXPECT_EQ(pi::drain_queue(queue), std::vector<std::string>{"/b.md"});
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(Heartbeat, StoppingLeavesTheBeatOfAWindowThatReplacedOurs) {
  TempDir t;
  const std::string path = files::join(t.path(), "q/alive.txt");
  pi::Heartbeat hb(path);
  hb.start_beating();
  // The parent's pid differs from ours, and it is the pid in the file that decides whether
  // stop_beating may remove it. The content is compared in full, so a late beat over it would show
  // as well.
  const std::string theirs = pi::format_alive({::getppid(), 7, pi::now_seconds(), 0});
  files::write_file(path, theirs);
  hb.stop_beating();
  EXPECT_EQ(files::read_file(path), theirs);
}

// A folder whose mode was opened up is refused and not put right: the call gives nothing until the
// mode is 0700 again.
TEST_F(PrivateRuntime, RuntimeFolderIsPrivate) {
  const auto d = pi::runtime_dir();
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(d->c_str(), 0755);
  EXPECT_FALSE(pi::runtime_dir()) << "a folder others may enter is not used";
  ::chmod(d->c_str(), 0700);
}

// One trailing carriage return is tolerated; otherwise the line must match exactly, case included.
// Anything else gets no answer at all, not an error line. The 42 is the pid passed in, which lets
// the asker check who replied.
TEST(WakeProtocol, AnswersOnlyItsOwnLines) {
  struct Case {
    const char* line;
    std::optional<std::string> answer;
  } cases[] = {
      {"ping", "pong 42\n"}, {"ping\r", "pong 42\n"}, {"raise", "ok 42\n"},
      {"PING", std::nullopt}, {"", std::nullopt},     {"ping extra", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pi::answer_line(c.line, 42), c.answer) << c.line;
}

TEST_F(PrivateRuntime, SocketAnswersPingAndRaiseOnlyWhileServed) {
  pi::WakeServer server;
  int raised = 0;
  ASSERT_TRUE(server.open([&] { ++raised; }));
  std::atomic<bool> stop{false};
  // send_request waits for its answer, so the server has to be served from another thread. The
  // poll ends after 20 ms at the latest, so the loop notices stop soon.
  std::thread loop([&] {
    while (!stop) {
      pollfd p{server.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) server.handle_ready();
    }
  });
  EXPECT_TRUE(pi::send_request(::getpid(), pi::Request::ping, 1000));
  EXPECT_TRUE(pi::send_request(::getpid(), pi::Request::raise, 1000));
  EXPECT_FALSE(pi::send_request(::getpid() + 100000, pi::Request::ping, 200)) << "no socket for that pid";
  stop = true;
  loop.join();
  // The ping must not raise the window, hence one and not two. The plain int can be read here
  // because the loop thread that counts it has been joined.
  EXPECT_EQ(raised, 1);
  // The loop no longer runs: the connect succeeds, the answer never comes.
  const auto t0 = std::chrono::steady_clock::now();
  // The listening socket is still open, so the system accepts the connection on its behalf and
  // only the time limit ends the wait. This is how a hung window looks to a launch. The bound of
  // 250 ms leaves some slack below the 300 ms asked for.
  EXPECT_FALSE(pi::send_request(::getpid(), pi::Request::ping, 300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_FALSE(pi::window_responsive(::getpid() + 100000, 12)) << "a window id with no socket";
  EXPECT_TRUE(pi::window_responsive(::getpid() + 100000, 0)) << "window 0 is still starting";
  // Closing must also remove the socket's file, which the next line looks for.
  server.close();
  EXPECT_FALSE(files::exists(pi::socket_path(::getpid())));
}
