#pragma once
// What the tray shows, kept apart from the toolkit that draws it: the icon
// (some device attached or none), the balloon with the attachment lines not
// yet shown, and the two menus. The toolkit asks on each timer tick and each
// click and draws what it gets.
#include <string>
#include <vector>

constexpr int kTrayTimerMs = 500;
constexpr int kIconAttached = 103;
constexpr int kIconNone = 104;
constexpr int kCmdExit = 101;
constexpr int kCmdAbout = 102;
constexpr int kCmdDebug = 106;
constexpr int kBalloonChars = 255;

struct TRAY_STATE {
  int last_icon_state = -1;  // -1 until the first tick sets the icon
};

struct TRAY_UPDATE {
  int icon = 0;          // kIconAttached or kIconNone
  std::string balloon;   // empty: no balloon
};

// One tick of the tray timer: true when the icon must be set (to out->icon)
// and, with a balloon text, the balloon shown; the balloon text is taken.
bool Tray_Timer_Tick(TRAY_STATE* t, TRAY_UPDATE* out);

struct TRAY_MENU_ITEM {
  std::string text;  // empty: a separator
  int command = 0;   // 0: an item without a command
};

struct TRAY_RECT {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a popup menu of the given size opens for a click at the cursor:
// its left edge at the cursor and its bottom edge on it, so that it rises
// from a tray at the foot of the screen; moved inside the screen where it
// would leave it (below the cursor when there is no room above). Returns
// the menu's rectangle.
TRAY_RECT Tray_Menu_Place(int cursor_x, int cursor_y, int width, int height, const TRAY_RECT& screen);

// The device menu (left button): a snapshot of the descriptions, taken
// under crt_mutex and let go before any menu opens.
std::vector<TRAY_MENU_ITEM> Tray_Device_Menu();
// The command menu (right button): About, Debug, Exit.
std::vector<TRAY_MENU_ITEM> Tray_Command_Menu();
// The Debug command: the console, and a log level of at least 1.
void Tray_Debug_Command();
