/*
 * Turns the shared device descriptions and balloon text into plain values a toolkit can draw.
 * Shared data is copied under the lock and the results are used after it is released; menu
 * placement is pure arithmetic on the caller's numbers.
 */
#include "tray_model.h"

#include <cstring>

#include "device_slots.h"
#include "startup.h"
#include "text.h"

namespace {

// The first chars characters of a UTF-8 text, never half a character (a
// byte that starts none counts as one, as the conversion replaces it).
std::string first_chars(const char* text, int chars) {
  size_t at = 0;
  const size_t n = strlen(text);
  for (int c = 0; c < chars && at < n; ++c) {
    const size_t len = utf8_char_length(reinterpret_cast<const unsigned char*>(text + at));
    at += len == 0 ? 1 : len;
  }
  return std::string(text, at);
}

}  // namespace

bool Tray_Timer_Tick(TRAY_STATE* t, TRAY_UPDATE* out) {
  lock();
  int state = 0;
  for (const DEVICE_DESCRIPTION& d : device_descriptions) state |= d.text[0] != 0;
  const bool balloon = balloon_text[0] != 0;
  // last_icon_state starts at -1, which equals neither 0 nor 1, so the first tick always reports
  // an update.
  const bool update = state != t->last_icon_state || balloon;
  if (update) {
    out->icon = state ? kIconAttached : kIconNone;
    out->balloon = balloon ? first_chars(balloon_text, kBalloonChars) : std::string();
    // Emptied under the same lock that covered the copy, so a text is handed out once; characters
    // past kBalloonChars are dropped with it.
    balloon_text[0] = 0;
    t->last_icon_state = state;
  }
  unlock();
  return update;
}

// On a 1920x1080 screen at 0,0, a 200x300 menu clicked at 1900,1070 lands at 1720,770. The top and
// left checks come last, so a menu larger than the screen keeps its upper left corner visible.
TRAY_RECT Tray_Menu_Place(int cursor_x, int cursor_y, int width, int height, const TRAY_RECT& screen) {
  TRAY_RECT r{cursor_x, cursor_y - height, width, height};
  if (r.y < screen.y) r.y = cursor_y;
  if (r.y + r.height > screen.y + screen.height) r.y = screen.y + screen.height - r.height;
  if (r.x + r.width > screen.x + screen.width) r.x = screen.x + screen.width - r.width;
  if (r.y < screen.y) r.y = screen.y;
  if (r.x < screen.x) r.x = screen.x;
  return r;
}

std::vector<TRAY_MENU_ITEM> Tray_Device_Menu() {
  std::vector<TRAY_MENU_ITEM> devices;
  lock();
  for (const DEVICE_DESCRIPTION& d : device_descriptions) {
    if (d.text[0]) devices.push_back({std::string(d.text, strnlen(d.text, sizeof d.text)), 0});
  }
  unlock();
  std::vector<TRAY_MENU_ITEM> menu;
  menu.push_back({devices.empty() ? "No QX5 devices found" : "QX5 connections", 0});
  menu.push_back({"", 0});
  menu.insert(menu.end(), devices.begin(), devices.end());
  return menu;
}

std::vector<TRAY_MENU_ITEM> Tray_Command_Menu() {
  return {{"About", kCmdAbout}, {"Debug", kCmdDebug}, {"Exit", kCmdExit}};
}

void Tray_Debug_Command() {
  Create_Console_Window();
  int off = 0;
  // Swaps only 0 for 1; a level set before stays.
  debug_level.compare_exchange_strong(off, 1);
}
