#include "tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "startup.h"
#include "tray_model.h"

namespace {

// A glove-coloured disc with the product's short name; the colour tells
// whether a device is attached.
QPixmap draw_icon(int id, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor fill = id == kIconAttached ? QColor(0x1f, 0x8f, 0x4e) : QColor(0x80, 0x80, 0x80);
  p.setPen(QPen(fill.darker(150), size / 16.0));
  p.setBrush(fill);
  p.drawEllipse(QRectF(size * 0.05, size * 0.05, size * 0.9, size * 0.9));
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(size * 3 / 10);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("QX5"));
  return pm;
}

void run_command(int command, QSystemTrayIcon* tray) {
  switch (command) {
    case kCmdExit:
      tray->hide();
      QApplication::quit();
      break;
    case kCmdAbout:
      QMessageBox::information(nullptr, QStringLiteral("About"), QString::fromUtf8(kConnectorBanner));
      break;
    case kCmdDebug:
      Tray_Debug_Command();
      break;
    default:
      break;
  }
}

}  // namespace

QIcon Tray_Icon(int id) {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 40, 48, 64, 96, 256}) icon.addPixmap(draw_icon(id, size));
  return icon;
}

void Fill_Tray_Menu(QMenu* menu, bool devices, QObject* receiver) {
  menu->clear();
  // The items are a snapshot: no lock is held while the menu is open.
  for (const TRAY_MENU_ITEM& item : devices ? Tray_Device_Menu() : Tray_Command_Menu()) {
    if (item.text.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(QString::fromStdString(item.text));
    if (item.command != 0 && receiver) {
      const int command = item.command;
      QObject::connect(a, &QAction::triggered, receiver, [command, receiver] {
        run_command(command, qobject_cast<QSystemTrayIcon*>(receiver));
      });
    }
  }
}

namespace {

// The toolkit ends the process when no platform it is told to use can be
// started, as with a display named in the environment that does not
// answer. Drawing off screen, as a last resort, always starts: getting it
// without asking for it first tells that the display could not be opened.
struct PLATFORM_FALLBACK {
  std::string saved;
  bool had = false;
  bool asked_offscreen = false;

  PLATFORM_FALLBACK() {
    const char* p = getenv("QT_QPA_PLATFORM");
    had = p != nullptr;
    if (had) saved = p;
    std::string list = saved;
    if (list.empty()) {
      const char* wayland = getenv("WAYLAND_DISPLAY");
      list = wayland && *wayland ? "wayland;xcb" : "xcb";
    }
    asked_offscreen = list.rfind("offscreen", 0) == 0;
    list += ";offscreen";
    setenv("QT_QPA_PLATFORM", list.c_str(), 1);
  }
  ~PLATFORM_FALLBACK() {
    if (had) {
      setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
    } else {
      unsetenv("QT_QPA_PLATFORM");
    }
  }
  bool no_display() const {
    return !asked_offscreen && QGuiApplication::platformName() == QStringLiteral("offscreen");
  }
};

}  // namespace

int Run_Connector_Tray(int argc, char** argv) {
  PLATFORM_FALLBACK platform;
  QApplication app(argc, argv);
  if (platform.no_display()) return kTrayNoDisplay;
  QApplication::setQuitOnLastWindowClosed(false);
  const QIcon attached = Tray_Icon(kIconAttached);
  const QIcon none = Tray_Icon(kIconNone);

  QSystemTrayIcon tray;
  tray.setToolTip(QString::fromUtf8(kConnectorClass));
  tray.setIcon(none);
  QMenu devices;
  QMenu commands;
  Fill_Tray_Menu(&commands, false, &tray);
  // Both menus open where the click was, rising from the cursor; the tray
  // reports a click as an activation (left: the devices, right: the
  // commands).
  QObject::connect(&tray, &QSystemTrayIcon::activated, &tray, [&](QSystemTrayIcon::ActivationReason r) {
    if (r != QSystemTrayIcon::Trigger && r != QSystemTrayIcon::Context) return;
    QMenu& menu = r == QSystemTrayIcon::Trigger ? devices : commands;
    if (r == QSystemTrayIcon::Trigger) Fill_Tray_Menu(&devices, true, &tray);
    const QPoint at = QCursor::pos();
    const QSize size = menu.sizeHint();
    QRect area(at, QSize(1, 1));
    if (const QScreen* screen = QGuiApplication::screenAt(at)) area = screen->availableGeometry();
    const TRAY_RECT place = Tray_Menu_Place(at.x(), at.y(), size.width(), size.height(),
                                            TRAY_RECT{area.x(), area.y(), area.width(), area.height()});
    menu.popup(QPoint(place.x, place.y));
  });
  tray.show();

  TRAY_STATE state;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, &tray, [&] {
    TRAY_UPDATE u;
    if (!Tray_Timer_Tick(&state, &u)) return;
    tray.setIcon(u.icon == kIconAttached ? attached : none);
    if (!u.balloon.empty()) {
      tray.showMessage(QString::fromUtf8(kConnectorClass), QString::fromStdString(u.balloon),
                       QSystemTrayIcon::Information);
    }
  });
  timer.start(kTrayTimerMs);
  return QApplication::exec();
}
