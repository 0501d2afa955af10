#include "common/files.h"
#include "common/files_checked.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/failure.h"
#include "common/test_support/test_support.h"

namespace pennoak {
namespace {

using namespace std::string_literals;

// A producer that gives up midway (an encoder failing, a full disk) leaves the old file and
// no temporary, whether the file is replaced or, having two names, written in place.
TEST(WriteFileAtomic, GivingUpMidwayKeepsTheOldContent) {
  testing::TempDir dir;
  const std::string plain = dir.write("plain.md", "old plain");
  const std::string linked = dir.write("linked.md", "old linked");
  ASSERT_EQ(::link(linked.c_str(), (dir.path() + "/second.md").c_str()), 0);
  for (const std::string& p : {plain, linked}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(files::write_file_atomic(p,
                                          [](const files::Sink& put) {
                                            put(std::string(100000, 'x'));
                                            throw FsError("gave up");
                                          }),
                 FsError);
  }
  EXPECT_EQ(files::read_file(plain), "old plain");
  EXPECT_EQ(files::read_file(dir.path() + "/second.md"), "old linked");
  EXPECT_EQ(files::list_dir(dir.path()).size(), 3u);

  files::write_file_atomic(linked, [](const files::Sink& put) {
    put("new ");
    put("");
    put("linked");
  });
  EXPECT_EQ(files::read_file(dir.path() + "/second.md"), "new linked");
}

// A symbolic link stays a link: the file it points to is written, made where it points when it
// is not there yet (through a chain of links, relative or absolute).
TEST(WriteFileAtomic, WritesThroughLinksEvenToFilesNotThereYet) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  const std::string existing = dir.write("sub/there.md", "old");
  const std::string to_existing = dir.path() + "/to_there.md";
  ASSERT_EQ(::symlink("sub/there.md", to_existing.c_str()), 0);
  const std::string dangling = dir.path() + "/to_new.md";
  ASSERT_EQ(::symlink("sub/new.md", dangling.c_str()), 0);
  const std::string chain = dir.path() + "/chain.md";
  ASSERT_EQ(::symlink((dir.path() + "/to_later.md").c_str(), chain.c_str()), 0);
  ASSERT_EQ(::symlink("sub/later.md", (dir.path() + "/to_later.md").c_str()), 0);
  for (const auto& [link, file] : {std::pair{to_existing, existing}, {dangling, dir.path() + "/sub/new.md"},
                                   {chain, dir.path() + "/sub/later.md"}}) {
    SCOPED_TRACE(link);
    files::write_file_atomic(link, "new");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(files::read_file(file), "new");
  }
  // A link into a folder that is not there, or into a circle of links, fails and stays.
  const std::string nowhere = dir.path() + "/to_nowhere.md";
  ASSERT_EQ(::symlink("missing/x.md", nowhere.c_str()), 0);
  const std::string circle = dir.path() + "/circle_a.md";
  ASSERT_EQ(::symlink("circle_b.md", circle.c_str()), 0);
  ASSERT_EQ(::symlink("circle_a.md", (dir.path() + "/circle_b.md").c_str()), 0);
  for (const std::string& link : {nowhere, circle, dir.path() + "/circle_b.md"}) {
    SCOPED_TRACE(link);
    EXPECT_THROW(files::write_file_atomic(link, "x"), FsError);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// The last look before the new content takes the file's place: the file still holds the old
// content while it runs (replaced or written in place), and what it throws keeps it so.
TEST(WriteFileAtomic, HookBeforeReplaceRunsLastAndCanStopTheSave) {
  testing::TempDir dir;
  const std::string plain = dir.write("plain.md", "old");
  const std::string linked = dir.write("linked.md", "old");
  ASSERT_EQ(::link(linked.c_str(), (dir.path() + "/second.md").c_str()), 0);
  for (const std::string& p : {plain, linked}) {
    SCOPED_TRACE(p);
    int produced = 0, looked = 0;
    const auto produce = [&](const files::Sink& put) {
      ++produced;
      put("new");
    };
    EXPECT_THROW(files::write_file_atomic(p, produce, [&] {
                   ++looked;
                   EXPECT_EQ(files::read_file(p), "old");
                   throw std::runtime_error("changed elsewhere");
                 }),
                 std::runtime_error);
    EXPECT_EQ(files::read_file(p), "old");
    EXPECT_EQ(looked, 1);
    files::write_file_atomic(p, produce, [&] { ++looked; });
    EXPECT_EQ(files::read_file(p), "new");
    EXPECT_EQ(looked, 2);
  }
  EXPECT_EQ(files::list_dir(dir.path()).size(), 3u);
}

TEST(Files, SpecialFilesAndZeroBytes) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string real = dir.write("a.md", "text");
  EXPECT_FALSE(files::is_file(fifo));
  EXPECT_FALSE(files::is_file("/dev/null"));
  EXPECT_TRUE(files::exists(fifo));
  // Would block forever if the FIFO were opened for reading.
  EXPECT_THROW(files::read_file(fifo), FsError);
  EXPECT_THROW(files::read_head(fifo, 8), FsError);
  EXPECT_THROW(files::read_in_blocks(fifo, [](std::string_view) {}), FsError);
  EXPECT_THROW(files::read_file("/dev/zero", 1 << 20), FsError);
  EXPECT_THROW(files::write_file(fifo, "x"), FsError);
  EXPECT_THROW(files::write_file_atomic(fifo, "x"), FsError);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const std::string cut = real + "\0.txt"s;
  EXPECT_FALSE(files::is_file(cut));
  EXPECT_FALSE(files::exists(cut));
  EXPECT_THROW(files::read_file(cut), FsError);
  EXPECT_THROW(files::write_file_atomic(cut, "new"), FsError);
  EXPECT_THROW(files::write_file(cut, "new"), FsError);
  EXPECT_EQ(files::read_file(real), "text");
  // /proc files are regular but report no size: still read whole.
  EXPECT_FALSE(files::read_file("/proc/self/status").empty());
}

// A new file is made only where nothing is (a file, a link, a FIFO all count), and a write
// cut short by a full disk (a file-size limit in a child) leaves nothing behind.
TEST(CreateNewFile, NothingReplacedNothingHalfLeft) {
  testing::TempDir dir;
  const std::string taken = dir.write("taken.png", "old");
  const std::string link = dir.path() + "/link.png";
  ASSERT_EQ(::symlink((dir.path() + "/nowhere.png").c_str(), link.c_str()), 0);
  const std::string fifo = dir.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {taken, link, fifo}) EXPECT_FALSE(files::create_new_file(p, "new")) << p;
  EXPECT_EQ(files::read_file(taken), "old");
  EXPECT_FALSE(files::exists(dir.path() + "/nowhere.png"));
  EXPECT_TRUE(files::create_new_file(dir.path() + "/fresh.png", "new"));
  EXPECT_EQ(files::read_file(dir.path() + "/fresh.png"), "new");

  const std::string cut = dir.path() + "/cut.png";
  EXPECT_TRUE(testing::write_fails_in_child([&] { files::create_new_file(cut, std::string(100000, 'x')); }, 1000));
  EXPECT_FALSE(files::exists(cut));
}

}  // namespace
}  // namespace pennoak
