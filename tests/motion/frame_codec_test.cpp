#include "frame_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "instance_records.h"
#include "motion_records.h"
#include "pipeline.h"
#include "support/files.h"
#include "support/text_scan.h"

// ---------------------------------------------------------------------------
// Counting allocator: the frame path must not allocate once running.
// ---------------------------------------------------------------------------

#include "support/counting_new.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Records built from the glove's byte layouts
// ---------------------------------------------------------------------------

void put16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
void put24(Bytes& b, int v) {
  for (int i = 0; i < 3; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// XOR over k of (k + byte k) mod 256.
uint8_t check_of(const Bytes& p, size_t n) {
  uint8_t x = 0;
  for (size_t k = 0; k < n; ++k) x ^= static_cast<uint8_t>((k + p[k]) & 0xFF);
  return x;
}
Bytes with_check(Bytes p) {
  p.push_back(check_of(p, p.size()));
  return p;
}

struct Quat16 {
  int w, x, y, z;
};

Bytes central_quat(Quat16 q, const int lia[3], const int acc[3], int temp, int status, int count) {
  Bytes b;
  put16(b, q.w);
  put16(b, q.x);
  put16(b, q.y);
  put16(b, q.z);
  for (int i = 0; i < 3; ++i) put16(b, lia[i]);
  for (int i = 0; i < 3; ++i) put16(b, acc[i]);
  b.push_back(static_cast<uint8_t>(temp));
  b.push_back(static_cast<uint8_t>(status));
  put16(b, count);
  return b;
}
Bytes central_quat(Quat16 q, int status, int count) {
  const int zero[3] = {0, 0, 0};
  return central_quat(q, zero, zero, 20, status, count);
}

Bytes central_raw(const int accel[3], const int mag[3], const int gyro[3], int temp, int count) {
  Bytes b;
  for (int i = 0; i < 3; ++i) put16(b, accel[i]);
  for (int i = 0; i < 3; ++i) put16(b, mag[i]);
  for (int i = 0; i < 3; ++i) put24(b, gyro[i]);
  b.push_back(static_cast<uint8_t>(temp));
  put16(b, count);
  return b;
}
Bytes central_raw(int gyro_x, int count) {
  const int accel[3] = {1, 2, 3}, mag[3] = {4, 5, 6}, gyro[3] = {gyro_x, 0, 0};
  return central_raw(accel, mag, gyro, 25, count);
}

Bytes finger(const int gyro[3], const int accel[3], int count) {
  Bytes b;
  for (int i = 0; i < 3; ++i) put24(b, gyro[i]);
  for (int i = 0; i < 3; ++i) put16(b, accel[i]);
  put16(b, count);
  return b;
}
Bytes finger(int gyro_x, int count) {
  const int gyro[3] = {gyro_x, 0, 0}, accel[3] = {0, 0, 1000};
  return finger(gyro, accel, count);
}

// Bits from..from+width-1 of the 88-bit little-endian string in bytes 0-10.
void put_bits(Bytes& b, int from, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) {
    if (value >> i & 1u) b[(from + i) / 8] |= static_cast<uint8_t>(1u << ((from + i) % 8));
  }
}
Bytes arm(const int gyro[3], int aux, int mag_status, int count, const int accel[3], const int mag[3]) {
  Bytes b(11, 0);
  for (int k = 0; k < 3; ++k) put_bits(b, 22 * k, 22, static_cast<uint32_t>(gyro[k]) & 0x3FFFFF);
  put_bits(b, 66, 6, static_cast<uint32_t>(aux));
  put_bits(b, 72, 4, static_cast<uint32_t>(mag_status));
  put_bits(b, 76, 12, static_cast<uint32_t>(count));
  for (int i = 0; i < 3; ++i) put16(b, accel[i]);
  for (int i = 0; i < 3; ++i) put16(b, mag[i]);
  put16(b, 0x5A5A);  // not used
  return b;
}
Bytes arm(int gyro_x, int count) {
  const int gyro[3] = {gyro_x, 0, 0}, accel[3] = {10, 20, 30}, mag[3] = {0, 0, 0};
  return arm(gyro, 0, 0, count, accel, mag);
}

Bytes scan(uint32_t version, uint64_t id, const Bytes& chips = {}) {
  Bytes b;
  put32(b, version);
  put64(b, id);
  b.insert(b.end(), chips.begin(), chips.end());
  return b;
}

Bytes battery(int level, int v_b, int v_p) {
  Bytes b{static_cast<uint8_t>(level)};
  put16(b, v_b);
  put16(b, v_p);
  b.push_back(0);
  return b;
}

// [L][tag byte][payload]
Bytes radio(int tag_byte, const Bytes& p) {
  Bytes b{static_cast<uint8_t>(p.size()), static_cast<uint8_t>(tag_byte)};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
// [d][L][tag byte][payload]
Bytes wired(int device, int tag_byte, const Bytes& p) {
  Bytes b{static_cast<uint8_t>(device), static_cast<uint8_t>(p.size()), static_cast<uint8_t>(tag_byte)};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Fixture: a fresh instance on the settable clock; the observer keeps every
// frame handed to the pipeline.
// ---------------------------------------------------------------------------

constexpr uint64_t kStart = 13'300'000'000'000'000ull;

struct Seen {
  SENSOR_FRAME f;
  int auto_mode = -1;
};
std::vector<Seen> g_seen;

void keep_frame(MOTION_DATA*, const SENSOR_FRAME* f, int auto_mode) {
  if (g_seen.size() < g_seen.capacity()) g_seen.push_back(Seen{*f, auto_mode});
}

class Codec : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kStart);
    motion = std::make_unique<MOTION_DATA>();
    in = motion->instance;
    in->chip_kind[0] = 1;  // raw central records unless a case asks for the quaternion form
    g_seen.clear();
    g_seen.reserve(64);
    Set_Frame_Observer(keep_frame);
  }
  void TearDown() override {
    Set_Frame_Observer(nullptr);
    if (in->log_stream) fclose(in->log_stream);
    in->log_stream = nullptr;
    clock_use_real();
  }
  // A new instance for the next case of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  // Hands over an exact-size heap copy, so a read past the frame shows
  // under AddressSanitizer.
  void rx(const Bytes& frame) { rx_len(frame, static_cast<unsigned>(frame.size())); }
  void rx_len(const Bytes& frame, unsigned len) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size()]);
    if (!frame.empty()) memcpy(copy.get(), frame.data(), frame.size());
    process_rx(in, copy.get(), len);
  }
  // Frames one apart in time, 10 ms each.
  void rx_next(const Bytes& frame) {
    clock_advance_ms(10);
    rx(frame);
  }
  // The frame becomes the reference whatever its counters: six in a row
  // resynchronise when they are too far from the current one.
  void take_as_reference(const Bytes& frame) {
    for (int i = 0; i < 6; ++i) rx_next(frame);
    g_seen.clear();
  }

  void open_log(int debug) {
    in->log_stream = tmpfile();
    ASSERT_NE(in->log_stream, nullptr);
    in->debug = debug;
  }
  std::string log_text() {
    return Stream_Text(in->log_stream);
  }

  const SENSOR_FRAME& last_seen() { return g_seen.back().f; }

  std::unique_ptr<MOTION_DATA> motion;
  INSTANCE_DATA* in = nullptr;
};

// ---------------------------------------------------------------------------
// Check bytes
// ---------------------------------------------------------------------------

TEST(CheckByte, TestHelperGivesTheKnownValues) {
  EXPECT_EQ(check_of(Bytes(17, 0), 17), 0x10);
  EXPECT_EQ(check_of(Bytes(24, 0), 24), 0x00);
  EXPECT_EQ(check_of(Bytes(25, 0), 25), 0x18);
  EXPECT_EQ(check_of(Bytes{0x01, 0x02}, 2), 0x02);
}

TEST_F(Codec, CheckByteDecidesWhetherARecordCounts) {
  struct Case {
    int tag;
    size_t covered;
    uint8_t zero_check;  // check byte of an all-zero payload
  };
  const Case cases[] = {{14, 17, 0x10}, {13, 24, 0x00}, {12, 25, 0x18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    fresh();
    in->chip_kind[0] = 0;
    in->temperature = 99;
    in->arm_poll_time = 5;
    Bytes good(c.covered, 0);
    good.push_back(c.zero_check);
    Bytes bad = good;
    bad.back() ^= 0x01;

    rx_next(radio(c.tag, bad));
    EXPECT_EQ(in->temperature, 99);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(in->arm_poll_time, 5u);

    // The all-zero orientation still counts as central data, which shows in
    // the temperature; a finger record is handed on; an arm record restarts
    // the arm poll.
    rx_next(radio(c.tag, good));
    if (c.tag == 13) {
      EXPECT_EQ(in->temperature, 0);
    } else if (c.tag == 14) {
      EXPECT_EQ(g_seen.size(), 1u);
    } else {
      EXPECT_EQ(in->arm_poll_time, 0u);
    }
  }
}

TEST(SetXorChecksum, Byte6IsTheXorOfTheOthers) {
  struct Case {
    Bytes in;
    uint8_t expect;
  };
  const Case cases[] = {
      {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xFF}, 0x70},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x99, 0x08}, 0x0F},
      {{0, 0, 0, 0, 0, 0, 0x55, 0, 0, 0xAA}, 0xAA},
  };
  for (const Case& c : cases) {
    Bytes b = c.in;
    set_xor_checksum(b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(b[6], c.expect);
    uint8_t all = 0;
    for (uint8_t v : b) all ^= v;
    EXPECT_EQ(all, 0);  // the packet now XORs to zero
    b[6] = c.in[6];
    EXPECT_EQ(b, c.in);  // nothing else changed
  }
}

TEST(SetXorChecksum, ShortPacketsAreLeftAlone) {
  for (int n : {-1, 0, 1, 6}) {
    Bytes b{1, 2, 3, 4, 5, 6, 0xAB, 8};
    const Bytes before = b;
    set_xor_checksum(b.data(), n);
    EXPECT_EQ(b, before) << n;
  }
  set_xor_checksum(nullptr, 8);  // no packet: nothing to do
}

// ---------------------------------------------------------------------------
// Record walk
// ---------------------------------------------------------------------------

TEST_F(Codec, RecordWalkInEveryHeaderForm) {
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(mode);
    fresh();
    in->link_mode = mode;
    in->wired_devices = 3;
    const bool is_wired = mode == 1 || mode == 2;
    auto rec = [&](int tag, const Bytes& p) { return is_wired ? wired(3, tag, p) : radio(tag, p); };
    rx_next(rec(24, battery(87, 4100, 3900)) + rec(63, Bytes{1, 2, 3}) +
            rec(17, with_check(finger(-5, 7))) + rec(13, central_raw(100, 9)));
    EXPECT_EQ(in->battery, 87);
    EXPECT_EQ(in->v_b, 4100);
    EXPECT_EQ(in->v_p, 3900);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(in->last_frame.finger_count[3], 7);
    EXPECT_EQ(in->last_frame.finger_gyro[3][0], -5);
    EXPECT_EQ(in->last_frame.central_count, 9);
    EXPECT_EQ(in->temperature, 25);
    if (mode == 3) {
      EXPECT_EQ(in->last_data_time, static_cast<int64_t>(microtime()));
    } else {
      EXPECT_EQ(in->last_data_time, 0);
    }
  }
}

TEST_F(Codec, TopBitsOfTheTagByteNameTheModuleOnlyOverRadio) {
  // 0x8E: finger sensor 0 from module 2 over radio; over a wire the top bits
  // are ignored and the device byte names the module.
  in->wired_devices = 3;
  in->link_mode = 0;
  rx_next(radio(0x8E, finger(0, 5)));
  EXPECT_EQ(in->last_frame.finger_count[0], 5);
  rx_next(radio(0x87, {}));  // acknowledgement of module 2
  EXPECT_EQ(in->ack_count[2], 1);

  in->link_mode = 1;
  rx_next(wired(3, 0x8E, finger(0, 6)));
  EXPECT_EQ(in->last_frame.finger_count[0], 6);
  rx_next(wired(3, 0x87, {}));  // module 0: counts nothing
  rx_next(wired(2, 0xC7, {}));  // module 1
  EXPECT_EQ(in->ack_count[0], 0);
  EXPECT_EQ(in->ack_count[1], 1);
  EXPECT_EQ(in->ack_count[2], 1);
  EXPECT_EQ(in->ack_count[3], 0);
}

TEST_F(Codec, HeaderCutOffAtTheEndOfTheFrameEndsTheWalk) {
  in->wired_devices = 3;
  struct Case {
    int mode;
    Bytes tail;
  };
  const Case cases[] = {
      {1, {3}},        // device byte only
      {2, {3, 0}},     // device byte and length, no tag byte
      {1, {3, 0x10}},  // a length that runs past the end
      {0, {0}},        // length only
      {3, {0x20, 7}},  // a length that runs past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    in->link_mode = c.mode;
    const bool is_wired = c.mode == 1 || c.mode == 2;
    const Bytes first = is_wired ? wired(3, 24, battery(50, 1, 2)) : radio(24, battery(50, 1, 2));
    in->battery = -1;
    rx_next(first + c.tail);
    EXPECT_EQ(in->battery, 50);
  }

  // A header that straddles the 1023-byte limit of an over-long frame: the
  // bytes past the limit would complete an acknowledgement.
  in->link_mode = 1;
  Bytes frame;
  for (int i = 0; i < 3; ++i) frame = frame + wired(3, 63, Bytes(252, 0));
  frame = frame + wired(3, 63, Bytes(254, 0));
  ASSERT_EQ(frame.size(), 1022u);
  frame = frame + Bytes{2, 0, 7};  // device 2 (module 1), L 0, tag 7
  rx_next(frame);
  EXPECT_EQ(in->ack_count[1], 0);
}

TEST_F(Codec, FramesOverTheLimitAreReadAsTheirFirst1023Bytes) {
  Bytes frame;
  for (int i = 0; i < 4; ++i) frame = frame + radio(63, Bytes(252, 0));
  frame = frame + radio(24, battery(61, 0, 0));
  ASSERT_EQ(frame.size(), 1024u);
  rx_next(frame);
  EXPECT_EQ(in->battery, 61);

  in->battery = -1;
  rx_next(frame + Bytes{0});
  EXPECT_EQ(in->battery, -1);

  rx_len(frame, 0);  // empty frames are fine
  process_rx(in, nullptr, 0);
  process_rx(in, nullptr, 100);
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(Codec, WiredRecordsOfNoModuleAreTracedAndIgnored) {
  open_log(3);
  in->link_mode = 1;
  // Device bytes above wired_devices give negative modules, those far below
  // it give modules above 3 (module 4 would name infrared flag 5).
  struct Case {
    int wired_devices;
    int device;
  };
  const Case cases[] = {{3, 4}, {3, 255}, {7, 3}, {7, 0}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    in->wired_devices = c.wired_devices;
    const Bytes frame = wired(c.device, 5, scan(0x00030001, 0x1122334455667788ull, Bytes(6, 0x68))) +
                        wired(c.device, 37, Bytes{0, 1, 2, 3}) + wired(c.device, 7, {}) +
                        wired(c.device, 12, arm(5, 5)) + wired(c.device, 24, battery(5, 5, 5));
    auto before = std::make_unique<INSTANCE_DATA>();
    memcpy(static_cast<void*>(before.get()), in, sizeof(INSTANCE_DATA));
    rx(frame);
    // Nothing at all changed, the per-module tables and modules included.
    EXPECT_EQ(memcmp(static_cast<const void*>(before.get()), in, sizeof(INSTANCE_DATA)), 0);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("tag 05 from device 4: no module -1, ignored\n"), std::string::npos);
  EXPECT_NE(log.find("tag 25 from device 3: no module 4, ignored\n"), std::string::npos);
  EXPECT_EQ(log.find("got vibro resp"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------

TEST(Decode, CentralQuaternionForm) {
  clock_use_fake(kStart);
  const int lia[3] = {981, -5, 0}, acc[3] = {-1, 32767, -32768};
  const Bytes p = central_quat({16383, -100, 200, -32768}, lia, acc, -12, 0xA7, 54321);
  SENSOR_FRAME f;
  f.central_mag[0] = 77;
  Decode_Central_Packet(&f, p.data(), 0);
  EXPECT_EQ(f.central_quat[0], 16383.0f);
  EXPECT_EQ(f.central_quat[1], -100.0f);
  EXPECT_EQ(f.central_quat[2], 200.0f);
  EXPECT_EQ(f.central_quat[3], -32768.0f);
  EXPECT_FLOAT_EQ(f.central_lia[0], 9.81f);
  EXPECT_FLOAT_EQ(f.central_lia[1], -0.05f);
  EXPECT_FLOAT_EQ(f.central_lia[2], 0.0f);
  EXPECT_FLOAT_EQ(f.central_acc[0], -0.01f);
  EXPECT_FLOAT_EQ(f.central_acc[1], 327.67f);
  EXPECT_FLOAT_EQ(f.central_acc[2], -327.68f);
  EXPECT_EQ(f.temperature, -12);
  EXPECT_EQ(f.status, 0xA7);
  EXPECT_EQ(f.central_count, 54321);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.quat_form, 1);
  EXPECT_EQ(f.time_us, kStart);
  EXPECT_EQ(f.central_mag[0], 77);  // only a full-glove record clears it
  clock_use_real();
}

TEST(Decode, CentralRawForm) {
  clock_use_fake(kStart);
  const int accel[3] = {-1, 2, -32768}, mag[3] = {300, -400, 32767}, gyro[3] = {-8388608, 8388607, -1};
  const Bytes p = central_raw(accel, mag, gyro, -40, 65535);
  SENSOR_FRAME f;
  f.quat_form = 1;
  Decode_Central_Packet(&f, p.data(), 1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(f.central_accel[k], accel[k]);
    EXPECT_EQ(f.central_mag[k], mag[k]);
    EXPECT_EQ(f.central_gyro[k], gyro[k]);
  }
  EXPECT_EQ(f.temperature, -40);
  EXPECT_EQ(f.central_count, 65535);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.quat_form, 0);
  EXPECT_EQ(f.time_us, kStart);
  clock_use_real();
}

TEST(Decode, AllZeroOrientationLeavesTheFrameNotValid) {
  clock_use_fake(kStart);
  const Bytes central = central_quat({0, 0, 0, 0}, 0x03, 500);
  Bytes glove = central;
  for (int i = 0; i < 6; ++i) glove = glove + finger(1000 + i, 300 + i);
  SENSOR_FRAME f;
  f.valid = 1;
  f.central_count = 77;
  f.time_us = 5;
  f.finger_count[2] = 9;
  Decode_Glove_Packet(&f, glove.data(), 0);
  EXPECT_EQ(f.valid, 0);
  EXPECT_EQ(f.central_count, 77);
  EXPECT_EQ(f.time_us, 5u);
  EXPECT_EQ(f.finger_count[2], 9);  // finger part not decoded either
  EXPECT_EQ(f.temperature, 20);
  EXPECT_EQ(f.status, 0x03);

  // Four times -32768 squared is 2^32: not zero, however it is added up.
  const Bytes most_negative = central_quat({-32768, -32768, -32768, -32768}, 0, 12);
  Decode_Central_Packet(&f, most_negative.data(), 0);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.central_count, 12);
  clock_use_real();
}

TEST(Decode, FullGloveRecord) {
  clock_use_fake(kStart);
  const int lia[3] = {1, 2, 3}, acc[3] = {4, 5, 6};
  Bytes glove = central_quat({100, 200, 300, 400}, lia, acc, 30, 0x07, 4242);
  for (int i = 0; i < 6; ++i) {
    const int gyro[3] = {-1000 * (i + 1), 7 * i, 8388607 - i}, accel[3] = {i, -i, 100 * i};
    glove = glove + finger(gyro, accel, 60000 + i);
  }
  ASSERT_EQ(glove.size(), 126u);
  SENSOR_FRAME f;
  f.central_mag[1] = 5;
  Decode_Glove_Packet(&f, glove.data(), 0);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.central_count, 4242);
  EXPECT_EQ(f.central_quat[3], 400.0f);
  EXPECT_EQ(f.central_mag[1], 0);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.finger_gyro[i][0], -1000 * (i + 1));
    EXPECT_EQ(f.finger_gyro[i][1], 7 * i);
    EXPECT_EQ(f.finger_gyro[i][2], 8388607 - i);
    EXPECT_EQ(f.finger_accel[i][0], i);
    EXPECT_EQ(f.finger_accel[i][1], -i);
    EXPECT_EQ(f.finger_accel[i][2], 100 * i);
    EXPECT_EQ(f.finger_count[i], 60000 + i);
  }
  EXPECT_EQ(f.time_us, kStart);

  // Raw form: the central part is a raw central record.
  const int a[3] = {9, 8, 7}, m[3] = {-6, -5, -4}, g[3] = {3, 2, 1};
  Bytes raw = central_raw(a, m, g, -3, 11);
  for (int i = 0; i < 6; ++i) raw = raw + finger(i, i);
  SENSOR_FRAME r;
  Decode_Glove_Packet(&r, raw.data(), 2);
  EXPECT_EQ(r.quat_form, 0);
  EXPECT_EQ(r.central_mag[0], -6);
  EXPECT_EQ(r.central_gyro[2], 1);
  EXPECT_EQ(r.finger_gyro[5][0], 5);
  clock_use_real();
}

TEST_F(Codec, FingerRecordsOfEveryTag) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const int gyro[3] = {-8388608 + i, 1234 * i, -1}, accel[3] = {-32768, 32767, i};
    const Bytes p = finger(gyro, accel, 100 + i);
    rx_next(radio(14 + i, i % 2 ? p : with_check(p)));
    EXPECT_EQ(in->last_frame.finger_gyro[i][0], -8388608 + i);
    EXPECT_EQ(in->last_frame.finger_gyro[i][1], 1234 * i);
    EXPECT_EQ(in->last_frame.finger_gyro[i][2], -1);
    EXPECT_EQ(in->last_frame.finger_accel[i][0], -32768);
    EXPECT_EQ(in->last_frame.finger_accel[i][1], 32767);
    EXPECT_EQ(in->last_frame.finger_accel[i][2], i);
    EXPECT_EQ(in->last_frame.finger_count[i], 100 + i);
  }
  // Other lengths change nothing.
  const SENSOR_FRAME before = in->last_frame;
  Bytes bad = with_check(finger(5, 5));
  bad.back() ^= 0x40;
  rx_next(radio(14, Bytes(16, 1)) + radio(15, Bytes(19, 1)) + radio(16, bad));
  EXPECT_EQ(memcmp(&before, &in->last_frame, sizeof before), 0);
}

TEST_F(Codec, ArmRecordsFillTheSampleOfTheirModule) {
  in->link_mode = 0;
  in->arm_poll_time = 999;
  const int gyro[3] = {-2097152, 2097151, -1}, accel[3] = {-300, 0, 16384}, mag[3] = {-32768, 1, 32767};
  // Module 2 (wrist, arm sample 0) without and module 3 (shoulder, 1) with
  // the check byte; a finger record makes the frame a sensor frame.
  rx_next(radio(0x8C, arm(gyro, 0x2A, 9, 4095, accel, mag)) + radio(0xCC, with_check(arm(7, 12))) +
          radio(14, finger(0, 1)));
  const ARM_SAMPLE& w = in->last_frame.arm[0];
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(w.gyro[k], gyro[k]);
    EXPECT_EQ(w.accel[k], accel[k]);
    EXPECT_EQ(w.mag[k], mag[k]);
  }
  EXPECT_EQ(w.aux_bits, 0x2A);
  EXPECT_EQ(w.mag_status, 9);
  EXPECT_EQ(w.count, 4095);
  EXPECT_EQ(w.seen, 1);
  EXPECT_EQ(w.time_us, microtime());
  const ARM_SAMPLE& s = in->last_frame.arm[1];
  EXPECT_EQ(s.gyro[0], 7);
  EXPECT_EQ(s.count, 12);
  EXPECT_EQ(s.seen, 1);
  EXPECT_EQ(in->arm_poll_time, 0u);

  // A failing check byte drops the record; an arm-only frame still restarts
  // the arm poll but changes no reference.
  Bytes bad = with_check(arm(8, 13));
  bad.back() ^= 0xFF;
  in->arm_poll_time = 5;
  rx_next(radio(0xCC, bad) + radio(14, finger(0, 2)));
  EXPECT_EQ(in->last_frame.arm[1].count, 12);
  EXPECT_EQ(in->arm_poll_time, 5u);
  rx_next(radio(0xCC, arm(9, 14)));
  EXPECT_EQ(in->arm_poll_time, 0u);
  EXPECT_EQ(in->last_frame.arm[1].count, 12);
}

TEST_F(Codec, BatteryRecord) {
  rx_next(radio(24, battery(255, 65535, 1)));
  EXPECT_EQ(in->battery, 255);
  EXPECT_EQ(in->v_b, 65535);
  EXPECT_EQ(in->v_p, 1);
  rx_next(radio(24, Bytes(5, 9)) + radio(24, Bytes(7, 9)));
  EXPECT_EQ(in->battery, 255);
  EXPECT_TRUE(g_seen.empty());
}

// ---------------------------------------------------------------------------
// Scan responses and acknowledgements
// ---------------------------------------------------------------------------

TEST_F(Codec, ScanResponseOfTheFingerModuleSetsChipKindsByHand) {
  const Bytes chips{0x68, 0x6A, 0xE8, 0x00, 0x6A, 0xE8};
  struct Case {
    int hand_sign;
    int kind[9];  // expected chip_kind per slot; 9 = unchanged
  };
  const Case cases[] = {
      {-1, {9, 9, 0, 2, 9, 1, 2, 1, 9}},  // left: slots 2 7 3 4 5 6
      {1, {9, 9, 0, 2, 1, 9, 2, 1, 9}},   // right: slots 2 7 6 5 4 3
      {0, {9, 9, 0, 2, 1, 9, 2, 1, 9}},   // manga as right
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hand_sign);
    fresh();
    open_log(1);
    in->hand_sign = c.hand_sign;
    for (uint8_t& k : in->chip_kind) k = 9;
    rx_next(radio(5, scan(0x00050003, 0x0123456789ABCDEFull, chips)));
    for (int s = 0; s < 9; ++s) EXPECT_EQ(in->chip_kind[s], c.kind[s]) << "slot " << s;
    EXPECT_EQ(in->hw_info[0], 0x00050003u);
    EXPECT_EQ(in->module_id[0], 0x0123456789ABCDEFull);
    EXPECT_EQ(in->step, 1);
    EXPECT_EQ(in->modules, 0);  // five chips recognised: not yet found
    EXPECT_EQ(log_text(), "Scan resp (1) 0 00050003 0123456789abcdef 68 6a e8 00 6a e8\n");
  }
}

// A device that sends scan answers without end: a connection's few are
// logged whole, the rest counted once a second, and every one is counted.
TEST_F(Codec, AFloodOfScanAnswersIsLoggedAsCounts) {
  open_log(1);
  constexpr int kAnswers = 3000;  // 30 s, 10 ms apart
  for (int i = 0; i < kAnswers; ++i) rx_next(radio(0x45, scan(0x0006ABCD, 2)));
  clock_advance_ms(1000);
  print_bound_due(in, &in->scan_log);
  const std::string log = log_text();
  const long whole = static_cast<long>(Count(log, "Scan resp ("));
  EXPECT_EQ(whole, 8);
  EXPECT_EQ(whole + Counted(log, "Scan resp "), kAnswers) << log;
  EXPECT_LE(Count(log, "\n"), 8u + 32u) << log;
}

TEST_F(Codec, ScanResponsesDriveModuleDiscovery) {
  open_log(1);
  // Six recognised chips: module 0 found, step restarts.
  rx_next(radio(5, scan(0x00050001, 1, Bytes(6, 0x68))));
  EXPECT_EQ(in->modules, 1);
  EXPECT_EQ(in->step, 0);
  // A short response counts as six.
  in->modules = 0;
  rx_next(radio(5, scan(0x00050001, 1)));
  EXPECT_EQ(in->modules, 1);
  // Too short: ignored.
  rx_next(radio(5, Bytes(11, 1)));
  EXPECT_EQ(in->hw_info[0], 0x00050001u);

  // Module 1 chooses the central record form.
  rx_next(radio(0x45, scan(0x0006ABCD, 2)));
  EXPECT_EQ(in->chip_kind[0], 0);
  EXPECT_EQ(in->modules, 2);
  EXPECT_EQ(in->step, 0);  // only module 0 counts steps
  rx_next(radio(0x45, scan(0x0106ABCD, 2)));
  EXPECT_EQ(in->chip_kind[0], 1);
  rx_next(radio(0xC5, scan(0x00030000, 0xFFFFFFFFFFFFFFFFull)));
  EXPECT_EQ(in->modules, 4);
  EXPECT_EQ(in->module_id[3], 0xFFFFFFFFFFFFFFFFull);
  EXPECT_NE(log_text().find("Scan resp (0) 3 00030000 ffffffffffffffff \n"), std::string::npos);

  // A manga glove gives up waiting for its chips after ten steps.
  in->modules = 0;
  in->step = 0;
  in->hand_kind = 3;
  const Bytes unknown_chips(6, 0x11);
  for (int i = 0; i < 10; ++i) rx_next(radio(5, scan(1, 1, unknown_chips)));
  EXPECT_EQ(in->modules, 0);
  EXPECT_EQ(in->step, 10);
  rx_next(radio(5, scan(1, 1, unknown_chips)));
  EXPECT_EQ(in->modules, 1);
  EXPECT_EQ(in->step, 0);

  // Outside start-up the responses are recorded but discovery stays.
  in->phase = 1;
  in->modules = 0;
  rx_next(radio(0x85, scan(0x00030000, 3)));
  EXPECT_EQ(in->hw_info[2], 0x00030000u);
  EXPECT_EQ(in->modules, 0);
}

TEST_F(Codec, WiredScanResponsesCountDevices) {
  in->link_mode = 2;
  in->wired_devices = 3;
  rx_next(wired(1, 5, scan(0x00030000, 9)));  // module 2
  EXPECT_EQ(in->hw_info[2], 0x00030000u);
  EXPECT_EQ(in->modules, 2);
  rx_next(wired(3, 5, scan(0x00050000, 8, Bytes(6, 0x00))));  // module 0
  EXPECT_EQ(in->modules, 4);  // at most wired_devices + 1
  EXPECT_EQ(in->step, 1);
  rx_next(wired(2, 5, scan(0x00060000, 7)));  // module 1: fewer devices
  EXPECT_EQ(in->modules, 4);
}

TEST_F(Codec, AcknowledgementsCountAndClearTheirVibrationSlots) {
  struct Case {
    int module;
    int counted;      // ack_count entry raised, -1 none
    int first, last;  // slots cleared
  };
  const Case cases[] = {{0, -1, 0, 4}, {1, 1, 0, 4}, {2, 2, 5, 5}, {3, 3, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    fresh();
    open_log(3);
    for (VIBRO_SLOT& s : in->vibro) s = VIBRO_SLOT{{5, 6, 7, 8, 9, 10, 11, 12}, 3, 4};
    rx_next(radio(c.module * 64 + 7, Bytes{1, 2}));
    for (int m = 0; m < 4; ++m) EXPECT_EQ(in->ack_count[m], m == c.counted ? 1 : 0) << m;
    for (int s = 0; s < kVibroSlots; ++s) {
      const bool cleared = s >= c.first && s <= c.last;
      EXPECT_EQ(in->vibro[s].pattern[0], cleared ? 0 : 5) << s;
      EXPECT_EQ(in->vibro[s].hold, cleared ? 0 : 3) << s;
      EXPECT_EQ(in->vibro[s].sent, cleared ? 0 : 4) << s;
      EXPECT_EQ(in->vibro[s].pattern[1], 6) << s;
    }
    EXPECT_EQ(log_text(), "got vibro resp " + std::to_string(c.module) + "\n");
  }
}

TEST_F(Codec, InfraredAcknowledgements) {
  struct Case {
    int module;
    Bytes payload;
    int flags[5];
  };
  const Case cases[] = {
      {0, {0, 4, 8}, {1, 1, 1, 0, 0}},
      {1, {3, 255}, {1, 0, 0, 0, 0}},  // 255 mod 3 = 0
      {1, {2}, {0, 0, 1, 0, 0}},
      {2, {9}, {0, 0, 0, 1, 0}},
      {3, {0, 1}, {0, 0, 0, 0, 1}},
      {2, {}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    for (int32_t& f : in->ir_ack) f = 0;
    rx_next(radio(c.module * 64 + 37, c.payload));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(in->ir_ack[i], c.flags[i]) << i;
  }
}

// ---------------------------------------------------------------------------
// Differences against the reference
// ---------------------------------------------------------------------------

TEST_F(Codec, CountersAndSumsAreDifferencedWithWrapAround) {
  struct Case {
    const char* what;
    int from, to;  // raw values in the reference and in the new frame
    int expect;
  };
  const Case central_counts[] = {{"central count wraps", 65530, 4, 10}, {"central count", 7, 106, 99}};
  for (const Case& c : central_counts) {
    SCOPED_TRACE(c.what);
    take_as_reference(radio(13, central_raw(0, c.from)));
    rx_next(radio(13, central_raw(0, c.to)));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(last_seen().central_count, c.expect);
  }
  const Case gyro24[] = {{"24-bit sum wraps up", 8388600, -8388600, 16},
                         {"24-bit sum wraps down", -8388600, 8388600, -16},
                         {"24-bit sum", -100, 250, 350}};
  for (const Case& c : gyro24) {
    SCOPED_TRACE(c.what);
    take_as_reference(radio(13, central_raw(c.from, 50)) + radio(16, finger(c.from, 50)));
    rx_next(radio(13, central_raw(c.to, 51)) + radio(16, finger(c.to, 51)));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(last_seen().central_gyro[0], c.expect);
    EXPECT_EQ(last_seen().finger_gyro[2][0], c.expect);
  }
  const Case finger_counts[] = {{"finger count wraps", 65530, 4, 10}, {"largest finger step", 0, 32767, 32767}};
  for (const Case& c : finger_counts) {
    SCOPED_TRACE(c.what);
    take_as_reference(radio(13, central_raw(0, 300)) + radio(19, finger(0, c.from)));
    rx_next(radio(13, central_raw(0, 301)) + radio(19, finger(0, c.to)));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(last_seen().finger_count[5], c.expect);
  }
}

TEST_F(Codec, ArmCountersAndSumsWrapIn12And22Bits) {
  struct Case {
    const char* what;
    int count_from, count_to, gyro_from, gyro_to;
    int expect_count, expect_gyro;
  };
  const Case cases[] = {
      {"12-bit counter wraps", 4090, 5, 0, 0, 11, 0},
      {"22-bit sum wraps up", 10, 20, 2097150, -2097150, 10, 4},
      {"22-bit sum wraps down", 10, 20, -2097150, 2097150, 10, -4},
      {"step of 100 is kept", 0, 100, 0, 3000, 100, 3000},
      {"step over 100 is a restart", 100, 400, 0, 3000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_as_reference(radio(0x8C, arm(c.gyro_from, c.count_from)) + radio(14, finger(0, 0)));
    rx_next(radio(0x8C, arm(c.gyro_to, c.count_to)) + radio(14, finger(0, 0)));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(last_seen().arm[0].count, c.expect_count);
    EXPECT_EQ(last_seen().arm[0].gyro[0], c.expect_gyro);
    EXPECT_EQ(last_seen().arm[1].count, 0);
    EXPECT_EQ(in->last_frame.arm[0].count, c.count_to);  // the reference keeps the raw value
  }
}

TEST_F(Codec, TimeDifferenceIsARealIntervalOrZero) {
  // First central record ever: the reference has no time, so no interval.
  rx_next(radio(13, central_raw(0, 1)));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(last_seen().time_us, 0u);
  rx_next(radio(13, central_raw(0, 2)));
  EXPECT_EQ(last_seen().time_us, 10000u);
  // A frame without central record: no new interval.
  rx_next(radio(14, finger(0, 1)));
  EXPECT_EQ(last_seen().time_us, 0u);
  clock_advance_ms(7);
  rx(radio(13, central_raw(0, 3)));
  EXPECT_EQ(last_seen().time_us, 17000u);

  // A new connection: the reference belongs to the old one.
  clock_advance_ms(600000);
  Reset_Link_Session(in);
  rx_next(radio(13, central_raw(0, 4)));
  EXPECT_EQ(last_seen().time_us, 0u);
  rx_next(radio(13, central_raw(0, 5)));
  EXPECT_EQ(last_seen().time_us, 10000u);

  // The system clock stepped back.
  clock_set_us(microtime() - 5'000'000);
  rx_next(radio(13, central_raw(0, 6)));
  EXPECT_EQ(last_seen().time_us, 0u);
  EXPECT_EQ(g_seen.size(), 7u);
}

TEST_F(Codec, EachSensorsFirstRecordOnlyBecomesItsReference) {
  // A glove that has been on for a while: its counters and sums are far from
  // zero, some about to wrap. Over every header form, the first record of
  // each sensor adds nothing; the next ones add their true steps.
  struct Case {
    const char* what;
    int link_mode;
  };
  const Case cases[] = {{"radio", 0}, {"direct COM port", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    in->link_mode = c.link_mode;
    in->wired_devices = 3;
    // One frame over radio; one record a frame over the wired header.
    auto frame = [&](int gyro, int count, int arm_gyro, int arm_count) {
      const Bytes central = central_raw(gyro, count), fing = finger(gyro, count - 20000),
                   wrist = arm(arm_gyro, arm_count);
      if (c.link_mode == 0) {
        rx_next(radio(13, central) + radio(17, fing) + radio(0x8C, wrist));
        return;
      }
      rx_next(wired(3, 13, central));
      rx_next(wired(3, 17, fing));
      rx_next(wired(1, 12, wrist));
    };
    frame(-8300000, 40000, 2097000, 60);
    ASSERT_FALSE(g_seen.empty());
    for (const Seen& s : g_seen) {
      EXPECT_EQ(s.f.central_gyro[0], 0);
      EXPECT_EQ(s.f.finger_count[3], 0);
      EXPECT_EQ(s.f.finger_gyro[3][0], 0);
      EXPECT_EQ(s.f.arm[0].gyro[0], 0);
      EXPECT_EQ(s.f.arm[0].count, 0);
      if (c.link_mode == 0) {
        EXPECT_EQ(s.f.central_count, 0);
      }
    }
    EXPECT_EQ(in->frame_refs, kRefCentral | (kRefFinger0 << 3) | kRefArm0);

    // Next: 2 samples and a turn of +50 (over the 24-bit and 22-bit wraps).
    g_seen.clear();
    frame(-8300000 + 50, 40002, 2097000 + 50 - 4194304, 62);
    // Over the direct COM port the steps come in the frames of their records.
    auto sum = [](auto value) {
      long total = 0;
      for (const Seen& s : g_seen) total += value(s.f);
      return total;
    };
    ASSERT_EQ(g_seen.size(), c.link_mode == 0 ? 1u : 3u);
    if (c.link_mode == 0) {
      EXPECT_EQ(last_seen().central_count, 2);
      EXPECT_EQ(last_seen().central_gyro[0], 50);
    }
    EXPECT_EQ(sum([](const SENSOR_FRAME& f) { return f.finger_count[3]; }), 2);
    EXPECT_EQ(sum([](const SENSOR_FRAME& f) { return f.finger_gyro[3][0]; }), 50);
    EXPECT_EQ(sum([](const SENSOR_FRAME& f) { return f.arm[0].count; }), 2);
    EXPECT_EQ(sum([](const SENSOR_FRAME& f) { return f.arm[0].gyro[0]; }), 50);

    // A sensor heard for the first time later, and a new link session.
    g_seen.clear();
    if (c.link_mode == 0) {
      rx_next(radio(13, central_raw(-8300000 + 60, 40003)) + radio(19, finger(7654321, 999)));
    } else {
      rx_next(wired(3, 19, finger(7654321, 999)));
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(last_seen().finger_count[5], 0);
    EXPECT_EQ(last_seen().finger_gyro[5][0], 0);
    Reset_Link_Session(in);
    EXPECT_EQ(in->frame_refs, 0);
    g_seen.clear();
    frame(1000, 100, 5, 70);  // the wrist counter 8 on: only its first-record rule zeroes it
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(sum([](const SENSOR_FRAME& f) { return f.finger_gyro[3][0]; }), 0);
    EXPECT_EQ(sum([](const SENSOR_FRAME& f) { return f.arm[0].gyro[0]; }), 0);
    if (c.link_mode == 0) {
      EXPECT_EQ(last_seen().central_gyro[0], 0);
    }
  }
}

TEST_F(Codec, AFingerCounterThatJumpedWithoutACentralRecordRestartsThatSensor) {
  // The direct COM port hands over one record a frame, so no central record
  // shows a glove's restart there: a finger counter 100 or more away from
  // its reference, either way, starts that sensor's reference afresh.
  struct Case {
    const char* what;
    int from, to;
    bool restart;
  };
  const Case cases[] = {{"step 99", 40000, 40099, false},
                        {"step 100", 40000, 40100, true},
                        {"back to 5 (restarted)", 40000, 5, true},
                        {"back by 99", 40000, 39901, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    in->link_mode = 2;
    in->wired_devices = 3;
    rx_next(wired(3, 14, finger(-8300000, c.from)));
    g_seen.clear();
    rx_next(wired(3, 14, finger(123, c.to)));
    if (c.restart) {
      ASSERT_EQ(g_seen.size(), 1u);
      EXPECT_EQ(last_seen().finger_count[0], 0);
      EXPECT_EQ(last_seen().finger_gyro[0][0], 0);
      rx_next(wired(3, 14, finger(173, c.to + 2)));
      EXPECT_EQ(last_seen().finger_count[0], 2);
      EXPECT_EQ(last_seen().finger_gyro[0][0], 50);
    } else if (c.to > c.from) {
      ASSERT_EQ(g_seen.size(), 1u);
      EXPECT_EQ(last_seen().finger_count[0], c.to - c.from);
    } else {
      EXPECT_TRUE(g_seen.empty());  // a step back is dropped, as ever
      EXPECT_EQ(in->drop_count, 1);
    }
  }
  // With a central record the central counter's jump rule decides.
  fresh();
  rx_next(radio(13, central_raw(0, 1000)) + radio(14, finger(0, 40000)));
  g_seen.clear();
  rx_next(radio(13, central_raw(0, 1001)) + radio(14, finger(0, 40200)));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(last_seen().finger_count[0], 200);
}

// ---------------------------------------------------------------------------
// Rejection and resynchronisation
// ---------------------------------------------------------------------------

TEST_F(Codec, CounterJumpsAreDroppedAndTheSixthBecomesTheReference) {
  take_as_reference(radio(13, central_raw(0, 1000)));
  for (int i = 1; i <= 5; ++i) {
    rx_next(radio(13, central_raw(0, 1150)));
    EXPECT_EQ(in->drop_count, i);
    EXPECT_EQ(in->last_frame.central_count, 1000);
  }
  EXPECT_TRUE(g_seen.empty());
  const SENSOR_FRAME old_reference = in->last_frame;
  rx_next(radio(13, central_raw(0, 1150)));
  EXPECT_TRUE(g_seen.empty());  // taken as the reference, not processed
  EXPECT_EQ(in->drop_count, 0);
  EXPECT_EQ(in->last_frame.central_count, 1150);
  EXPECT_EQ(memcmp(&in->prev_frame, &old_reference, sizeof old_reference), 0);
  rx_next(radio(13, central_raw(0, 1160)));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(last_seen().central_count, 10);
}

// The first frame after a gap that its counters do not bridge only becomes
// the reference: its central record brings no new sample, so it does not
// count as the glove's orientation of now (a glove that comes back is shown
// only from one that does); the next one does.
TEST_F(Codec, AReferenceAfterAGapIsNotTheGlovesOrientationOfNow) {
  take_as_reference(radio(13, central_raw(0, 1000)));
  rx_next(radio(13, central_raw(0, 1010)));
  const uint64_t stamped = motion->state.central_record_time;
  EXPECT_EQ(stamped, microtime());
  in->gap_frames = 50;
  rx_next(radio(13, central_raw(0, 3000)));
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(last_seen().central_count, 0);
  EXPECT_EQ(motion->state.central_record_time, stamped);
  rx_next(radio(13, central_raw(0, 3010)));
  EXPECT_EQ(last_seen().central_count, 10);
  EXPECT_EQ(motion->state.central_record_time, microtime());
}

TEST_F(Codec, RejectionLimits) {
  struct Case {
    const char* what;
    Bytes reference, next;
    bool accepted;
  };
  const Case cases[] = {
      {"central step 99", radio(13, central_raw(0, 0)), radio(13, central_raw(0, 99)), true},
      {"central step 100", radio(13, central_raw(0, 0)), radio(13, central_raw(0, 100)), false},
      {"central backwards", radio(13, central_raw(0, 50)), radio(13, central_raw(0, 49)), false},
      {"finger step 32767", radio(13, central_raw(0, 0)) + radio(15, finger(0, 1)),
       radio(13, central_raw(0, 1)) + radio(15, finger(0, 32768)), true},
      {"finger step 32768", radio(13, central_raw(0, 0)) + radio(15, finger(0, 1)),
       radio(13, central_raw(0, 1)) + radio(15, finger(0, 32769)), false},
      {"finger backwards", radio(15, finger(0, 1000)), radio(15, finger(0, 990)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_as_reference(c.reference);
    rx_next(c.next);
    EXPECT_EQ(g_seen.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(in->drop_count, c.accepted ? 0 : 1);
  }
  // A good frame ends a run of drops.
  take_as_reference(radio(13, central_raw(0, 0)));
  rx_next(radio(13, central_raw(0, 500)));
  rx_next(radio(13, central_raw(0, 500)));
  EXPECT_EQ(in->drop_count, 2);
  rx_next(radio(13, central_raw(0, 5)));
  EXPECT_EQ(in->drop_count, 0);
  EXPECT_EQ(g_seen.size(), 1u);
}

// ---------------------------------------------------------------------------
// What reaches the pipeline
// ---------------------------------------------------------------------------

TEST_F(Codec, ObserverReceivesAcceptedFramesByCalibrationMode) {
  in->save_calibration = 0;
  rx_next(radio(13, central_raw(0, 1)));
  in->save_calibration = 1;
  rx_next(radio(13, central_raw(0, 2)));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].auto_mode, 1);
  EXPECT_EQ(g_seen[1].auto_mode, 0);
  EXPECT_EQ(g_seen[1].f.central_count, 1);
  EXPECT_EQ(g_seen[1].f.valid, 1);
}

TEST_F(Codec, FramesWithoutSensorDataStopBeforeTheReference) {
  take_as_reference(radio(13, central_raw(0, 10)));
  const SENSOR_FRAME before = in->last_frame;
  rx_next(radio(24, battery(40, 1, 2)) + radio(0x8C, arm(0, 1)));
  EXPECT_EQ(in->battery, 40);
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(memcmp(&before, &in->last_frame, sizeof before), 0);

  // Over the direct COM port they go on, with the wrist in the central place.
  in->link_mode = 2;
  in->wired_devices = 3;
  const int gyro[3] = {100, -200, 300}, accel[3] = {11, 12, 13}, mag[3] = {};
  take_as_reference(wired(1, 12, arm(0, 50)));
  rx_next(wired(1, 12, arm(gyro, 0, 0, 53, accel, mag)));
  ASSERT_EQ(g_seen.size(), 1u);
  const SENSOR_FRAME& f = last_seen();
  EXPECT_EQ(f.central_count, 3);
  EXPECT_EQ(f.valid, 1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(f.central_gyro[k], gyro[k]);
    EXPECT_EQ(f.central_accel[k], accel[k]);
  }
}

TEST_F(Codec, TestVibrationDecodesButHandsNothingOn) {
  in->test_vibro = 1;
  rx_next(radio(13, central_raw(0, 1)) + radio(24, battery(33, 3, 4)));
  rx_next(radio(13, central_raw(0, 2)));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(in->temperature, 25);
  EXPECT_EQ(in->battery, 33);
  EXPECT_EQ(in->last_frame.central_count, 2);
  EXPECT_EQ(in->prev_frame.central_count, 1);
}

TEST_F(Codec, MissingOrientationGoesOnAlongItsLastStep) {
  in->chip_kind[0] = 0;
  rx_next(radio(13, central_quat({100, 200, 300, 400}, 0x07, 10)));
  rx_next(radio(13, central_quat({110, 190, 330, 380}, 0x04, 20)));
  rx_next(radio(14, finger(0, 1)));
  ASSERT_EQ(g_seen.size(), 3u);
  const float expect[4] = {120, 180, 360, 360};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(last_seen().central_quat[k], expect[k]) << k;
  EXPECT_EQ(in->last_frame.central_quat[0], 110.0f);  // the stored frames keep what came

  // Only when the frame before the last said so (status bits 0-1 both set).
  rx_next(radio(14, finger(0, 2)));
  EXPECT_EQ(last_seen().central_quat[0], 110.0f);
}

TEST_F(Codec, SignalOfTheStrongestFreshLink) {
  struct L {
    int64_t age_us;  // time since its last data
    int h_rssi, g_rssi, g_gain, h_gain;
  };
  struct Case {
    const char* what;
    std::vector<L> links;
    int h_rssi, g_rssi;
  };
  const Case cases[] = {
      {"none", {}, -99, 0},
      {"strongest fresh", {{10000, -60, 1, 2, 3}, {0, -50, 4, 5, 6}, {0, -70, 7, 8, 9}}, -50, 4},
      {"stale link skipped", {{50000, -10, 1, 2, 3}, {49000, -80, 4, 5, 6}}, -80, 4},
      {"first of equals", {{0, -40, 1, 2, 3}, {0, -40, 4, 5, 6}}, -40, 1},
      {"-99 never taken", {{0, -99, 1, 2, 3}}, -99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_advance_ms(10);
    const int64_t now = static_cast<int64_t>(microtime());
    in->link_count = static_cast<int32_t>(c.links.size());
    for (size_t k = 0; k < c.links.size(); ++k) {
      SERVER_LINK& l = in->links[k];
      l.last_data_time = now - c.links[k].age_us;
      l.h_rssi = c.links[k].h_rssi;
      l.g_rssi = c.links[k].g_rssi;
      l.g_gain = c.links[k].g_gain;
      l.h_gain = c.links[k].h_gain;
    }
    g_seen.clear();
    rx(radio(14, finger(0, 0)));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(last_seen().h_rssi, c.h_rssi);
    EXPECT_EQ(last_seen().g_rssi, c.g_rssi);
    if (c.g_rssi) {
      EXPECT_EQ(last_seen().g_gain, c.g_rssi + 1);
      EXPECT_EQ(last_seen().h_gain, c.g_rssi + 2);
    }
  }
  in->link_count = 1000;  // a count past the table reads only the table
  rx_next(radio(14, finger(0, 0)));
}

// ---------------------------------------------------------------------------
// Trace lines
// ---------------------------------------------------------------------------

TEST_F(Codec, TraceLinesAtDebug8) {
  rx(radio(15, finger(0, 0)));  // finger sensor 1's reference
  open_log(8);
  in->link_start_time = static_cast<int64_t>(kStart);
  clock_advance_ms(1234);
  rx(radio(24, battery(100, 0x2710, 0x4E20)) + radio(0x8F, with_check(finger(0, 1))));
  std::string gyro;
  for (int i = 0; i < 18; ++i) gyro += "     0 ";
  // The codec's trace comes first; the pipeline's own lines may follow it.
  const std::string want =
            "(  1234) process_rx 28\n"
            "tag 18 (  6) : 64 10 27 20 4e 00 \n"
            "tag 0f ( 17) : 00 00 00 00 00 00 00 00 00 00 00 00 00 e8 03 01 00 \n"
            "ok 0 0 , 0 1 0\n"
            "Central :   0 BMI cnt :   0   1   0   0   0   0 " +
                gyro + " MOD0 (0) 0 0 0   MOD1 (0) 0 0 0   (0)\n";
  EXPECT_EQ(log_text().substr(0, want.size()), want) << log_text();
}

TEST_F(Codec, DifferenceLineAtDebug5And6) {
  open_log(5);
  take_as_reference(radio(13, central_raw(0, 10)) + radio(0xCC, arm(0, 4000)) + radio(16, finger(0, 0)));
  rx_next(radio(13, central_raw(0, 20)) + radio(0xCC, arm(0, 4010)));
  EXPECT_NE(log_text().find("Central :  10 BMI cnt :   0   0   0   0   0   0  MOD0 (0) 0 0 0   "
                            "MOD1 (1) 0 10 4000   (10000)\n"),
            std::string::npos);
  fclose(in->log_stream);
  open_log(6);
  rx_next(radio(13, central_raw(0, 21)) + radio(16, finger(-7, 3)));
  std::string want = "Central :   1 BMI cnt :   0   0   3   0   0   0 ";
  for (int i = 0; i < 6; ++i) want += "     0 ";
  want += "    -7 ";
  EXPECT_EQ(log_text().rfind(want, 0), 0u) << log_text();
}

// ---------------------------------------------------------------------------
// No allocation on the frame path
// ---------------------------------------------------------------------------

int g_counted = 0;
void count_frame(MOTION_DATA*, const SENSOR_FRAME*, int) { ++g_counted; }

TEST_F(Codec, FramePathDoesNotAllocate) {
  Set_Frame_Observer(count_frame);
  open_log(0);
  in->link_count = 2;
  in->links[0].h_rssi = -40;
  Bytes radio_frames[50], wired_frames[50];
  for (int i = 0; i < 50; ++i) {
    Bytes glove = central_quat({16383, i, 0, 0}, 3, 2 * i);
    for (int j = 0; j < 6; ++j) glove = glove + finger(i * 100 + j, 2 * i);
    radio_frames[i] = radio(22, glove) + radio(0x8C, arm(i, i)) + radio(0xCC, with_check(arm(-i, i))) +
                      radio(24, battery(90, 1, 2)) + radio(7, {}) + radio(37, {1});
    wired_frames[i] = wired(3, 13, with_check(central_raw(i, 2 * i))) + wired(3, 14, with_check(finger(i, 2 * i))) +
                      wired(1, 12, arm(i, i));
  }
  in->wired_devices = 3;
  rx_next(radio_frames[0]);  // warm up
  const long before = g_allocations.load();
  for (int debug : {0, 9}) {
    in->debug = debug;
    for (int i = 1; i < 50; ++i) {
      in->link_mode = 0;
      clock_advance_ms(5);
      process_rx(in, radio_frames[i].data(), static_cast<unsigned>(radio_frames[i].size()));
      in->link_mode = 1;
      process_rx(in, wired_frames[i].data(), static_cast<unsigned>(wired_frames[i].size()));
    }
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_GT(g_counted, 100);
}

}  // namespace
