// The tray's state without a display: the icon and balloon of each timer
// tick, and the two menus, read from the slots' descriptions.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "device_slots.h"
#include "text.h"
#include "tray_model.h"

namespace {

class Tray_Model : public ::testing::Test {
 protected:
  void SetUp() override { Init_Device_Slots(); }
  void TearDown() override { Init_Device_Slots(); }
  static void Describe(int slot, const char* text) {
    lock();
    copy_text(device_descriptions[slot].text, text);
    unlock();
  }
  static std::vector<std::string> Texts(const std::vector<TRAY_MENU_ITEM>& menu) {
    std::vector<std::string> t;
    for (const TRAY_MENU_ITEM& i : menu) t.push_back(i.text);
    return t;
  }
};

TEST_F(Tray_Model, TheTimerSetsTheIconOnChangesAndShowsEachBalloonOnce) {
  TRAY_STATE t;
  TRAY_UPDATE u;
  // The first tick always sets the icon.
  ASSERT_TRUE(Tray_Timer_Tick(&t, &u));
  EXPECT_EQ(u.icon, kIconNone);
  EXPECT_EQ(u.balloon, "");
  EXPECT_FALSE(Tray_Timer_Tick(&t, &u));

  // Two devices attached within one period: one balloon shows both.
  Describe(0, "QX5 RF dongle");
  Add_Balloon_Line("QX5 RF dongle");
  Describe(16, "BLE adapter");
  Add_Balloon_Line("BLE adapter");
  ASSERT_TRUE(Tray_Timer_Tick(&t, &u));
  EXPECT_EQ(u.icon, kIconAttached);
  EXPECT_EQ(u.balloon, "Attached QX5 RF dongle\nAttached BLE adapter\n");
  EXPECT_STREQ(balloon_text, "");
  EXPECT_FALSE(Tray_Timer_Tick(&t, &u));

  // A balloon alone (the icon unchanged) is shown too.
  Add_Balloon_Line("USB device");
  ASSERT_TRUE(Tray_Timer_Tick(&t, &u));
  EXPECT_EQ(u.icon, kIconAttached);
  EXPECT_EQ(u.balloon, "Attached USB device\n");

  // Every device gone: the icon changes, no balloon.
  Init_Device_Slots();
  ASSERT_TRUE(Tray_Timer_Tick(&t, &u));
  EXPECT_EQ(u.icon, kIconNone);
  EXPECT_EQ(u.balloon, "");
}

TEST_F(Tray_Model, ALongBalloonIsCutTo255CharactersNotInsideOne) {
  TRAY_STATE t;
  TRAY_UPDATE u;
  Tray_Timer_Tick(&t, &u);
  // Lines of 110 characters; the third carries a two-byte character as
  // its 255th character overall.
  const std::string plain(100, 'a');
  const std::string accented = std::string(25, 'a') + "\xc3\xa9" + std::string(74, 'a');
  Add_Balloon_Line(plain.c_str());
  Add_Balloon_Line(plain.c_str());
  Add_Balloon_Line(accented.c_str());
  Add_Balloon_Line(plain.c_str());
  ASSERT_TRUE(Tray_Timer_Tick(&t, &u));
  const std::string line = "Attached " + plain + "\n";
  EXPECT_EQ(u.balloon, line + line + "Attached " + std::string(25, 'a') + "\xc3\xa9");
  EXPECT_STREQ(balloon_text, "");
}

TEST_F(Tray_Model, TheMenusFromTheDescriptionsInSlotOrder) {
  EXPECT_EQ(Texts(Tray_Device_Menu()), (std::vector<std::string>{"No QX5 devices found", ""}));
  Describe(16, "BLE adapter");
  Describe(3, "QX5 USB device");
  Describe(0, "QX5 RF dongle");
  const std::vector<TRAY_MENU_ITEM> menu = Tray_Device_Menu();
  EXPECT_EQ(Texts(menu),
            (std::vector<std::string>{"QX5 connections", "", "QX5 RF dongle", "QX5 USB device", "BLE adapter"}));
  for (const TRAY_MENU_ITEM& i : menu) EXPECT_EQ(i.command, 0);
  // The menu is a snapshot: while it is open, every other thread takes
  // crt_mutex as usual.
  auto other = std::async(std::launch::async, [] {
    const bool got = crt_mutex.try_lock();
    if (got) crt_mutex.unlock();
    return got;
  });
  EXPECT_TRUE(other.get());

  const std::vector<TRAY_MENU_ITEM> commands = Tray_Command_Menu();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].text, "About");
  EXPECT_EQ(commands[0].command, kCmdAbout);
  EXPECT_EQ(commands[1].text, "Debug");
  EXPECT_EQ(commands[1].command, kCmdDebug);
  EXPECT_EQ(commands[2].text, "Exit");
  EXPECT_EQ(commands[2].command, kCmdExit);
}

}  // namespace

namespace {

TEST(Tray_Menu, RisesFromTheCursorAndStaysOnTheScreen) {
  struct Case {
    const char* name;
    int x, y;
    TRAY_RECT screen;
    int want_x, want_y;
  };
  const TRAY_RECT full{0, 0, 1920, 1080};
  const Case cases[] = {
      {"room above and to the right", 500, 600, full, 500, 500},
      {"tray at the bottom right corner", 1800, 1070, full, 1720, 970},
      {"cursor on a panel below the free area", 900, 1060, TRAY_RECT{0, 0, 1920, 1040}, 900, 940},
      {"tray at the top: opens below", 1800, 10, TRAY_RECT{0, 30, 1920, 1050}, 1720, 30},
      {"second screen to the right", 3800, 1070, TRAY_RECT{1920, 0, 1920, 1080}, 3640, 970},
  };
  for (const Case& c : cases) {
    const TRAY_RECT r = Tray_Menu_Place(c.x, c.y, 200, 100, c.screen);
    EXPECT_EQ(r.x, c.want_x) << c.name;
    EXPECT_EQ(r.y, c.want_y) << c.name;
    EXPECT_EQ(r.width, 200) << c.name;
    EXPECT_EQ(r.height, 100) << c.name;
  }
}

}  // namespace
