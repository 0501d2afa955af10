#include "keep/disk_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak::keep {
namespace {

// Sets the file's modification time to a fixed moment, as `touch -d` would.
void set_mtime(const std::string& path, long sec, long nsec) {
  const timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

struct Case {
  const char* what;
  std::function<void(const std::string& path, const std::string& dir)> act;
  DiskState expected;
};

TEST(DiskStamp, WhatCountsAsAChange) {
  const Case cases[] = {
      {"nothing done", [](auto&, auto&) {}, DiskState::same},
      {"touched", [](auto& p, auto&) { set_mtime(p, 2000000000, 5); }, DiskState::same},
      {"only the nanoseconds moved, same bytes", [](auto& p, auto&) { set_mtime(p, 1700000000, 124); }, DiskState::same},
      {"same bytes written through a new file (new inode)",
       [](auto& p, auto&) { files::write_file_atomic(p, std::string_view("alpha\nbeta\n")); }, DiskState::same},
      {"same size, other bytes, mtime put back",
       [](auto& p, auto&) {
         files::write_file(p, "alpha\nBETA\n");
         set_mtime(p, 1700000000, 123);
       },
       DiskState::changed},
      {"same size, other bytes, new mtime", [](auto& p, auto&) { files::write_file(p, "ALPHA\nbeta\n"); }, DiskState::changed},
      {"longer", [](auto& p, auto&) { files::write_file(p, "alpha\nbeta\ngamma\n"); }, DiskState::changed},
      {"emptied", [](auto& p, auto&) { files::write_file(p, ""); }, DiskState::changed},
      {"deleted", [](auto& p, auto&) { ::unlink(p.c_str()); }, DiskState::gone},
      {"moved away", [](auto& p, auto& d) { ::rename(p.c_str(), (d + "/elsewhere.md").c_str()); }, DiskState::gone},
      {"replaced by a folder",
       [](auto& p, auto&) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0700);
       },
       DiskState::gone},
      {"replaced by a FIFO",
       [](auto& p, auto&) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0600);
       },
       DiskState::gone},
      {"another file with the same bytes moved in",
       [](auto& p, auto& d) {
         files::write_file(d + "/other.md", "alpha\nbeta\n");
         ::rename((d + "/other.md").c_str(), p.c_str());
       },
       DiskState::same},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.write("a.md", "alpha\nbeta\n");
    set_mtime(path, 1700000000, 123);
    const auto was = read_stamp(path);
    ASSERT_TRUE(was) << c.what;
    c.act(path, dir.path());
    const DiskCheck got = check_disk(path, *was);
    EXPECT_EQ(got.state, c.expected) << c.what;
    if (got.state == DiskState::same) {
      // The stamp handed back describes the file as it is now, with the hash still known.
      EXPECT_EQ(got.now->hash, was->hash) << c.what;
      EXPECT_EQ(check_disk(path, *got.now).state, DiskState::same) << c.what;
    }
  }
}

// Another program cuts the file short and grows it back again and again while it is checked
// and read; gives how many answers were wrong. Only zeros or a cut read can be found, never
// the bytes `was` describes, and a read that ran into a cut describes no version of the file.
int wrong_answers_while_cut(const std::string& path, const DiskStamp& was) {
  std::atomic<bool> stop{false};
  std::atomic<bool> cut{false};
  std::thread cutter([&] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    while (!stop) {
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(was.size)) != 0) break;
      cut = true;
      cut.notify_one();
    }
    ::close(fd);
  });
  cut.wait(false);
  int wrong = 0;
  for (int k = 0; k < 60; ++k) {
    if (check_disk(path, was).state != DiskState::changed) ++wrong;
    std::string bytes;
    const DiskStamp got = read_stamped(path, &bytes);
    if (!got.hash.empty() && (got.hash != hash_bytes(bytes) || bytes.size() != got.size)) ++wrong;
  }
  stop = true;
  cutter.join();
  return wrong;
}

// The reader must live: a mapped file dies of SIGBUS when the file is cut under it.
TEST(DiskStamp, FileCutShortWhileReadIsAChangeNotACrash) {
  testing::TempDir dir;
  const std::string path = dir.write("a.md", std::string(4 << 20, 'x'));
  const auto was = read_stamp(path);
  ASSERT_TRUE(was);
  EXPECT_EXIT(std::exit(wrong_answers_while_cut(path, *was)), ::testing::ExitedWithCode(0), "");
}

// The record of a changed file is whole: standing against it (keeping my version), a later
// touch or mode change of that file is no change.
TEST(DiskStamp, AChangedFileIsDescribedWithItsHash) {
  testing::TempDir dir;
  const std::string path = dir.write("a.md", "one\n");
  const auto was = read_stamp(path);
  ASSERT_TRUE(was);
  files::write_file(path, "one two\n");
  const DiskCheck c = check_disk(path, *was);
  ASSERT_EQ(c.state, DiskState::changed);
  EXPECT_EQ(c.now->hash, hash_bytes("one two\n"));
  set_mtime(path, 1800000000, 1);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(check_disk(path, *c.now).state, DiskState::same);
}

TEST(DiskStamp, StampWithoutHashCountsAnyMoveAsAChange) {
  testing::TempDir dir;
  const std::string path = dir.write("a.md", "x");
  auto was = *stat_stamp(path);
  EXPECT_EQ(check_disk(path, was).state, DiskState::same);
  set_mtime(path, 1600000000, 0);
  EXPECT_EQ(check_disk(path, was).state, DiskState::changed);
}

TEST(DiskStamp, JsonRoundTripKeepsEveryDigit) {
  const DiskStamp s{123, 1'700'000'000'123'456'789, 18'446'744'073'709'551'000ull, 2049, 1'700'000'001'000'000'007,
                   std::string(32, 'a')};
  const auto back = stamp_from_json(nlohmann::ordered_json::parse(to_json(s).dump()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_facts(s));
  EXPECT_EQ(back->hash, s.hash);
  for (const char* bad : {R"(null)", R"("x")", R"({})", R"({"size":1,"mtime_ns":"1","inode":"-1","device":"1","ctime_ns":"1"})",
                          R"({"size":1,"mtime_ns":"1e3","inode":"1","device":"1","ctime_ns":"1"})",
                          R"({"size":1,"mtime_ns":"1","inode":"1","device":"1"})"})
    EXPECT_FALSE(stamp_from_json(nlohmann::ordered_json::parse(bad))) << bad;
}

TEST(DiskStamp, HasherInPiecesMatchesWholeHash) {
  Hasher h;
  h.add("ab");
  h.add("");
  h.add("cd");
  EXPECT_EQ(h.hex(), hash_bytes("abcd"));
  EXPECT_NE(hash_bytes("abcd"), hash_bytes("abce"));
  EXPECT_EQ(hash_bytes("").size(), 32u);
}

}  // namespace
}  // namespace pennoak::keep
