// The configurator's window under one desktop's fonts: FONTCONFIG_FILE names
// a configuration that offers only the faces QX5_TEST_FONTS lists (the
// window's face, then the sensor table's), and every text of the window
// shows whole with the longest each control gets. Run once for each face of
// the window's own list that a desktop may have.
#include <QApplication>
#include <QtTest/QtTest>

#include <cstdlib>

#include "glove_client.h"
#include "main_form.h"
#include "support/files.h"
#include "texts_cut_off.h"

class Gui_Fonts_Test : public QObject {
  Q_OBJECT

 private:
  TempDir root_{"qx5_gui_fonts"};
  GUI_PATHS paths_;

 private slots:
  void initTestCase() {
    QVERIFY(!root_.path.empty());
    paths_.folder = root_.Slash();
    paths_.script_dir = root_.Slash();
  }

  // The faces in force are the ones the configuration offers, so the cases
  // below measure them and no other.
  void facesInForce() {
    const QString want = qEnvironmentVariable("QX5_TEST_FONTS");
    if (want.isEmpty()) QSKIP("no faces named: the desktop's own fonts");
    const QStringList faces = want.split(',');
    QCOMPARE(faces.size(), 2);
    main_form f(paths_);
    QCOMPARE(QFontInfo(f.font()).family(), faces[0]);
    QCOMPARE(QFontInfo(f.label_IMU[0]->font()).family(), faces[1]);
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
    // An address of the box's widest hexadecimal digit.
    {
      const QFontMetrics m(f.textBox_MAC->font());
      QChar widest = '0';
      for (const QChar c : QString("0123456789ABCDEF"))
        if (m.horizontalAdvance(c) > m.horizontalAdvance(widest)) widest = c;
      QStringList pairs;
      for (int i = 0; i < 6; ++i) pairs << QString(2, widest);
      f.textBox_MAC->setText(pairs.join(':'));
    }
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
    // A picture of the window in these faces, to look at.
    const QString face = QFontInfo(f.font()).family().remove(' ');
    f.grab().save(QString(SCREENSHOT_DIR) + "/gui_fonts_" + face + ".png");
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("\n")));
    // The sensor table keeps a fixed-width face, at 8.25 pt where the
    // narrow one is there.
    const QFontInfo table(f.label_IMU[1]->font());
    QVERIFY(table.fixedPitch());
    if (table.family() == "Inconsolata") QVERIFY(f.label_IMU[1]->font().pointSizeF() >= 8.25);
  }

};

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  Gui_Fonts_Test t;
  return QTest::qExec(&t, argc, argv);
}

#include "gui_fonts_test.moc"
