#pragma once
// Programs of our own run as subprocesses: one launcher (Spawn_Child) and
// one wait (Wait_Child) for every test that starts one, and Child_Process, a
// program with its standard output on a pipe, killed when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clock.h"

extern char** environ;

// Where a child's standard output and error go: descriptors to put there
// (-1: the test's own), or a file both are appended to.
struct Child_Output {
  int out_fd = -1;
  int err_fd = -1;
  const char* log_path = nullptr;
  int in_fd = -1;  // its standard input (-1: the test's own)
  const char* cwd = nullptr;  // its working folder (null: the test's own)
};

// Starts program (an absolute path) with args after its name and env (null:
// the test's environment). Returns its process id, or -1.
inline pid_t Spawn_Child(const char* program, const std::vector<std::string>& args,
                         const Child_Output& io = {}, char* const* env = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io.log_path) {
    posix_spawn_file_actions_addopen(&fa, 1, io.log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (io.out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
  if (io.err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, io.err_fd, 2);
  if (io.in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, io.in_fd, 0);
  if (io.cwd) posix_spawn_file_actions_addchdir_np(&fa, io.cwd);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, program, &fa, nullptr, argv.data(), env ? env : environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// Waits up to timeout_ms of real time for the child to end: true with its
// wait status in *status, false while it still runs.
inline bool Wait_Child(pid_t pid, int timeout_ms, int* status) {
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(timeout_ms) * 1000;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      *status = st;
      return true;
    }
    if (monotonic_us() > end) return false;
    real_sleep_ms(10);
  }
}

// SIGTERM, then SIGKILL when it has not ended within grace_ms; reaped.
inline void End_Child(pid_t pid, int grace_ms) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  if (Wait_Child(pid, grace_ms, &st)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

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
  // started. io.out_fd (and io.err_fd with with_stderr) become the pipe
  // that Read_Line reads.
  bool Start(const char* program, const std::vector<std::string>& args, Child_Output io = {},
             bool with_stderr = false) {
    int p[2];
    if (pipe(p) != 0) return false;
    io.out_fd = p[1];
    if (with_stderr) io.err_fd = p[1];
    pid = Spawn_Child(program, args, io);
    close(p[1]);
    out = p[0];
    return pid > 0;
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
    int st = 0;
    if (!Wait_Child(pid, timeout_ms, &st)) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Ends it at once, without letting it tidy up.
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A program whose output (standard output and error) is appended to a log
// file; SIGTERM, then SIGKILL after 2 s, when the object goes.
class Logged_Child {
 public:
  Logged_Child(const char* bin, const std::vector<std::string>& args, const std::string& log) {
    Child_Output io;
    io.log_path = log.c_str();
    pid_ = Spawn_Child(bin, args, io);
  }
  ~Logged_Child() { Stop(); }
  Logged_Child(const Logged_Child&) = delete;
  Logged_Child& operator=(const Logged_Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends it a signal; false when it is not running or the signal failed.
  bool Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }
  void Stop() {
    End_Child(pid_, 2000);
    pid_ = -1;
  }
  // Exit status once it ended within limit_ms; -1 while it runs or when a
  // signal ended it.
  int Exit_Status(int limit_ms) {
    int st = 0;
    if (!Wait_Child(pid_, limit_ms, &st)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
};
