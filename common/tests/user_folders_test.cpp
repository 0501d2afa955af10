#include "common/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak {
namespace {

using user_folders::Kind;

// Sets the XDG variables and HOME for one test and puts the old values back.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  ~Env() {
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

TEST(UserFolders, PackagedProgramUsesTheXdgFoldersAndMakesThemPrivate) {
  testing::TempDir dir;
  const std::string program = files::parent(dir.write("lib/pennoak/packaged", "marker"));
  const std::string home = dir.path() + "/home";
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
    EXPECT_EQ(user_folders::for_program(program, c.kind), c.want);
    struct stat st {};
    ASSERT_EQ(::stat(c.want.c_str(), &st), 0) << c.want;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.want;
  }
  EXPECT_EQ(files::list_dir(program), std::vector<std::string>{"packaged"});
}

TEST(UserFolders, AnExistingFolderKeepsItsMode) {
  testing::TempDir dir;
  const std::string program = files::parent(dir.write("p/packaged", ""));
  const std::string config = dir.path() + "/c/pennoak";
  files::make_dirs(config);
  ::chmod(config.c_str(), 0750);
  Env env({{"XDG_CONFIG_HOME", (dir.path() + "/c").c_str()}});
  EXPECT_EQ(user_folders::for_program(program, Kind::config), config);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace pennoak
