// The two workers behind a recording view, without a display: the glove
// client notices an instance that answers and one that has gone silent, and
// the connector worker reports a connector it can neither reach nor start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "support/eventually.h"
#include "support/files.h"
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
  void Show_Devices(const std::vector<std::string>&) override {}
  void Show_Status(const std::string&) override {}
  void Show_Progress(int) override {}
  void Reset_Channels() override {}
  void Show_Connector_Boxes(const std::string&, const std::string&) override {}
  void Message_Box(const std::string& t, const std::string& title) override { add("box " + title + ": " + t); }
  void Show_Glove_State(const std::string& t, int) override { add("state " + t); }
  void Show_Info(const std::string&, const std::string&) override {}
  void Enable_Glove_Panel(bool) override {}
  void Show_Picture(int) override {}
  void Show_Battery(int b) override { add("battery " + std::to_string(b)); }
  void Show_Client_Active(bool a) override { add(a ? "client on" : "client off"); }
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
  const int offs = rig.view.Count("client off");  // the first is the start's
  net_close(&instance);
  EXPECT_TRUE(Eventually([&] { return rig.view.Count("client off") == offs + 1; }, 5000));
  EXPECT_EQ(rig.conf->client_active.load(), 0);
  rig.shared.Stop();
  worker.join();
  EXPECT_EQ(rig.conf->run_counter.load(), -1);
}

TEST(ConnectorWorker, NoConnectorAndNoProgramToStart) {
  TempDir dir("qx5_gui_workers");
  ASSERT_FALSE(dir.path.empty());
  mkdir((dir.Slash() + "windows").c_str(), 0700);
  setenv("QX5_WINDOW_DIR", (dir.Slash() + "windows").c_str(), 1);
  Worker_Rig rig;
  int closed = net_socket(kSockUdp);
  net_bind(closed, net_loopback(), 0);
  {
    Conf_Guard g(rig.conf->conf_mutex);
    rig.conf->connector_ip = net_loopback();
    rig.conf->connector_port = net_local_port(closed);
  }
  net_close(&closed);
  rig.shared.connector_program = dir.Slash() + "Vorta_QX5_connector";  // not there
  rig.shared.connect_state = kStateConnecting;
  Connector_Cycle(&rig.shared);
  EXPECT_TRUE(rig.view.Saw("log Server is not available\r\n"));
  EXPECT_TRUE(rig.view.Saw("log Launch server Vorta_QX5_connector\r\n"));
  EXPECT_TRUE(rig.view.Saw("log Launch server failed\r\n"));
  EXPECT_TRUE(rig.view.Saw("box Information: Can't launch Vorta_QX5_connector"));
  EXPECT_EQ(rig.shared.connect_state.load(), kStateConnect);
  unsetenv("QX5_WINDOW_DIR");
}

}  // namespace
