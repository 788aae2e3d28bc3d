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

#include "connector/connector_rig.h"
#include "glove_client.h"
#include "hand_view.h"
#include "main_form.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/udp_client.h"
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

// The text a button or a group box shows: "&&" is one "&", a single "&"
// marks a mnemonic and is not drawn.
QString Shown(QString t) {
  t.replace("&&", QString(QChar(1)));
  t.remove('&');
  t.replace(QChar(1), '&');
  return t;
}

// A control as a message names it: its object name, else its class.
QString Name_Of(const QWidget* w) {
  return w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName();
}

// Every text of the window that does not show whole: wider than the room
// its control gives it, reaching out of a control that holds it, or lying
// under a control beside it. One line per text cut off.
QStringList Texts_Cut_Off(QWidget* root) {
  QStringList cut;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || !w->parentWidget()) continue;
    QStyle* st = w->style();
    const QFontMetrics fm(w->font());
    struct Text {
      QString text;
      QRect room;  // where the control draws it, in w's coordinates
    };
    std::vector<Text> texts;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      texts.push_back({l->text(), l->contentsRect()});
    } else if (auto* r = qobject_cast<QRadioButton*>(w)) {
      QStyleOptionButton o;
      o.initFrom(r);
      o.text = r->text();
      texts.push_back({Shown(r->text()), st->subElementRect(QStyle::SE_RadioButtonContents, &o, r)});
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton o;
      o.initFrom(b);
      o.text = b->text();
      const QRect c = st->subElementRect(QStyle::SE_PushButtonContents, &o, b);
      texts.push_back({Shown(b->text()), c.adjusted(2, 0, -2, 0)});
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      texts.push_back({Shown(g->title()), g->rect().adjusted(8, 0, -8, 0)});
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // The frame and the edit's own margin on each side.
      texts.push_back({e->text(), e->rect().adjusted(4, 0, -4, 0)});
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      QStyleOptionComboBox o;
      o.initFrom(c);
      o.editable = c->isEditable();
      const QRect field = st->subControlRect(QStyle::CC_ComboBox, &o, QStyle::SC_ComboBoxEditField, c).adjusted(1, 0, -1, 0);
      for (int i = 0; i < c->count(); ++i) texts.push_back({c->itemText(i), field});
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      const QRect view = list->viewport()->geometry().adjusted(2, 0, -2, 0);
      for (int i = 0; i < list->count(); ++i) texts.push_back({list->item(i)->text(), view});
    }
    for (const Text& t : texts) {
      if (t.text.trimmed().isEmpty()) continue;
      const int need = fm.horizontalAdvance(t.text);
      auto fail = [&](const QString& why) {
        const QFontInfo fi(w->font());
        cut << QString("%1 \"%2\" (%3 %4 px): %5")
                   .arg(Name_Of(w), t.text, fi.family())
                   .arg(fi.pixelSize())
                   .arg(why);
      };
      if (need > t.room.width()) {
        fail(QString("needs %1 px, has %2").arg(need).arg(t.room.width()));
        continue;
      }
      // Where the text is drawn (left-aligned, as wide as it needs), in the
      // parent's coordinates: inside every control that holds it, under none
      // beside it.
      const bool centred = qobject_cast<QPushButton*>(w) != nullptr;
      QRect drawn(t.room.left() + (centred ? (t.room.width() - need) / 2 : 0), t.room.top(), need, t.room.height());
      if (qobject_cast<QGroupBox*>(w)) drawn.setHeight(fm.height());
      QRect in_parent = drawn.translated(w->pos());
      for (QWidget* sib : w->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (sib != w && sib->isVisibleTo(root) && sib->geometry().intersects(in_parent) &&
            !qobject_cast<QGroupBox*>(w) && !qobject_cast<QGroupBox*>(sib))
          fail(QString("lies under %1").arg(Name_Of(sib)));
      }
      QRect r = drawn;
      for (QWidget* a = w; a->parentWidget() && a != root; a = a->parentWidget()) {
        r.translate(a->pos());
        if (!a->parentWidget()->rect().contains(r)) {
          fail(QString("reaches out of %1").arg(Name_Of(a->parentWidget())));
          break;
        }
      }
    }
  }
  return cut;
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

  // Every text of the window shows whole, with the longest each control
  // gets: every caption of the buttons, every state text, the info lines and
  // sensor rows at their usual widest, every channel of every band and every
  // effect.
  void textsFitTheirControls() {
    main_form f(paths_);
    // The channel list waits for a scan, a selection or a band choice.
    QCOMPARE(f.channels_comboBox->count(), 0);
    QCOMPARE(f.label_client_state->text().trimmed(), QString());
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QStringList cut;
    auto check = [&] { cut << Texts_Cut_Off(&f); };
    GLOVE_DATA g;
    g.g_rssi = g.h_rssi = -99;
    g.temperature = 25;
    g.v_b = 4.13;
    g.v_p = 5;
    g.frames_rx = g.frames_tx = 200;
    g.m1 = S_VECT{-354, -134, -260};
    g.grv = S_VECT{-2.4, -0.2, -9.4};
    g.lia = S_VECT{-1.2, -0.3, -0.4};
    g.imu0_vect = S_VECT{-9.9, -9.9, -9.9};
    g.imu0_quat = S_QUAT{0.5, -0.5, -0.5, -0.5};
    for (int s = 1; s < 9; ++s) g.imu_a[s] = g.imu_b[s] = S_VECT{-99999.9, -99999.9, -99999.9};
    f.label_info1->setText(QString::fromStdString(Info_Line_1(g)));
    f.label_info2->setText(QString::fromStdString(Info_Line_2(g)));
    for (int r = 0; r < 7; ++r) f.label_IMU[r]->setText(QString::fromStdString(Sensor_Row(g, r)));
    f.label_battery->setText("Battery : 100%");
    f.textBox_MAC->setText("C0:FF:EE:00:00:10");
    f.connector_ip_addr_txt->setText("192.168.100.200");
    f.json_ip_text->setText("192.168.100.200");
    f.devices_checkedListBox->addItem("QX5_R0 (R) C0:FF:EE:00:00:10 rssi=-100 bat=100 fw=0103 (BLE) (31)");
    f.toolStripStatusLabel1->setText("No QX5 devices found");
    for (QRadioButton* band : {f.radioButton_915, f.radioButton_2400, f.radioButton_868}) {
      band->setChecked(true);
      check();
    }
    for (int i = 0; i < 3; ++i) {
      f.button_connect->setText(Connect_Caption(i));
      f.button_rescan->setText(Rescan_Caption(i % 2));
      f.button_launch->setText(i % 2 ? "Disconnect glove" : "Save config && calibrate");
      f.button_run->setText(i % 2 ? "Recalibrate" : "Run, no recalibration");
      f.label_client_state->setText(i % 2 ? "client : connected" : "client : disconnected");
      check();
    }
    for (const char* t : {"Glove is not connected", "Connecting to glove...", "Place palm on the table and stay calm",
                          "Raise your hand as shown on picture", "Glove is connected & ready"}) {
      f.label_state_glove->setText(t);
      check();
    }
    cut.removeDuplicates();
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("\n")));
    // The sensor table keeps the fixed-width 8.25 pt where it fits (the
    // narrow face is installed with the build's packages).
    QVERIFY(QFontInfo(f.label_IMU[1]->font()).fixedPitch());
    QVERIFY2(f.label_IMU[1]->font().pointSizeF() >= 8.25, qPrintable(QFontInfo(f.label_IMU[1]->font()).family()));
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
