/*
 * Checks where a program keeps its settings, data, state and cache: beside itself, or in the XDG
 * folders once a file named "packaged" lies in its folder. Each test builds a program folder in a
 * temporary directory and controls the environment the lookup reads, through Env or, where a user
 * id must change, in a forked child. Asking for a place and making it are checked apart, because
 * only the second may touch the disk.
 */
#include "common/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak {
namespace {

using user_folders::Kind;

// Sets the XDG variables and HOME for one test and puts the old values back.
class Env {
 public:
  // Clears the five variables before setting the given ones, so a test sees nothing of the
  // environment it was started from. Pass only these five names: the destructor restores no
  // others.
  Env(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied because the pointer from getenv may not outlive a later change to the
      // environment.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  ~Env() {
    // A variable that was unset is unset again, not left as an empty string.
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(UserFolders, FolderVersionKeepsEverythingBesideTheProgram) {
  testing::TempDir dir;
  Env env({{"HOME", "/nonexistent-home"}});
  for (Kind k : {Kind::config, Kind::data, Kind::state, Kind::cache})
    EXPECT_EQ(user_folders::for_program(dir.path(), k), dir.path());
  EXPECT_FALSE(user_folders::packaged(dir.path()));
  EXPECT_FALSE(user_folders::packaged(""));
}

TEST(UserFolders, PackagedProgramUsesTheXdgFoldersAndMakesThemOnlyForWriting) {
  testing::TempDir dir;
  // The marker sits in the program's own folder, so the parent of the written path is that folder.
  const std::string program = files::parent(dir.write("lib/pennoak/packaged", "marker"));
  const std::string home = dir.path() + "/home";
  // The c_str() pointers of the temporaries last until the end of this statement, which is enough
  // because setenv copies the values.
  Env env({{"HOME", home.c_str()}, {"XDG_DATA_HOME", (dir.path() + "/d").c_str()}, {"XDG_CACHE_HOME", "relative/ignored"}});
  const struct {
    Kind kind;
    std::string want;
  } cases[] = {
      {Kind::config, home + "/.config/pennoak"},
      {Kind::data, dir.path() + "/d/pennoak"},
      {Kind::state, home + "/.local/state/pennoak"},
      {Kind::cache, home + "/.cache/pennoak"},  // a relative XDG variable does not count
  };
  ASSERT_TRUE(user_folders::packaged(program));
  for (const auto& c : cases) {
    // Asking where (to read settings, to report) leaves no folder behind.
    EXPECT_EQ(user_folders::for_program(program, c.kind), c.want);
    EXPECT_FALSE(files::exists(c.want)) << c.want;
    EXPECT_EQ(user_folders::made_for_program(program, c.kind), c.want);
    struct stat st {};
    ASSERT_EQ(::stat(c.want.c_str(), &st), 0) << c.want;
    // A folder made here is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.want;
  }
  // The marker is still the only entry, so nothing was written beside the program.
  EXPECT_EQ(files::list_dir(program), std::vector<std::string>{"packaged"});
}

TEST(UserFolders, AnExistingFolderKeepsItsMode) {
  testing::TempDir dir;
  // An empty marker counts as well; its presence decides, not its content.
  const std::string program = files::parent(dir.write("p/packaged", ""));
  const std::string config = dir.path() + "/c/pennoak";
  files::make_dirs(config);
  ::chmod(config.c_str(), 0750);
  // HOME stays unset here, so the configuration folder must be found through the XDG variable
  // alone.
  Env env({{"XDG_CONFIG_HOME", (dir.path() + "/c").c_str()}});
  EXPECT_EQ(user_folders::made_for_program(program, Kind::config), config);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(UserFolders, WithoutAHomeAPackagedProgramHasNoPlaceButNeverItsOwnFolder) {
  // An account without a home: no HOME, and a user id the password database does not know.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a home";
  testing::TempDir dir;
  const std::string program = files::parent(dir.write("lib/pennoak/packaged", ""));
  // The child gives up root, so it needs search permission on these folders to see the marker at
  // all.
  for (const std::string& d : {dir.path(), dir.path() + "/lib", program}) ::chmod(d.c_str(), 0755);
  // The change of user id cannot be taken back, so it happens in a child and the test process
  // stays root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not a place either
    // The group is changed while the process is still root. Status 10 cannot be mistaken for a
    // result, since the bits 1, 2 and 4 add up to 7 at most.
    if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(10);
    // Collects failures as bits for the exit status, because a failed expectation recorded in the
    // child would never reach the parent's test report.
    int status = 0;
    for (Kind k : {Kind::config, Kind::data, Kind::state, Kind::cache}) {
      try {
        user_folders::made_for_program(program, k);
        status |= 1;  // a place was made up
      } catch (const user_folders::NoHome& e) {
        // The wording is checked too: the message must say, in Japanese, that the home folder is
        // not known.
        if (std::string(e.what()).find("ホームフォルダが分からない") == std::string::npos) status |= 2;
      }
    }
    // The folder version keeps everything beside itself, home or not.
    if (user_folders::for_program(dir.path(), Kind::data) != dir.path()) status |= 4;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(files::list_dir(program), std::vector<std::string>{"packaged"});
}

}  // namespace
}  // namespace pennoak
