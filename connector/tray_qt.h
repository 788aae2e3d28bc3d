#pragma once
// The tray on the desktop (Qt): the icon, its balloons and its two menus,
// drawn from the tray model every 500 ms and on each click.
class QIcon;
class QMenu;
class QObject;

// Runs the tray until Exit; returns the exit status, or kTrayNoDisplay at
// once when the display the environment names cannot be opened.
int Run_Connector_Tray(int argc, char** argv);

// The icon of resource kIconAttached or kIconNone.
QIcon Tray_Icon(int id);
// Fills menu with the items of the tray model (the device menu when devices
// is true, else the command menu); commands go to the tray's handler.
void Fill_Tray_Menu(QMenu* menu, bool devices, QObject* receiver);
