// The simulated radio dongle's answers, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "clock.h"
#include "radio_dongle.h"

namespace {

using namespace glove_sim;

std::string Exchange(RADIO_DONGLE* d, const std::string& in) {
  radio_dongle_input(d, reinterpret_cast<const uint8_t*>(in.data()), in.size(), d->start_us);
  std::string out(radio_dongle_pending(d), '\0');
  radio_dongle_take(d, reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

struct Dongle_Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Radio_Dongle, CommandAnswers) {
  RADIO_DONGLE d;
  radio_dongle_init(&d, DONGLE_CONFIG{}, 1000000);
  GLOVE_CONFIG a;
  a.mac[5] = 0x21;
  radio_dongle_add_glove(&d, a, "QX5_R", -40);
  GLOVE_CONFIG b;
  b.hand_kind = 1;
  b.mac[5] = 0x22;
  radio_dongle_add_glove(&d, b, "QX5_L", -80);
  const std::string uuid = "UUID=6E400001B5A3F393E0A9E50E24DCCA9E";
  const Dongle_Case cases[] = {
      {"echo until ATE0", "AT\r", "AT\r\nOK\r\n"},
      {"echo off", "ATE0\r\n", "ATE0\r\nOK\r\n"},
      {"identity", "ATI\r", "VORTA 00040105\r\nOK\r\n"},
      {"scan hears both gloves", "SCAN 38 500\r",
       "MAC=21:00:00:EE:FF:C0 " + uuid + " DEVICE=QX5 NAME=QX5_R FLAGS=06 RSSI=-40 BATTERY=90 FW=0103 TYPE=2\r\n"
       "MAC=22:00:00:EE:FF:C0 " + uuid + " DEVICE=QX5 NAME=QX5_L FLAGS=06 RSSI=-80 BATTERY=90 FW=0103 TYPE=1\r\n"
       "OK\r\n"},
      {"scan on no radio channel", "SCAN 12 500\r", "ERROR\r\n"},
      {"radio settings", "SET_RF 1 2\rSET_CH 5\rSET_TM 9\r", "OK\r\nOK\r\nOK\r\n"},
      {"connect to an address not in range", "CONNECT 01:02:03:04:05:06\r", "ERROR\r\n"},
      {"data without a glove", std::string("RB 1\r\x17", 6), std::string("\0", 1)},
      {"connect in the dongle's byte order", "ATTACH 21:00:00:EE:FF:C0\r", "OK\r\n"},
      {"unknown command", "HELLO\r", "ERROR\r\n"},
      {"BTX without the echo", "BTX 5 2\r", "ERROR\r\n"},
  };
  for (const Dongle_Case& c : cases) {
    EXPECT_EQ(Exchange(&d, c.in), c.out) << c.name;
  }
  // Connected: one block of the glove's frame, its length byte first.
  const std::string block = Exchange(&d, std::string("RB 0\r", 5));
  ASSERT_GT(block.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(block[0]) + 1u, block.size());
  EXPECT_EQ(static_cast<uint8_t>(block[2]), 13);  // module 0's central record

  // Out of range: heard by no scan, not connected, no data; then back.
  for (auto& g : d.gloves) g->silent = 1;
  EXPECT_EQ(Exchange(&d, "SCAN 37 500\r"), "OK\r\n");
  EXPECT_EQ(Exchange(&d, "CONNECT 21:00:00:EE:FF:C0\r"), "ERROR\r\n");
  EXPECT_EQ(Exchange(&d, std::string("RB 0\r", 5)), std::string("\0", 1));
  for (auto& g : d.gloves) g->silent = 0;
  EXPECT_EQ(Exchange(&d, "CONNECT 21:00:00:EE:FF:C0\r"), "OK\r\n");
  EXPECT_GT(Exchange(&d, std::string("RB 0\r", 5)).size(), 2u);
}

// A dongle serving a streaming glove gets a command line for every block:
// it remembers them only when a test asks.
TEST(Radio_Dongle, KeepsCommandsOnlyWhenAsked) {
  for (const uint8_t keep : {0, 1}) {
    RADIO_DONGLE d;
    radio_dongle_init(&d, DONGLE_CONFIG{}, 1000000);
    d.keep_log = keep;
    GLOVE_CONFIG a;
    radio_dongle_add_glove(&d, a, "QX5_R", -40);
    ASSERT_EQ(Exchange(&d, "ATE0\rCONNECT C0:FF:EE:00:00:02\r"), "ATE0\r\nOK\r\nOK\r\n");
    for (int i = 0; i < 1000; ++i) ASSERT_GT(Exchange(&d, std::string("RB 0\r", 5)).size(), 2u);
    EXPECT_EQ(d.commands.size(), keep ? 1002u : 0u);
    if (keep) {
      EXPECT_EQ(d.commands[1], "CONNECT C0:FF:EE:00:00:02");
    }
  }
}

TEST(Radio_Dongle, EchoedBtxBlocksComeBackAsBrx) {
  RADIO_DONGLE d;
  DONGLE_CONFIG cfg;
  cfg.btx_echo = true;
  radio_dongle_init(&d, cfg, 1000000);
  Exchange(&d, "ATE0\r");
  const std::string block(300, '\r');  // line ends inside a block are bytes
  const Dongle_Case cases[] = {
      {"a block", "BTX 5 3\rab\r", "BRX 5 3\rab\r"},
      {"a long one", "BTX 255 300\r" + block, "BRX 255 300\r" + block},
      {"then lines again", "AT\r", "OK\r\n"},
      {"no count", "BTX 5\r", "ERROR\r\n"},
      {"an empty block", "BTX 5 0\r", "ERROR\r\n"},
  };
  for (const Dongle_Case& c : cases) {
    EXPECT_EQ(Exchange(&d, c.in), c.out) << c.name;
  }
}

}  // namespace

// A timed dongle takes a radio's time: a scan's answer comes after the scan's
// time, a CONNECT to a glove out of range answers after its connect time, and
// what the host sends meanwhile is answered after them, in order; a glove in
// range is connected at once (the settable clock stands for the radio's).
TEST(Radio_Dongle, ATimedDongleAnswersAfterTheRadiosTime) {
  clock_use_fake(5'000'000);
  struct Real_Again {
    ~Real_Again() { clock_use_real(); }
  } real_again;
  RADIO_DONGLE d;
  DONGLE_CONFIG cfg;
  cfg.timed = true;
  cfg.connect_ms = 1000;
  radio_dongle_init(&d, cfg, microtime());
  GLOVE_CONFIG a;
  a.mac[5] = 0x21;
  radio_dongle_add_glove(&d, a, "QX5_R", -40);
  EXPECT_EQ(Exchange(&d, "ATE0\r"), "ATE0\r\nOK\r\n");
  auto input = [&](const std::string& in) {
    radio_dongle_input(&d, reinterpret_cast<const uint8_t*>(in.data()), in.size(), microtime());
  };
  input("SCAN 37 300\rAT\r");
  clock_advance_ms(299);
  EXPECT_EQ(radio_dongle_pending(&d), 0u);
  clock_advance_ms(1);
  EXPECT_EQ(Exchange(&d, "").substr(0, 4), "MAC=");
  EXPECT_EQ(Exchange(&d, "CONNECT 21:00:00:EE:FF:C0\r"), "OK\r\n");
  d.gloves[0]->silent = 1;
  input("CONNECT 21:00:00:EE:FF:C0\r");
  clock_advance_ms(999);
  EXPECT_EQ(radio_dongle_pending(&d), 0u);
  clock_advance_ms(1);
  EXPECT_EQ(Exchange(&d, ""), "ERROR\r\n");
  EXPECT_EQ(d.missed_connects, 1u);
}
