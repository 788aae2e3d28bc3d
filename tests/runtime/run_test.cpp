// Runs of a processing instance on loopback sockets: the link loops of every
// mode (without glove links), how each ends, the stop helper, two instances
// on one port and a chain of restarted runs.
#include "run.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/test_instance.h"
#include "support/text_scan.h"
#include "support/udp_client.h"
#include "text.h"

namespace {


// A TCP connection to the instance; its listener may take a moment after
// the client threads were counted. -1 when it cannot be made.
int Connect_Tcp(int port) {
  uint64_t end = Deadline_Ms(5000);
  while (monotonic_us() < end) {
    int t = net_socket(kSockTcp);
    if (net_connect(t, net_loopback(), port, 1000) == 0) return t;
    net_close(&t);
    real_sleep_ms(20);
  }
  return -1;
}

bool Fd_Open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

int Count_Dir(const char* path) {
  int n = 0;
  DIR* d = opendir(path);
  if (!d) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

int Load_Socket(const int* s) { return __atomic_load_n(s, __ATOMIC_ACQUIRE); }

using UdpClient = Test_Udp_Client;

std::string Mac_Text(int k) {
  char mac[32];
  format_text(mac, sizeof mac, "11:22:33:44:55:%02x", k);
  return mac;
}

// One instance whose Run_Processing runs on a thread of the test, with its
// log in a temporary file.
class Instance : public Test_Instance {
 public:
  // mac_tag 0 leaves the glove address empty (no state messages outside link
  // mode 2).
  Instance(int port, int mode, int daemon, int mac_tag = 1)
      : Test_Instance(Args(port, mode, daemon, mac_tag)) {}

 private:
  static std::vector<std::string> Args(int port, int mode, int daemon, int mac_tag) {
    std::vector<std::string> args = {"run_test", "/caddr=127.0.0.1", "/cport=" + std::to_string(port),
                                     "/name=test", "/usb=" + std::to_string(mode),
                                     "/daemon=" + std::to_string(daemon), "/debug=1"};
    if (mac_tag) args.push_back("/mac=" + Mac_Text(mac_tag));
    return args;
  }
};

// ---------------------------------------------------------------------------
// The link loops of every mode
// ---------------------------------------------------------------------------

struct ModeCase {
  int mode;
  int daemon;
  bool ends_on_disconnect;  // the loop returns once end_request is set
};

class LinkModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(LinkModeTest, ServesClientsAndEndsAsItsModeDoes) {
  const ModeCase c = GetParam();
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Instance in(port, c.mode, c.daemon);
  ASSERT_TRUE(in.loaded());
  in.Start();
  ASSERT_TRUE(in.Serving());

  // A client that has sent a command gets the state message again and again.
  // The COM and Bluetooth LE links work only once a client asked them to
  // connect.
  UdpClient client(port);
  client.Send(c.mode == 2 || c.mode == 3 ? "{\"type\":\"connect\"}" : "{\"type\":\"position\"}");
  std::string first = client.Receive_State();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.find("\"src\":\"" + Mac_Text(1) + "\""), std::string::npos) << first;
  EXPECT_FALSE(client.Receive_State().empty());
  EXPECT_FALSE(client.Receive_State().empty());

  client.Send("{\"type\":\"disconnect\"}");
  ASSERT_TRUE(Eventually([&] { return in.End_Request() == 1; }));
  if (c.ends_on_disconnect) {
    ASSERT_TRUE(in.Returned());
  } else {
    real_sleep_ms(200);
    EXPECT_FALSE(in.returned());
    EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
    ASSERT_TRUE(in.Returned());
  }

  if (c.daemon == 0 || !c.ends_on_disconnect) {
    // The last run, or a stopped one: nothing of the instance is left.
    EXPECT_EQ(Instance_Threads(in.inst()), 0);
    EXPECT_EQ(Load_Socket(&in.inst()->udp_socket), -1);
    EXPECT_EQ(Load_Socket(&in.inst()->tcp_socket), -1);
  } else {
    // A run that the host restarts leaves its client service to the host.
    EXPECT_EQ(Instance_Threads(in.inst()), 2);
    EXPECT_NE(Load_Socket(&in.inst()->udp_socket), -1);
    EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
  }

  std::string log = in.Log();
  EXPECT_EQ(Count(log, "res 0\n"), 2u) << log;
  EXPECT_NE(log.find("Stop QX5 processing (nt="), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkModeTest,
                         // Mode 0 with daemon value 0 ends the process when the
                         // connection ends: the processing program's tests see it.
                         testing::Values(ModeCase{0, 1, false},
                                         ModeCase{1, 1, true}, ModeCase{1, 0, true},
                                         ModeCase{2, 1, false}, ModeCase{3, 0, true},
                                         ModeCase{3, 1, false}),
                         [](const testing::TestParamInfo<ModeCase>& p) {
                           return "Mode" + std::to_string(p.param.mode) + "Daemon" +
                                  std::to_string(p.param.daemon);
                         });

TEST(LinkMode, StateWithoutGloveAddressOnlyInComMode) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    Instance in(port, mode, 1, 0);
    in.Start();
    ASSERT_TRUE(in.Serving());
    UdpClient client(port);
    client.Send(mode == 2 ? "{\"type\":\"connect\"}" : "{\"type\":\"position\"}");
    std::string m = client.Receive_State(mode == 2 ? 5000 : 1000);
    EXPECT_EQ(m.empty(), mode != 2) << m;
    EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
    ASSERT_TRUE(in.Returned());
  }
}

// The owner's keyword that switches the mode while a loop runs: the loop of
// the later mode runs next, in the same run. A client's is refused, and the
// run ends as its own mode does.
TEST(LinkMode, TheOwnersSwitchMovesToALaterModeAClientsIsRefused) {
  for (bool owner : {false, true}) {
    SCOPED_TRACE(owner ? "owner" : "client");
    int port = Free_Port();
    ASSERT_GT(port, 0);
    Instance in(port, 1, 1);
    in.Start();
    ASSERT_TRUE(in.Serving());
    ASSERT_TRUE(Eventually([&] { return in.Log().find("Start USB thread") != std::string::npos; }));
    UdpClient client(port);
    if (owner) {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      Set_Config_Keyword(in.inst(), "ble", "ble", "", "", "");
    } else {
      client.Send("{\"type\":\"configure\",\"param\":\"ble\",\"value\":\"1\"}");
      ASSERT_TRUE(Eventually([&] { return in.Log().find("configure ble refused from a client\n") != std::string::npos; }))
          << in.Log();
    }
    client.Send("{\"type\":\"disconnect\"}");
    if (owner) {
      // Mode 1 ends on the disconnect; mode 3 with daemon 1 goes on until
      // stopped.
      ASSERT_TRUE(Eventually([&] { return in.Log().find("Start BLE thread") != std::string::npos; }));
      EXPECT_FALSE(in.returned());
      EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
    }
    ASSERT_TRUE(in.Returned());
    const std::string log = in.Log();
    EXPECT_EQ(log.find("Start BLE thread") != std::string::npos, owner) << log;
    if (!owner) {
      // The run ended; its client service is the host's to stop.
      EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// The stop helper
// ---------------------------------------------------------------------------

TEST(StopInstance, WakesEveryThreadAndClosesEverySocketOnce) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Instance in(port, 0, 1);
  in.Start();
  ASSERT_TRUE(in.Serving());

  // The radio link's loop, the UDP and TCP listeners, two TCP clients each
  // with its reading and its writing thread, and one UDP client.
  int tcp[2] = {-1, -1};
  for (int& t : tcp) {
    t = Connect_Tcp(port);
    ASSERT_NE(t, -1);
  }
  UdpClient udp_client(port);
  udp_client.Send("{\"type\":\"position\"}");
  ASSERT_TRUE(Eventually([&] { return Instance_Threads(in.inst()) == 7; })) << in.Log();
  ASSERT_FALSE(udp_client.Receive_State().empty());

  std::vector<int> fds;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    INSTANCE_DATA* inst = in.inst();
    fds.push_back(Load_Socket(&inst->udp_socket));
    fds.push_back(Load_Socket(&inst->tcp_socket));
    for (const CLIENT_ENTRY& c : inst->clients) {
      if (c.socket != -1 && c.socket != fds[0]) fds.push_back(c.socket);
    }
  }
  ASSERT_EQ(fds.size(), 4u);
  for (int fd : fds) ASSERT_TRUE(Fd_Open(fd)) << fd;

  EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
  EXPECT_EQ(Instance_Threads(in.inst()), 0);
  for (int fd : fds) EXPECT_FALSE(Fd_Open(fd)) << fd;
  for (const CLIENT_ENTRY& c : in.inst()->clients) EXPECT_EQ(c.socket, -1);
  // The TCP clients see their connections end (after the state lines sent
  // to them so far).
  for (int t : tcp) {
    char b[4096];
    int n = 1;
    while (n > 0 && net_wait_readable(t, 2000) == 1) n = net_recv(t, b, sizeof b);
    EXPECT_EQ(n, 0);
  }
  ASSERT_TRUE(in.Returned());

  // New descriptors take the freed numbers; a second stop must not close them.
  std::vector<int> fresh;
  for (size_t i = 0; i < fds.size(); ++i) fresh.push_back(net_socket(kSockUdp));
  EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
  for (int& f : fresh) {
    EXPECT_TRUE(Fd_Open(f)) << f;
    net_close(&f);
  }
  for (int& t : tcp) net_close(&t);
}

// A thread that does not end in time: the helper reports it and keeps the
// sockets, and a later call finishes the job.
TEST(StopInstance, TimeOutKeepsSocketsUntilThreadsEnd) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  Instance in(port, 0, 1);
  in.Start();
  ASSERT_TRUE(in.Serving());

  static std::atomic<bool> release{false};
  release = false;
  ASSERT_EQ(Start_Instance_Thread(
                in.inst(),
                [](void* arg) {
                  while (!release.load()) real_sleep_ms(1);
                  Instance_Thread_Done(static_cast<INSTANCE_DATA*>(arg));
                },
                in.inst(), 0),
            1);
  int udp = Load_Socket(&in.inst()->udp_socket);

  EXPECT_EQ(Stop_Instance(in.inst(), 300), 0);
  EXPECT_EQ(Instance_Threads(in.inst()), 1);
  EXPECT_TRUE(Fd_Open(udp));
  EXPECT_EQ(Load_Socket(&in.inst()->udp_socket), udp);
  EXPECT_NE(in.Log().find("Instance threads still running after 300 ms"), std::string::npos);

  // The run saw the stop flag and waits in its own stop for the last thread.
  real_sleep_ms(100);
  EXPECT_FALSE(in.returned());
  release = true;
  ASSERT_TRUE(in.Returned());
  EXPECT_EQ(Stop_Instance(in.inst(), 5000), 1);
  EXPECT_EQ(Instance_Threads(in.inst()), 0);
  EXPECT_FALSE(Fd_Open(udp));
  EXPECT_EQ(Load_Socket(&in.inst()->udp_socket), -1);
  EXPECT_EQ(Load_Socket(&in.inst()->tcp_socket), -1);
}

// ---------------------------------------------------------------------------
// Two instances on one port, and restarted runs
// ---------------------------------------------------------------------------

// A second instance on a port the first holds says so in its log: with
// daemon value 0 it returns at once; with another value it waits for the
// port (said once) until it is stopped. The first keeps serving throughout.
TEST(SamePort, SecondInstanceReturnsOrWaitsAndFirstKeepsServing) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  // The first one's daemon value is not 0, so the second's exit messages do
  // not end this process.
  Instance first(port, 0, 1, 1);
  first.Start();
  ASSERT_TRUE(first.Serving());
  const std::string taken = "Can't bind UDP socket on 127.0.0.1:" + std::to_string(port) + ": Address already in use";

  for (int daemon : {0, 1}) {
    SCOPED_TRACE(daemon);
    Instance second(port, 0, daemon, 2);
    second.Start();
    if (daemon != 0) {
      ASSERT_TRUE(Eventually([&] { return second.Log().find(taken) != std::string::npos; }));
      real_sleep_ms(300);
      EXPECT_FALSE(second.returned());
      EXPECT_EQ(Stop_Instance(second.inst(), 5000), 1);
    }
    ASSERT_TRUE(second.Returned());
    EXPECT_EQ(Instance_Threads(second.inst()), 0);
    EXPECT_EQ(Load_Socket(&second.inst()->udp_socket), -1);
    EXPECT_EQ(Load_Socket(&second.inst()->tcp_socket), -1);
    std::string log = second.Log();
    EXPECT_EQ(log.find("res 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("Stop QX5 processing"), std::string::npos) << log;
    EXPECT_NE(log.find(taken + (daemon != 0 ? "; trying again every second\n" : "\n")), std::string::npos) << log;
  }

  UdpClient client(port);
  client.Send("{\"type\":\"position\"}");
  for (int i = 0; i < 3; ++i) {
    std::string m = client.Receive_State();
    EXPECT_NE(m.find(Mac_Text(1)), std::string::npos) << m;
  }
  int t = Connect_Tcp(port);
  EXPECT_NE(t, -1);
  net_close(&t);
  EXPECT_FALSE(first.returned());
}

TEST(Restart, RunsEndOnDisconnectAndLeaveOneSetOfSockets) {
  int port = Free_Port();
  ASSERT_GT(port, 0);
  int fds_before = Count_Dir("/proc/self/fd");
  int threads_before = -1;

  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    // Each run is a fresh instance told apart by its glove address; its
    // daemon value 1 lets a "disconnect" end it and leaves its client
    // service running for the host to stop.
    {
      Instance in(port, 1, 1, run);
      in.Start();
      ASSERT_TRUE(in.Serving());

      UdpClient client(port);
      client.Send("{\"type\":\"position\"}");
      for (int i = 0; i < 4; ++i) {
        std::string m = client.Receive_State();
        ASSERT_FALSE(m.empty());
        EXPECT_NE(m.find("\"src\":\"" + Mac_Text(run) + "\""), std::string::npos) << m;
      }
      int t = Connect_Tcp(port);
      ASSERT_NE(t, -1);
      ASSERT_EQ(net_wait_readable(t, 5000), 1);
      char line[600] = {};
      EXPECT_GT(net_recv(t, line, sizeof line - 1), 0);
      EXPECT_NE(std::string(line).find(Mac_Text(run)), std::string::npos) << line;
      net_close(&t);

      client.Send("{\"type\":\"disconnect\"}");
      ASSERT_TRUE(in.Returned());
      EXPECT_GE(Instance_Threads(in.inst()), 2);
      ASSERT_EQ(Stop_Instance(in.inst(), 5000), 1);
      EXPECT_EQ(Instance_Threads(in.inst()), 0);
    }
    // The first run may have started helper threads of the runtime itself
    // (a sanitizer's, for one); runs after it must add none.
    if (run == 1) {
      real_sleep_ms(50);
      threads_before = Count_Dir("/proc/self/task");
    }
  }

  EXPECT_EQ(Count_Dir("/proc/self/fd"), fds_before);
  // Detached threads leave the task list a moment after they have counted
  // themselves off.
  EXPECT_TRUE(Eventually([&] { return Count_Dir("/proc/self/task") <= threads_before; }))
      << Count_Dir("/proc/self/task") << " threads, " << threads_before << " before";
}

}  // namespace
