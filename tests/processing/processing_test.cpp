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
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_records.h"
#include "net.h"
#include "pty.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/figures.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/strict_json.h"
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
    " /cport=nnnn - accept incoming connections on specific IP port (53450 by default, also with 0)\n"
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

  // Ends it (SIGTERM) and waits for its end and for the reader to have
  // taken all it wrote, so Out() and Err() are whole; false when it did not
  // end within limit.
  bool End(int limit_ms = 10000) {
    if (!exited_ && pid_ > 0) kill(pid_, SIGTERM);
    Wait_Exit(limit_ms);
    return exited_;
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

// Asked for, the usage is the program's output; without any argument it
// goes to standard error.
TEST(ProcessingProgram, UsageOnNoArgumentOrHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/help"}, {"/debug=1", "/help", "/usb"}, {"/help", "/help"}, {"--help"}, {"/usb", "-h"}, {"/?"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no argument") : args[0]);
    Program p(args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait_Exit(), 0);
    EXPECT_EQ(p.Out(), std::string(kBanner) + (args.empty() ? "" : kUsage));
    EXPECT_EQ(p.Err(), args.empty() ? kUsage : "");
  }
}

// Only the exact words are help switches; these reach the keyword loader,
// which echoes them and names them as no keyword, and the missing file
// behind them ends the program.
TEST(ProcessingProgram, HelpIsExact) {
  const struct {
    std::string arg, key, echo;
  } cases[] = {{"/HELP", "HELP", "HELP <-> \n"},
               {"/help=1", "help", "help <-> 1\n"},
               {"/help 2", "help", "help <-> 2\n"},
               {"/-h", "-h", "-h <-> \n"}};
  for (const auto& [arg, key, echo] : cases) {
    SCOPED_TRACE(arg);
    Program p({arg, "/ini=/nonexistent/qx5/none.ini"});
    EXPECT_EQ(p.Wait_Exit(), 1);
    EXPECT_EQ(p.Out(), std::string(kBanner) + echo);
    EXPECT_EQ(p.Err(), "Keyword " + key +
                           " unknown, ignored\nCan't load config file /nonexistent/qx5/none.ini: No such file or "
                           "directory\n");
  }
}

// A keyword file that cannot be read is named with the reason, the first
// argument is not; the arguments before it were applied, the one after it
// not, and nothing ran.
TEST(ProcessingProgram, AKeywordFileThatCannotBeReadIsNamed) {
  TempDir dir;
  const struct {
    std::string file, reason;
  } cases[] = {{"/nonexistent/qx5/none.ini", "No such file or directory"}, {dir.path.string(), "Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Program p({"/debug=1", "/name=test", "/ini=" + c.file, "/usb"});
    EXPECT_EQ(p.Wait_Exit(), 1);
    EXPECT_EQ(p.Err(), "Can't load config file " + c.file + ": " + c.reason + "\n");
    EXPECT_EQ(p.Out(), std::string(kBanner) + "debug <-> 1\nname <-> test\n");
  }
  // No file failed without an address and a name: none is named.
  Program p({"/name="});
  EXPECT_EQ(p.Wait_Exit(), 1);
  EXPECT_EQ(p.Err(), "No module name / MAC addressd defined\n");
}

// A refused value, on the command line or in a keyword file, ends the
// program with the refusal and the usage before any socket is made, and so
// does a help switch anywhere: each line names the port of a running
// instance before its mistake (without the refusal that port would stay, the
// run would send it the exit messages and end it). An empty value (an unset
// shell variable, a file line without its value) is refused like any other,
// and so is a glove address that is not six pairs (read as none, it would
// take any glove of the hand). A debug file that cannot be opened is named
// with the reason and ends the program with status 1. A refused value is
// not echoed as taken. The instance stays, no debug file is written, and
// the program says nothing else.
TEST(ProcessingProgram, ARefusedValueOrHelpEndsBeforeAnySocket) {
  TempDir dir;
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Program running(Instance_Args(port, {"/usb", "/mac=11:22:33:44:55:01"}));
  Client client(port);
  ASSERT_NE(client.Await_State().find("11:22:33:44:55:01"), std::string::npos) << running.Out();

  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = dir.Slash() + name;
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
      fputs(text.c_str(), f);
      fclose(f);
    }
    return path;
  };
  const std::string ini = write("typo.ini", "name test\n\ncport 99999\n");
  const std::string no_value = write("no_value.ini", "name test\ncport\n");
  const std::string bad_mac = write("bad_mac.ini", "mac 11:22:33:44:55:1G\n");
  const std::string log = dir.Slash() + "never.log";
  const std::string cport = "/cport=" + std::to_string(port);
  const std::string echo = "caddr <-> 127.0.0.1\ncport <-> " + std::to_string(port) + "\nname <-> test\n";
  const std::string pairs = "refused (not six hexadecimal pairs xx:xx:xx:xx:xx:xx)\n";
  struct Case {
    std::vector<std::string> more;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"/cport=abc"}, 2, echo, "Keyword cport: value abc refused (not a number)\n" + std::string(kUsage)},
      {{"/debug_file=" + log, "/cport=99999"}, 2, echo + "debug_file <-> " + log + "\n",
       "Keyword cport: value 99999 refused (out of range: a port is 0 to 65535)\n" + std::string(kUsage)},
      {{"/debug=3x", "/daemon=1"}, 2, echo + "daemon <-> 1\n",
       "Keyword debug: value 3x refused (not a number)\n" + std::string(kUsage)},
      {{"/ini=" + ini}, 2, echo + "name <-> test\nini <-> " + ini + "\n",
       "Keyword cport: value 99999 refused (out of range: a port is 0 to 65535) in " + ini + " line 3\n" +
           kUsage},
      {{"/debug_file=" + log, "/cport="}, 2, echo + "debug_file <-> " + log + "\n",
       "Keyword cport: value refused (empty, no number)\n" + std::string(kUsage)},
      {{"/caddr=", "/daemon="}, 2, echo,
       "Keyword caddr: value refused (empty, no address)\nKeyword daemon: value refused (empty, no number)\n" +
           std::string(kUsage)},
      {{"/ini=" + no_value}, 2, echo + "name <-> test\nini <-> " + no_value + "\n",
       "Keyword cport: value refused (empty, no number) in " + no_value + " line 2\n" + std::string(kUsage)},
      {{"/mac=zz"}, 2, echo, "Keyword mac: value zz " + pairs + kUsage},
      {{"/ini=" + bad_mac}, 2, echo + "ini <-> " + bad_mac + "\n",
       "Keyword mac: value 11:22:33:44:55:1G " + pairs.substr(0, pairs.size() - 1) + " in " + bad_mac +
           " line 1\n" + kUsage},
      {{"/debug_file=/nonexistent/qx5/x.log"}, 1, echo + "debug_file <-> /nonexistent/qx5/x.log\n",
       "Can't open debug file /nonexistent/qx5/x.log: No such file or directory\n"},
      {{"/debug_file=" + dir.path.string()}, 1, echo + "debug_file <-> " + dir.path.string() + "\n",
       "Can't open debug file " + dir.path.string() + ": Is a directory\n"},
      {{"--help"}, 0, kUsage, ""},
      {{"-h", "/daemon=1"}, 0, kUsage, ""},
      {{"/?"}, 0, kUsage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more[0]);
    Program p(Instance_Args(port, c.more));
    EXPECT_EQ(p.Wait_Exit(), c.status);
    EXPECT_EQ(p.Out(), kBanner + c.out);
    EXPECT_EQ(p.Err(), c.err);
    EXPECT_TRUE(running.Running());
    EXPECT_FALSE(std::filesystem::exists(log));
  }
  // Still the instance it was (daemon 0 ends on an exit message), answering.
  EXPECT_NE(client.Await_State().find("11:22:33:44:55:01"), std::string::npos);
  EXPECT_TRUE(running.Running());
}

// Keys that are no keyword, and arguments without their slash, are named
// one line each and skipped: the program runs on (here on its own port,
// which a mistyped "/cprot" does not change).
// Bytes of a binary file (a quoted token takes them whole) reach the
// terminal escaped: no control byte but the line ends is written.
TEST(ProcessingProgram, UnknownKeywordsAreNamedAndTheProgramRuns) {
  TempDir dir;
  const std::string ini = dir.Slash() + "typo.ini";
  FILE* f = fopen(ini.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("usb\nmac_adress 11:22:33:44:55:66\n\"\x1b]0;owned\x07\x9b" "2J\" \"\x1b[2J\x7f\"\n", f);
  fclose(f);
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Program p(Instance_Args(port, {"/cprot=1", "cport=2", "/ini=" + ini, "/mac=11:22:33:44:55:66"}));
  Client client(port);
  ASSERT_FALSE(client.Await_State().empty()) << p.Out() << p.Err();
  client.Send("{\"type\":\"exit\"}");
  EXPECT_EQ(p.Wait_Exit(), 0);
  EXPECT_EQ(p.Err(), "Keyword cprot unknown, ignored\nArgument cport=2 ignored (keywords begin with \"/\")\n"
                     "Keyword mac_adress unknown, ignored in " + ini + " line 2\n"
                     "Keyword \\x1b]0;owned\\x07\\x9b2J unknown, ignored in " + ini + " line 3\n");
  EXPECT_NE(p.Out().find("\n\\x1b]0;owned\\x07\\x9b2J <-> \\x1b[2J\\x7f\n"), std::string::npos) << p.Out();
  for (const std::string& text : {p.Out(), p.Err()}) {
    for (unsigned char c : text) {
      EXPECT_TRUE(c == '\n' || (c >= 32 && c != 127 && (c < 0x80 || c > 0x9f))) << "byte " << int(c);
    }
  }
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
      EXPECT_EQ(newer.Wait_Exit(), 1);
      EXPECT_EQ(newer.Err(), "Can't bind UDP socket on 127.0.0.1:" + std::to_string(port) +
                                 ": Address already in use\n");
      EXPECT_EQ(Count(newer.Out(), "res 0"), 0u) << newer.Out();
      EXPECT_TRUE(older.Running());
      EXPECT_NE(client.Await_State().find("11:22:33:44:55:01"), std::string::npos);
    }
  }
}

// Another program holds the client port, for UDP or for TCP: the program
// names the socket, the address, the port and the reason. With daemon value
// 0 that ends it with status 1; with 1 it says so once, tries again without
// a line for each try, and serves once the port is free. The holder keeps
// its port meanwhile.
TEST(ProcessingProgram, ATakenClientPortIsNamedAndEndsOrWaits) {
  const struct {
    int type;
    const char* kind;
  } holders[] = {{kSockUdp, "UDP"}, {kSockTcp, "TCP"}};
  for (const auto& h : holders) {
    SCOPED_TRACE(h.kind);
    const int port = Free_Port();
    ASSERT_GT(port, 0);
    int held = net_socket(h.type);
    ASSERT_EQ(net_bind(held, net_loopback(), port), 0);
    if (h.type == kSockTcp) {
      ASSERT_EQ(net_listen(held, 1), 0);
    }
    const std::string taken = std::string("Can't bind ") + h.kind + " socket on 127.0.0.1:" + std::to_string(port) +
                              ": Address already in use";

    Program once(Instance_Args(port, {"/usb", "/mac=11:22:33:44:55:66", "/debug=1"}));
    EXPECT_EQ(once.Wait_Exit(), 1);
    EXPECT_EQ(once.Err(), taken + "\n");
    EXPECT_EQ(Count(once.Out(), "res 0"), 0u) << once.Out();
    EXPECT_EQ(net_local_port(held), port);

    Program waits(Instance_Args(port, {"/usb", "/mac=11:22:33:44:55:66", "/daemon=1"}));
    ASSERT_TRUE(Eventually([&] { return Count(waits.Err(), "\n") > 0; }, 10000));
    // A few tries go by while the port stays taken.
    real_sleep_ms(2500);
    EXPECT_EQ(waits.Err(), taken + "; trying again every second\n");
    EXPECT_TRUE(waits.Running());
    net_close(&held);
    Client client(port);
    EXPECT_FALSE(client.Await_State().empty()) << waits.Out();
    // Its standard error is whole once it ended and its reader is done.
    ASSERT_TRUE(waits.End());
    const std::string err = waits.Err();
    const std::string bound = "Bound UDP and TCP sockets on 127.0.0.1:" + std::to_string(port) + " after ";
    ASSERT_EQ(err.rfind(taken, 0), 0u) << err;
    const size_t at = err.find('\n') + 1;
    EXPECT_EQ(err.compare(at, bound.size(), bound), 0) << err;
    EXPECT_GE(atoi(err.c_str() + at + bound.size()), 2) << err;
    EXPECT_EQ(Count(err, "\n"), 2u) << err;
  }
}

// "exit" with daemon value 0 ends the process with status 0 while its
// client threads still run, and what it logged to its own log file is on
// disk, the exit request last.
TEST(ProcessingProgram, ExitEndsTheProcessWithItsLogOnDisk) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string log = dir.Slash() + "instance.log";
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Program p(Instance_Args(port, {"/debug_file=" + log, "/debug=1", "/mac=11:22:33:44:55:66"}));
  Client client(port);
  ASSERT_FALSE(client.Await_State().empty()) << p.Out();
  client.Send("{\"type\":\"exit\"}");
  EXPECT_EQ(p.Wait_Exit(), 0);
  const std::string text = Read_Text(log);
  EXPECT_NE(text.find("Start QX5 processing"), std::string::npos) << text;
  EXPECT_NE(text.find("exit request\n"), std::string::npos) << text;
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
  ASSERT_TRUE(p.End());
  EXPECT_EQ(p.Err(), "");
}

// ---------------------------------------------------------------------------
// Hostile clients
// ---------------------------------------------------------------------------

std::string Configure(const std::string& param, const std::string& value) {
  return "{\"type\":\"configure\",\"param\":\"" + param + "\",\"value\":\"" + value + "\"}";
}

// Every datagram the client has received so far, kept for the strict check.
void Drain(const Client& c, std::vector<std::string>* got) {
  for (std::string m = c.Receive(0); !m.empty(); m = c.Receive(0)) got->push_back(m);
}

// A terminal that someone else uses: a pseudo-terminal whose slave side the
// test holds open, as a shell would.
struct Other_Terminal {
  int master = -1;
  int slave = -1;
  char path[128] = {};
  Other_Terminal() {
    if (pty_open(&master, path, sizeof path) != 0) return;
    slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    pty_set_nonblocking(master);
  }
  ~Other_Terminal() {
    if (slave >= 0) close(slave);
    pty_close(&master);
  }
  // Nothing was written into the terminal, and what is typed there still
  // reaches its own reader.
  bool Untouched() const {
    char buf[256];
    if (read(master, buf, sizeof buf) > 0) return false;
    static const char kTyped[] = "typed\n";
    if (write(master, kTyped, sizeof kTyped - 1) != static_cast<ssize_t>(sizeof kTyped - 1)) return false;
    return Eventually([&] { return read(slave, buf, sizeof buf) > 0; }, 2000);
  }
};

// The counts of the "configure refused N more times from a client" lines.
long Refusals_Counted(const std::string& out) { return Counted(out, "configure refused "); }

// One table of what a client may try, against the running program on its COM
// link with a connection wanted (so a port it accepted would be opened within
// a pass of the link loop). Each row: what it asks, what must not happen, the
// keys it is refused. Each row comes from a client of its own: its first
// refusal is logged whole, the others are counted. The commands the system's
// own programs send keep working.
TEST(HostileClients, RefusedAndLoggedWhileTheSystemsOwnCommandsWork) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Other_Terminal terminal;
  ASSERT_GE(terminal.slave, 0);
  const std::string pty = terminal.path;
  Program p(Instance_Args(port, {"/com=auto", "/daemon=1", "/right", "/debug=9"}));
  Client client(port), victim(port);
  std::vector<std::string> got;
  ASSERT_FALSE(client.Await_State("{\"type\":\"connect\"}").empty()) << p.Out();

  // kLeavesTheLink: the instance has no glove address, so it sends its state
  // only while it stays in COM mode (checked after every row).
  enum Harm { kOpensTheTerminal, kLeavesTheLink, kSendsToAThirdParty, kEndsTheProgram, kMovesThePort, kFloodsTheLog };
  struct Row {
    const char* asks;
    std::vector<std::string> lines;
    std::vector<std::string> refused;  // in order: the first is logged whole
    Harm must_not;
  };
  const std::string vp = std::to_string(victim.Local_Port());
  const std::string vibration_for_the_other_hand =
      "{\"dst\":\"lh\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":0,\"code\":\"40\"}}";
  const std::vector<Row> rows = {
      {"another user's terminal as the COM port", {Configure("com", pty)}, {"com"}, kOpensTheTerminal},
      {"the terminal through a Windows device prefix", {Configure("com", "\\\\.\\" + pty.substr(5))},
       {"com"}, kOpensTheTerminal},
      {"a character device that is no terminal", {Configure("com", "/dev/null")}, {"com"}, kOpensTheTerminal},
      {"a plain file", {Configure("com", "/etc/passwd")}, {"com"}, kOpensTheTerminal},
      {"a USB port with a port name", {Configure("usb", "1 " + pty)}, {"usb"}, kOpensTheTerminal},
      {"a search of its own in place of the owner's port", {Configure("com", "auto")}, {"com"}, kLeavesTheLink},
      {"the USB link through the connector", {Configure("usb", "1")}, {"usb"}, kLeavesTheLink},
      {"the radio link", {Configure("USB", "0")}, {"USB"}, kLeavesTheLink},
      {"the Bluetooth LE link", {Configure("ble", "")}, {"ble"}, kLeavesTheLink},
      {"the mirror peer, then a vibration that would be mirrored",
       {Configure("maddr", "127.0.0.1"), Configure("mport", vp), Configure("MIRROR", "127.0.0.1 " + vp),
        vibration_for_the_other_hand},
       {"maddr", "mport", "MIRROR"}, kSendsToAThirdParty},
      {"the connector links, which would send the glove's requests to a listener",
       {Configure("saddr", "127.0.0.1"), Configure("sport", vp), Configure("server", "127.0.0.1 " + vp + " 0")},
       {"saddr", "sport", "server"}, kSendsToAThirdParty},
      {"a log louder than its owner's", {Configure("debug", "10")}, {"debug"}, kFloodsTheLog},
      {"daemon 0, then exit", {Configure("daemon", "0"), "{\"type\":\"exit\"}"}, {"daemon"}, kEndsTheProgram},
      {"the client address and port",
       {Configure("caddr", "0.0.0.0"), Configure("cport", "1"), Configure("client", "0.0.0.0 1")},
       {"caddr", "cport", "client"}, kMovesThePort},
  };

  const size_t rows_from = p.Out().size();  // behind the program's own keywords
  long counted = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.asks);
    const std::string whole = "configure " + row.refused[0] + " refused from a client\n";
    const size_t before = Count(p.Out(), whole);
    std::string datagram;
    for (const std::string& l : row.lines) datagram += l + "\n";
    // A line of no keyword ends each row: the program echoes it, and once
    // it has, every line before it was handled.
    const std::string end_mark = "row_end <-> " + std::to_string(r) + "\n";
    Client asker(port);
    asker.Send(datagram + Configure("row_end", std::to_string(r)));
    ASSERT_TRUE(p.Wait_Out(end_mark)) << p.Out();
    EXPECT_EQ(Count(p.Out(), whole), before + 1);
    for (size_t k = 1; k < row.refused.size(); ++k) {
      EXPECT_EQ(Count(p.Out(), "configure " + row.refused[k] + " refused"), 0u) << "logged whole, not counted";
    }
    counted += static_cast<long>(row.refused.size()) - 1;
    switch (row.must_not) {
      case kOpensTheTerminal: {
        // Two passes of the link loop go by, each of which would open an
        // accepted port.
        const size_t passes = Count(p.Out(), "cycle\n");
        ASSERT_TRUE(p.Wait_Out("cycle\n", passes + 2)) << p.Out();
        EXPECT_TRUE(terminal.Untouched());
        break;
      }
      case kSendsToAThirdParty:
        EXPECT_EQ(victim.Receive(300), "");
        break;
      case kLeavesTheLink:
      case kEndsTheProgram:
      case kMovesThePort:
      case kFloodsTheLog:
        EXPECT_TRUE(p.Running());
        break;
    }
    // Whatever the row asked, the program still serves its port, in COM mode.
    Drain(client, &got);
    const std::string state = client.Await_State();
    EXPECT_FALSE(state.empty());
    got.push_back(state);
  }
  // The refusals after each client's first are all counted, within about a
  // second of the last.
  EXPECT_TRUE(Eventually([&] { return Refusals_Counted(p.Out()) == counted; }, 10000))
      << counted << " counted\n" << p.Out();

  // The system's own commands: the GUI's recalibration, vibration for this
  // glove, connect and disconnect (daemon value 1 obeys it).
  client.Send(Configure("recalibrate", "1") + "\n" +
              "{\"dst\":\"rh\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":0,\"code\":\"40\"}}\n" +
              "{\"type\":\"connect\"}\n{\"type\":\"disconnect\"}");
  EXPECT_TRUE(p.Wait_Out("Get request for disconnect (0)\n")) << p.Out();
  const std::string out = p.Out();
  EXPECT_NE(out.find("recalibrate <-> 1\n"), std::string::npos);
  EXPECT_NE(out.find("get vibro {\"dst\":\"rh\""), std::string::npos);
  EXPECT_EQ(Count(out, "configure com refused from a client\n"), 5u) << out;
  EXPECT_EQ(Count(out, "configure recalibrate refused"), 0u);
  // No refused keyword reached the keywords: none is echoed, and none
  // complained about its value.
  for (const Row& row : rows) {
    for (const std::string& key : row.refused) {
      EXPECT_EQ(Count(out.substr(rows_from), "\n" + key + " <-> "), 0u) << key;
    }
  }
  EXPECT_TRUE(p.Running());
  ASSERT_TRUE(p.End());
  EXPECT_EQ(p.Err(), "");

  Drain(client, &got);
  EXPECT_EQ(Strict_Json_Faults(got), "");
}

// A client that sends datagrams of a thousand refused commands each: its
// first refusal is logged whole and the rest as counts, at most one line a
// second, and the counts add up to every refusal.
TEST(HostileClients, AFloodOfRefusedCommandsWritesAFewLinesASecond) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Program p(Instance_Args(port, {"/com=auto", "/daemon=1", "/right", "/debug=1"}));
  Client client(port);
  ASSERT_FALSE(client.Await_State("{\"type\":\"connect\"}").empty()) << p.Out();
  std::string datagram;
  for (int i = 0; i < 1000; ++i) datagram += Configure("daemon", "0") + "\n";
  const uint64_t t0 = monotonic_us();
  for (int d = 0; d < 20; ++d) {
    // Each is followed by a line of no keyword from a client of its own
    // (a client's echoes are bounded too), which the program echoes: the
    // next datagram waits for it, so none is lost in a full socket buffer.
    client.Send(datagram);
    Client marker(port);
    marker.Send(Configure("sent", std::to_string(d)));
    ASSERT_TRUE(p.Wait_Out("sent <-> " + std::to_string(d) + "\n")) << p.Out();
  }
  const std::string whole = "configure daemon refused from a client\n";
  EXPECT_TRUE(Eventually([&] { return Count(p.Out(), whole) + Refusals_Counted(p.Out()) == 20000; }, 30000))
      << p.Out();
  const double seconds = static_cast<double>(monotonic_us() - t0) / 1e6;
  const std::string out = p.Out();
  EXPECT_EQ(Count(out, whole), 1u);
  EXPECT_LE(static_cast<double>(Count(out, "refused")), 2 + seconds) << out;
  EXPECT_TRUE(p.Running());
}

// A TCP client that sends one line n times while it takes everything the
// program sends it (answers, state), so the program never drops it and no
// line is lost.
class Tcp_Flood {
 public:
  Tcp_Flood(int port, const std::string& line, int n) {
    sock_ = net_socket(kSockTcp);
    if (net_connect(sock_, net_loopback(), port, 2000) != 0) return;
    drainer_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!quit_) {
        if (net_wait_readable(sock_, 20) == 1 && net_recv(sock_, buf.data(), static_cast<int>(buf.size())) <= 0) break;
      }
    });
    std::string all;
    for (int i = 0; i < n; ++i) all += line + "\n";
    sent_ = net_send_all(sock_, all.data(), static_cast<int>(all.size()), 20000) == static_cast<int>(all.size());
  }
  ~Tcp_Flood() {
    quit_ = true;
    if (drainer_.joinable()) drainer_.join();
    net_close(&sock_);
  }
  bool sent() const { return sent_; }

 private:
  int sock_ = -1;
  bool sent_ = false;
  std::atomic<bool> quit_{false};
  std::thread drainer_;
};

// The lines a client can make the program repeat at will, each as a
// client sends it, as the log writes it whole, and as its count begins.
struct Repeatable_Line {
  std::string line;
  const char* whole;  // the line written whole
  const char* head;   // the count line, up to its number
};
std::vector<Repeatable_Line> Repeatable_Lines() {
  return {
      {"{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"px\":\"nan\"}}",
       "orientation refused: a number is not finite\n", "pose messages refused "},
      {"{\"type\":\"wrist_quat\",\"data\":\"1,0,0,inf,0\"}", "wrist_quat refused: a number is not finite\n",
       "pose messages refused "},
      {Configure("finger_correction", "1"), "finger_correction <-> 1\n", "configure from a client "},
      // Refused, it is said on standard error rather than echoed.
      {Configure("finger_correction", "abc"), "Keyword finger_correction: value abc refused (not a number)\n",
       "configure from a client "},
      {"{\"type\":\"disconnect\"}", "Get request for disconnect (", "Get request for disconnect "},
      {"{\"type\":\"scan\",\"timeout\":\"100\",\"name\":\"\xc3\xa9\"}",
       "request not forwarded: not printable ASCII", "request not forwarded "},
      {Configure("daemon", "0"), "configure daemon refused from a client\n", "configure refused "},
  };
}

// Whether the lines of each count head in out, whole (kinds' whole lines,
// or the TCP clients' thread starts) and counted, add up to expected; the
// whole ones by head go to *whole.
bool Lines_Add_Up(const std::string& out, const std::vector<Repeatable_Line>& kinds,
                  const std::map<std::string, long>& expected, std::map<std::string, long>* whole) {
  whole->clear();
  for (const Repeatable_Line& k : kinds) (*whole)[k.head] += static_cast<long>(Count(out, k.whole));
  (*whole)["TCP clients: "] = static_cast<long>(Count(out, "Start Thread_QX5_TCP_in"));
  for (const auto& [head, lines] : expected) {
    if ((*whole)[head] + Counted(out, head) != lines) return false;
  }
  return true;
}

// A program on the COM link at the log level the GUI writes (1), with a
// client connected, and where its output stood then.
class HostileFloods : public testing::Test {
 protected:
  void SetUp() override {
    port = Free_Port();
    ASSERT_GT(port, 0);
    program = std::make_unique<Program>(Instance_Args(port, {"/com=auto", "/daemon=1", "/right", "/debug=1"}));
    client = std::make_unique<Client>(port);
    ASSERT_FALSE(client->Await_State("{\"type\":\"connect\"}").empty()) << program->Out();
    out_from = program->Out().size();
    err_from = program->Err().size();
  }
  int port = -1;
  std::unique_ptr<Program> program;
  std::unique_ptr<Client> client;
  size_t out_from = 0, err_from = 0;
};

// Every line a client can make the program repeat at will goes through a
// bound, at the level the GUI writes (1): a flood of each, from a client of
// its own, writes the first line whole and then counts at most once a second,
// the counts add up to every line held back, and the log stays small. A
// refused value's line on standard error shares the echo's bound, and a
// flood of TCP connections is bounded the same way.
TEST_F(HostileFloods, FloodsOfEveryRepeatableLineKeepTheLogSmallAndCountEveryLine) {
  Program& p = *program;
  constexpr int kLines = 4000;
  constexpr int kConnections = 100;
  const std::vector<Repeatable_Line> kinds = Repeatable_Lines();
  {
    std::vector<std::unique_ptr<Tcp_Flood>> floods;
    for (const Repeatable_Line& k : kinds) floods.push_back(std::make_unique<Tcp_Flood>(port, k.line, kLines));
    for (const auto& f : floods) EXPECT_TRUE(f->sent());
    for (int i = 0; i < kConnections; ++i) {
      int s = net_socket(kSockTcp);
      EXPECT_EQ(net_connect(s, net_loopback(), port, 2000), 0);
      net_close(&s);
    }
    // Every line of every client handled: the last line of each flood is
    // in a count (or whole) once the sums below add up.
    std::map<std::string, long> expected;
    for (const Repeatable_Line& k : kinds) expected[k.head] += kLines;
    expected["TCP clients: "] = kConnections + static_cast<long>(floods.size());
    std::map<std::string, long> whole;
    const auto lines_add_up = [&] {
      return Lines_Add_Up(p.Out().substr(out_from) + p.Err().substr(err_from), kinds, expected, &whole);
    };
    EXPECT_TRUE(Eventually(lines_add_up, 20000)) << p.Out().substr(out_from);
  }
  EXPECT_TRUE(p.Running());
  // What it wrote is whole once it ended and its reader is done.
  ASSERT_TRUE(p.End());
  const std::string out = p.Out().substr(out_from);
  const std::string err = p.Err().substr(err_from);
  for (const Repeatable_Line& k : kinds) EXPECT_EQ(Count(out + err, k.whole), 1u) << k.whole;
  EXPECT_EQ(Count(out, "finger_correction <-> abc"), 0u) << "echoed as taken";
  // Without the bounds: about 1.3 MB.
  EXPECT_LT(out.size() + err.size(), 20000u) << out;
}

// A flood from many source ports, each a client of its own that sends every
// repeatable line once and goes: the clients' first lines are written whole
// for as many clients as the table holds, and one more every 10 s; the rest
// go into counts, which add up to every line, at most one a second of each
// kind; the log stays small.
TEST_F(HostileFloods, AFloodFromManySourcePortsKeepsTheLogSmallAndCountsEveryLine) {
  Program& p = *program;
  constexpr int kPorts = 400;
  const std::vector<Repeatable_Line> kinds = Repeatable_Lines();
  std::string lines;
  for (const Repeatable_Line& k : kinds) lines += (lines.empty() ? "" : "\n") + k.line;
  const uint64_t t0 = monotonic_us();
  for (int i = 0; i < kPorts; ++i) {
    Tcp_Flood one(port, lines, 1);
    EXPECT_TRUE(one.sent()) << i;
  }
  std::map<std::string, long> expected;
  for (const Repeatable_Line& k : kinds) expected[k.head] += kPorts;
  expected["TCP clients: "] = kPorts;
  std::map<std::string, long> whole;
  const auto lines_add_up = [&] {
    return Lines_Add_Up(p.Out().substr(out_from) + p.Err().substr(err_from), kinds, expected, &whole);
  };
  EXPECT_TRUE(Eventually(lines_add_up, 20000)) << p.Out().substr(out_from);
  const std::string out = p.Out().substr(out_from);
  const std::string err = p.Err().substr(err_from);
  // A kind that two lines share ("pose messages") shares the room.
  const long room = kClientsFirstLines + static_cast<long>((monotonic_us() - t0) / kClientsFirstLineUs) + 1;
  for (const auto& [head, n] : whole) {
    if (head != "TCP clients: ") {
      EXPECT_LE(n, room) << head;
    }
  }
  EXPECT_LE(static_cast<long>(Count(err, "Keyword finger_correction: value abc refused")), room) << err;
  Record_Figure("many_ports_log_bytes", static_cast<double>(out.size() + err.size()));
  // Each client's first lines whole: about 110,000 bytes.
  EXPECT_LT(out.size() + err.size(), 25000u) << out;
  EXPECT_TRUE(p.Running());
}

// Datagrams that hold no JSON object with a "type" take no table entry: 40
// senders of such garbage leave the table free for a new client, which is
// served at once. A garbage sender that then sends a command is a client.
TEST(HostileClients, GarbageTakesNoClientEntry) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Program p(Instance_Args(port, {"/usb", "/daemon=1", "/debug=5", "/mac=11:22:33:44:55:66"}));
  Client first(port);
  ASSERT_FALSE(first.Await_State().empty()) << p.Out();

  const std::vector<std::string> garbage = {
      std::string("\xff\xfe\x00garbage", 10),
      "not json at all",
      "[\"type\",\"position\"]",
      "{\"kind\":\"position\"}",
      "{\"type\":1}",
      "{\"type\":\"position\"",
      "{\"type\":\"position\"} trailing",
      "{\"data\":{\"type\":\"position\"}}",
      "{'type':'position'}",
      "{\"type\":\"position\",}",
      std::string(40, '{') + "\"type\":\"position\"" + std::string(40, '}'),
  };
  std::vector<std::unique_ptr<Client>> squatters;
  for (int i = 0; i < 40; ++i) {
    squatters.push_back(std::make_unique<Client>(port));
    squatters.back()->Send(garbage[static_cast<size_t>(i) % garbage.size()]);
  }
  // Once a later command of the first client is handled, every garbage
  // datagram before it was read.
  first.Send(Configure("imu_flag", "8"));
  ASSERT_TRUE(p.Wait_Out("imu_flag <-> 8\n")) << p.Out();

  Client newcomer(port);
  newcomer.Send("{\"type\":\"position\"}");
  EXPECT_FALSE(newcomer.Receive_State(2000).empty()) << "the newcomer is locked out";
  for (const auto& s : squatters) EXPECT_EQ(s->Receive(0), "") << "a garbage sender got an answer";
  // The log shows only the commands: none of the garbage was handled.
  const std::string out = p.Out();
  EXPECT_EQ(out.find("garbage"), std::string::npos);
  EXPECT_EQ(out.find("not json"), std::string::npos);
  EXPECT_EQ(out.find("\"kind\""), std::string::npos);

  squatters[0]->Send("{\"type\":\"position\"}");
  EXPECT_FALSE(squatters[0]->Receive_State(2000).empty());
}

// A program of another user (the test drops to user nobody when it runs as
// root) that sets address reuse cannot bind the clients' UDP port beside the
// running program, so it never reads their datagrams; the program keeps
// serving.
TEST(HostileClients, AnotherUsersSocketCannotShareTheClientPort) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Program p(Instance_Args(port, {"/usb", "/daemon=1", "/mac=11:22:33:44:55:66"}));
  Client client(port);
  ASSERT_FALSE(client.Await_State().empty()) << p.Out();

  const bool as_nobody = geteuid() == 0;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    int s = net_socket(kSockUdp);
    if (s < 0 || net_set_reuse(s) != 0) _exit(4);
    const bool bound = net_bind(s, net_loopback(), port) == 0;
    _exit(bound ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << (as_nobody ? "user nobody" : "this user") << " bound the port";
  EXPECT_FALSE(client.Await_State().empty());
}

}  // namespace
