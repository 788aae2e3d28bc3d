#include "workers.h"

#include <cstring>

#include "clock.h"
#include "config_files.h"
#include "connector_link.h"
#include "glove_client.h"
#include "ipv4.h"
#include "net.h"
#include "numtext.h"
#include "program_start.h"
#include "text.h"
#include "window_registry.h"

namespace {

constexpr const char* kConnectorClass = "Vorta_QX5_connector";
constexpr const char* kNoAdapters =
    "No RF adapters or USB connections found. Try to attach RF USB sticks or install necessary drivers.";

void no_adapters(WORKER_SHARED* w) {
  w->view->Log("Server is answering with no available devices\r\n");
  w->view->Message_Box(kNoAdapters, "Error");
  w->rescan_state = kStateRescan;
  w->view->Show_Rescan(kStateRescan, true);
}

// The worker moves the button's state on only from the state its cycle
// acted on: a button the user pressed meanwhile holds. False when it did.
bool set_connect(WORKER_SHARED* w, int from, int to) {
  if (!w->connect_state.compare_exchange_strong(from, to)) return false;
  w->view->Show_Connect(to);
  return true;
}

bool disconnected(WORKER_SHARED* w, int from) {
  if (!set_connect(w, from, kStateConnect)) return false;
  w->view->Show_Rescan(w->rescan_state.load(), false);
  w->view->Enable_Devices(false);
  return true;
}

// The connector as the messages name it: the address as the user typed it
// (dotted when nothing was typed) and the port.
std::string connector_name(WORKER_SHARED* w) {
  Conf_Guard g(w->conf->conf_mutex);
  std::string ip = w->connector_ip_text;
  if (ip.empty()) {
    char text[20];
    net_ipv4_text(w->conf->connector_ip, text, sizeof text);
    ip = text;
  }
  return ip + ":" + std::to_string(w->conf->connector_port);
}

// The connector stopped answering while connected: said once, and asked
// again each cycle until it answers (the user's Connect takes over).
void connector_lost(WORKER_SHARED* w) {
  if (!disconnected(w, kStateDisconnect)) return;
  w->reconnect = true;
  w->view->Log("Connector at " + connector_name(w) + " stopped answering; connecting again when it answers\r\n");
}

// While the connector is lost: once it answers, connect as the button does.
void reconnect_if_back(WORKER_SHARED* w) {
  if (!Check_List(w->conf)) return;
  // The user may have pressed the button while the list was asked for.
  bool lost = true;
  if (!w->reconnect.compare_exchange_strong(lost, false)) return;
  if (!set_connect(w, kStateConnect, kStateConnecting)) return;
  w->view->Log("Connector at " + connector_name(w) + " answers again\r\n");
}

int adapter_count(CONF_DATA* conf) {
  Conf_Guard g(conf->conf_mutex);
  return conf->adapter_count;
}

// The connector did not answer on this computer: read its address and port
// from its window, or start it. Returns when the cycle ends.
void find_or_start_connector(WORKER_SHARED* w) {
  const std::vector<std::string> windows = window_titles(kConnectorClass);
  std::string ip;
  if (const int port = Pick_Connector_Window(w, windows, &ip)) {
    w->view->Show_Connector_Boxes(ip, std::to_string(port));
    Conf_Guard g(w->conf->conf_mutex);
    w->conf->connector_port = port;
    return;
  }
  // A connector's window is there but tells no port yet: the next cycle
  // reads it again rather than starting a second connector.
  if (!windows.empty()) return;
  w->view->Log("Launch server Vorta_QX5_connector\r\n");
  if (program_start(w->connector_program, {})) {
    w->Pause(3000);
    return;
  }
  w->view->Log("Launch server failed\r\n");
  w->view->Message_Box("Can't launch Vorta_QX5_connector", "Information");
  disconnected(w, kStateConnecting);
}

// The address the user's Connect took: looked up here, where a resolver
// that does not answer holds up no window. False when the cycle ends here
// (refused, or Connect pressed again meanwhile).
bool take_typed_address(WORKER_SHARED* w) {
  std::string typed;
  {
    Conf_Guard g(w->conf->conf_mutex);
    if (!w->connector_lookup) return true;
    typed = w->connector_ip_text;
  }
  Forget_Devices(w);
  uint32_t ip = 0;
  const std::string refused =
      Address_Refusal("Connector address", typed, &ip, kWorkerLookupMs, [w] { return !w->Running(); });
  {
    Conf_Guard g(w->conf->conf_mutex);
    if (!w->connector_lookup || w->connector_ip_text != typed) return false;
    w->connector_lookup = false;
    if (refused.empty()) w->conf->connector_ip = ip;
  }
  if (refused.empty()) return true;
  w->view->Log(refused + "\r\n");
  set_connect(w, kStateConnecting, kStateConnect);
  return false;
}

void scan_if_asked(WORKER_SHARED* w) {
  if (w->rescan_state.load() != kStateScanning) return;
  Check_List(w->conf);
  if (adapter_count(w->conf) == 0) {
    no_adapters(w);
    return;
  }
  if (Discover_All_Devices(w) == 0) {
    w->view->Message_Box("No QX5 devices found nearby. Try to charge gloves.", "Error");
    w->rescan_state = kStateRescan;
    w->view->Show_Rescan(kStateRescan, true);
    return;
  }
  Show_All_Devices(w);
  w->rescan_state = kStateRescan;
  w->view->Show_Rescan(kStateRescan, true);
  w->view->Enable_Devices(true);
}

}  // namespace

const char* Connect_Caption(int state) {
  return state == kStateConnecting ? "Connecting..." : state == kStateDisconnect ? "Disconnect" : "Connect";
}
const char* Rescan_Caption(int state) { return state == kStateScanning ? "Scanning..." : "Rescan"; }
const char* Client_Caption(bool active) { return active ? "client : connected" : "client : disconnected"; }

const char* const kGloveStates[kGloveStateTexts] = {"Glove is not connected", "Connecting to glove...",
                                                    "Place palm on the table and stay calm",
                                                    "Raise your hand as shown on picture", "Glove is connected & ready"};

bool WORKER_SHARED::Pause(int ms) {
  std::unique_lock<std::mutex> l(stop_mutex);
  stop_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return !Running(); });
  return Running();
}

void WORKER_SHARED::Stop() {
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    // From 1 to 0 only: a worker that ended already has taken its 1 off.
    int v = conf->run_counter.load();
    while (v > 0 && !conf->run_counter.compare_exchange_weak(v, v - 1)) {
    }
  }
  stop_cv.notify_all();
}

void WORKER_SHARED::Worker_Ended() {
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    conf->run_counter.fetch_sub(1);
  }
  stop_cv.notify_all();
}

bool WORKER_SHARED::Wait_Workers(int ms) {
  std::unique_lock<std::mutex> l(stop_mutex);
  return stop_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return conf->run_counter.load() <= -2; });
}

void Forget_Devices(WORKER_SHARED* w) {
  {
    Conf_Guard g(w->conf->conf_mutex);
    w->conf->device_count = 0;
    w->conf->selected_device = -1;
  }
  w->view->Show_Devices({});
  w->view->Show_Status("");
}

void Show_All_Devices(WORKER_SHARED* w) {
  std::vector<std::string> lines;
  {
    Conf_Guard g(w->conf->conf_mutex);
    for (int i = 0; i < w->conf->device_count; ++i) {
      const CONF_DATA::DEVICE& d = w->conf->devices[i];
      const int slot = d.adapter >= 0 && d.adapter < kAdapterSlots ? w->conf->adapter_slots[d.adapter].type : 0;
      char line[128];
      Device_Line(d, slot, line, sizeof line);
      lines.push_back(line);
    }
  }
  w->view->Show_Devices(lines);
  for (const std::string& l : lines) w->view->Log("Found " + l + "\r\n");
}

int Discover_All_Devices(WORKER_SHARED* w) {
  CONF_DATA* conf = w->conf;
  int slots[kAdapterSlots];
  int count;
  {
    Conf_Guard g(conf->conf_mutex);
    conf->device_count = 0;
    conf->selected_device = -1;
    for (int n = 0; n < kAdapterSlots; ++n) slots[n] = conf->adapter_slots[n].type;
    count = conf->adapter_count;
  }
  w->view->Show_Status("Scanning...");
  w->view->Log("Scanning...\r\n");
  int progress = 0;
  for (int n = 0; n < kAdapterSlots && w->Running(); ++n) {
    w->view->Show_Progress(count > 0 ? progress / count : 0);
    if (slots[n] == kAdapterRadio) {
      for (int c = 37; c <= 39 && w->Running(); ++c) Scan(conf, n, c, 2000);
      progress += 100;
    } else if (slots[n] == kAdapterBle) {
      Scan(conf, n, 0, 2000);
      progress += 100;
    }
    Show_All_Devices(w);
  }
  int found;
  {
    Conf_Guard g(conf->conf_mutex);
    Sort_Devices(conf->devices, conf->device_count);
    found = conf->device_count;
  }
  w->view->Show_Status(found == 0 ? "No QX5 devices found" : "Scanned");
  w->view->Show_Progress(0);
  w->view->Reset_Channels();
  return found;
}

int Press_Connect(WORKER_SHARED* w, const std::string& typed, int port) {
  // The user decides from here on: a lost connector is no longer waited for.
  w->reconnect = false;
  if (w->connect_state.load() != kStateConnect) {
    w->connect_state = kStateConnect;
    return kStateConnect;
  }
  // The worker looks the address up (a host name such as "localhost" may
  // wait for the system's resolver) and refuses text that is no address by
  // name rather than trying 255.255.255.255.
  {
    Conf_Guard g(w->conf->conf_mutex);
    w->connector_ip_text = typed;
    w->connector_lookup = true;
    w->conf->connector_port = port;
  }
  w->connect_state = kStateConnecting;
  return kStateConnecting;
}

void Connector_Cycle(WORKER_SHARED* w) {
  CONF_DATA* conf = w->conf;
  const int state = w->connect_state.load();
  if (state != kStateConnect) w->reconnect = false;  // the user pressed Connect
  if (state == kStateConnect && w->reconnect.load()) {
    reconnect_if_back(w);
    return;
  }
  if (state == kStateDisconnect) {
    if (!Check_List(conf) && !Check_List(conf)) {
      connector_lost(w);
      return;
    }
  } else if (state == kStateConnecting) {
    if (!take_typed_address(w)) return;
    w->view->Log("Retrieve list from server...\r\n");
    if (Check_List(conf)) {
      if (!set_connect(w, kStateConnecting, kStateDisconnect)) return;
      if (adapter_count(conf) == 0) {
        no_adapters(w);
      } else {
        w->view->Show_Rescan(w->rescan_state.load(), true);
        w->rescan_state = kStateScanning;
        w->view->Show_Rescan(kStateScanning, false);
      }
      return;
    }
    w->view->Log("Server is not available\r\n");
    uint32_t ip;
    int port;
    std::string ip_text;
    {
      Conf_Guard g(conf->conf_mutex);
      ip = conf->connector_ip;
      port = conf->connector_port;
      ip_text = w->connector_ip_text;
    }
    if (ip == net_loopback()) {
      find_or_start_connector(w);
    } else {
      w->view->Message_Box("Vorta QX5 connector is not answering on host " + ip_text + " port " + std::to_string(port),
                           "Information");
      if (set_connect(w, kStateConnecting, kStateConnect)) w->view->Show_Rescan(w->rescan_state.load(), false);
    }
    return;
  }
  scan_if_asked(w);
}

int Pick_Connector_Window(WORKER_SHARED* w, const std::vector<std::string>& titles, std::string* ip) {
  int first = 0;
  for (const std::string& t : titles) {
    char title[201];
    copy_text(title, t.c_str());
    char ip_text[32], port_text[201];
    // A title that does not parse (a connector still starting, or some
    // other program's) is passed over for the next window.
    if (!Parse_Connector_Title(title, ip_text, sizeof ip_text, port_text, sizeof port_text)) continue;
    const int port = atoi_c(port_text);
    // A window whose connector does not answer (its port was taken, or it
    // hangs) must not hide one that does.
    if (Connector_Answers(w->conf, net_loopback(), port)) {
      *ip = ip_text;
      return port;
    }
    if (!first) {
      first = port;
      *ip = ip_text;
    }
  }
  return first;
}

void Thread_UDP(WORKER_SHARED* w) {
  while (w->Pause(300)) Connector_Cycle(w);
  w->Worker_Ended();
}

void Thread_UDP_Cln(WORKER_SHARED* w) {
  CONF_DATA* conf = w->conf;
  GUI_VIEW* view = w->view;
  view->Enable_Glove_Panel(false);
  view->Select_Effect(1);
  conf->client_active = 0;
  // The client label stays blank until an instance was seen and lost.
  view->Show_Launch_Captions(false);
  int last_mode = -1, last_step = -1, last_battery = -1;
  uint64_t last_ping = 0, last_table = microtime(), last_repaint = last_table, last_seen = 0;
  uint64_t tick = microtime() >> 19;
  std::vector<char> buf(65000);
  while (w->Running()) {
    const uint64_t tick_now = microtime() >> 19;
    GLOVE_DATA g;
    {
      Conf_Guard lock(conf->conf_mutex);
      if (conf->client_active.load() == 0) {
        conf->glove.mode = 0;
        conf->glove.calibrated = 0;
      }
      g = conf->glove;
    }
    if (g.mode != last_mode || tick_now != tick) {
      if (g.mode == 0) {
        view->Show_Glove_State(kGloveStates[kGloveNotConnected], kColourBlack);
        view->Show_Info("", "");
        view->Enable_Glove_Panel(false);
      } else if (g.mode == 1) {
        view->Show_Glove_State(kGloveStates[kGloveConnecting], kColourOrchid);
      }
      if (g.mode < 2) view->Show_Picture(kPictureIdle);
      last_mode = g.mode;
    }
    const int step = g.calibrated >= 2 ? 2 : g.calibrated >= 1 ? 1 : 0;
    if (g.mode > 1 && (step != last_step || tick_now != tick)) {
      if (step < 1) {
        view->Show_Glove_State(kGloveStates[kGlovePalmDown], kColourOrchid);
        view->Show_Picture(g.hand < 0 ? kPictureHand1 : kPictureHand3);
      } else if (step == 1) {
        view->Show_Glove_State(kGloveStates[kGloveRaiseHand], kColourOrchid);
        view->Show_Picture(g.hand < 0 ? kPictureHand2 : kPictureHand4);
      } else {
        view->Show_Glove_State(kGloveStates[kGloveReady], kColourDarkGreen);
        view->Show_Picture(kPictureIdle);
        view->Enable_Glove_Panel(true);
      }
      last_step = step;
    }
    tick = tick_now;
    if (g.battery != last_battery) {
      const int b = g.battery < 0 ? 0 : g.battery > 100 ? 100 : g.battery;
      view->Show_Battery(b);
      last_battery = b;
    }
    if (microtime() - last_ping > 300000) {
      Ping_Client(conf);
      last_ping = microtime();
    }
    const int s = net_load_socket(&conf->sock_client);
    const int ready = net_wait_readable(s, 100);
    if (ready < 0) {
      w->Pause(100);
      continue;
    }
    if (ready == 1) {
      uint32_t ip = 0;
      uint16_t port = 0;
      const int n = net_recvfrom(s, buf.data(), static_cast<int>(buf.size()) - 1, &ip, &port);
      uint32_t json_ip;
      int json_port;
      {
        Conf_Guard lock(conf->conf_mutex);
        json_ip = conf->json_ip;
        json_port = conf->json_port;
      }
      if (n < 0 && ip == 0) {
        last_seen = 0;
      } else if (ip == json_ip && port == json_port) {
        if (n <= 0) {
          last_seen = 0;
        } else {
          buf[static_cast<size_t>(n)] = 0;
          int result;
          GLOVE_DATA now;
          const bool table_due = microtime() - last_table > 30000;
          {
            Conf_Guard lock(conf->conf_mutex);
            result = Process_JSON(&conf->glove, buf.data());
            if (result == kMessageRaw && table_due) {
              for (int k = 0; k < 9; ++k) {
                conf->glove.imu_frames_last[k] = conf->glove.imu_frames[k];
                conf->glove.imu_frames[k] = 0;
              }
            }
            now = conf->glove;
          }
          if (result == kMessageState) view->Show_Info(Info_Line_1(now), Info_Line_2(now));
          if (result == kMessageRaw && table_due) {
            std::vector<std::string> rows;
            for (int r = 0; r < 7; ++r) rows.push_back(Sensor_Row(now, r));
            view->Show_Sensor_Rows(rows);
            last_table = microtime();
          }
          if (result == kMessagePosition && microtime() - last_repaint > 30000) {
            view->Repaint_Views();
            last_repaint = microtime();
          }
          if (conf->client_active.load() != 1) {
            conf->client_active = 1;
            view->Show_Client_Active(true);
          }
          last_seen = microtime();
        }
      }
    }
    // The silence check runs after quiet waits too: on Linux a datagram to a
    // port nobody holds is not reported back to an unconnected socket, so an
    // instance that has gone shows only as silence.
    if (conf->client_active.load() != 0 && microtime() - last_seen > 900000) {
      conf->client_active = 0;
      view->Show_Client_Active(false);
      view->Show_Picture(kPictureIdle);
    }
  }
  w->Worker_Ended();
}
