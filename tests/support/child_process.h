#pragma once
// A program run as a subprocess with its standard output on a pipe; killed
// when the object goes.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct Child_Process {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output

  Child_Process() = default;
  Child_Process(const Child_Process&) = delete;
  Child_Process& operator=(const Child_Process&) = delete;
  ~Child_Process() {
    Kill();
    if (out >= 0) close(out);
  }

  // Runs program with args after its name; false when it could not be
  // started.
  bool Start(const char* program, const std::vector<std::string>& args) {
    int p[2];
    if (pipe(p) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out = p[0];
    if (r != 0) {
      pid = -1;
      return false;
    }
    return true;
  }

  // One line of its output without the newline; what came before the output
  // ended or timeout_ms went by without a byte.
  std::string Read_Line(int timeout_ms) {
    std::string s;
    char c;
    for (;;) {
      pollfd f{out, POLLIN, 0};
      if (poll(&f, 1, timeout_ms) <= 0) return s;
      if (read(out, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }

  // Exit status (128 + the signal when one ended it), or -1 when it has not
  // ended within timeout_ms.
  int Wait_Exit(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ends it at once, without letting it tidy up.
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};
