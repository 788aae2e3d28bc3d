#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "window_registry.h"

namespace {

class WindowRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx5_windows_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/w";
    setenv("QX5_WINDOW_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_.substr(0, dir_.size() - 2) + "'";
    (void)!system(cmd.c_str());
    unsetenv("QX5_WINDOW_DIR");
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
  // Killed without a chance to clean up: its file stays but is not a window.
  EXPECT_EQ(window_find("Vorta_QX5_connector", nullptr, nullptr, 0), 0);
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

}  // namespace
