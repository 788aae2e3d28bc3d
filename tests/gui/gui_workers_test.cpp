// The two workers behind a recording view, without a display: the glove
// client notices an instance that answers and one that has gone silent, and
// the connector worker reports a connector it can neither reach nor start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipv4.h"
#include "net.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/stalled_resolver.h"
#include "window_registry.h"
#include "workers.h"

namespace {

class Recording_View : public GUI_VIEW {
 public:
  int Count(const std::string& what) {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (const std::string& s : calls_) n += s == what;
    return n;
  }
  bool Saw(const std::string& what) { return Count(what) > 0; }
  void Log(const std::string& t) override { add("log " + t); }
  void Show_Connect(int s) override { add(std::string("connect ") + Connect_Caption(s)); }
  void Show_Rescan(int s, bool on) override { add(std::string("rescan ") + Rescan_Caption(s) + (on ? " on" : " off")); }
  void Enable_Devices(bool) override {}
  void Show_Devices(const std::vector<std::string>& l) override { add("devices " + std::to_string(l.size())); }
  void Show_Status(const std::string& t) override { add("status " + t); }
  void Show_Progress(int) override {}
  void Reset_Channels() override {}
  void Show_Connector_Boxes(const std::string& ip, const std::string& port) override { add("boxes " + ip + " " + port); }
  void Message_Box(const std::string& t, const std::string& title) override { add("box " + title + ": " + t); }
  void Show_Glove_State(const std::string& t, int) override { add("state " + t); }
  void Show_Info(const std::string&, const std::string&) override {}
  void Enable_Glove_Panel(bool) override {}
  void Show_Picture(int) override {}
  void Show_Battery(int b) override { add("battery " + std::to_string(b)); }
  void Show_Client_Active(bool a) override { add(a ? "client on" : "client off"); }
  void Show_Launch_Captions(bool a) override { add(a ? "captions on" : "captions off"); }
  void Show_Sensor_Rows(const std::vector<std::string>&) override {}
  void Repaint_Views() override {}
  void Select_Effect(int) override {}

 private:
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(s);
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

struct Worker_Rig {
  std::unique_ptr<CONF_DATA> conf = std::make_unique<CONF_DATA>();
  Recording_View view;
  WORKER_SHARED shared;
  Worker_Rig() {
    shared.conf = conf.get();
    shared.view = &view;
    for (int* s : {&conf->sock_connector, &conf->sock_client}) {
      *s = net_socket(kSockUdp);
      net_bind(*s, 0, 0);
    }
  }
  ~Worker_Rig() {
    net_close(&conf->sock_connector);
    net_close(&conf->sock_client);
  }
};

// A connector on a loopback port that answers the adapter request with one
// radio adapter, on a thread of its own, until it goes.
struct Fake_Connector {
  int sock = -1;
  int port = 0;
  std::atomic<bool> quit{false};
  std::atomic<int> asked{0};
  // Runs on the fake's thread when it is first asked, before it answers
  // (if it does): what the user does while the worker waits for it.
  std::function<void()> on_first_ask;
  bool answers = true;
  std::thread thread;
  // On port (0: any free one); false when the port cannot be had.
  bool Start(int on_port = 0) {
    sock = net_socket(kSockUdp);
    if (sock < 0 || net_bind(sock, net_loopback(), on_port) != 0) return false;
    port = net_local_port(sock);
    thread = std::thread([this] {
      char buf[512];
      const char answer[] = "{\"type\":\"adapters_list\",\"data\":{\"0\":\"RF\"}}";
      while (!quit.load()) {
        if (net_wait_readable(sock, 20) != 1) continue;
        uint32_t ip = 0;
        uint16_t from = 0;
        const int n = net_recvfrom(sock, buf, sizeof buf - 1, &ip, &from);
        if (n <= 0) continue;
        buf[n] = 0;
        if (strstr(buf, "\"adapters\"") == nullptr) continue;
        if (++asked == 1 && on_first_ask) on_first_ask();
        if (answers) net_sendto(sock, answer, sizeof answer, ip, from);
      }
    });
    return true;
  }
  void Stop() {
    quit = true;
    if (thread.joinable()) thread.join();
    net_close(&sock);
    quit = false;
  }
  ~Fake_Connector() { Stop(); }
};

// The window registry in a folder of the test's own.
struct Registry_Dir {
  TempDir dir{"qx5_gui_workers"};
  Registry_Dir() {
    mkdir((dir.Slash() + "windows").c_str(), 0700);
    setenv("QX5_WINDOW_DIR", (dir.Slash() + "windows").c_str(), 1);
  }
  ~Registry_Dir() { unsetenv("QX5_WINDOW_DIR"); }
};

TEST(GloveClientWorker, AnInstanceThatGoesSilentIsShownAsGone) {
  Worker_Rig rig;
  int instance = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(instance, net_loopback(), 0), 0);
  {
    Conf_Guard g(rig.conf->conf_mutex);
    rig.conf->json_ip = net_loopback();
    rig.conf->json_port = net_local_port(instance);
  }
  std::thread worker([&] { Thread_UDP_Cln(&rig.shared); });
  // At start the buttons are set, but no instance was lost: the client
  // label stays blank.
  EXPECT_TRUE(Eventually([&] { return rig.view.Saw("captions off"); }, 5000));
  // The instance answers the registration with its state.
  char buf[256];
  uint32_t ip;
  uint16_t port;
  ASSERT_EQ(net_wait_readable(instance, 5000), 1);
  ASSERT_EQ(net_recvfrom(instance, buf, sizeof buf, &ip, &port), 14);
  EXPECT_EQ(std::string(buf, 14), "{\"type\":\"raw\"}");
  const char state[] = "{\"src\":\"C0:FF:EE:00:00:10\",\"type\":\"state\",\"mode\":2,\"calibrated\":0.5,\"battery\":130}";
  net_sendto(instance, state, sizeof state, ip, port);
  EXPECT_TRUE(Eventually([&] { return rig.view.Saw("client on"); }, 5000));
  EXPECT_TRUE(Eventually([&] { return rig.view.Saw("battery 100"); }, 5000));
  EXPECT_TRUE(Eventually([&] { return rig.view.Saw("state Place palm on the table and stay calm"); }, 5000));
  EXPECT_EQ(rig.conf->client_active.load(), 1);
  // Gone: its port is closed, and nothing reports that to an unconnected
  // socket here; the silence does.
  EXPECT_EQ(rig.view.Count("client off"), 0);
  net_close(&instance);
  EXPECT_TRUE(Eventually([&] { return rig.view.Count("client off") == 1; }, 5000));
  EXPECT_EQ(rig.conf->client_active.load(), 0);
  rig.shared.Stop();
  worker.join();
  EXPECT_EQ(rig.conf->run_counter.load(), -1);
}

// A connector on this computer that does not answer, found through its
// window: a title that holds no word yet (or no port) is passed over, and
// the boxes and the port keep what they have until it does; a window listed
// before the good one with such a title does not hide it.
TEST(ConnectorWorker, WindowTitleThatDoesNotParseIsPassedOver) {
  Registry_Dir registry;
  ASSERT_FALSE(registry.dir.path.empty());
  Worker_Rig rig;
  const int dead_port = Free_Port();
  ASSERT_GT(dead_port, 0);
  // One cycle that finds the connector silent at the port it knows.
  auto cycle = [&] {
    {
      Conf_Guard g(rig.conf->conf_mutex);
      rig.conf->connector_ip = net_loopback();
      rig.conf->connector_port = dead_port;
    }
    rig.shared.connect_state = kStateConnecting;
    Connector_Cycle(&rig.shared);
    EXPECT_TRUE(rig.view.Saw("log Server is not available\r\n"));
    EXPECT_EQ(rig.shared.connect_state.load(), kStateConnecting);  // asked again next cycle
    EXPECT_FALSE(rig.view.Saw("log Launch server Vorta_QX5_connector\r\n"));
  };
  struct Row {
    const char* title;
    const char* boxes;  // null: passed over
  } rows[] = {{"", nullptr},
              {"   ", nullptr},
              {"Vorta_QX5_connector", nullptr},
              {"Vorta_QX5_connector 0100007f", nullptr},
              {"Vorta_QX5_connector 0100007f port", nullptr},
              {"Vorta_QX5_connector 0100007f 70000", nullptr},
              {"Vorta_QX5_connector 0100007f 53460", "boxes 127.0.0.1 53460"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.title);
    const int window = window_register("Vorta_QX5_connector", r.title);
    ASSERT_GE(window, 0);
    cycle();
    window_unregister(window);
    EXPECT_EQ(rig.conf->connector_port, r.boxes ? 53460 : dead_port);
    EXPECT_EQ(rig.view.Count("boxes 127.0.0.1 53460"), r.boxes ? 1 : 0);
  }

  // A bad window and a good one. The folder lists them in an order of its
  // own: the pair is made anew until the bad one comes first.
  const char* bad = "Vorta_QX5_connector 0100007f";
  const char* good = "Vorta_QX5_connector 0100007f 53461";
  int windows[2] = {-1, -1};
  bool bad_first = false;
  for (int round = 0; round < 50 && !bad_first; ++round) {
    for (int& w : windows) window_unregister(w);
    windows[round % 2] = window_register("Vorta_QX5_connector", bad);
    windows[1 - round % 2] = window_register("Vorta_QX5_connector", good);
    ASSERT_GE(windows[0], 0);
    ASSERT_GE(windows[1], 0);
    const std::vector<std::string> listed = window_titles("Vorta_QX5_connector");
    ASSERT_EQ(listed.size(), 2u);
    bad_first = listed[0] == bad;
  }
  ASSERT_TRUE(bad_first);
  cycle();
  for (int& w : windows) window_unregister(w);
  EXPECT_EQ(rig.view.Count("boxes 127.0.0.1 53461"), 1);
  EXPECT_EQ(rig.conf->connector_port, 53461);
}

// Two connector windows whose titles both parse: the first one's connector
// does not answer (its port taken by another program), the second's does.
// The one that answers is taken; with none answering, the first.
TEST(ConnectorWorker, AWindowWhoseConnectorAnswersIsPreferred) {
  Worker_Rig rig;
  Fake_Connector good;
  ASSERT_TRUE(good.Start());
  const int dead_port = Free_Port();
  ASSERT_GT(dead_port, 0);
  const std::string dead = "Vorta_QX5_connector 0100007f " + std::to_string(dead_port);
  const std::string answering = "Vorta_QX5_connector 00000000 " + std::to_string(good.port);
  std::string ip;
  EXPECT_EQ(Pick_Connector_Window(&rig.shared, {"Vorta_QX5_connector", dead, answering}, &ip), good.port);
  EXPECT_EQ(ip, "127.0.0.1");
  good.Stop();
  EXPECT_EQ(Pick_Connector_Window(&rig.shared, {"Vorta_QX5_connector", dead, answering}, &ip), dead_port);
  EXPECT_EQ(Pick_Connector_Window(&rig.shared, {"Vorta_QX5_connector 0100007f"}, &ip), 0);

  // Through the window registry, as the worker finds them.
  Registry_Dir registry;
  ASSERT_FALSE(registry.dir.path.empty());
  ASSERT_TRUE(good.Start());
  const std::string good_title = "Vorta_QX5_connector 0100007f " + std::to_string(good.port);
  const int windows[2] = {window_register("Vorta_QX5_connector", dead.c_str()),
                          window_register("Vorta_QX5_connector", good_title.c_str())};
  {
    Conf_Guard g(rig.conf->conf_mutex);
    rig.conf->connector_ip = net_loopback();
    rig.conf->connector_port = dead_port;
  }
  rig.shared.connect_state = kStateConnecting;
  Connector_Cycle(&rig.shared);
  for (int w : windows) window_unregister(w);
  EXPECT_TRUE(rig.view.Saw("boxes 127.0.0.1 " + std::to_string(good.port)));
  EXPECT_EQ(rig.conf->connector_port, good.port);
  Connector_Cycle(&rig.shared);  // the next cycle asks it
  EXPECT_EQ(rig.shared.connect_state.load(), kStateDisconnect);
}

// The connector dies while connected: said once, the list greyed; it is
// asked again quietly each cycle and, once it answers, connected again. The
// user's Disconnect is not undone.
TEST(ConnectorWorker, ALostConnectorIsSaidAndConnectedAgain) {
  Worker_Rig rig;
  Fake_Connector connector;
  ASSERT_TRUE(connector.Start());
  const int port = connector.port;
  {
    Conf_Guard g(rig.conf->conf_mutex);
    rig.conf->connector_ip = net_loopback();
    rig.conf->connector_port = port;
  }
  const std::string lost =
      "log Connector at 127.0.0.1:" + std::to_string(port) + " stopped answering; connecting again when it answers\r\n";
  const std::string back = "log Connector at 127.0.0.1:" + std::to_string(port) + " answers again\r\n";
  rig.shared.connect_state = kStateDisconnect;
  Connector_Cycle(&rig.shared);
  EXPECT_EQ(rig.shared.connect_state.load(), kStateDisconnect);

  connector.Stop();
  for (int i = 0; i < 5; ++i) Connector_Cycle(&rig.shared);
  EXPECT_EQ(rig.view.Count(lost), 1);
  EXPECT_EQ(rig.view.Count("connect Connect"), 1);
  EXPECT_EQ(rig.shared.connect_state.load(), kStateConnect);
  EXPECT_EQ(rig.view.Count(back), 0);

  ASSERT_TRUE(connector.Start(port));
  Connector_Cycle(&rig.shared);
  EXPECT_EQ(rig.view.Count(back), 1);
  EXPECT_EQ(rig.shared.connect_state.load(), kStateConnecting);
  Connector_Cycle(&rig.shared);  // as after the button: the list, then a scan
  EXPECT_EQ(rig.shared.connect_state.load(), kStateDisconnect);
  EXPECT_EQ(rig.shared.rescan_state.load(), kStateScanning);
  rig.shared.rescan_state = kStateRescan;

  // The user's Disconnect: the connector answers, but nothing connects.
  rig.shared.connect_state = kStateConnect;
  const int asked = connector.asked.load();
  for (int i = 0; i < 3; ++i) Connector_Cycle(&rig.shared);
  EXPECT_EQ(rig.shared.connect_state.load(), kStateConnect);
  EXPECT_EQ(connector.asked.load(), asked);

}

// The user presses the button while a cycle waits for the connector: what
// the user chose holds, whatever the cycle then finds. Disconnect and
// Connect to another connector while a connected cycle's connector is
// silent; Disconnect while a connecting cycle's connector answers.
TEST(ConnectorWorker, AButtonPressedDuringACycleHolds) {
  struct Row {
    const char* what;
    int state_before;
    bool answers, then_connect;
    int state_after;
  } rows[] = {{"Disconnect, then Connect to another", kStateDisconnect, false, true, kStateConnecting},
              {"Disconnect", kStateConnecting, true, false, kStateConnect}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Worker_Rig rig;
    Fake_Connector connector;
    const int elsewhere = Free_Port();
    connector.answers = r.answers;
    connector.on_first_ask = [&] {
      Press_Connect(&rig.shared, "127.0.0.2", elsewhere);
      if (r.then_connect) Press_Connect(&rig.shared, "127.0.0.2", elsewhere);
    };
    ASSERT_TRUE(connector.Start());
    {
      Conf_Guard g(rig.conf->conf_mutex);
      rig.conf->connector_ip = net_loopback();
      rig.conf->connector_port = connector.port;
      rig.conf->device_count = 2;
    }
    rig.shared.connect_state = r.state_before;
    Connector_Cycle(&rig.shared);
    EXPECT_GT(connector.asked.load(), 0);
    EXPECT_EQ(rig.shared.connect_state.load(), r.state_after);
    EXPECT_FALSE(rig.shared.reconnect.load());
    EXPECT_EQ(rig.shared.rescan_state.load(), kStateRescan) << "no scan";
    EXPECT_FALSE(rig.view.Saw("connect Connect") || rig.view.Saw("connect Disconnect"));
    if (r.state_after != kStateConnecting) continue;
    // The next cycle takes the typed connector: the gloves before go.
    Connector_Cycle(&rig.shared);
    EXPECT_TRUE(rig.view.Saw("devices 0"));
  }
}

// The user's Connect to another connector: the gloves and status of the
// one before go at once; the typed name is looked up on the worker, which
// a resolver that does not answer holds up only within its bound; a name
// it answers for connects.
TEST(ConnectorWorker, ConnectLooksTheTypedNameUpAndForgetsTheGlovesBefore) {
  Fake_Connector connector;
  ASSERT_TRUE(connector.Start());
  struct Row {
    const char* typed;
    int state_after;
    const char* said;
  } rows[] = {{"connector.stalled.invalid", kStateConnect,
               "log Connector address connector.stalled.invalid refused: the system's resolver did not answer in time\r\n"},
              {"localhost", kStateDisconnect, "log Retrieve list from server...\r\n"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    Stalled_Resolver resolver;
    Worker_Rig rig;
    {
      Conf_Guard g(rig.conf->conf_mutex);
      rig.conf->device_count = 2;  // the gloves of the connector before
      rig.conf->selected_device = 1;
      rig.shared.connector_ip_text = r.typed;
      rig.shared.connector_lookup = true;
      rig.conf->connector_port = connector.port;
    }
    rig.shared.connect_state = kStateConnecting;
    std::thread worker([&] { Connector_Cycle(&rig.shared); });
    EXPECT_TRUE(resolver.Asked(1, 5000));
    EXPECT_TRUE(Eventually([&] { return rig.view.Saw("devices 0") && rig.view.Saw("status "); }));
    {
      Conf_Guard g(rig.conf->conf_mutex);
      EXPECT_EQ(rig.conf->device_count, 0);
      EXPECT_EQ(rig.conf->selected_device, -1);
    }
    worker.join();
    EXPECT_FALSE(resolver.Waited_Out());
    EXPECT_TRUE(rig.view.Saw(r.said));
    EXPECT_EQ(rig.shared.connect_state.load(), r.state_after);
    // Looked up once: the next cycles ask the connector, not the resolver.
    rig.shared.rescan_state = kStateRescan;  // no scan of the fake's adapter
    Connector_Cycle(&rig.shared);
    EXPECT_EQ(resolver.Threads().size(), 1u);
  }
}

// A remote connector that does not answer: the message names the host as
// the user typed it. ("localhost" is this computer: the window looks for a
// connector there, see hostNameInTheAddressBox in gui_window_test.cpp.)
TEST(ConnectorWorker, RemoteConnectorNotAnsweringNamesTheTypedHost) {
  struct Row {
    const char* typed;
  } rows[] = {{"127.0.0.2"}};
  for (const Row& r : rows) {
    Worker_Rig rig;
    const int port = Free_Port();
    ASSERT_GT(port, 0);
    {
      Conf_Guard g(rig.conf->conf_mutex);
      rig.shared.connector_ip_text = r.typed;
      ASSERT_EQ(resolve_ipv4(r.typed, &rig.conf->connector_ip, nullptr), 1);
      rig.conf->connector_port = port;
    }
    rig.shared.connect_state = kStateConnecting;
    Connector_Cycle(&rig.shared);
    EXPECT_TRUE(rig.view.Saw(std::string("box Information: Vorta QX5 connector is not answering on host ") + r.typed +
                             " port " + std::to_string(port)))
        << r.typed;
    EXPECT_EQ(rig.shared.connect_state.load(), kStateConnect);
  }
}

TEST(ConnectorWorker, NoConnectorAndNoProgramToStart) {
  Registry_Dir registry;
  ASSERT_FALSE(registry.dir.path.empty());
  Worker_Rig rig;
  {
    Conf_Guard g(rig.conf->conf_mutex);
    rig.conf->connector_ip = net_loopback();
    rig.conf->connector_port = Free_Port();
  }
  rig.shared.connector_program = registry.dir.Slash() + "Vorta_QX5_connector";  // not there
  rig.shared.connect_state = kStateConnecting;
  Connector_Cycle(&rig.shared);
  EXPECT_TRUE(rig.view.Saw("log Server is not available\r\n"));
  EXPECT_TRUE(rig.view.Saw("log Launch server Vorta_QX5_connector\r\n"));
  EXPECT_TRUE(rig.view.Saw("log Launch server failed\r\n"));
  EXPECT_TRUE(rig.view.Saw("box Information: Can't launch Vorta_QX5_connector"));
  EXPECT_EQ(rig.shared.connect_state.load(), kStateConnect);
}

}  // namespace
