// The tray on a real X display (Xvfb): the tray icon with its device menu
// and command menu open, built from the tray model with two devices
// attached, saved as a PNG. Run by tray_screenshot.sh under xvfb-run.
//
//   tray_screenshot OUT.png
// Exit status 0 when every check held, 1 if not.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <future>

#include "device_slots.h"
#include "startup.h"
#include "text.h"
#include "tray_model.h"
#include "tray_qt.h"

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tray_screenshot: %s\n", what);
  ++g_failures;
}

QStringList texts(const QMenu& menu) {
  QStringList t;
  for (QAction* a : menu.actions()) t << (a->isSeparator() ? QString("-") : a->text());
  return t;
}

void pump(int ms) {
  QTimer done;
  done.setSingleShot(true);
  done.start(ms);
  while (done.isActive()) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray_screenshot OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  Init_Device_Slots();
  lock();
  copy_text(device_descriptions[0].text, "RF dongle VORTA 00040105");
  copy_text(device_descriptions[16].text, "BLE adapter");
  unlock();
  Add_Balloon_Line("RF dongle VORTA 00040105");

  // The tray icon as the connector sets it on its first timer tick.
  TRAY_STATE state;
  TRAY_UPDATE u;
  check(Tray_Timer_Tick(&state, &u), "the first tick sets no icon");
  check(u.icon == kIconAttached, "the icon does not show an attached device");
  QSystemTrayIcon tray;
  tray.setToolTip(kConnectorClass);
  tray.setIcon(Tray_Icon(u.icon));
  tray.show();
  const bool tray_host = QSystemTrayIcon::isSystemTrayAvailable();
  std::printf("system tray available: %s\n", tray_host ? "yes" : "no");

  QMenu devices;
  Fill_Tray_Menu(&devices, true, &tray);
  check(texts(devices) == QStringList({"QX5 connections", "-", "RF dongle VORTA 00040105", "BLE adapter"}),
        "the device menu differs from the model");
  QMenu commands;
  Fill_Tray_Menu(&commands, false, &tray);
  check(texts(commands) == QStringList({"About", "Debug", "Exit"}), "the command menu differs from the model");

  // The icon's two images, as the tray shows them, beside the menus.
  QLabel icons;
  QPixmap both(2 * 48 + 24, 48);
  both.fill(Qt::white);
  {
    QPainter p(&both);
    p.drawPixmap(0, 0, Tray_Icon(kIconAttached).pixmap(48, 48));
    p.drawPixmap(48 + 24, 0, Tray_Icon(kIconNone).pixmap(48, 48));
  }
  icons.setPixmap(both);
  icons.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  icons.move(20, 200);
  icons.show();

  pump(1500);  // the tray host embeds the icon
  devices.popup(QPoint(20, 20));
  commands.popup(QPoint(300, 20));
  pump(500);
  check(devices.isVisible() && commands.isVisible(), "a menu did not open");
  // While the menus are open, crt_mutex is free for every other thread.
  auto other = std::async(std::launch::async, [] {
    const bool got = crt_mutex.try_lock();
    if (got) crt_mutex.unlock();
    return got;
  });
  check(other.get(), "crt_mutex is held while a menu is open");

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  check(!shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1])), "the screenshot was not saved");
  // The menus are on the screen, not just in memory: the shot differs from
  // the empty background where they opened.
  check(shot.pixelColor(40, 30) != shot.pixelColor(shot.width() - 5, shot.height() - 5),
        "the screenshot shows no menu");
  devices.close();
  commands.close();
  std::printf("saved %s (%dx%d), %d failure(s)\n", argv[1], shot.width(), shot.height(), g_failures);
  return g_failures == 0 ? 0 : 1;
}
