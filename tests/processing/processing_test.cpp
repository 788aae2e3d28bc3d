// The processing program as a user starts it: a subprocess with its standard
// output and error on pipes, and loopback clients talking to its instance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/text_scan.h"
#include "support/udp_client.h"

extern char** environ;

namespace {


const char kBanner[] = "Vorta QX5 processing Version 1.51 27-May-2024\n";
const char kUsage[] =
    "Format: Vorta_QX5_processing.exe <keywords>\n"
    "\n"
    "Keywords : \n"
    " /mac=xx:xx:xx:xx:xx:xx - connect to specific glove\n"
    " /left - choose nearest left QX5 glove without MAC binding\n"
    " /right - choose nearest right QX5 glove without MAC binding\n"
    " /debug=N - debug output level\n"
    "\n"
    " /usb - use USB wired connection instead of RF\n"
    " /saddr=x.x.x.x - connect to Vorta QX5 connector on specific IP address (127.0.0.1 by default)\n"
    " /sport=nnnn - connect to Vorta QX5 connector on specific IP port (53452 by default)\n"
    " /caddr=x.x.x.x - accept incoming connections on specific address (127.0.0.1 by default)\n"
    " /cport=nnnn - accept incoming connections on specific IP port (53450 by default)\n"
    " /maddr=x.x.x.x - mirror traffic to other Vorta QX5 processing (none by default)\n"
    " /mport=nnnn - mirror traffic port\n"
    " /freq={863|902|2400} - use specific ISM band\n"
    " /channel=x - use specific ISM channel\n"
    " /ini=filename - use config file for\n"
    " /save_calibration=x (save&use calibration file)\n"
    " /calibration_file=fname (define calibration filename)\n"
    " /daemon=1 (daemon mode with json config)\n";

// The test's environment for the program. Under ThreadSanitizer a process
// lingers a second at its exit by default; an instance ended by a newer one's
// exit messages must let go of its port as quickly as a plain build does.
std::vector<std::string> Child_Environment() {
  std::vector<std::string> env;
  bool tsan = false;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("TSAN_OPTIONS=", 0) == 0) {
      v += ":atexit_sleep_ms=0";
      tsan = true;
    }
    env.push_back(v);
  }
  if (!tsan) env.push_back("TSAN_OPTIONS=atexit_sleep_ms=0");
  return env;
}

// The program running with the given arguments; a thread collects what it
// writes. The destructor kills it when it still runs.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text = Child_Environment();
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    Child_Output io;
    io.out_fd = out[1];
    io.err_fd = err[1];
    pid_ = Spawn_Child(QX5_PROCESSING_BIN, args, io, env.data());
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
  }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Waits for the program's end and returns its exit status, or -1 when it
  // still runs after limit (or ended by a signal).
  int Wait_Exit(int limit_ms = 10000) {
    if (!exited_) {
      int st = 0;
      if (!Wait_Child(pid_, limit_ms, &st)) return -1;
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (reader_.joinable()) reader_.join();  // both pipes at their end
    return status_;
  }

  bool Running() {
    if (exited_) return false;
    int st = 0;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }

  std::string Out() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(m_);
    return err_;
  }

  // Waits until standard output holds text at least `times` times.
  bool Wait_Out(const std::string& text, size_t times = 1, int limit_ms = 10000) {
    return Eventually([&] {
      std::lock_guard<std::mutex> g(m_);
      return Count(out_, text) >= times;
    }, limit_ms);
  }

 private:
  void Collect(int out, int err) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (poll(p, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !p[i].revents) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(p[i].fd);
          p[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> g(m_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::string out_, err_;
};

using Client = Test_Udp_Client;

std::vector<std::string> Instance_Args(int port, std::vector<std::string> more) {
  std::vector<std::string> args = {"/caddr=127.0.0.1", "/cport=" + std::to_string(port), "/name=test"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---------------------------------------------------------------------------
// Usage and configuration
// ---------------------------------------------------------------------------

TEST(ProcessingProgram, UsageOnNoArgumentOrHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/help"}, {"/debug=1", "/help", "/usb"}, {"/help", "/help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no argument") : args[0]);
    Program p(args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait_Exit(), 0);
    EXPECT_EQ(p.Out(), kBanner);
    EXPECT_EQ(p.Err(), kUsage);
  }
}

// Only the exact word is the help switch; these reach the keyword loader,
// which echoes them, and the missing file behind them ends the program.
TEST(ProcessingProgram, HelpIsExact) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/HELP", "HELP <-> \n"}, {"/help=1", "help <-> 1\n"}, {"/help 2", "help <-> 2\n"}};
  for (const auto& [arg, echo] : cases) {
    SCOPED_TRACE(arg);
    Program p({arg, "/ini=/nonexistent/qx5/none.ini"});
    EXPECT_EQ(p.Wait_Exit(), 0);
    EXPECT_EQ(p.Out(), std::string(kBanner) + echo);
    EXPECT_EQ(p.Err(), "Can't load config file " + arg + "\n");
  }
}

TEST(ProcessingProgram, MissingIniNamesFirstArgument) {
  Program p({"/debug=1", "/name=test", "/ini=/nonexistent/qx5/none.ini", "/usb"});
  EXPECT_EQ(p.Wait_Exit(), 0);
  EXPECT_EQ(p.Err(), "Can't load config file /debug=1\n");
  // The arguments before the file were applied, the one after it not; no run.
  EXPECT_EQ(p.Out(), std::string(kBanner) + "debug <-> 1\nname <-> test\n");
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

// With daemon value 0 there is one run; a client's "exit" ends the process,
// a "disconnect" ends the run in link mode 1 and with it the program.
TEST(ProcessingProgram, DaemonZeroEndsAfterItsRun) {
  for (std::string command : {"{\"type\":\"exit\"}", "{\"type\":\"disconnect\"}"}) {
    SCOPED_TRACE(command);
    int port = Free_Port();
    ASSERT_GT(port, 0);
    Program p(Instance_Args(port, {"/usb", "/debug=1", "/mac=11:22:33:44:55:66"}));
    Client client(port);
    ASSERT_FALSE(client.Await_State().empty()) << p.Out();
    client.Send(command);
    EXPECT_EQ(p.Wait_Exit(), 0) << p.Out();
    std::string out = p.Out();
    EXPECT_EQ(Count(out, "Start QX5 processing mode=0 1"), 1u) << out;
    if (command.find("disconnect") != std::string::npos) {
      EXPECT_NE(out.find("Get request for disconnect (0)\n"), std::string::npos) << out;
      EXPECT_NE(out.find("Stop QX5 processing (nt=0)\n"), std::string::npos) << out;
    }
  }
}

// A second program on the same client port sends exit messages first: an
// older one with daemon value 0 ends; one with a higher value stays, and the
// second then cannot bind the TCP port and its single run ends.
TEST(ProcessingProgram, SecondProgramOnPort) {
  for (int older_daemon : {0, 1}) {
    SCOPED_TRACE(older_daemon);
    int port = Free_Port();
    ASSERT_GT(port, 0);
    Program older(Instance_Args(port, {"/daemon=" + std::to_string(older_daemon),
                                       "/mac=11:22:33:44:55:01", "/debug=1"}));
    Client client(port);
    ASSERT_NE(client.Await_State().find("11:22:33:44:55:01"), std::string::npos) << older.Out();

    Program newer(Instance_Args(port, {"/usb", "/mac=11:22:33:44:55:02", "/debug=1"}));
    if (older_daemon == 0) {
      EXPECT_EQ(older.Wait_Exit(), 0);
      // The newer one serves the port now.
      Client second(port);
      EXPECT_NE(second.Await_State().find("11:22:33:44:55:02"), std::string::npos) << newer.Out();
      second.Send("{\"type\":\"exit\"}");
      EXPECT_EQ(newer.Wait_Exit(), 0);
    } else {
      EXPECT_EQ(newer.Wait_Exit(), 0);
      EXPECT_EQ(Count(newer.Out(), "res 0"), 0u) << newer.Out();
      EXPECT_TRUE(older.Running());
      EXPECT_NE(client.Await_State().find("11:22:33:44:55:01"), std::string::npos);
    }
  }
}

// Daemon value 1: the first run ends on "disconnect", the records are rebuilt
// and the next run's daemon value is one higher, so it ignores "disconnect";
// a client cannot put the daemon value back ("configure daemon" is the
// owner's). Through it all the port is served by one set of sockets.
TEST(ProcessingProgram, DaemonOneRestartsWithRisingDaemonValue) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Program p(Instance_Args(port, {"/usb", "/daemon=1", "/debug=1", "/mac=11:22:33:44:55:66"}));
  Client client(port);
  ASSERT_TRUE(p.Wait_Out("Start QX5 processing mode=1 1 (nt=0)\n")) << p.Out();
  ASSERT_FALSE(client.Await_State().empty());
  client.Send("{\"type\":\"disconnect\"}");
  ASSERT_TRUE(p.Wait_Out("Stop QX5 processing (nt=")) << p.Out();
  ASSERT_TRUE(p.Wait_Out("Start QX5 processing mode=2 1 (nt=0)\n")) << p.Out();
  ASSERT_TRUE(p.Wait_Out("res 0\n", 4)) << p.Out();

  ASSERT_FALSE(client.Await_State().empty());
  client.Send(
      "{\"type\":\"configure\",\"param\":\"daemon\",\"value\":\"1\"}\n"
      "{\"type\":\"disconnect\"}");
  ASSERT_TRUE(p.Wait_Out("configure daemon refused from a client\n")) << p.Out();
  // The second run goes on: it answers clients and accepts connections, so
  // no earlier run still listens on the port.
  ASSERT_FALSE(client.Await_State().empty());
  int t = net_socket(kSockTcp);
  EXPECT_EQ(net_connect(t, net_loopback(), port, 5000), 0);
  net_close(&t);
  EXPECT_EQ(Count(p.Out(), "Stop QX5 processing (nt="), 1u) << p.Out();
  EXPECT_EQ(Count(p.Out(), "Get request for disconnect"), 1u) << p.Out();

  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Err(), "");
}

}  // namespace
