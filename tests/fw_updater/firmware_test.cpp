// The updater's records, answers and image rules, checked against the byte
// layouts and examples the formats are defined by.
#include "firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "test_image.h"

namespace {

std::string Hex(const PROG_RECORD& r) {
  char hex[kRecordHex + 1];
  fw_record_hex(r, hex);
  return hex;
}

TEST(UploadRecord, AddressChecksumAndPadding) {
  // Offset 0x40 of a type-6 module's image: base 0x10000.
  std::vector<uint8_t> image(130);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  const PROG_RECORD second = fw_make_record(image.data(), 130, 0x40, fw_address_base(6));
  EXPECT_EQ(Hex(second).substr(0, 8), "40000100");

  // The third record of 130 bytes: two data bytes and 62 zeros.
  const PROG_RECORD third = fw_make_record(image.data(), 130, 128, fw_address_base(6));
  EXPECT_EQ(third.data[0], 128);
  EXPECT_EQ(third.data[1], 129);
  for (int i = 2; i < kRecordData; ++i) ASSERT_EQ(third.data[i], 0) << i;

  // 01 02 03 04 and zeros: checksum 0x0604, sent as 0406 after the address.
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const PROG_RECORD r = fw_make_record(bytes, 4, 0, fw_address_base(0x506));
  EXPECT_EQ(r.checksum, 0x0604);
  const std::string hex = Hex(r);
  ASSERT_EQ(hex.size(), 140u);
  EXPECT_EQ(hex.substr(0, 20), "00000200040601020304");
  EXPECT_EQ(hex.find_first_not_of('0', 20), std::string::npos);

  char command[kRecordCommandSize];
  fw_record_command(r, 3, command, sizeof command);
  EXPECT_EQ(std::string(command), "PROG 3 " + hex);

  // The checksum wraps at 16 bits: 32 words of 0xFFFF.
  std::vector<uint8_t> ff(64, 0xFF);
  EXPECT_EQ(fw_record_checksum(ff.data()), static_cast<uint16_t>(32u * 0xFFFFu));
}

TEST(UploadRecord, GloveTypeRecord) {
  char command[kRecordCommandSize];
  int g = -1;
  fw_glove_type_command(2, 6, 2, command, sizeof command, &g);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(std::string(command), "prog 2 00ff000001020102" + std::string(124, '0'));
  fw_glove_type_command(0, 0x506, 3, command, sizeof command, &g);
  EXPECT_EQ(g, 1);
  EXPECT_EQ(std::string(command), "prog 0 00ff010001030103" + std::string(124, '0'));
}

TEST(DeviceAnswers, ScanAnswers) {
  struct Case {
    const char* line;
    int ok;
    int position;
    uint32_t header, type, version;
    uint64_t serial;
  } cases[] = {
      {"SCAN_RESP 1 03010600 c0ffee0000020001", 1, 1, 0x03010600, 6, 0x0103, 0xc0ffee0000020001ull},
      {"SCAN_RESP 0 05000605 FFFFFFFFFFFFFFFF", 1, 0, 0x05000605, 0x0506, 0x0005, ~0ull},
      {"SCAN_RESP 2 00000000 0", 1, 2, 0, 0, 0, 0},
      // Extra digits stay unread, as "%08x" leaves them.
      {"SCAN_RESP 3 0301060099 1", 1, 3, 0x03010600, 6, 0x0103, 0x99},
      {"SCAN_RESP 1 03010600", 0, 0, 0, 0, 0, 0},
      {"SCAN_RESP x 03010600 1", 0, 0, 0, 0, 0, 0},
      {"SCAN_RESP", 0, 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int position = -1;
    uint32_t header = 1;
    FW_MODULE m;
    ASSERT_EQ(fw_parse_scan(c.line, &position, &header, &m), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(position, c.position) << c.line;
    EXPECT_EQ(header, c.header) << c.line;
    EXPECT_EQ(m.type, c.type) << c.line;
    EXPECT_EQ(m.version, c.version) << c.line;
    EXPECT_EQ(m.serial, c.serial) << c.line;
  }
}

TEST(DeviceAnswers, IdentityAnswers) {
  struct Case {
    const char* line;
    int ok;
    uint32_t identity;
  } cases[] = {
      {"VORTA 00030200", 1, 0x00030200},
      {"VORTA 05060001 extra", 1, 0x05060001},
      {"VORTA ", 0, 0},           // no digits
      {"VORTAX 00030200", 0, 0},  // the pattern wants a blank
      {"vorta 00030200", 0, 0},   // and is case-sensitive
      {"OK", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(fw_parse_ati(c.line, &id), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(id, c.identity) << c.line;
    }
  }
  for (uint32_t t : {3u, 5u, 6u, 0x103u, 0x106u, 0x505u, 0x506u}) EXPECT_TRUE(fw_device_type_ok(t));
  for (uint32_t t : {0u, 4u, 7u, 0x104u, 0x507u}) EXPECT_FALSE(fw_device_type_ok(t)) << t;
}

TEST(DeviceAnswers, RecordAndApplyAnswers) {
  const char* hex = "0000010000000000";
  struct Ack {
    const char* answer;
    int ok;
  } acks[] = {
      {"PROG_RESP 2 0000010000000000", 1},
      {"PROG_RESP 2 0000010000000000 trailing", 1},
      {"PROG_RESP 3 0000010000000000", 0},  // another position
      {"PROG_RESP 2 0000010000000001", 0},  // other digits
      {"PROG_RESP 2 00000100000000", 0},    // digits cut short
      {"prog_resp 2 0000010000000000", 0},  // the word is compared exactly
      {"PROG_RESP 2", 0},
      {"OK", 0},
      {"", 0},
  };
  for (const Ack& a : acks) EXPECT_EQ(fw_record_acknowledged(a.answer, 2, hex), a.ok) << a.answer;

  struct Apply {
    const char* answer;
    int ok, position, status;
  } applies[] = {
      {"APPLY_RESP 1 1", 1, 1, 1},
      {"APPLY_RESP 1 0", 1, 1, 0},
      {"APPLY_RESP 4 2 x", 1, 4, 2},
      {"OK", 0, -7, -7},  // a plain OK sets nothing
      {"APPLY_RESP 1", 0, -7, -7},
      {"APPLY_RESP x 1", 0, -7, -7},
  };
  for (const Apply& a : applies) {
    int position = -7, status = -7;
    EXPECT_EQ(fw_parse_apply(a.answer, &position, &status), a.ok) << a.answer;
    EXPECT_EQ(position, a.position) << a.answer;
    EXPECT_EQ(status, a.status) << a.answer;
  }
}

TEST(ImageRules, TypeFitAndReset) {
  struct Case {
    uint32_t image;
    std::vector<uint32_t> fits;
    bool reset;
  } cases[] = {
      {0x0003, {0x0003}, true},
      {0x0103, {0x0103}, true},
      {0x0006, {0x0006}, true},
      {0x0007, {0x0006}, false},
      {0x0008, {}, false},  // looked for before the central image, but fits no module
      {0x0009, {}, false},  // looked for before the wrist image, likewise
      {0x0106, {0x0106}, true},
      {0x0107, {0x0106}, false},
      {0x0005, {0x0006, 0x0106}, false},
      {0x0506, {0x0506}, true},
      {0x0505, {0x0506}, false},
      {0x000B, {0x0506}, false},
      {0x0004, {}, false},
  };
  const uint32_t modules[] = {0x0003, 0x0005, 0x0006, 0x0103, 0x0106, 0x0505, 0x0506};
  for (const Case& c : cases) {
    for (uint32_t m : modules) {
      const bool want = std::find(c.fits.begin(), c.fits.end(), m) != c.fits.end();
      EXPECT_EQ(fw_image_fits(c.image, m), want) << std::hex << c.image << " -> " << m;
    }
    EXPECT_EQ(fw_needs_reset(c.image), c.reset) << std::hex << c.image;
  }
  EXPECT_EQ(fw_address_base(0x506), 0x20000u);
  EXPECT_EQ(fw_address_base(0x505), 0x20000u);
  EXPECT_EQ(fw_address_base(0x106), 0x10000u);
}

TEST(ImageRules, ImageChecks) {
  const std::vector<uint8_t> good = Test_Image(0x0105, 6, 100);
  EXPECT_EQ(fw_image_ok(good.data(), static_cast<long>(good.size()), 6), 1);
  EXPECT_EQ(fw_image_ok(good.data(), static_cast<long>(good.size()), 3), 0);  // wrong module
  const std::vector<uint8_t> no_mark = Test_Image(0x0105, 6, 100, false);
  EXPECT_EQ(fw_image_ok(no_mark.data(), static_cast<long>(no_mark.size()), 6), 0);
  const std::vector<uint8_t> largest = Test_Image(1, 6, kImageMax - 8);
  EXPECT_EQ(fw_image_ok(largest.data(), kImageMax, 6), 1);
  const std::vector<uint8_t> too_large = Test_Image(1, 6, kImageMax - 7);
  EXPECT_EQ(fw_image_ok(too_large.data(), kImageMax + 1, 6), 0);
  // Under four bytes there is neither a header nor an end mark.
  const uint8_t tiny[3] = {0xFF, 0xFF, 0xFF};
  for (long n = 0; n < 4; ++n) EXPECT_EQ(fw_image_ok(tiny, n, 6), 0) << n;
  // Exactly the end mark: a header that reads as type 0xFFFF, which fits nothing.
  const uint8_t mark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(fw_image_ok(mark, 4, 6), 0);
}

TEST(ImageFiles, LoadAndFind) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string d = dir.path.string();
  ASSERT_TRUE(Write_Bytes(d + "/a.bin", Test_Image(0x0102, 6, 70)));
  ASSERT_TRUE(Write_Bytes(d + "/b.BIN", Test_Image(0x0105, 6, 70)));
  ASSERT_TRUE(Write_Bytes(d + "/old.bin", Test_Image(0x0101, 6, 70)));
  ASSERT_TRUE(Write_Bytes(d + "/other.bin", Test_Image(0x0200, 3, 70)));
  ASSERT_TRUE(Write_Bytes(d + "/short.bin", {0x02, 0x01}));
  ASSERT_TRUE(Write_Bytes(d + "/c.txt", Test_Image(0x0300, 6, 70)));
  std::filesystem::create_directory(d + "/dir.bin");

  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  UPDATER u;
  u.out = out;
  u.firmware_dir = d.c_str();
  char name[kNameSize];
  const uint32_t v = Find_Firmware(&u, 6, 0x0101, name);
  // The file the folder lists first among the newer two, whichever is newer.
  std::string first;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    const std::string f = e.path().filename().string();
    if (f == "a.bin" || f == "b.BIN") {
      first = f;
      break;
    }
  }
  EXPECT_EQ(std::string(name), first);
  EXPECT_EQ(v, first == "a.bin" ? 0x0102u : 0x0105u);

  EXPECT_EQ(Find_Firmware(&u, 6, 0x0105, name), 0u);
  EXPECT_EQ(name[0], 0);
  const std::string said = Stream_Text(out);
  EXPECT_NE(said.find("found old.bin, skip version 0101\n"), std::string::npos) << said;
  EXPECT_NE(said.find("found b.BIN, skip version 0105\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("short.bin"), std::string::npos);
  EXPECT_EQ(Find_Firmware(&u, 3, 0, name), 0x0200u);
  fclose(out);

  std::vector<uint8_t> image(kImageMax, 0xAA);
  FW_HEADER h;
  int size = 0;
  ASSERT_EQ(fw_load_image((d + "/other.bin").c_str(), 3, image.data(), &h, &size), 1);
  EXPECT_EQ(size, 78);
  EXPECT_EQ(h.version, 0x0200);
  EXPECT_EQ(h.type, 3);
  EXPECT_EQ(image[size], 0);  // zeroed beyond the file
  EXPECT_EQ(fw_load_image((d + "/short.bin").c_str(), 6, image.data(), &h, &size), 0);
  EXPECT_EQ(fw_load_image((d + "/missing.bin").c_str(), 6, image.data(), &h, &size), 0);
  ASSERT_TRUE(Write_Bytes(d + "/big.bin", Test_Image(1, 6, kImageMax)));
  EXPECT_EQ(fw_load_image((d + "/big.bin").c_str(), 6, image.data(), &h, &size), 0);
}

}  // namespace
