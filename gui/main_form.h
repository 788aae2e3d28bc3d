#pragma once
// The configurator's main window. Its handlers run on the window thread;
// the two workers reach it only through Window_View, which queues each
// change onto the window thread and drops it once the window is gone.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "config_files.h"
#include "gui_records.h"
#include "workers.h"

class Window_View;

// A picture box: a framed area painted by a callback.
class Paint_Box : public QFrame {
 public:
  Paint_Box(QWidget* parent, std::function<void(QPainter&, const QRect&)> paint);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void(QPainter&, const QRect&)> paint_;
};

// Lines the log box keeps; older ones are dropped.
constexpr int kLogLinesMax = 1000;

class main_form : public QWidget {
 public:
  // paths: the GUI's own folder (programs, template, config_data) and where
  // the start script goes.
  explicit main_form(const GUI_PATHS& paths);
  ~main_form() override;

  // Makes the sockets and starts both workers; false when a socket cannot
  // be made.
  bool Start();
  CONF_DATA* conf() { return conf_.get(); }
  WORKER_SHARED* shared() { return shared_.get(); }

  // Controls, named as the window's layout names them (tests reach them).
  QGroupBox* server_groupBox;
  QLineEdit* connector_ip_addr_txt;
  QLineEdit* connector_ip_port_txt;
  QPushButton* button_connect;
  QPushButton* button_rescan;
  QGroupBox* devices_groupBox;
  QListWidget* devices_checkedListBox;
  QGroupBox* configuration_groupBox;
  QRadioButton* connect_by_type_Button;
  QRadioButton* connect_by_MAC_Button;
  QLineEdit* textBox_MAC;
  QGroupBox* radio_groupBox;
  QLabel* label4;
  QRadioButton* radioButton_868;
  QRadioButton* radioButton_915;
  QLabel* label5;
  QRadioButton* radioButton_2400;
  QComboBox* channels_comboBox;
  QLineEdit* json_ip_text;
  QLineEdit* json_port_text;
  QLabel* label_client_state;
  QLineEdit* mirror_ip_text;
  QLineEdit* mirror_port_text;
  QPushButton* button_config;
  QPushButton* button_launch;
  QPushButton* button_run;
  QPlainTextEdit* textBox_info;
  QWidget* panel_glove;
  Paint_Box* pictureBox_glove;
  QLabel* label_state_glove;
  QLabel* label_info1;
  QLabel* label_info2;
  QLabel* label_battery;
  QProgressBar* progressBar_battery;
  QPushButton* button_vibro[7];
  QComboBox* comboBox_vibro;
  QGroupBox* groupBox_IMU;
  QLabel* label_IMU[7];
  Paint_Box* pictureBox_cursor;
  QProgressBar* toolStripProgressBar1;
  QLabel* toolStripStatusLabel1;
  // The texts of the message boxes shown so far, newest last.
  QStringList message_log;
  // Puts text on the clipboard; true when the clipboard took it (a test may
  // stand in for the clipboard).
  std::function<bool(const QString&)> put_on_clipboard = &main_form::Clipboard_Take;
  static bool Clipboard_Take(const QString& text);

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void closeEvent(QCloseEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  friend class Window_View;
  void InitializeComponent();
  void Set_Lang_Text();
  void Fit_Texts();
  void Log(const QString& text);
  void Message_Box(const QString& text, const QString& title, std::shared_ptr<std::atomic<bool>> done);
  void button_connect_Click();
  void button_rescan_Click();
  void devices_checkedListBox_SelectedIndexChanged();
  void band_Changed(int band, bool is_868);
  void channels_comboBox_SelectedIndexChanged(int index);
  void Reset_Channels();
  void json_ip_text_TextChanged();
  void json_ip_text_EditingFinished();
  void json_port_text_TextChanged();
  int Save_Config(bool rewrite);
  void button_config_Click();
  void button_launch_Click();
  void button_run_Click();
  void Launch(bool rewrite);
  void textBox_MAC_Click();
  void Paint_Glove(QPainter& p, const QRect& r);
  void Paint_Cursor(QPainter& p, const QRect& r);
  void Stop_Workers();

  GUI_PATHS paths_;
  std::shared_ptr<CONF_DATA> conf_;
  std::shared_ptr<Window_View> view_;
  std::shared_ptr<WORKER_SHARED> shared_;
  std::thread workers_[2];
  bool started_ = false;
  bool stopped_ = false;
  bool shown_ = false;
  int picture_ = kPictureIdle;
  QList<QPointer<QMessageBox>> boxes_;
};
