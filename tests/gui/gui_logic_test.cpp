// The GUI's logic without a display: device order, the merge of scan
// answers, the connector's answers and window title, the glove client's
// messages and commands, the channel list, the files it writes, and the two
// views as display lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config_files.h"
#include "connector_link.h"
#include "glove_client.h"
#include "hand_view.h"
#include "net.h"
#include "support/files.h"
#include "support/stalled_resolver.h"
#include "support/udp_client.h"

namespace {

CONF_DATA::DEVICE Dev(int rssi, int type, int adapter, const char* src = "00:00:00:00:00:01") {
  CONF_DATA::DEVICE d;
  d.rssi = rssi;
  d.type = type;
  d.adapter = adapter;
  snprintf(d.src, sizeof d.src, "%s", src);
  return d;
}

TEST(GuiRecords, StartValues) {
  auto c = std::make_unique<CONF_DATA>();
  EXPECT_EQ(c->selected_device, -1);
  EXPECT_EQ(c->band, 863);
  EXPECT_TRUE(c->band_868);
  EXPECT_EQ(c->last_channel, -100);
  EXPECT_EQ(c->run_counter.load(), 1);
  EXPECT_EQ(c->sock_connector, -1);
  EXPECT_EQ(c->sock_client, -1);
  EXPECT_EQ(c->glove.hand, -1);
  EXPECT_EQ(c->glove.src[0], 0);
  for (const S_QUAT& q : c->glove.finger_rot) EXPECT_EQ(q.w, 1);
}

TEST(GuiRecords, DeviceOrderAndStableSort) {
  // A connector may send any number as "rssi": the key holds the extremes.
  struct Row {
    int rssi, type, adapter;
    int64_t key;
  } rows[] = {{0, 2, 0, -20},
              {-40, 1, 0, -4010},
              {-60, 2, 0, -6020},
              {-60, 1, 2, -6012},
              {999999999, 3, 31, 99999999839},
              {INT32_MIN, 0, 0, -214748364800}};
  for (const Row& r : rows) EXPECT_EQ(Dev(r.rssi, r.type, r.adapter).order(), r.key);

  CONF_DATA::DEVICE d[5] = {Dev(-60, 2, 0, "AA:01"), Dev(-40, 1, 0, "AA:02"), Dev(-60, 1, 2, "AA:03"),
                            Dev(0, 2, 1, "AA:04"), Dev(-60, 2, 0, "AA:05")};
  Sort_Devices(d, 5);
  const char* want[] = {"AA:04", "AA:02", "AA:03", "AA:01", "AA:05"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(d[i].src, want[i]) << i;

  char line[128];
  CONF_DATA::DEVICE g = Dev(-55, 2, 0, "C0:FF:EE:00:00:10");
  snprintf(g.name, sizeof g.name, "QX5_R0");
  g.battery = 90;
  g.fw = 0x103;
  Device_Line(g, kAdapterRadio, line, sizeof line);
  EXPECT_STREQ(line, "QX5_R0 (R) C0:FF:EE:00:00:10 rssi=-55 bat=90 fw=0103 (RF) (0)");
}

TEST(ConnectorLink, GloveAddressIsHexPairsJoinedByColons) {
  struct Row {
    const char* src;
    bool ok;
  } rows[] = {{"C0:FF:EE:00:00:10", true}, {"0A", true},          {"c0:ff:ee:00:00:10", true},
              {"", false},                 {"C0:FF:EE:00:00:1", false}, {"../../etc/passwd", false},
              {"C0:FF/EE", false},         {"C0::FF", false},    {"C0:FF:", false}, {"G0:FF", false}};
  for (const Row& r : rows) EXPECT_EQ(Is_Glove_Address(r.src), r.ok) << r.src;
}

TEST(ConnectorLink, AdapterListAndTitle) {
  auto c = std::make_unique<CONF_DATA>();
  EXPECT_EQ(Read_Adapter_List(c.get(), "{\"type\":\"adapters_list\",\"seq\":0,\"data\":[{\"0\":\"RF\"},{\"3\":\"USB\"},{\"5\":\"BLE\"}]}"), 1);
  EXPECT_EQ(c->adapter_count, 2);
  EXPECT_TRUE(c->has_rf);
  EXPECT_TRUE(c->has_ble);
  EXPECT_EQ(c->adapter_slots[0].type, kAdapterRadio);
  EXPECT_EQ(c->adapter_slots[3].type, 0);
  EXPECT_EQ(c->adapter_slots[5].type, kAdapterBle);
  EXPECT_EQ(Read_Adapter_List(c.get(), "{\"type\":\"answer\",\"data\":[]}"), 0);
  EXPECT_EQ(c->adapter_count, 0);

  // A title that does not parse gives 0 and leaves both texts empty, never
  // what the buffers held before.
  struct Row {
    const char* title;
    int ok;
    const char* ip;
    const char* port;
  } rows[] = {{"Vorta_QX5_connector 0100007f 53460", 1, "127.0.0.1", "53460"},
              {"Vorta_QX5_connector 00000000 53452", 1, "127.0.0.1", "53452"},
              {"Vorta_QX5_connector 0a01a8c0 1234", 1, "192.168.1.10", "1234"},
              {"", 0, "", ""},
              {"Vorta_QX5_connector", 0, "", ""},
              {"Vorta_QX5_connector 0100007f", 0, "", ""},
              {"Vorta_QX5_connector 0100007f 0", 0, "", ""},
              {"Vorta_QX5_connector zz 53452", 0, "", ""}};
  for (const Row& r : rows) {
    char ip[32], port[64];
    memset(ip, 'x', sizeof ip);
    memset(port, 'x', sizeof port);
    EXPECT_EQ(Parse_Connector_Title(r.title, ip, sizeof ip, port, sizeof port), r.ok) << r.title;
    EXPECT_STREQ(ip, r.ip) << r.title;
    EXPECT_STREQ(port, r.port) << r.title;
  }
}

std::string Object(const char* src, const char* type, const char* flags, int rssi) {
  char t[300];
  snprintf(t, sizeof t,
           "{\"src\":\"%s\",\"device\":\"QX5\",\"name\":\"QX5_%s\",\"rssi\":\"%d\",\"type\":\"%s\",\"flags\":\"%s\","
           "\"battery\":\"90\",\"fw\":\"0103\"}",
           src, type, rssi, type, flags);
  return t;
}

std::string Answer(const std::vector<std::string>& objects) {
  std::string a = "{\"type\":\"answer\",\"seq\":1,\"data\":[";
  for (size_t i = 0; i < objects.size(); ++i) a += (i ? "," : "") + objects[i];
  return a + "]}";
}

TEST(ConnectorLink, ScanMerge) {
  auto c = std::make_unique<CONF_DATA>();
  c->adapter_slots[0].type = kAdapterRadio;
  c->adapter_slots[1].type = kAdapterBle;
  c->has_rf = c->has_ble = true;
  // A radio glove on three channels is listed once, with the first report.
  for (int rssi : {-50, -40, -30})
    EXPECT_EQ(Merge_Scan_Answer(c.get(), 0, Answer({Object("c0:ff:ee:00:00:10", "R", "06", rssi)}).c_str(), 7), 1);
  ASSERT_EQ(c->device_count, 1);
  EXPECT_STREQ(c->devices[0].src, "C0:FF:EE:00:00:10");
  EXPECT_EQ(c->devices[0].rssi, -50);
  EXPECT_EQ(c->devices[0].type, 2);
  EXPECT_EQ(c->devices[0].fw, 0x103);
  EXPECT_EQ(c->devices[0].battery, 90);
  EXPECT_EQ(c->devices[0].found_time, 7u);
  // A BLE glove heard through the radio adapter is not listed while the
  // connector has a BLE adapter; once that one reports it, its later BLE
  // reports move its signal.
  Merge_Scan_Answer(c.get(), 0, Answer({Object("aa:bb:cc:dd:ee:01", "L", "42", -70)}).c_str(), 8);
  EXPECT_EQ(c->device_count, 1);
  Merge_Scan_Answer(c.get(), 1, Answer({Object("aa:bb:cc:dd:ee:01", "L", "42", -70)}).c_str(), 9);
  ASSERT_EQ(c->device_count, 2);
  EXPECT_TRUE(c->devices[1].ble);
  Merge_Scan_Answer(c.get(), 1, Answer({Object("AA:BB:CC:DD:EE:01", "L", "42", -65)}).c_str(), 10);
  EXPECT_EQ(c->devices[1].rssi, -65);
  // An address that is no hexadecimal pairs is dropped: it would name files.
  Merge_Scan_Answer(c.get(), 0, Answer({Object("../../x", "R", "06", -20), Object("", "R", "06", -20)}).c_str(), 11);
  EXPECT_EQ(c->device_count, 2);
  // Not an answer.
  EXPECT_EQ(Merge_Scan_Answer(c.get(), 0, "{\"type\":\"error\"}", 12), 0);
}

TEST(ConnectorLink, ScanMergeBounds) {
  auto c = std::make_unique<CONF_DATA>();
  c->adapter_slots[0].type = kAdapterRadio;
  c->has_rf = true;
  std::vector<std::string> objects;
  for (int i = 0; i < 70; ++i) {
    char src[32];
    snprintf(src, sizeof src, "00:00:00:00:01:%02x", i);
    objects.push_back(Object(src, "R", "06", -60));
  }
  EXPECT_EQ(Merge_Scan_Answer(c.get(), 0, Answer(objects).c_str(), 1), 1);
  EXPECT_EQ(c->device_count, kMaxDevices);

  auto d = std::make_unique<CONF_DATA>();
  d->adapter_slots[0].type = kAdapterRadio;
  objects.clear();
  for (int i = 0; i < 1200; ++i) objects.push_back(i < 1000 ? "{\"x\":\"1\"}" : Object("00:00:00:00:00:01", "R", "06", -60));
  Merge_Scan_Answer(d.get(), 0, Answer(objects).c_str(), 1);
  EXPECT_EQ(d->device_count, 0);  // objects past the first 1,000 are not looked at
}

// Exec_JSON takes its answer only from the connector's address and port.
TEST(ConnectorLink, AnswersOnlyFromTheConnector) {
  auto c = std::make_unique<CONF_DATA>();
  c->sock_connector = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(c->sock_connector, net_loopback(), 0), 0);
  const int gui_port = net_local_port(c->sock_connector);
  int connector = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(connector, net_loopback(), 0), 0);
  c->connector_ip = net_loopback();
  c->connector_port = net_local_port(connector);
  Test_Udp_Client stranger(gui_port);

  std::thread peer([&] {
    char buf[256];
    uint32_t ip;
    uint16_t port;
    ASSERT_EQ(net_wait_readable(connector, 5000), 1);
    ASSERT_GT(net_recvfrom(connector, buf, sizeof buf, &ip, &port), 0);
    EXPECT_STREQ(buf, "{\"type\":\"adapters\"}");
    stranger.Send("{\"type\":\"adapters_list\",\"data\":[{\"0\":\"RF\"}]}");
    real_sleep_ms(50);
    net_sendto(connector, "", 0, ip, port);  // empty: skipped
    const char real[] = "{\"type\":\"adapters_list\",\"data\":[{\"1\":\"BLE\"}]}";
    net_sendto(connector, real, sizeof real, ip, port);
  });
  EXPECT_EQ(Check_List(c.get()), 1);
  peer.join();
  EXPECT_EQ(c->adapter_slots[0].type, 0);
  EXPECT_EQ(c->adapter_slots[1].type, kAdapterBle);
  // Nobody answers: time-out.
  char out[100];
  EXPECT_EQ(Exec_JSON(c.get(), "{}", out, sizeof out, 100), 0);
  net_close(&connector);
  net_close(&c->sock_connector);
}

TEST(GloveClient, Messages) {
  GLOVE_DATA g;
  EXPECT_EQ(Process_JSON(&g, "{\"src\":\"c0:ff:ee:00:00:10\",\"type\":\"position\",\"data\":{\"type\":\"lh\","
                             "\"palm\":{\"quat\":[0.5,0.5,0.5,0.5]},\"wrist\":{\"quat\":[0,1,0,0]},\"fingers\":["
                             "{\"bend\":0.25,\"quat\":[0,0,1,0],\"quat2\":[0,0,0,1]},{\"quat\":[0.6,0.8,0,0]}],"
                             "\"grv\":[1,2,3],\"g_rssi\":-40}}"),
            kMessagePosition);
  EXPECT_STREQ(g.src, "c0:ff:ee:00:00:10");
  EXPECT_EQ(g.hand, -1);
  EXPECT_EQ(g.palm_rot.x, 0.5);
  EXPECT_EQ(g.wrist_rot.x, 1);
  EXPECT_EQ(g.bend, 0.25);
  EXPECT_EQ(g.finger_rot[0].y, 1);
  EXPECT_EQ(g.finger_rot[1].x, 0.8);
  EXPECT_EQ(g.finger_rot[5].z, 1);
  EXPECT_EQ(g.grv.z, 3);
  EXPECT_EQ(g.g_rssi, -40);
  EXPECT_EQ(Process_JSON(&g, "{\"type\":\"position\",\"data\":{\"type\":\"rh\"}}"), 0);
  EXPECT_EQ(g.hand, 1);
  // A src that would end the "dst" string of a command is not taken.
  Process_JSON(&g, "{\"src\":\"a\\\",\\\"x\",\"type\":\"x\"}");
  EXPECT_STREQ(g.src, "c0:ff:ee:00:00:10");

  EXPECT_EQ(Process_JSON(&g, "{\"type\":\"state\",\"mode\":2,\"calibrated\":1.5,\"battery\":130,\"v_b\":3712,\"v_p\":5000,"
                             "\"temperature\":31,\"frames_rx\":100,\"frames_tx\":10}"),
            kMessageState);
  EXPECT_EQ(Info_Line_1(g), "rssi=-40/0, temp=31 C, Vb=3.712V Vp=5.000V (100/10)");
  EXPECT_EQ(g.calibrated, 1.5);

  EXPECT_EQ(Process_JSON(&g, "{\"type\":\"raw_data\",\"data\":{\"imu_0\":[3,-1000,0,0.6,0,1,2,3],\"imu_3\":[3,1,2,3,9,5,6,7],"
                             "\"imu_4\":[0,1,1,1,1,1,1,1]}}"),
            kMessageRaw);
  Process_JSON(&g, "{\"type\":\"raw_data\",\"data\":{\"imu_3\":[4,1,2,3,9,5,6,7]}}");
  EXPECT_EQ(g.imu_frames[3], 7);
  EXPECT_EQ(g.imu_frames[4], 0);
  EXPECT_NEAR(g.imu0_quat.w, 0.8, 1e-12);
  EXPECT_EQ(g.imu_b[3].z, 7);
  EXPECT_EQ(Sensor_Row(g, 4).substr(0, 24), "G3:       0.0       0.0 ");
  // A count that is no small whole number is none; a value that is not
  // finite keeps the old one.
  Process_JSON(&g, "{\"type\":\"raw_data\",\"data\":{\"imu_3\":[1e300,0,0,0,0,0,0,0],\"imu_5\":[2,inf,5,nan,0,0,0,0]}}");
  EXPECT_EQ(g.imu_frames[3], 7);
  EXPECT_EQ(g.imu_frames[5], 2);
  EXPECT_EQ(g.imu_a[5].x, 0);
  EXPECT_EQ(g.imu_a[5].y, 5);
  EXPECT_EQ(Sensor_Row(g, 3).substr(0, 44), "A2:       612         0         0         7 ");
}

TEST(GloveClient, Commands) {
  auto c = std::make_unique<CONF_DATA>();
  c->sock_client = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(c->sock_client, 0, 0), 0);
  int instance = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(instance, net_loopback(), 0), 0);
  auto next = [&] {
    char buf[512] = {};
    if (net_wait_readable(instance, 2000) != 1) return std::string("(none)");
    const int n = net_recvfrom(instance, buf, sizeof buf, nullptr, nullptr);
    return std::string(buf, static_cast<size_t>(n));
  };
  // Nothing goes out before the address is set.
  Ping_Client(c.get());
  c->json_ip = net_loopback();
  c->json_port = net_local_port(instance);
  snprintf(c->glove.src, sizeof c->glove.src, "C0:FF:EE:00:00:10");
  Ping_Client(c.get());
  EXPECT_EQ(next(), "{\"type\":\"raw\"}");
  c->glove.hand = -1;
  Send_Vibro(c.get(), 0, 0);
  EXPECT_EQ(next(), std::string("{\"dst\":\"C0:FF:EE:00:00:10\",\"type\":\"vibration\",\"data\":{\"type\":4,\"dur\":0,\"code\":\"0\"}}") + '\0');
  Send_Vibro(c.get(), 5, 12);
  EXPECT_NE(next().find("\"type\":5,\"dur\":0,\"code\":\"12\""), std::string::npos);
  Send_Exit(c.get());
  EXPECT_EQ(next(), std::string("{\"dst\":\"C0:FF:EE:00:00:10\",\"type\":\"disconnect\"}") + '\0');
  EXPECT_EQ(next(), std::string("{\"dst\":\"C0:FF:EE:00:00:10\",\"type\":\"exit\"}") + '\0');
  Send_Recalibrate(c.get());
  EXPECT_EQ(next(), std::string("{\"dst\":\"C0:FF:EE:00:00:10\",\"type\":\"configure\",\"param\":\"recalibrate\",\"value\":\"1\"}") + '\0');
  net_close(&instance);
  net_close(&c->sock_client);
}

TEST(ConfigFiles, ChannelListAndPick) {
  const std::vector<std::string> eu = Channel_List(863);
  ASSERT_EQ(eu.size(), 40u);
  EXPECT_EQ(eu[0], "0 (863.000 MHz)");
  EXPECT_EQ(eu[39], "39 (867.875 MHz)");
  EXPECT_EQ(Channel_List(902).size(), 208u);
  EXPECT_EQ(Channel_List(2400).size(), 100u);
  EXPECT_EQ(Channel_List(2400)[99], "99 (2499.000 MHz)");
  int last = -100;
  int prev = Pick_Channel(40, &last, 1000);
  EXPECT_EQ(last, prev);
  for (int i = 0; i < 20; ++i) {
    const int p = Pick_Channel(40, &last, 1000 + i);
    EXPECT_GE(std::abs(p - prev), 12);
    prev = p;
  }
}

// A folder laid out like the GUI's own, with its templates, and a VR runtime
// found through the runtime's path file.
class Save_Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    paths_.folder = dir_.Slash() + "gui/";
    paths_.script_dir = dir_.Slash() + "cwd/";
    std::filesystem::create_directories(paths_.folder);
    std::filesystem::create_directories(paths_.script_dir);
    std::ofstream(paths_.folder + "steamvr_template_right.ini") << "# right\nhand right\n";
    vr_ = dir_.Slash() + "runtime";
    std::filesystem::create_directories(vr_ + "/drivers/vorta/conf");
    std::filesystem::create_directories(dir_.Slash() + "config/openvr");
    std::ofstream(dir_.Slash() + "config/openvr/openvrpaths.vrpath")
        << "{\n\t\"config\" : [ \"x\" ],\n\t\"runtime\" : \n\t[\n\t\t\"" << vr_ << "\"\n\t],\n\t\"version\" : 1\n}\n";
    setenv("XDG_CONFIG_HOME", (dir_.Slash() + "config").c_str(), 1);
    conf_ = std::make_unique<CONF_DATA>();
    conf_->devices[0] = Dev(-60, 2, 0, "00:1A:7D:DA:71:13");
    conf_->device_count = 1;
    conf_->selected_device = 0;
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  TempDir dir_{"qx5_gui"};
  GUI_PATHS paths_;
  std::string vr_;
  std::unique_ptr<CONF_DATA> conf_;
};

TEST_F(Save_Rig, RightGloveByTypeOn915) {
  conf_->band = 902;
  conf_->channel_1 = conf_->channel_2 = 4;
  SAVE_CHOICES c;
  c.connect_by_type = true;
  c.connect_by_mac = false;
  const SAVE_RESULT r = Save_Config(conf_.get(), c, paths_, true);
  ASSERT_EQ(r.status, 1) << r.error;
  const std::string name = paths_.folder + "config_data/configuration_right.ini";
  EXPECT_STREQ(conf_->config_path, name.c_str());
  const std::string calib = paths_.folder + "config_data/calibration_00_1A_7D_DA_71_13.dat";
  EXPECT_EQ(Read_Text(name),
            "name VortaQX5\n#MAC 00:1A:7D:DA:71:13\n#usb\nserver 127.0.0.1 53452 0\nserver 127.0.0.1 53452 1\n"
            "client 127.0.0.1 53450\nhand right\nimu_flag 8\nSET_RF 902 FSK 10000 100 200\nSET_CH 4 4 4 4\n"
            "SET_TM 8 -70 -99 0\nsave_calibration 1\ncalibration_file \"" + calib + "\"\ndebug 1\n");
  EXPECT_EQ(conf_->glove.hand, 1);
  EXPECT_EQ(r.log.front(), "Config file " + name + " saved\r\n");
  // The start script runs the programs from the GUI's folder, paths quoted.
  EXPECT_EQ(Read_Text(paths_.script_dir + "start_right.sh"),
            "#!/bin/sh\ncd '" + paths_.folder + "'\n./Vorta_QX5_connector &\nsleep 2\n./Vorta_QX5_processing '/ini=" + name +
                "' /caddr=0.0.0.0\n");
  // The plug-in's file: the engine file first, then the template from the
  // GUI's own folder.
  EXPECT_EQ(Read_Text(vr_ + "/drivers/vorta/conf/connector_2.conf"),
            "qx5_config \"" + name + "\"\n# right\nhand right\n");
  EXPECT_EQ(r.log.back(), "SteamVR driver configured\r\n");
}

TEST(ConfigFiles, KindsAndLinks) {
  struct Row {
    int rssi, type, band;
    bool by_mac;
    const char* want;
  } rows[] = {
      {0, 1, 863, true, "name VortaQX5\nMAC AA:01\nusb\n"},
      {-50, 3, 2400, true, "hand manga\nimu_flag 8\nBLE\nsave_calibration"},
      {-50, 0, 863, false, "client 127.0.0.1 53450\nimu_flag 8\nSET_RF 863 FSK"},
  };
  for (const Row& r : rows) {
    SAVE_CHOICES c;
    c.connect_by_mac = r.by_mac;
    int hand = 5;
    const std::string t = Config_File_Text(Dev(r.rssi, r.type, 0, "AA:01"), c, r.band, 7, 7, "/x/c.dat", &hand);
    EXPECT_NE(t.find(r.want), std::string::npos) << t;
    EXPECT_EQ(hand, r.type == 1 ? -1 : r.type == 2 ? 1 : 0);
    if (r.rssi == 0 || r.band > 2000) {
      EXPECT_EQ(t.find("SET_"), std::string::npos) << t;
    }
  }
}

TEST_F(Save_Rig, ByAddressKeepsAndReplaces) {
  SAVE_CHOICES c;
  const std::string name = paths_.folder + "config_data/configuration_00_1A_7D_DA_71_13.ini";
  const std::string calib = paths_.folder + "config_data/calibration_00_1A_7D_DA_71_13.dat";
  ASSERT_EQ(Save_Config(conf_.get(), c, paths_, true).status, 1);
  EXPECT_EQ(Read_Text(name).find("name VortaQX5\nMAC 00:1A:7D:DA:71:13\n"), 0u);
  // Run without recalibration: the file and the calibration stay.
  std::ofstream(calib) << "cal";
  std::ofstream(name) << "mine";
  ASSERT_EQ(Save_Config(conf_.get(), c, paths_, false).status, 1);
  EXPECT_EQ(Read_Text(name), "mine");
  EXPECT_EQ(Read_Text(calib), "cal");
  // A fresh save takes the calibration away, once the file is written.
  ASSERT_EQ(Save_Config(conf_.get(), c, paths_, true).status, 1);
  EXPECT_FALSE(std::filesystem::exists(calib));
}

TEST_F(Save_Rig, FailedSaveKeepsCalibrationAndReportsIt) {
  SAVE_CHOICES c;
  const std::string calib = paths_.folder + "config_data/calibration_00_1A_7D_DA_71_13.dat";
  ASSERT_EQ(Save_Config(conf_.get(), c, paths_, true).status, 1);
  std::ofstream(calib) << "cal";
  // The configuration file's place is taken by a folder: it cannot be written.
  const std::string name = paths_.folder + "config_data/configuration_00_1A_7D_DA_71_13.ini";
  std::filesystem::remove(name);
  std::filesystem::create_directories(name + "/x");
  const SAVE_RESULT r = Save_Config(conf_.get(), c, paths_, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "Can't open config file " + name + " for writing");
  EXPECT_EQ(Read_Text(calib), "cal");

  conf_->selected_device = -1;
  const SAVE_RESULT none = Save_Config(conf_.get(), c, paths_, true);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.error, "No device selected");
}

// The addresses go into the "server" and "client" lines as typed: a host
// name the system resolves ("localhost") is written as it is, for the
// processing program to resolve; text that is no address is refused by
// name and nothing is written.
TEST_F(Save_Rig, AddressesAreDottedOrAHostNameAndAnythingElseWritesNothing) {
  const std::string name = paths_.folder + "config_data/configuration_00_1A_7D_DA_71_13.ini";
  SAVE_CHOICES c;
  c.connector_ip = "localhost";
  c.json_ip = "localhost";
  ASSERT_EQ(Save_Config(conf_.get(), c, paths_, true).status, 1);
  const std::string text = Read_Text(name);
  EXPECT_NE(text.find("\nserver localhost 53452 0\nserver localhost 53452 1\nclient localhost 53450\n"),
            std::string::npos)
      << text;
  std::filesystem::remove(name);
  // A resolver that does not answer holds the save (on the window's
  // thread) within its bound only.
  Stalled_Resolver resolver;
  for (const char* bad : {"999.1.1.1", "1.2.3", "", "no.such.host.invalid", "save.stalled.invalid"}) {
    for (bool connector : {true, false}) {
      SCOPED_TRACE(std::string(bad) + (connector ? " connector" : " instance"));
      SAVE_CHOICES b;
      (connector ? b.connector_ip : b.json_ip) = bad;
      const SAVE_RESULT r = Save_Config(conf_.get(), b, paths_, true);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.error.find(std::string(connector ? "Connector" : "Instance") + " address " + bad + " refused: "), 0u)
          << r.error;
      EXPECT_FALSE(std::filesystem::exists(name));
    }
  }
  EXPECT_TRUE(resolver.Asked(1, 0));
  EXPECT_FALSE(resolver.Waited_Out());
}

// In a shared folder someone else may plant links under the names a writer
// of "X.new" would use: every file is written through a new file of its own,
// so the links and what they point at stay as they were.
TEST_F(Save_Rig, PlantedLinksAreNotWrittenThrough) {
  const std::string victim = dir_.Slash() + "victim";
  std::ofstream(victim) << "keep";
  chmod(victim.c_str(), 0600);
  const std::string config = paths_.folder + "config_data/configuration_right.ini";
  const std::string script = paths_.script_dir + "start_right.sh";
  const std::string plugin = vr_ + "/drivers/vorta/conf/connector_2.conf";
  std::filesystem::create_directories(paths_.folder + "config_data");
  for (const std::string& f : {config, script, plugin}) std::filesystem::create_symlink(victim, f + ".new");
  SAVE_CHOICES c;
  c.connect_by_type = true;
  ASSERT_EQ(Save_Config(conf_.get(), c, paths_, true).status, 1);
  EXPECT_EQ(Read_Text(victim), "keep");
  struct stat st{};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const std::string& f : {config, script, plugin}) {
    EXPECT_TRUE(std::filesystem::is_symlink(f + ".new")) << f;
    EXPECT_FALSE(std::filesystem::is_symlink(f)) << f;
    EXPECT_EQ(Read_Text(f).empty(), false) << f;
  }
  // Nothing of the writes is left beside them.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(paths_.script_dir)) left += e.path() != script && e.path() != script + ".new";
  EXPECT_EQ(left, 0u);
}

// Every file gets what the user's umask leaves, from the start: the script
// stays runnable by its owner, the rest readable.
TEST_F(Save_Rig, ModesFollowTheUmask) {
  struct Row {
    mode_t mask, script, file, folder;
  } rows[] = {{022, 0755, 0644, 0755}, {027, 0750, 0640, 0750}, {077, 0700, 0600, 0700}, {002, 0775, 0664, 0775}};
  const std::string config = paths_.folder + "config_data/configuration_right.ini";
  const std::string script = paths_.script_dir + "start_right.sh";
  const std::string plugin = vr_ + "/drivers/vorta/conf/connector_2.conf";
  SAVE_CHOICES c;
  c.connect_by_type = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mask);
    std::filesystem::remove_all(paths_.folder + "config_data");
    const mode_t old = umask(r.mask);
    const int status = Save_Config(conf_.get(), c, paths_, true).status;
    umask(old);
    ASSERT_EQ(status, 1);
    for (const auto& [f, want] : {std::pair<std::string, mode_t>{script, r.script}, {config, r.file}, {plugin, r.file},
                                  {paths_.folder + "config_data", r.folder}}) {
      struct stat st{};
      ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, want) << f;
    }
  }
}

TEST_F(Save_Rig, TemplateOnlyFromTheProgramsFolder) {
  // A template in the working folder is not the program's: no plug-in file.
  std::filesystem::remove(paths_.folder + "steamvr_template_right.ini");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(paths_.script_dir);
  std::ofstream("steamvr_template_right.ini") << "hand right\n";
  EXPECT_EQ(Configure_Steam_VR(paths_.folder, 2, "/c.ini"), 0);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(vr_ + "/drivers/vorta/conf/connector_2.conf"));
  EXPECT_EQ(Configure_Steam_VR(paths_.folder, 3, "/c.ini"), 0);
}

TEST(HandView, GeometryAsADisplayList) {
  GLOVE_DATA g;
  g.hand = 1;
  g.calibrated = 2;
  for (int& f : g.imu_frames_last) f = 1;
  g.imu_frames_last[3] = 0;  // the index sensor delivered nothing
  std::vector<DRAW_ITEM> items = Glove_View(g, 1, 300, 300);
  // Palm 6 lines + 6 circles, wrist 4 + 4, five fingers 3 + 3 each.
  ASSERT_EQ(items.size(), 12u + 8u + 30u);
  // The palm's third point, (4, -10, 0) turned by the view to (5.6, 9.2, 0).
  EXPECT_NEAR(items[2].x2, 131.29f, 0.01f);
  EXPECT_NEAR(items[2].y2, 105.60f, 0.01f);
  EXPECT_TRUE(items[3].circle);
  EXPECT_EQ(items[3].d, 12);
  EXPECT_EQ(items[12].pen, Pen::kGreen);
  EXPECT_EQ(items[20].pen, Pen::kRed);   // finger 0 of a right hand: the index
  EXPECT_EQ(items[26].pen, Pen::kAqua);
  g.hand = -1;
  items = Glove_View(g, 1, 300, 300);
  EXPECT_EQ(items[20].pen, Pen::kAqua);
  EXPECT_EQ(items[38].pen, Pen::kRed);   // finger 3 of a left hand
  g.hand = 0;
  items = Glove_View(g, 1, 300, 300);
  EXPECT_EQ(items[38].pen, Pen::kAqua);
  // Not calibrated, or no client: the picture shows instead.
  g.calibrated = 1.5;
  EXPECT_TRUE(Glove_View(g, 1, 300, 300).empty());
  g.calibrated = 2;
  EXPECT_TRUE(Glove_View(g, 0, 300, 300).empty());
}

TEST(HandView, TrailShrinksWhenTheTipStops) {
  GLOVE_DATA g;
  std::vector<DRAW_ITEM> items;
  for (int i = 0; i < 40; ++i) items = Trail_View(&g, 150, 120);
  ASSERT_EQ(items.size(), 19u);
  const double first = std::fabs(g.tip_trail[0].y);
  for (int i = 0; i < 200; ++i) items = Trail_View(&g, 150, 120);
  EXPECT_LT(std::fabs(g.tip_trail[0].y), first / 10);
  EXPECT_NEAR(g.tip_trail[0].y, g.tip_trail[1].y * 49 / 50, 1e-9);
  EXPECT_EQ(items[18].x2, 75);
}

}  // namespace
