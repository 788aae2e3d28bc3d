// The glove's advertisement in the device table and the scan answer built
// from it, checked against the advertisement and answer layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ble_advert.h"
#include "support/strict_json.h"

namespace {

constexpr int64_t kNow = 50'000'000'000;

BLE_ADVERT Advert(uint64_t address, int16_t rssi, std::vector<uint8_t> uuid, const char* name) {
  BLE_ADVERT a;
  a.address = address;
  a.rssi = rssi;
  if (!uuid.empty()) {
    BLE_SECTION& s = a.sections[a.section_count++];
    s.type = 0x07;
    s.len = static_cast<uint8_t>(uuid.size());
    memcpy(s.data, uuid.data(), uuid.size());
  }
  if (name) {
    BLE_SECTION& s = a.sections[a.section_count++];
    s.type = 0x09;
    s.len = static_cast<uint8_t>(strlen(name));
    memcpy(s.data, name, strlen(name));
  }
  return a;
}

std::vector<uint8_t> GloveUuid(uint8_t type, uint8_t fw0, uint8_t fw1, uint8_t battery) {
  return {0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01, type, fw0, fw1, battery, 0x42, 9, 9, 9, 9};
}

struct Table {
  BLE_DEVICE devices[kMaxBleDevices];
  int32_t count = 0;
  BLE_TABLE t{devices, &count};
  int Add(const BLE_ADVERT& a, int64_t now = kNow) {
    bool glove = false;
    return ble_table_update(t, a, now, &glove);
  }
  std::string Answer(int64_t now = kNow) {
    std::vector<char> out(64 * 1024);
    ble_scan_answer(t, now, kBleAnswerHead, out.data(), out.size());
    return out.data();
  }
};

TEST(BleAdvert, GloveMarkerFillsTheEntryAndItsAnswer) {
  Table tb;
  bool glove = false;
  ASSERT_EQ(ble_table_update(tb.t, Advert(0xC0FFEE000002, -57, GloveUuid(2, 0x01, 0x07, 0x55), "QX5 R"), kNow, &glove), 0);
  EXPECT_TRUE(glove);
  const BLE_DEVICE& d = tb.devices[0];
  EXPECT_EQ(d.type, 2);
  EXPECT_EQ(d.fw[0], 0x01);
  EXPECT_EQ(d.fw[1], 0x07);
  EXPECT_EQ(d.battery, 85);
  EXPECT_EQ(d.marker, 0x42);
  EXPECT_EQ(tb.Answer(),
            "{\"type\":\"answer\",\"data\":[{\"src\":\"c0:ff:ee:00:00:02\",\"device\":\"QX5\",\"name\":\"QX5 R\","
            "\"rssi\":\"-57\",\"type\":\"R\",\"flags\":\"42\",\"battery\":\"85\",\"fw\":\"0107\"}]}");
}

TEST(BleAdvert, MarkerDecodingTable) {
  struct Case {
    std::vector<uint8_t> uuid;
    bool glove;
    char kind;
  } cases[] = {
      {GloveUuid(1, 0, 1, 10), true, 'L'},
      {GloveUuid(3, 0, 1, 10), true, 'M'},
      {GloveUuid(7, 0, 1, 10), true, ' '},
      {{0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x02, 2, 0, 1, 10, 0x42}, false, 0},  // byte 6
      {{0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01, 2, 0, 1, 10, 0x43}, false, 0},  // byte 11
      {{0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01, 2, 0, 1, 10}, false, 0},        // too short
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    Table tb;
    bool glove = false;
    ble_table_update(tb.t, Advert(0x0A0B0C0D0E0F, -40, c.uuid, "g"), kNow, &glove);
    EXPECT_EQ(glove, c.glove);
    const std::string answer = tb.Answer();
    if (c.glove) {
      EXPECT_NE(answer.find(std::string("\"type\":\"") + c.kind + "\""), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "{\"type\":\"answer\",\"data\":[]}");
      EXPECT_EQ(tb.devices[0].marker, 0xFF);
      EXPECT_EQ(tb.devices[0].type, 0xFF);
    }
  }
}

TEST(BleAdvert, SectionRules) {
  Table tb;
  // A 17-byte UUID section and a 32-byte name are ignored; of two sections
  // of one type the last counts.
  BLE_ADVERT a = Advert(1, -40, GloveUuid(1, 0, 1, 10), "first");
  BLE_SECTION& second = a.sections[a.section_count++];
  second.type = 0x07;
  second.len = 17;
  BLE_SECTION& name = a.sections[a.section_count++];
  name.type = 0x09;
  name.len = 32;
  memset(name.data, 'x', 31);
  tb.Add(a);
  EXPECT_EQ(tb.devices[0].marker, 0x42);
  EXPECT_STREQ(tb.devices[0].name, "first");
  BLE_ADVERT b = Advert(1, -40, GloveUuid(1, 0, 1, 10), "one");
  BLE_SECTION& last = b.sections[b.section_count++];
  last.type = 0x09;
  last.len = 3;
  memcpy(last.data, "two", 3);
  tb.Add(b);
  EXPECT_STREQ(tb.devices[0].name, "two");
}

TEST(BleAdvert, NamesOfNewReusedAndKnownEntries) {
  Table tb;
  tb.Add(Advert(1, -40, GloveUuid(2, 0, 1, 10), "old"), kNow - 40'000'000);
  // A new device without a name takes the stale entry and keeps its name.
  EXPECT_EQ(tb.Add(Advert(3, -40, {}, nullptr)), 0);
  EXPECT_STREQ(tb.devices[0].name, "old");
  EXPECT_EQ(tb.devices[0].marker, 0xFF);
  EXPECT_EQ(tb.devices[0].address, 3u);
  // A known device without a name section loses its name.
  EXPECT_EQ(tb.Add(Advert(2, -40, GloveUuid(2, 0, 1, 10), "known")), 1);
  tb.Add(Advert(2, -40, GloveUuid(2, 0, 1, 10), nullptr));
  EXPECT_STREQ(tb.devices[1].name, "");
  // One that takes a never-used entry has an empty name.
  EXPECT_EQ(tb.Add(Advert(4, -40, {}, nullptr)), 2);
  EXPECT_STREQ(tb.devices[2].name, "");
}

TEST(BleAdvert, SeenWindowAndFullTable) {
  Table tb;
  tb.Add(Advert(1, -40, GloveUuid(2, 0, 1, 10), "stale"), kNow - 30'000'001);
  tb.Add(Advert(2, -40, GloveUuid(2, 0, 1, 10), "fresh"), kNow - 29'999'999);
  const std::string answer = tb.Answer();
  EXPECT_EQ(answer.find("stale"), std::string::npos);
  EXPECT_NE(answer.find("fresh"), std::string::npos);

  Table full;
  for (int i = 0; i < kMaxBleDevices; ++i) ASSERT_EQ(full.Add(Advert(100 + i, -40, {}, nullptr)), i);
  EXPECT_EQ(full.Add(Advert(99, -40, {}, nullptr)), -1);
  EXPECT_EQ(full.count, kMaxBleDevices);
  EXPECT_EQ(full.Add(Advert(100, -41, {}, nullptr)), 0);
}

TEST(BleAdvert, NameCannotAddKeysToTheAnswer) {
  Table tb;
  tb.Add(Advert(1, -40, GloveUuid(2, 0, 1, 10), "x\",\"rssi\":\"9\\\n"));
  const std::string answer = tb.Answer();
  EXPECT_NE(answer.find("\"name\":\"x_,_rssi_:_9__\""), std::string::npos) << answer;
}

// 256 gloves whose 31-byte names hold only bytes from 0x80 up: each such
// byte is written as six characters, so not all of them fit one datagram.
// Whatever the buffer, the answer and its zero byte fit one, every entry in
// it is whole, and it is one JSON object to a reader that is not ours.
TEST(BleAdvert, ManyHighByteNamesLeaveOutWholeEntriesAndFitADatagram) {
  Table tb;
  for (int i = 0; i < kMaxBleDevices; ++i) {
    char name[32];
    for (int k = 0; k < 31; ++k) name[k] = static_cast<char>(0x80 + (i + k) % 128);
    name[31] = 0;
    ASSERT_EQ(tb.Add(Advert(0xC0FFEE000000 + i, -50, GloveUuid(1 + i % 2, 1, 7, 80), name)), i);
  }
  struct Case {
    const char* head;
    size_t cap;
  } cases[] = {
      {kBleAnswerHead, kBleScanAnswerMax},
      {kBleAnswerHead, 200000},
      {"{\"type\":\"answer\",\"seq\":2147483647,\"data\":[", kBleScanAnswerMax},
      {kBleAnswerHead, 1000},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    std::vector<char> out(c.cap, 'x');
    const size_t len = ble_scan_answer(tb.t, kNow, c.head, out.data(), out.size());
    ASSERT_EQ(out[len], '\0');
    const std::string answer(out.data(), len);
    EXPECT_LE(len + 1, std::min<size_t>(c.cap, 65507));
    EXPECT_EQ(answer.rfind(c.head, 0), 0u);
    EXPECT_EQ(answer.substr(answer.size() - 2), "]}");
    // The gloves that are in come in table order, each whole.
    int in = 0;
    for (size_t at = answer.find("{\"src\":\""); at != std::string::npos; at = answer.find("{\"src\":\"", at + 1)) {
      char src[18];
      ble_address_text(0xC0FFEE000000 + in, src);
      EXPECT_EQ(answer.compare(at + 8, 17, src), 0) << answer.substr(at, 40);
      ++in;
    }
    EXPECT_GT(in, 0);
    EXPECT_LT(in, kMaxBleDevices) << "all fit: the test needs names that do not";
    if (c.cap >= kBleScanAnswerMax) {
      EXPECT_GT(len + 1 + 400, kBleScanAnswerMax) << "the datagram is filled";
    }
    answers.push_back(answer);
  }
  EXPECT_EQ(answers[0], answers[1]) << "a larger buffer changes nothing";
  EXPECT_EQ(Strict_Json_Faults(answers), "");
}

TEST(BleAdvert, GuidText) {
  BLE_GUID g;
  g.data1 = 0xff01;
  g.data2 = 0;
  g.data3 = 0x1000;
  const uint8_t tail[8] = {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
  memcpy(g.data4, tail, 8);
  char text[37];
  guid_to_text(g, text);
  EXPECT_STREQ(text, kBleCommandUuid);
  g = BLE_GUID{0xDEADBEEF, 0xABCD, 0x0001, {0, 1, 2, 3, 0xA, 0xB, 0xC, 0xFF}};
  guid_to_text(g, text);
  EXPECT_STREQ(text, "deadbeef-abcd-0001-0001-02030a0b0cff");
}

}  // namespace
