#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "window_registry.h"

namespace {

class WindowRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx5_windows_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/w";
    for (Saved& v : saved_) {
      const char* now = getenv(v.name);
      v.had = now != nullptr;
      if (now) v.value = now;
    }
    setenv("QX5_WINDOW_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_.substr(0, dir_.size() - 2) + "'";
    (void)!system(cmd.c_str());
    unsetenv("QX5_WINDOW_DIR");
    for (const Saved& v : saved_) {
      if (v.had) {
        setenv(v.name, v.value.c_str(), 1);
      } else {
        unsetenv(v.name);
      }
    }
  }
  struct Saved {
    const char* name;
    bool had = false;
    std::string value;
  };
  Saved saved_[3] = {{"HOME", false, {}}, {"XDG_RUNTIME_DIR", false, {}}, {"XDG_CACHE_HOME", false, {}}};
  // The files in a folder.
  static int Files(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }
  std::string dir_;
};

TEST_F(WindowRegistry, FindsByClassAndTitleUntilUnregistered) {
  const int h = window_register("Vorta_QX5_connector", "Vorta_QX5_connector 0100007f 53452");
  ASSERT_GE(h, 0);
  const int h2 = window_register("Other_class", "other");
  ASSERT_GE(h2, 0);
  char title[200] = {};
  EXPECT_EQ(window_find("Vorta_QX5_connector", nullptr, title, sizeof title), 1);
  EXPECT_STREQ(title, "Vorta_QX5_connector 0100007f 53452");
  EXPECT_EQ(window_find("Vorta_QX5_connector", "Vorta_QX5_connector 0100007f 53452", nullptr, 0), 1);
  EXPECT_EQ(window_find("Vorta_QX5_connector", "Vorta_QX5_connector 0100007f 53460", nullptr, 0), 0);
  // A class that is a prefix of another is its own class.
  EXPECT_EQ(window_find("Vorta_QX5", nullptr, nullptr, 0), 0);
  char cut[8] = {};
  EXPECT_EQ(window_find("Other_class", nullptr, cut, 3), 1);
  EXPECT_STREQ(cut, "ot");
  // Every window of a class, whatever order the folder lists them in.
  const int h3 = window_register("Vorta_QX5_connector", "second");
  ASSERT_GE(h3, 0);
  std::vector<std::string> titles = window_titles("Vorta_QX5_connector");
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Vorta_QX5_connector 0100007f 53452", "second"}));
  window_unregister(h3);
  EXPECT_EQ(window_titles("Vorta_QX5_connector").size(), 1u);
  window_unregister(h);
  EXPECT_EQ(window_find("Vorta_QX5_connector", nullptr, nullptr, 0), 0);
  window_unregister(h);  // twice is harmless
  window_unregister(h2);
}

TEST_F(WindowRegistry, AProgramThatEndedLeavesNoWindow) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int h = window_register("Vorta_QX5_connector", "child title");
    (void)!write(ready[1], h >= 0 ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(window_find("Vorta_QX5_connector", "child title", nullptr, 0), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Killed without a chance to clean up: its file is no window, and the
  // search that finds it removes it.
  EXPECT_EQ(Files(dir_), 1);
  EXPECT_EQ(window_find("Vorta_QX5_connector", nullptr, nullptr, 0), 0);
  EXPECT_EQ(Files(dir_), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(WindowRegistry, AFolderOpenToOthersOrBadClassIsRefused) {
  ASSERT_GE(window_register("A", "a"), 0);  // makes the folder
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(window_register("B", "b"), -1);
  EXPECT_EQ(window_find("A", nullptr, nullptr, 0), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(window_find("A", nullptr, nullptr, 0), 1);
  EXPECT_EQ(window_register("../x", "x"), -1);
  EXPECT_EQ(window_register("", "x"), -1);
}

// Without a runtime folder the windows live in the user's own cache folder,
// which no other user can make first.
TEST_F(WindowRegistry, WithoutARuntimeFolderTheUsersCacheFolderHoldsThem) {
  const std::string home = dir_.substr(0, dir_.size() - 2) + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  unsetenv("QX5_WINDOW_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", home.c_str(), 1);
  const int h = window_register("Vorta_QX5_connector", "home title");
  ASSERT_GE(h, 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string folder = home + "/.cache/qx5-windows-" + host;
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Files(folder), 1);
  EXPECT_EQ(window_find("Vorta_QX5_connector", "home title", nullptr, 0), 1);
  window_unregister(h);
  EXPECT_EQ(Files(folder), 0);
  // A cache folder given by XDG_CACHE_HOME is used the same way.
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  const int h2 = window_register("Vorta_QX5_connector", "cache title");
  ASSERT_GE(h2, 0);
  EXPECT_EQ(Files(home + "/cache/qx5-windows-" + host), 1);
  window_unregister(h2);
}

}  // namespace
