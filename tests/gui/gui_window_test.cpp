// The configurator's window (offscreen) against a live connector core with
// the simulated radio dongle on a pseudo-terminal, and against processing
// programs: the one the window launches, and one on the simulated glove.
// Ends with a screenshot of the window with the moving hand.
#include <QApplication>
#include <QClipboard>
#include <QtTest/QtTest>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "connector/connector_rig.h"
#include "glove_client.h"
#include "hand_view.h"
#include "main_form.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/stalled_resolver.h"
#include "support/udp_client.h"
#include "texts_cut_off.h"
#include "window_registry.h"

namespace {

// Processes whose command line names path: the programs the window started
// for this test, ended by their ids when it is over.
void End_Programs_Under(const std::string& path) {
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string cmd = Read_Text("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmd)
      if (c == 0) c = ' ';
    if (cmd.find(path) != std::string::npos) kill(pid, SIGKILL);
  }
  closedir(d);
}

}  // namespace

class Gui_Window_Test : public QObject {
  Q_OBJECT

 private:
  TempDir root_{"qx5_gui_window"};
  GUI_PATHS paths_;
  std::string runtime_;
  int connector_port_ = 0;
  int window_ = -1;
  std::unique_ptr<Pty_Dongle> dongle_;
  std::unique_ptr<main_form> form_;
  Child_Process glove_;
  Child_Process processing_;

 private slots:
  void initTestCase() {
    QVERIFY(!root_.path.empty());
    const std::string r = root_.Slash();
    // The window registry, the VR runtime's path file and the GUI's folder
    // all inside this test's folder.
    mkdir((r + "windows").c_str(), 0700);
    setenv("QX5_WINDOW_DIR", (r + "windows").c_str(), 1);
    runtime_ = r + "runtime";
    std::filesystem::create_directories(runtime_ + "/drivers/vorta/conf");
    std::filesystem::create_directories(r + "config/openvr");
    std::ofstream(r + "config/openvr/openvrpaths.vrpath") << "{ \"runtime\" : [ \"" << runtime_ << "\" ] }\n";
    setenv("XDG_CONFIG_HOME", (r + "config").c_str(), 1);
    paths_.folder = r + "gui/";
    paths_.script_dir = r + "cwd/";
    std::filesystem::create_directories(paths_.folder);
    std::filesystem::create_directories(paths_.script_dir);
    std::filesystem::create_symlink(PROCESSING_PROGRAM, paths_.folder + "Vorta_QX5_processing");
    for (const char* t : {"steamvr_template_left.ini", "steamvr_template_right.ini"})
      std::filesystem::copy_file(std::string(GUI_SOURCE_DIR) + "/" + t, paths_.folder + t);

    // The connector's core on a port of its own, the dongle with two gloves
    // attached to its first slot, its window announcing the port.
    ignore_broken_pipe();
    Init_Device_Slots();
    connector_port_ = Free_Port();
    QVERIFY(connector_port_ > 0);
    QCOMPARE(Start_Connector_Service(net_loopback(), connector_port_), 0);
    dongle_ = std::make_unique<Pty_Dongle>();
    QVERIFY(dongle_->Start());
    QCOMPARE(Attach_COM_Device(dongle_->slave), 0);
    QVERIFY(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
    char title[100];
    snprintf(title, sizeof title, "Vorta_QX5_connector 0100007f %d", connector_port_);
    window_ = window_register("Vorta_QX5_connector", title);
    QVERIFY(window_ >= 0);

    form_ = std::make_unique<main_form>(paths_);
    // The port box names a port nobody serves: the window finds the
    // connector through its window title.
    const int dead = Free_Port();
    form_->connector_ip_port_txt->setText(QString::number(dead));
    QVERIFY(form_->Start());
    form_->show();
  }

  void adaptersListedAndGlovesFound() {
    QTRY_COMPARE_WITH_TIMEOUT(form_->button_connect->text(), QString("Disconnect"), 10000);
    QCOMPARE(form_->connector_ip_port_txt->text(), QString::number(connector_port_));
    QCOMPARE(form_->connector_ip_addr_txt->text(), QString("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(form_->devices_groupBox->isEnabled(), 40000);
    QCOMPARE(form_->devices_checkedListBox->count(), 2);
    QCOMPARE(form_->devices_checkedListBox->item(0)->text(),
             QString("QX5_R0 (R) C0:FF:EE:00:00:10 rssi=-55 bat=90 fw=0103 (RF) (0)"));
    QVERIFY(form_->devices_checkedListBox->item(1)->text().startsWith("QX5_L1 (L) C0:FF:EE:00:00:11 rssi=-70"));
    QCOMPARE(form_->toolStripStatusLabel1->text(), QString("Scanned"));
    QVERIFY(form_->textBox_info->toPlainText().contains("Found QX5_R0 (R) C0:FF:EE:00:00:10"));
    QCOMPARE(form_->button_rescan->text(), QString("Rescan"));
    QVERIFY(form_->button_rescan->isEnabled());
  }

  void filesWritten() {
    form_->devices_checkedListBox->setCurrentRow(1);  // the left glove
    QCOMPARE(form_->json_port_text->text(), QString("53451"));
    QCOMPARE(form_->mirror_port_text->text(), QString("53450"));
    form_->devices_checkedListBox->setCurrentRow(0);  // the right glove
    QCOMPARE(form_->textBox_MAC->text(), QString("C0:FF:EE:00:00:10"));
    // A click copies the address; the log says so only when the clipboard
    // took it.
    const QString copied = "Address C0:FF:EE:00:00:10 copied to clipboard";
    QTest::mouseClick(form_->textBox_MAC, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QString("C0:FF:EE:00:00:10"));
    QCOMPARE(form_->textBox_info->toPlainText().count(copied), 1);
    form_->put_on_clipboard = [](const QString&) { return false; };
    QTest::mouseClick(form_->textBox_MAC, Qt::LeftButton);
    QCOMPARE(form_->textBox_info->toPlainText().count(copied), 1);
    form_->put_on_clipboard = &main_form::Clipboard_Take;
    QCOMPARE(form_->json_port_text->text(), QString("53450"));
    QVERIFY(form_->configuration_groupBox->isEnabled());
    QVERIFY(form_->radio_groupBox->isEnabled());
    QCOMPARE(form_->channels_comboBox->count(), 40);
    form_->connect_by_type_Button->setChecked(true);
    form_->radioButton_915->setChecked(true);
    QCOMPARE(form_->channels_comboBox->count(), 208);
    form_->button_config->click();
    const std::string name = paths_.folder + "config_data/configuration_right.ini";
    const std::string text = Read_Text(name);
    QVERIFY2(text.find("name VortaQX5\n#MAC C0:FF:EE:00:00:10\n#usb\nserver 127.0.0.1 " +
                       std::to_string(connector_port_) + " 0\n") == 0,
             text.c_str());
    QVERIFY(text.find("hand right\nimu_flag 8\nSET_RF 902 FSK 10000 100 200\nSET_CH 4 4 4 4\n") != std::string::npos);
    QVERIFY(Read_Text(runtime_ + "/drivers/vorta/conf/connector_2.conf").find("qx5_config \"" + name + "\"\n") == 0);
    QVERIFY(Read_Text(paths_.script_dir + "start_right.sh").find("./Vorta_QX5_processing '/ini=" + name) != std::string::npos);
    QVERIFY(form_->textBox_info->toPlainText().contains(QString::fromStdString("Config file " + name + " saved")));
  }

  // Launch writes the file and starts the processing program on it; the
  // window sees it answer, and "Disconnect glove" ends it again, which the
  // window notices from its silence.
  void launchAndDisconnect() {
    const int port = Free_Port();
    QVERIFY(port > 0);
    form_->connect_by_MAC_Button->setChecked(true);
    form_->json_port_text->setText(QString::number(port));
    // Whatever answered on the default port before is forgotten first.
    QTRY_COMPARE_WITH_TIMEOUT(form_->conf()->client_active.load(), 0, 5000);
    form_->button_launch->click();
    QTRY_VERIFY_WITH_TIMEOUT(form_->textBox_info->toPlainText().contains("Launch \"Vorta_QX5_processing /ini="), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(form_->label_client_state->text(), QString("client : connected"), 15000);
    QCOMPARE(form_->button_launch->text(), QString("Disconnect glove"));
    QCOMPARE(form_->button_run->text(), QString("Recalibrate"));
    form_->button_launch->click();
    QTRY_COMPARE_WITH_TIMEOUT(form_->label_client_state->text(), QString("client : disconnected"), 5000);
    QCOMPARE(form_->button_launch->text(), QString("Save config && calibrate"));
  }

  void noLaunchWithoutASavedFile() {
    // A configuration file that cannot be written: nothing is launched.
    const std::string name = paths_.folder + "config_data/configuration_C0_FF_EE_00_00_10.ini";
    std::filesystem::remove(name);
    std::filesystem::create_directories(name + "/blocked");
    const int before = form_->message_log.size();
    const int launches = form_->textBox_info->toPlainText().count("Launch \"Vorta_QX5_processing");
    form_->button_launch->click();
    QTest::qWait(800);
    QCOMPARE(form_->message_log.size(), before + 1);
    QCOMPARE(form_->message_log.last(), QString::fromStdString("Can't open config file " + name + " for writing"));
    QCOMPARE(form_->textBox_info->toPlainText().count("Launch \"Vorta_QX5_processing"), launches);
    std::filesystem::remove_all(name);
  }

  void handMoving() {
    const std::string link = root_.Slash() + "glove";
    QVERIFY(glove_.Start(GLOVE_SIM_PROGRAM, {"wired", "--link", link, "--script", "demo", "--warm"}));
    QVERIFY(Eventually([&] { return std::filesystem::is_symlink(link); }, 5000));
    const int port = Free_Port();
    QVERIFY(processing_.Start(PROCESSING_PROGRAM, {"/com=" + link, "/cport=" + std::to_string(port), "/name=gui"}));
    form_->json_port_text->setText(QString::number(port));
    Test_Udp_Client asker(port);
    // In COM mode the instance opens the glove once a client asks for it.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          asker.Send("{\"type\":\"connect\"}");
          Conf_Guard g(form_->conf()->conf_mutex);
          return form_->conf()->glove.calibrated >= 2 && form_->conf()->glove.mode > 1;
        }(),
        30000);
    QTRY_VERIFY_WITH_TIMEOUT(form_->panel_glove->isEnabled(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(form_->label_state_glove->text(), QString("Glove is connected & ready"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(form_->label_IMU[1]->text().startsWith("A0:"), 5000);
    QVERIFY(form_->label_IMU[0]->text().contains("Central     Wrist"));

    // The hand moves: the wire model drawn now differs from the one a moment
    // later.
    auto snapshot = [&] {
      Conf_Guard g(form_->conf()->conf_mutex);
      return Glove_View(form_->conf()->glove, 1, 298, 298);
    };
    const std::vector<DRAW_ITEM> a = snapshot();
    QCOMPARE(static_cast<int>(a.size()), 50);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          const std::vector<DRAW_ITEM> b = snapshot();
          float moved = 0;
          for (size_t i = 0; i < b.size() && i < a.size(); ++i) moved += std::fabs(b[i].x2 - a[i].x2) + std::fabs(b[i].y2 - a[i].y2);
          return moved > 20;
        }(),
        10000);
    // The picture is taken once the trail view has caught up with the
    // fingertip and the fingers move again (the glove's script loops every
    // 12 s), so the trail shows their path; at most 20 s later it is taken
    // whatever the trail shows.
    const uint64_t end = Deadline_Ms(20000);
    while (monotonic_us() < end) {
      QTest::qWait(50);
      Conf_Guard g(form_->conf()->conf_mutex);
      const S_VECT* t = form_->conf()->glove.tip_trail;
      double path = 0;
      for (int i = 1; i < kTrailLength; ++i) path += std::fabs(t[i].x - t[i - 1].x) * 20 + std::fabs(t[i].y - t[i - 1].y) * 30;
      if (std::fabs(t[0].y) * 30 < 40 && std::fabs(t[0].x) * 20 < 50 && path > 40) break;
    }
    // Every text of the live window shows whole.
    const QStringList cut = Texts_Cut_Off(form_.get());
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("\n")));
    const QString shot = QString(SCREENSHOT_DIR) + "/gui_main_window.png";
    QVERIFY(form_->grab().save(shot));
    qInfo("screenshot: %s", qPrintable(shot));
  }

  // The lines a worker writes every cycle while no connector answers (a
  // minute is 200 cycles) fill the box only up to its bound; the newest
  // line is the last.
  void logBoxStaysBounded() {
    main_form f(paths_);
    GUI_VIEW* view = f.shared()->view;
    for (int i = 0; i < 10 * 200; ++i) {
      view->Log("Retrieve list from server...\r\n");
      view->Log(i + 1 < 10 * 200 ? "Server is not available\r\n" : "Server is not available (last)\r\n");
    }
    QTRY_VERIFY_WITH_TIMEOUT(f.textBox_info->toPlainText().endsWith("Server is not available (last)\n"), 5000);
    QVERIFY(f.textBox_info->document()->blockCount() <= kLogLinesMax);
    QVERIFY(f.textBox_info->toPlainText().size() < kLogLinesMax * 30);
    QVERIFY(f.textBox_info->toPlainText().endsWith("Retrieve list from server...\nServer is not available (last)\n"));
  }

  // "localhost" in the address box reaches the connector on 127.0.0.1;
  // text that is no address is refused by name in the log box, and the
  // window stays ready to connect.
  void hostNameInTheAddressBox() {
    auto f = std::make_unique<main_form>(paths_);
    f->connector_ip_addr_txt->setText("localhost");
    f->connector_ip_port_txt->setText(QString::number(connector_port_));
    QVERIFY(f->Start());
    f->show();
    QTRY_COMPARE_WITH_TIMEOUT(f->button_connect->text(), QString("Disconnect"), 10000);
    QCOMPARE(f->connector_ip_addr_txt->text(), QString("localhost"));
    QVERIFY(f->message_log.isEmpty());
    f->close();

    auto g = std::make_unique<main_form>(paths_);
    g->connector_ip_addr_txt->setText("999.1.1.1");
    g->connector_ip_port_txt->setText(QString::number(connector_port_));
    QVERIFY(g->Start());
    g->show();
    QTRY_VERIFY_WITH_TIMEOUT(g->textBox_info->toPlainText().contains("Connector address 999.1.1.1 refused: "), 5000);
    QCOMPARE(g->button_connect->text(), QString("Connect"));
    g->close();
  }

  // A resolver that does not answer: the connector's address and the
  // instance's are looked up off the window's thread (the test runs on it:
  // it would be held inside the lookup), and each is refused by name once
  // the lookup gives up.
  void aSlowResolverNeverHoldsTheWindow() {
    Stalled_Resolver resolver;
    auto f = std::make_unique<main_form>(paths_);
    f->connector_ip_addr_txt->setText("c.stalled.invalid");
    f->connector_ip_port_txt->setText(QString::number(connector_port_));
    QVERIFY(f->Start());
    f->show();
    QVERIFY(resolver.Asked(1, 10000));
    f->json_ip_text->setText("i.stalled.invalid");
    emit f->json_ip_text->editingFinished();
    QVERIFY(resolver.Asked(2, 10000));
    for (const std::thread::id& t : resolver.Threads()) QVERIFY(t != std::this_thread::get_id());
    QTRY_VERIFY2_WITH_TIMEOUT(f->textBox_info->toPlainText().contains(
                                  "Connector address c.stalled.invalid refused: the system's resolver did not "
                                  "answer in time"),
                              f->textBox_info->toPlainText().toLatin1().constData(), 15000);
    QCOMPARE(f->button_connect->text(), QString("Connect"));
    QTRY_VERIFY_WITH_TIMEOUT(f->textBox_info->toPlainText().contains("Instance address i.stalled.invalid refused: "),
                             15000);
    QVERIFY(!resolver.Waited_Out());
    f->close();
  }

  // Connecting to another connector: the list and the status of the one
  // before go at once (greyed and kept only while disconnected).
  void anotherConnectorForgetsTheGlovesBefore() {
    QCOMPARE(form_->devices_checkedListBox->count(), 2);
    QCOMPARE(form_->toolStripStatusLabel1->text(), QString("Scanned"));
    form_->button_connect->click();  // Disconnect
    QCOMPARE(form_->button_connect->text(), QString("Connect"));
    QCOMPARE(form_->devices_checkedListBox->count(), 2);
    form_->connector_ip_addr_txt->setText("127.0.0.2");
    form_->connector_ip_port_txt->setText(QString::number(Free_Port()));
    form_->button_connect->click();
    QTRY_COMPARE_WITH_TIMEOUT(form_->devices_checkedListBox->count(), 0, 10000);
    QCOMPARE(form_->toolStripStatusLabel1->text(), QString(""));
    QTRY_VERIFY_WITH_TIMEOUT(!form_->message_log.isEmpty() &&
                                 form_->message_log.last().startsWith("Vorta QX5 connector is not answering on host 127.0.0.2"),
                             10000);
  }

  // A message box of a worker open while the window closes: the workers
  // still end within the bound.
  void closingWhileAMessageBoxIsOpen() {
    auto f = std::make_unique<main_form>(paths_);
    f->connector_ip_addr_txt->setText("127.0.0.2");
    f->connector_ip_port_txt->setText(QString::number(Free_Port()));
    QVERIFY(f->Start());
    f->show();
    QTRY_VERIFY_WITH_TIMEOUT(!f->message_log.isEmpty(), 5000);
    QVERIFY(f->message_log.last().startsWith("Vorta QX5 connector is not answering on host 127.0.0.2 port"));
    f->devices_checkedListBox->addItem("x");
    const uint64_t t0 = monotonic_us();
    f->close();
    QVERIFY(monotonic_us() - t0 < 1600000);
    QCOMPARE(f->conf()->run_counter.load(), -2);
  }

  void cleanupTestCase() {
    if (form_) form_->close();
    form_.reset();
    processing_.Kill();
    glove_.Kill();
    End_Programs_Under(root_.path.string());
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot(i);
    Eventually([] { return Slot_Threads_Running() == 0; }, 10000);
    Stop_Connector_Service();
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot_Pipe(i);
    dongle_.reset();
    window_unregister(window_);
  }
};

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  Gui_Window_Test t;
  return QTest::qExec(&t, argc, argv);
}

#include "gui_window_test.moc"
