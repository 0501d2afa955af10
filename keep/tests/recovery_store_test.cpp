#include "keep/recovery_store.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak::keep {
namespace {

// The damaged files further down carry these two numbers in their names, 999999-1-, so that they
// look like copies of this owner.
const Owner DEAD{999999, 1};
const Owner ALIVE{424242, 7};
// Compares the pid alone, so every owner except 424242 counts as not running, including {123, 5}
// or {1, 1}, whose stores the tests are still using.
bool fake_running(const Owner& o) { return o.pid == ALIVE.pid; }

// Leaves time and bytes unset: put() gets the moment and the text as separate arguments, and the
// entries offered later carry both.
RecoveryEntry meta(std::string path, std::string encoding = "cp932") {
  RecoveryEntry e;
  e.path = std::move(path);
  e.name = files::file_name(e.path);
  e.encoding = std::move(encoding);
  return e;
}

using namespace std::string_literals;
// The s suffix keeps the length, so the text goes on past the embedded NUL; a plain literal would
// end there. Mixed line ends show that the text comes back byte for byte.
const std::string TEXT = "見出し\r\n本文、まだ保存していない\r\n\0とNUL\n"s;

TEST(RecoveryStore, CopyOfADeadWindowIsOfferedAndTakenWhole) {
  testing::TempDir dir;
  RecoveryStore dead(dir.path(), DEAD, fake_running);
  dead.put("3", meta("/docs/報告.md"), TEXT, 1000.5);
  dead.put("3", meta("/docs/報告.md"), TEXT + "more", 1001.5);  // replaces the first copy
  dead.put("4", meta(""), "untitled text", 900);

  RecoveryStore later(dir.path(), {123, 5}, fake_running);
  const auto offered = later.orphans();
  // Three puts under two keys leave two copies.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].path, "/docs/報告.md");  // newest first
  EXPECT_EQ(offered[0].encoding, "cp932");
  EXPECT_EQ(offered[0].time, 1001.5);
  EXPECT_EQ(offered[0].bytes, TEXT.size() + 4);
  EXPECT_EQ(offered[1].path, "");

  // The second argument is the key the copy gets in the taking window, which is why drop("1")
  // removes it below.
  const auto got = later.take(offered[0].id, "1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, TEXT + "more");
  EXPECT_EQ(got->first.name, "報告.md");
  // Now this window's own copy: no longer offered, and replaced or dropped like any other.
  EXPECT_EQ(later.orphans().size(), 1u);
  EXPECT_FALSE(later.take(offered[0].id, "2"));
  later.drop("1");
  EXPECT_EQ(files::list_dir(dir.path()).size(), 1u);
  EXPECT_TRUE(later.discard(offered[1].id));
  EXPECT_TRUE(files::list_dir(dir.path()).empty());
}

TEST(RecoveryStore, RunningWindowsKeepTheirCopies) {
  testing::TempDir dir;
  RecoveryStore a(dir.path(), ALIVE, fake_running);
  a.put("1", meta("/a.md"), "a", 1);
  RecoveryStore b(dir.path(), DEAD, fake_running);  // a window that sees its own copies too
  b.put("1", meta("/b.md"), "b", 1);
  // Window a is offered b's copy because b's owner counts as dead; b is offered nothing, since a
  // runs and the other copy is its own.
  EXPECT_TRUE(a.orphans().size() == 1 && a.orphans()[0].path == "/b.md");
  EXPECT_TRUE(b.orphans().empty());
  EXPECT_FALSE(b.discard(files::list_dir(dir.path())[0]) && b.discard(files::list_dir(dir.path())[1]));
  RecoveryStore c(dir.path(), {5, 5}, fake_running);
  EXPECT_FALSE(c.prune(1e12, 0).empty());  // only the dead window's copy
  ASSERT_EQ(files::list_dir(dir.path()).size(), 1u);
  EXPECT_TRUE(c.orphans().empty());
  // A window closing normally takes its own copies away, and only those.
  c.put("1", meta("/c.md"), "c", 1);
  c.put("2", meta("/d.md"), "d", 1);
  c.drop_all();
  ASSERT_EQ(files::list_dir(dir.path()).size(), 1u);
  // With a check that calls every owner dead, the one file left becomes visible and shows that it
  // is a's.
  EXPECT_EQ(RecoveryStore(dir.path(), {6, 6}, [](const Owner&) { return false; }).orphans()[0].path, "/a.md");
}

TEST(RecoveryStore, RealProcessesDecideWhatRuns) {
  EXPECT_TRUE(owner_running(this_window()));
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test program.
  // The parent must reap it before asking, as an unreaped child still holds its pid.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(owner_running({child, this_window().start_ms}));
  // This pid, but started at another time: a new process, not the old window.
  EXPECT_FALSE(owner_running({this_window().pid, this_window().start_ms - 3'600'000}));
}

TEST(RecoveryStore, DamagedAndForeignFilesAreNeitherOfferedNorRemoved) {
  testing::TempDir dir;
  RecoveryStore dead(dir.path(), DEAD, fake_running);
  dead.put("1", meta("/a.md"), "whole text", 1);
  const std::string whole = dir.path() + "/" + files::list_dir(dir.path())[0];
  const std::string bytes = files::read_file(whole);
  // Most entries are built from the bytes of a good copy with one thing wrong; notes.txt has good
  // contents, so only its name can rule it out.
  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"999999-1-2.rec", bytes.substr(0, bytes.size() - 3)},        // cut short
      {"999999-1-3.rec", bytes + "tail"},                           // longer than it says
      {"999999-1-4.rec", "no header line"},                         // not a copy
      {"999999-1-5.rec", "{\"pennoak_recovery\":2,\"bytes\":0}\n"},  // a later format
      {".999999-1-6.rec.4242.AbCdEf", bytes},                       // a temporary of a killed write
      {"notes.txt", bytes},
  };
  for (const Bad& b : bad) files::write_file(dir.path() + "/" + b.name, b.bytes);
  ::symlink(whole.c_str(), (dir.path() + "/999999-1-7.rec").c_str());
  const std::string foreign = dir.write("999999-1-8.rec", bytes);
  // Giving a file to another user needs privileges, so without them the test fails here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  RecoveryStore later(dir.path(), {1, 1}, fake_running);
  // The link 999999-1-7.rec leads to the good copy; were links followed, two would be offered.
  ASSERT_EQ(later.orphans().size(), 1u);
  EXPECT_EQ(later.orphans()[0].path, "/a.md");
  EXPECT_EQ(later.prune(1e12, 0).size(), 1u);
  for (const Bad& b : bad) EXPECT_TRUE(files::exists(dir.path() + "/" + b.name)) << b.name;
  EXPECT_FALSE(later.discard("999999-1-2.rec"));
  EXPECT_FALSE(later.discard("../x.rec"));
  EXPECT_FALSE(later.take("999999-1-8.rec", "9"));
  EXPECT_TRUE(files::exists(foreign));
}

// A write that cannot finish (size limit, a full file system) leaves the earlier copy whole
// and no temporary behind.
void expect_cut_write_keeps_old(const std::string& folder, std::uint64_t limit) {
  RecoveryStore dead(folder, DEAD, fake_running);
  dead.put("1", meta("/a.md"), "earlier copy", 1);
  // 200000 bytes exceed both the 1000-byte limit of one caller and the 64 KiB file system of the
  // other, which passes 0 as the limit. The key is the same, so a finished write would have
  // replaced the earlier copy.
  EXPECT_TRUE(testing::write_fails_in_child([&] { dead.put("1", meta("/a.md"), std::string(200000, 'x'), 2); }, limit));
  RecoveryStore later(folder, {1, 1}, fake_running);
  const auto offered = later.orphans();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(later.take(offered[0].id, "1")->second, "earlier copy");
  EXPECT_EQ(files::list_dir(folder).size(), 1u);
}

TEST(RecoveryStore, SizeLimitCutsNoCopy) {
  testing::TempDir dir;
  expect_cut_write_keeps_old(dir.path(), 1000);
}

TEST(RecoveryStore, FullDiskCutsNoCopy) {
  testing::TempDir dir;
  const std::string mnt = dir.path() + "/small";
  ::mkdir(mnt.c_str(), 0700);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount here";
  // A failed ASSERT in the helper returns from the helper only, so the unmount below still runs.
  expect_cut_write_keeps_old(mnt, 0);
  ::umount(mnt.c_str());
}

TEST(RecoveryStore, VeryLargeTabIsRefused) {
  testing::TempDir dir;
  RecoveryStore s(dir.path(), DEAD, fake_running);
  EXPECT_THROW(s.put("1", meta("/big.md"), std::string(RECOVERY_TEXT_LIMIT + 1, 'x'), 1), Refusal);
  EXPECT_TRUE(files::list_dir(dir.path()).empty());
}

TEST(RecoveryStore, TwoWindowsTakingOneCopyGetItOnce) {
  testing::TempDir dir;
  RecoveryStore(dir.path(), DEAD, fake_running).put("1", meta("/a.md"), "text", 1);
  const std::string id = files::list_dir(dir.path())[0];
  RecoveryStore x(dir.path(), {1, 1}, fake_running), y(dir.path(), {2, 2}, fake_running);
  const bool first = x.take(id, "1").has_value();
  // x's owner does not count as running either, so y is refused because the old id no longer
  // stands for a copy to take.
  const bool second = y.take(id, "1").has_value();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(files::list_dir(dir.path()).size(), 1u);
}

struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that was absent is removed again, not left empty.
  ~EnvGuard() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};

TEST(RecoveryStore, FolderIsPrivateToTheUser) {
  testing::TempDir dir;
  {
    EnvGuard state("XDG_STATE_HOME", dir.path() + "/state");
    const auto made = recovery_dir();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir.path() + "/state/pennoak/recovery");
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The user's own folder others may enter is closed to them and used.
    ASSERT_EQ(::chmod(made->c_str(), 0777), 0);
    EXPECT_EQ(recovery_dir(), *made);
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // What else may stand in its place: refused, saying what is wrong; nothing is changed there.
  struct Case {
    const char* what;
    std::function<void(const std::string& place, const std::string& dir)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"another user's folder", [](auto& p, auto&) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         // mkdir's mode is cut by the umask, so chmod sets the full 0777. The open mode is the
         // marker: if recovery_dir() tightened the folder before refusing it, the check at the end
         // of the loop would see that.
         ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, "ほかの人のフォルダ"},
      {"a file", [](auto& p, auto&) { files::write_file(p, "x"); }, "フォルダでないもの"},
      {"a link to a private folder of the user", [](auto& p, auto& d) {
         ASSERT_EQ(::mkdir((d + "/real").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((d + "/real").c_str(), 0777), 0);
         ASSERT_EQ(::symlink((d + "/real").c_str(), p.c_str()), 0);
       }, "リンク"},
  };
  for (const Case& c : cases) {
    testing::TempDir other;
    EnvGuard state("XDG_STATE_HOME", other.path());
    const std::string place = other.path() + "/pennoak/recovery";
    files::make_dirs(other.path() + "/pennoak");
    c.make(place, other.path());
    std::string why;
    EXPECT_FALSE(recovery_dir(&why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    struct stat st {};
    // stat follows links, so in the link case this looks at the real folder behind it; the plain
    // file is passed over.
    if (::stat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) EXPECT_EQ(st.st_mode & 0777, 0777u) << c.what;
  }
  {
    // A relative XDG_STATE_HOME is ignored and the folder falls back to .local/state under HOME.
    EnvGuard state("XDG_STATE_HOME", "relative/path");
    EnvGuard home("HOME", dir.path() + "/home");
    EXPECT_EQ(recovery_dir(), dir.path() + "/home/.local/state/pennoak/recovery");
  }
}

}  // namespace
}  // namespace pennoak::keep
