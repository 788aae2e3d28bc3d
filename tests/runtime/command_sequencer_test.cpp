/*
 * Checks the bytes the command sequencer prepares for a glove on radio, USB, COM and Bluetooth LE
 * links (modes 0 to 3), with a settable clock in place of real time. A test puts an INSTANCE_DATA
 * into a chosen state, calls Prepare_Commands through the fixture and compares the batch, the
 * count and the state left behind, from which the next call continues. Phases 0 to 3 are start-up,
 * infrared, module configuration and running. The last part uses a simulated glove whose answers
 * go back through process_rx, so a connection moves through its phases without state set by hand.
 */
#include "command_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "dongle_protocol.h"
#include "frame_codec.h"
#include "glove_device.h"
#include "instance_records.h"
#include "motion_records.h"
#include "support/com_record.h"

using namespace glove_sim;


namespace {

using Bytes = std::vector<uint8_t>;

// Tests that add whole seconds to this time pick the test vibration's actuator directly: 7 seconds
// later the second is 2 modulo 5, 11 seconds later it is 1.
constexpr uint64_t kNow = 13300000000000000ull;  // whole milliseconds; its second is a multiple of 5

// The module kind sits in the upper 16 bits of a hw_info word, above a fixed lower half:
// kind_word(0x506) is 0x05060103.
constexpr uint32_t kind_word(uint32_t kind) { return (kind << 16) | 0x0103; }

// Batches are compared as text so that a failed expectation prints both sides in readable hex. The
// 4 characters of the buffer hold two digits, the space and the terminating zero.
std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x ", v);
    s += t;
  }
  return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An infrared pattern from its 16-bit word: the fixed head with the index,
// two bytes per bit, the fixed tail.
Bytes ir_from_word(uint8_t index, uint16_t w) {
  // The 9 head bytes, 16 pairs and 2 tail bytes make 43 bytes. Bit 0 of the word goes first, so
  // bit k lands at offset 9 + 2 * k.
  Bytes b = {0x64, 0x00, 0xFF, 0xFF, 0x00, 0x80, index, 0xD1, 0x88};
  for (int k = 0; k < 16; ++k) {
    b.push_back(((w >> k) & 1) ? 0x54 : 0x08);
    b.push_back(0x88);
  }
  b.push_back(0xD1);
  b.push_back(0x00);
  return b;
}

// Resets the slot before queueing, so a short pattern leaves no bytes of an earlier one behind,
// and cuts the copy at kVibroPatternLen. hold and sent get non-zero values so that a test can tell
// a slot the sequencer cleared from one it left alone.
void set_slot(INSTANCE_DATA* inst, int slot, Bytes pattern) {
  VIBRO_SLOT& s = inst->vibro[slot];
  s = VIBRO_SLOT{};
  memcpy(s.pattern, pattern.data(), std::min<size_t>(pattern.size(), kVibroPatternLen));
  s.hold = 3;
  s.sent = 2;
}

bool pending(const INSTANCE_DATA* inst, int slot) { return inst->vibro[slot].pattern[0] != 0; }

// Holds one instance and the fake clock for a test. Table-driven tests call fresh() for each row,
// so that counters, timers and slots of one row cannot change the result of the next.
class SequencerTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kNow);
    fresh();
  }
  // Puts the real clock back so that the fake time does not outlast the test.
  void TearDown() override { clock_use_real(); }

  // Replaces the whole MOTION_DATA that inst_ belongs to, so a pointer to the earlier instance
  // must not be kept across this call. The defaults describe a right hand; a test for another hand
  // sets hand_sign itself.
  void fresh() {
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    inst_->hand_sign = 1;
    inst_->hand_kind = 2;
  }

  // A glove in its running phase, with every timer just served.
  void running(int link_mode) {
    // With the timers stamped now, a test makes a keep-alive, central rate or arm poll due by
    // setting its time to 0 or moving the clock on. A clock change after this call counts as time
    // passed.
    inst_->link_mode = link_mode;
    inst_->phase = 3;
    inst_->keepalive_time = microtime();
    inst_->rate_time = microtime();
    inst_->arm_poll_time = microtime();
  }

  // Runs one Prepare_Commands call and returns as many bytes as it reports. count_ starts at -1,
  // which no test expects, so a count left unwritten is noticed. State changes stay in inst_, so
  // two calls in a row act like two successive link cycles.
  Bytes prep(int cap = kCommandBatchMax) {
    uint8_t buf[1024];
    count_ = -1;
    const int n = Prepare_Commands(inst_, buf, cap, &count_);
    return Bytes(buf, buf + n);
  }

  std::unique_ptr<MOTION_DATA> motion_;
  INSTANCE_DATA* inst_ = nullptr;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Infrared pattern
// ---------------------------------------------------------------------------

TEST(IrPattern, WordCarriesNibblesWithParities) {
  // W from bit 0: nibble 0, its parity, nibble 1, its parity, nibble 2, its
  // parity, and the parity of all twelve bits.
  struct {
    int code;
    // For code 0x123, nibble 0 is 3 in bits 0 to 3 with parity 0; nibble 1 is 2 in bits 5 to 8
    // (0x0040) with parity bit 9 (0x0200); nibble 2 is 1 in bits 10 to 13 (0x0400) with parity bit
    // 14 (0x4000). Together that is 0x4643, and four set code bits leave bit 15 clear.
    uint16_t word;
  } cases[] = {
      {0x000, 0x0000},
      {0x001, 0x8011},  // one bit: nibble parity and overall parity set
      {0x003, 0x0003},  // two bits: no parity at all
      {0xFFF, 0x3DEF},  // every nibble even
      {0x123, 0x4643},  // 3 (even), 2 (odd), 1 (odd): overall even
      {0x7123, 0x4643}, // bits above the twelfth are not sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    uint8_t out[kIrPatternLen + 4];
    // The buffer is 4 bytes longer than the pattern and filled with a marker, so a write just past
    // the end shows as a changed byte.
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(Build_IR_Pattern(2, c.code, out), kIrPatternLen);
    EXPECT_EQ(Bytes(out, out + kIrPatternLen), ir_from_word(2, c.word));
    EXPECT_EQ(out[kIrPatternLen], 0xEE);  // nothing behind the 43 bytes
  }
}

TEST(IrPattern, CodeZeroSendsOnlyZeroBits) {
  uint8_t out[kIrPatternLen];
  Build_IR_Pattern(4, 0, out);
  EXPECT_EQ(out[6], 4);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(out[9 + 2 * k], 0x08) << k;
}

// ---------------------------------------------------------------------------
// The sequencer as a table: link mode, phase and state to the exact bytes
// ---------------------------------------------------------------------------

struct PhaseCase {
  const char* name;
  int link_mode;
  int phase;
  std::function<void(INSTANCE_DATA*)> setup;
  Bytes bytes;
  // This is not the number of records. The USB rows expect 10 with or without a keep-alive, while
  // on the radio a keep-alive adds 1 and a data request adds nothing.
  int count;
  int phase_after;
  int step_after;
};

TEST_F(SequencerTest, PhaseTable) {
  // Precedes the scan request in the radio and Bluetooth LE rows. The 4 counts the bytes behind
  // tag 42, so the record is 6 bytes long.
  const Bytes rate0 = {4, 42, 0, 0, 0, 0};
  // Radio and Bluetooth LE records are a length, a tag byte with the module in its top two bits,
  // and the payload: 0x46 is tag 6 for module 1. Wired records put a device number in front and
  // leave the tag bare. The length leaves out the tag in both forms. In the scan rows the radio
  // payload is one more than the step left behind (step 3 becomes 4 and sends 5), while USB sends
  // the new step itself (5 becomes 6 and sends 6).
  const PhaseCase cases[] = {
      // ---- start-up ----
      {"radio scan of module 0 while nothing answered: step stays", 0, 0,
       [](INSTANCE_DATA*) {}, cat({rate0, {1, 0x04, 1}}), 1, 0, 0},
      {"ble scan of module 2", 3, 0, [](INSTANCE_DATA* i) { i->modules = 2; i->step = 3; },
       cat({rate0, {1, 0x84, 5}}), 1, 0, 4},
      {"radio: module 3 asked with sub-device 3", 0, 0,
       [](INSTANCE_DATA* i) { i->modules = 3; i->step = 2; }, cat({rate0, {1, 0xC4, 4}}), 1, 0, 3},
      {"radio: all four modules found, no module left to ask", 0, 0,
       [](INSTANCE_DATA* i) { i->modules = 4; i->step = 3; }, {}, 0, 0, 4},
      {"radio: eleventh call with three modules leaves start-up", 0, 0,
       [](INSTANCE_DATA* i) { i->modules = 3; i->step = 10; }, {}, 0, 1, 0},
      {"radio: two modules leave only after fifty calls", 0, 0,
       [](INSTANCE_DATA* i) { i->modules = 2; i->step = 49; }, cat({rate0, {1, 0x84, 51}}), 1, 0, 50},
      {"radio: fifty-first call with two modules", 0, 0,
       [](INSTANCE_DATA* i) { i->modules = 2; i->step = 50; }, {}, 0, 1, 0},
      {"radio: one module keeps asking past fifty", 0, 0,
       [](INSTANCE_DATA* i) { i->modules = 1; i->step = 60; }, cat({rate0, {1, 0x44, 62}}), 1, 0, 61},
      {"usb: scan of device 2 carries the step", 1, 0,
       [](INSTANCE_DATA* i) { i->wired_devices = 3; i->modules = 2; i->step = 5; }, {2, 1, 4, 6}, 1, 0, 6},
      {"com: every device answered", 2, 0,
       [](INSTANCE_DATA* i) { i->wired_devices = 3; i->modules = 4; i->step = 1; }, {}, 0, 1, 0},

      // ---- infrared ----
      {"wired links have no infrared phase", 1, 1, [](INSTANCE_DATA* i) { i->ir_code[0] = 5; },
       {}, 0, 2, 0},
      {"no codes: nothing to program", 0, 1, [](INSTANCE_DATA*) {}, {}, 0, 2, 0},
      {"finger module code 1", 0, 1,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); i->ir_code[1] = 0x123; },
       cat({{43, 0x64}, ir_from_word(1, 0x4643)}), 1, 1, 1},
      {"wrist code: select, then pattern of index 0", 3, 1,
       [](INSTANCE_DATA* i) {
         // Code 0 is already acknowledged, so it is passed over and code 3, the wrist's, is the
         // one sent. The finger module must be present here, or the row would not show that the
         // acknowledgement caused the skip.
         i->hw_info[1] = kind_word(6);
         i->hw_info[2] = kind_word(0x103);
         i->ir_code[0] = 0x123;
         i->ir_ack[0] = 1;  // acknowledged
         i->ir_code[3] = 0x001;
       },
       cat({{1, 0xA2, 0x85, 43, 0xA4}, ir_from_word(0, 0x8011)}), 1, 1, 1},
      {"shoulder code on sub-device 3", 0, 1,
       [](INSTANCE_DATA* i) { i->hw_info[3] = kind_word(3); i->ir_code[4] = 0x003; },
       cat({{1, 0xE2, 0x85, 43, 0xE4}, ir_from_word(0, 0x0003)}), 1, 1, 1},
      {"a kind 0x506 finger module takes no infrared", 0, 1,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(0x506); i->ir_code[0] = 0x123; }, {}, 0, 2, 0},
      {"step limit: the last record still goes", 0, 1,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); i->ir_code[2] = 0xFFF; i->step = 50; },
       cat({{43, 0x64}, ir_from_word(2, 0x3DEF)}), 1, 2, 0},

      // ---- module configuration ----
      {"finger actuator 0, first program", 0, 2, [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); },
       {3, 0x46, 0x3F, 0x01, 0x80}, 1, 2, 1},
      {"finger actuator 0 after its first acknowledgement", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); i->ack_count[1] = 1; },
       {10, 0x46, 0x3F, 0x01, 0x00, 0x1A, 0xFF, 0x04, 0x46, 0x00, 0x1D, 0x00}, 1, 2, 1},
      {"finger actuator 3 of a raw central module", 3, 2,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(0x106); i->phase_count = 3; i->ack_count[1] = 2; },
       {10, 0x46, 0x3F, 0x61, 0x00, 0x7A, 0xFF, 0x64, 0x46, 0x00, 0x7D, 0x00}, 1, 2, 1},
      {"fourth acknowledgement moves to the next actuator", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); i->ack_count[1] = 4; i->phase_count = 2; },
       {}, 0, 2, 0},
      {"wrist, first two programs", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[2] = kind_word(3); i->phase_count = 5; i->ack_count[2] = 1; },
       {2, 0x86, 0x41, 0x80}, 1, 2, 1},
      {"shoulder, after two acknowledgements", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[3] = kind_word(0x103); i->phase_count = 6; i->ack_count[3] = 2; },
       {9, 0xC6, 0x41, 0x00, 0x1A, 0xFF, 0x04, 0x46, 0x00, 0x1D, 0x00}, 1, 2, 1},
      {"usb: shoulder on device wired_devices - 3", 1, 2,
       [](INSTANCE_DATA* i) { i->wired_devices = 3; i->hw_info[3] = kind_word(3); i->phase_count = 6; },
       {0, 2, 6, 0x41, 0x80}, 1, 2, 1},
      {"com: finger module on device wired_devices - 1", 2, 2,
       [](INSTANCE_DATA* i) { i->wired_devices = 3; i->hw_info[1] = kind_word(6); i->phase_count = 4; },
       {2, 3, 6, 0x3F, 0x81, 0x80}, 1, 2, 1},
      {"no wrist module: configuration ends after the fingers", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); i->phase_count = 5; i->step = 40; },
       {}, 0, 3, 0},
      {"wrist of another kind", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[2] = kind_word(5); i->phase_count = 5; }, {}, 0, 3, 0},
      {"seven actuators done", 0, 2, [](INSTANCE_DATA* i) { i->phase_count = 7; }, {}, 0, 3, 0},
      {"step limit", 0, 2,
       [](INSTANCE_DATA* i) { i->hw_info[1] = kind_word(6); i->step = 500; }, {}, 0, 3, 0},
      {"usb: a module no device number reaches ends the configuration", 1, 2,
       [](INSTANCE_DATA* i) { i->wired_devices = 1; i->hw_info[2] = kind_word(3); i->phase_count = 5; },
       {}, 0, 3, 0},

      // ---- running ----
      {"com: poll of device 1, then 0", 2, 3, [](INSTANCE_DATA* i) { i->wired_devices = 3; },
       {1, 2, 11, 0x3C, 0x32}, 0, 3, 1},
      {"com: second call polls device 0", 2, 3, [](INSTANCE_DATA* i) { i->step = 1; },
       {0, 2, 11, 0x3C, 0x32}, 0, 3, 2},
      {"usb: data request, keep-alive, arm polls", 1, 3,
       [](INSTANCE_DATA* i) { i->wired_devices = 3; i->keepalive_time = 0; },
       {3, 1, 11, 8, 2, 0, 23, 1, 0, 11, 0, 0, 11}, 8 + 2, 3, 0},
      {"usb: imu_flag 0, keep-alive not due", 1, 3,
       [](INSTANCE_DATA* i) { i->wired_devices = 3; i->imu_flag = 0; i->keepalive_time = microtime(); },
       {3, 0, 11, 1, 0, 11, 0, 0, 11}, 8 + 2, 3, 0},
      {"radio: data request only", 0, 3, [](INSTANCE_DATA*) {}, {1, 21, 8}, 0, 3, 1},
      {"radio: imu_flag 0", 0, 3, [](INSTANCE_DATA* i) { i->imu_flag = 0; }, {0, 21}, 0, 3, 1},
      {"radio: manga data request", 0, 3, [](INSTANCE_DATA* i) { i->hand_kind = 3; },
       {2, 11, 8, 1}, 0, 3, 1},
      {"radio: keep-alive due", 0, 3, [](INSTANCE_DATA* i) { i->keepalive_time = 0; },
       {0, 0x57, 1, 21, 8}, 1, 3, 1},
      {"radio: wrist poll due", 0, 3,
       [](INSTANCE_DATA* i) { i->hw_info[2] = kind_word(3); i->arm_poll_time = 0; },
       {2, 0x8B, 0x96, 0x05, 1, 21, 8}, 0, 3, 1},
      {"radio: shoulder's turn", 0, 3,
       [](INSTANCE_DATA* i) {
         // With both arm modules present, poll_counter 0 picks the wrist and 1 the shoulder. The
         // shoulder's poll has no payload, unlike the wrist's with its two bytes.
         i->hw_info[2] = kind_word(3);
         i->hw_info[3] = kind_word(3);
         i->poll_counter = 1;
         i->arm_poll_time = 0;
       },
       {0, 0xCB, 1, 21, 8}, 0, 3, 1},
      {"radio: end request replaces the data request", 0, 3,
       [](INSTANCE_DATA* i) { i->end_request = 1; i->keepalive_time = 0; }, {0, 0x57, 0, 3}, 1, 3, 1},
      {"ble: keep-alive and central rate, no data request", 3, 3,
       [](INSTANCE_DATA* i) { i->keepalive_time = 0; i->rate_time = 0; },
       {0, 0x57, 4, 42, 0x55, 0x03, 0x46, 0x32}, 2, 3, 1},
      {"ble: nothing due", 3, 3, [](INSTANCE_DATA*) {}, {}, 0, 3, 1},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    running(c.link_mode);
    // running() sets phase 3, so the row's phase goes in after it, and the row's setup comes last
    // so that it can override a timer.
    inst_->phase = c.phase;
    c.setup(inst_);
    const Bytes got = prep();
    EXPECT_EQ(hex(got), hex(c.bytes));
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(inst_->phase, c.phase_after);
    EXPECT_EQ(inst_->step, c.step_after);
  }
}

// Start-up ends in the call that finds three modules at step 10. That same call fills
// sensor_expected and chip_kind from hw_info and resets modules and phase_count, which the later
// phases start from.
TEST_F(SequencerTest, LeavingStartUpTakesTheModuleKinds) {
  struct {
    uint32_t kinds[4];
    uint8_t expected[9];
    // The entries are preset to 9, so a 9 here means the call left chip_kind alone. The third row
    // has no wrist or shoulder module, and entries 1 and 8 keep their 9.
    uint8_t chip[3];  // chip_kind 0, 1, 8
  } cases[] = {
      {{5, 6, 3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0}},
      {{5, 0x106, 0x103, 0x103}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1}},
      {{5, 0x506, 0, 0}, {1, 0, 1, 1, 1, 1, 1, 1, 0}, {1, 9, 9}},
      {{0, 7, 6, 5}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {9, 9, 9}},  // other kinds leave the entries
  };
  for (const auto& c : cases) {
    fresh();
    inst_->chip_kind[0] = inst_->chip_kind[1] = inst_->chip_kind[8] = 9;
    // A kind of 0 gives a hw_info word of 0, a module that reported nothing, instead of a word
    // whose lower half is set.
    for (int m = 0; m < 4; ++m) inst_->hw_info[m] = c.kinds[m] ? kind_word(c.kinds[m]) : 0;
    inst_->modules = 3;
    inst_->step = 10;
    inst_->phase_count = 4;
    EXPECT_TRUE(prep().empty());
    EXPECT_EQ(inst_->phase, 1);
    EXPECT_EQ(inst_->modules, 0);
    EXPECT_EQ(inst_->phase_count, 0);
    EXPECT_EQ(Bytes(inst_->sensor_expected, inst_->sensor_expected + 9),
              Bytes(c.expected, c.expected + 9));
    EXPECT_EQ(inst_->chip_kind[0], c.chip[0]);
    EXPECT_EQ(inst_->chip_kind[1], c.chip[1]);
    EXPECT_EQ(inst_->chip_kind[8], c.chip[2]);
  }
}

TEST_F(SequencerTest, ShoulderAcknowledgementsUseTheFourthEntry) {
  // ack_count is indexed by module: the shoulder (module 3) counts in entry 3.
  inst_->phase = 2;
  inst_->phase_count = 6;
  inst_->hw_info[3] = kind_word(3);
  // Four acknowledgements finish an actuator. Entry 2 stays at 0, so a sequencer that read it for
  // the shoulder would send a program here instead of nothing.
  inst_->ack_count[2] = 0;
  inst_->ack_count[3] = 4;
  EXPECT_TRUE(prep().empty());
  EXPECT_EQ(inst_->ack_count[3], 0);
  // 7 is past the last actuator. The change to phase 3 takes one more call, which sends nothing
  // either.
  EXPECT_EQ(inst_->phase_count, 7);
  EXPECT_TRUE(prep().empty());
  EXPECT_EQ(inst_->phase, 3);
}

// State values outside their range must give an empty batch and a count of 0, not an index outside
// the per-module arrays or a device number that names nothing.
TEST_F(SequencerTest, OutOfRangeStateSendsNothing) {
  const std::function<void(INSTANCE_DATA*)> states[] = {
      [](INSTANCE_DATA* i) { i->phase = 4; },
      [](INSTANCE_DATA* i) { i->phase = -1; },
      [](INSTANCE_DATA* i) { i->link_mode = 7; },
      [](INSTANCE_DATA* i) { i->modules = -2; i->step = 1; },
      [](INSTANCE_DATA* i) { i->modules = 9; i->step = 1; },
      [](INSTANCE_DATA* i) { i->link_mode = 2; i->modules = 300; i->wired_devices = 400; },
      [](INSTANCE_DATA* i) { i->phase = 2; i->phase_count = -3; },
  };
  for (const auto& s : states) {
    fresh();
    s(inst_);
    EXPECT_TRUE(prep().empty());
    EXPECT_EQ(count_, 0);
  }
  // Running with a wired device count that names no module: only what has a
  // device number goes.
  fresh();
  running(1);
  // A module's device number is wired_devices minus the module. Module 0 gets 0 and can be asked
  // for data, but the finger module would get -1, so its pattern stays queued instead of being
  // dropped.
  inst_->wired_devices = 0;
  set_slot(inst_, 0, {5, 0});
  EXPECT_EQ(hex(prep()), hex({0, 1, 11, 8}));
  EXPECT_TRUE(pending(inst_, 0));
}

TEST_F(SequencerTest, CountersWrapInsteadOfOverflowing) {
  running(2);
  inst_->wired_devices = 3;
  // Adding 1 to INT32_MAX overflows a signed integer, which is undefined in C++. The wrap to 0
  // also keeps the COM polls alternating: INT32_MAX is odd and polls device 0, then 0 is even and
  // polls device 1.
  inst_->step = INT32_MAX;
  EXPECT_EQ(hex(prep()), hex({0, 2, 11, 0x3C, 0x32}));
  EXPECT_EQ(inst_->step, 0);
  EXPECT_EQ(hex(prep()), hex({1, 2, 11, 0x3C, 0x32}));

  running(0);
  inst_->hw_info[2] = kind_word(3);
  inst_->poll_counter = INT32_MAX;
  inst_->arm_poll_time = 0;
  prep();
  EXPECT_EQ(inst_->poll_counter, 0);
}

// ---------------------------------------------------------------------------
// Vibration records
// ---------------------------------------------------------------------------

TEST_F(SequencerTest, FingerRecordFollowsTheHand) {
  struct {
    int hand_sign;
    int link_mode;
    std::vector<std::pair<int, Bytes>> slots;
    // A pattern ends with its first 0 or 127, that byte included, or after 8 bytes when it has
    // neither. {5, 127, 9} sends 5 and 127, and the 9 goes when the slot is cleared.
    Bytes record;
  } cases[] = {
      {-1, 0, {{0, {10, 20, 0}}}, {7, 0x46, 0x3F, 0x84, 10, 20, 0, 0x8C, 1}},
      {1, 0, {{0, {10, 20, 0}}, {1, {30, 0}}},
       {12, 0x46, 0x3F, 0x84, 10, 20, 0, 0x8C, 1, 0x04, 30, 0, 0x0C, 1}},
      {-1, 0, {{1, {7, 0}}, {4, {8, 0}}},  // left: index actuator 3, little actuator 0
       {11, 0x46, 0x3F, 0x64, 7, 0, 0x6C, 1, 0x04, 8, 0, 0x0C, 1}},
      {0, 3, {{2, {9, 0}}, {3, {6, 0}}}, {11, 0x46, 0x3F, 0x04, 9, 0, 0x0C, 1, 0x04, 6, 0, 0x0C, 1}},
      {1, 2, {{4, {5, 127, 9}}}, {6, 6, 0x3F, 0x64, 5, 127, 0x6C, 1}},  // ends at 127, wired tag
      {1, 1, {{2, {1, 2, 3, 4, 5, 6, 7, 8}}}, {12, 6, 0x3F, 0x24, 1, 2, 3, 4, 5, 6, 7, 8, 0x2C, 1}},
  };
  for (const auto& c : cases) {
    fresh();
    inst_->hand_sign = c.hand_sign;
    inst_->link_mode = c.link_mode;
    for (const auto& s : c.slots) set_slot(inst_, s.first, s.second);
    uint8_t out[64];
    const int n = Build_Vibro_Command(inst_, out, 64);
    EXPECT_EQ(hex(Bytes(out, out + n)), hex(c.record));
    // Building the record empties the slots it took, along with hold and sent; otherwise the next
    // call would send the same patterns again.
    for (int s = 0; s < kVibroSlots; ++s) {
      EXPECT_FALSE(pending(inst_, s)) << s;
      EXPECT_EQ(inst_->vibro[s].hold, 0);
      EXPECT_EQ(inst_->vibro[s].sent, 0);
    }
  }
  fresh();
  uint8_t out[64];
  // With no slot pending the result is 0 bytes, not a record with an empty finger list.
  EXPECT_EQ(Build_Vibro_Command(inst_, out, 64), 0);
}

// Room is given out in whole fingers: 3 bytes for the record's head and 11 for a finger with an
// 8-byte pattern. One finger makes 14 bytes and two would make 25, so at a limit of 20 one goes
// and the others keep their slots.
TEST_F(SequencerTest, FingersThatDoNotFitStayPending) {
  inst_->link_mode = 3;
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int s = 0; s < 5; ++s) set_slot(inst_, s, eight);
  uint8_t out[64];
  const int n = Build_Vibro_Command(inst_, out, 20);
  EXPECT_EQ(hex(Bytes(out, out + n)), hex({12, 0x46, 0x3F, 0x84, 1, 2, 3, 4, 5, 6, 7, 8, 0x8C, 1}));
  EXPECT_FALSE(pending(inst_, 0));
  for (int s = 1; s < 5; ++s) EXPECT_TRUE(pending(inst_, s)) << s;
  EXPECT_EQ(inst_->vibro[1].hold, 3);  // untouched

  // A later finger that would fit waits behind one that does not: order holds.
  fresh();
  set_slot(inst_, 0, eight);
  set_slot(inst_, 1, {4, 0});
  // The thumb needs 14 bytes and has 13, so nothing is written, although the index finger alone
  // would take 3 + 5 = 8.
  EXPECT_EQ(Build_Vibro_Command(inst_, out, 13), 0);
  EXPECT_TRUE(pending(inst_, 0));
  EXPECT_TRUE(pending(inst_, 1));
  EXPECT_EQ(Build_Vibro_Command(inst_, out, 2), 0);
  // 14 bytes is the exact size of the thumb's record, so the limit is inclusive. The index finger
  // stays behind again.
  EXPECT_EQ(Build_Vibro_Command(inst_, out, 14), 14);
}

// The third argument picks the arm module: 0 takes slot 5 for the wrist, 1 takes slot 6 for the
// shoulder, and 2 or -1 gives 0 bytes. A request is its pattern plus 5 bytes, so a full 8-byte
// pattern needs 13.
TEST_F(SequencerTest, ArmRequestIsSentOnce) {
  set_slot(inst_, 5, {30, 0});
  set_slot(inst_, 6, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t out[32];
  int n = Build_Vibro_Request(inst_, out, 0, 32);
  EXPECT_EQ(hex(Bytes(out, out + n)), hex({5, 0x86, 0x44, 30, 0, 0x0C, 1}));
  EXPECT_FALSE(pending(inst_, 5));
  EXPECT_EQ(inst_->vibro[5].hold, 0);
  EXPECT_EQ(inst_->vibro[5].sent, 0);
  EXPECT_EQ(Build_Vibro_Request(inst_, out, 0, 32), 0);

  EXPECT_EQ(Build_Vibro_Request(inst_, out, 1, 12), 0);  // 13 bytes do not fit 12
  EXPECT_TRUE(pending(inst_, 6));
  n = Build_Vibro_Request(inst_, out, 1, 13);
  EXPECT_EQ(hex(Bytes(out, out + n)), hex({11, 0xC6, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 0x0C, 1}));
  EXPECT_FALSE(pending(inst_, 6));

  EXPECT_EQ(Build_Vibro_Request(inst_, out, 2, 32), 0);
  EXPECT_EQ(Build_Vibro_Request(inst_, out, -1, 32), 0);
}

TEST_F(SequencerTest, RunningBatchesCarryTheVibration) {
  // Radio: wrist request and poll, then the fingers; the finger record means
  // no keep-alive even when one is due.
  running(0);
  inst_->hw_info[2] = kind_word(3);
  inst_->arm_poll_time = 0;
  inst_->keepalive_time = 0;
  set_slot(inst_, 5, {40, 0});
  set_slot(inst_, 0, {10, 0});
  EXPECT_EQ(hex(prep()), hex({5, 0x86, 0x44, 40, 0, 0x0C, 1,  // wrist
                              2, 0x8B, 0x96, 0x05,             // wrist poll
                              6, 0x46, 0x3F, 0x84, 10, 0, 0x8C, 1,
                              1, 21, 8}));
  EXPECT_EQ(count_, 0);
  // The finger record takes the keep-alive's place without restarting its timer, so the keep-alive
  // stays due for a later batch that has no finger record.
  EXPECT_EQ(inst_->keepalive_time, 0u);

  // COM: the finger record behind the poll, on device wired_devices - 1.
  fresh();
  running(2);
  inst_->wired_devices = 3;
  set_slot(inst_, 1, {10, 0});
  EXPECT_EQ(hex(prep()), hex({1, 2, 11, 0x3C, 0x32, 2, 6, 6, 0x3F, 0x04, 10, 0, 0x0C, 1}));
  EXPECT_EQ(count_, 1);

  // USB: the finger record in place of the keep-alive, counted.
  fresh();
  running(1);
  inst_->wired_devices = 3;
  inst_->keepalive_time = 0;
  set_slot(inst_, 1, {10, 0});
  EXPECT_EQ(hex(prep()), hex({3, 1, 11, 8, 2, 6, 6, 0x3F, 0x04, 10, 0, 0x0C, 1, 1, 0, 11, 0, 0, 11}));
  // A USB batch counts 10 without a finger record and the finger record adds 1. On the radio
  // above, the same kind of record leaves the count at 0.
  EXPECT_EQ(count_, 8 + 1 + 2);
  EXPECT_EQ(inst_->keepalive_time, 0u);
}

TEST_F(SequencerTest, RadioFingerRoomEndsAtSixtyFourBytes) {
  running(0);
  inst_->test_vibro = 1;
  inst_->hw_info[2] = kind_word(3);
  inst_->arm_poll_time = 0;
  // Moving the clock 7 seconds makes the keep-alive due as well, but the finger record replaces
  // it, so it does not appear in the sizes below.
  clock_set_us(kNow + 7000000);  // second mod 5 = 2
  set_slot(inst_, 5, {1, 2, 3, 4, 5, 6, 7, 8});
  for (int s = 0; s < 5; ++s) set_slot(inst_, s, {1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes got = prep();
  // test 10 + wrist 13 + poll 4 = 27 bytes; 37 left: three fingers (1 + 3 * 11 = 34 + 2).
  ASSERT_GE(got.size(), 27u);
  EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 10)),
            hex({8, 0x46, 0x01, 0x41, 0x00, 0x44, 120, 0x00, 0x4C, 0x01}));
  EXPECT_EQ(got[27], 34);
  // The limit of 64 applies to the end of the finger record, not to the batch. 27 + 36 is 63, a
  // fourth finger would make 74, and the 3-byte data request behind it brings the batch to 66.
  EXPECT_EQ(got.size(), 27u + 36u + 3u);
  EXPECT_FALSE(pending(inst_, 0));
  EXPECT_FALSE(pending(inst_, 2));
  EXPECT_TRUE(pending(inst_, 3));
  EXPECT_TRUE(pending(inst_, 4));
}

// k is the second modulo 5 and selects both the actuator and the value: k = 3 gives the bits 0x60
// and 118 + 3 = 121, k = 4 gives 0x80 and 122. A second that has had its record gets no other, so
// 999 ms later nothing is added and 1 ms more brings the next one.
TEST_F(SequencerTest, TestVibrationOncePerSecond) {
  clock_set_us(kNow + 3000000);  // k = 3
  running(0);
  inst_->test_vibro = 1;
  EXPECT_EQ(hex(prep()), hex({8, 0x46, 0x01, 0x61, 0x00, 0x64, 121, 0x00, 0x6C, 0x01, 1, 21, 8}));
  clock_advance_ms(999);
  // 999 ms is past the keep-alive's half second, so its timer is restarted to keep that record out
  // of the expected bytes.
  inst_->keepalive_time = microtime();
  EXPECT_EQ(hex(prep()), hex({1, 21, 8}));
  clock_advance_ms(1);  // k = 4
  EXPECT_EQ(hex(prep()), hex({8, 0x46, 0x01, 0x81, 0x00, 0x84, 122, 0x00, 0x8C, 0x01, 1, 21, 8}));
  inst_->test_vibro = 0;
  clock_advance_ms(1000);
  inst_->keepalive_time = microtime();
  EXPECT_EQ(hex(prep()), hex({1, 21, 8}));
}

// A COM batch goes out record by record as "BTX t L+1" and the bytes behind
// the length byte, in the order prepared.
TEST_F(SequencerTest, ComBatchSplitsIntoBtxBlocks) {
  running(2);
  inst_->wired_devices = 3;
  set_slot(inst_, 0, {10, 0});
  const Bytes b = prep();
  std::string sent;
  DONGLE_STREAM s;
  s.ctx = &sent;
  s.write = [](DONGLE_STREAM* st, const uint8_t* buf, int n) {
    static_cast<std::string*>(st->ctx)->append(reinterpret_cast<const char*>(buf), n);
    return n;
  };
  size_t pos = 0;
  while (pos < b.size()) {
    // A wired record is the device number, the length byte, the tag and as many payload bytes as
    // the length says, hence length + 3. The poll {1, 2, 11, 0x3C, 0x32} is 5 bytes.
    const int len = b[pos + 1] + 3;
    ASSERT_LE(pos + len, b.size());
    ASSERT_EQ(dongle_write_btx_record(&s, &b[pos], len), kDongleOk);
    pos += len;
  }
  // The sizes are passed because the second block contains a zero byte, where a plain C string
  // would end. Its header is 8 characters with the carriage return, and 7 bytes follow, which
  // makes 15.
  EXPECT_EQ(sent, std::string("BTX 1 3\r\x0b\x3c\x32", 11) +
                      std::string("BTX 2 7\r\x06\x3f\x84\x0a\x00\x8c\x01", 15));
}

// ---------------------------------------------------------------------------
// Timers on the settable clock
// ---------------------------------------------------------------------------

TEST_F(SequencerTest, KeepAliveEveryHalfSecond) {
  for (int mode : {0, 1, 3}) {
    SCOPED_TRACE(mode);
    fresh();
    running(mode);
    inst_->wired_devices = 3;
    inst_->keepalive_time = 0;
    // The keep-alive is tag 23 without payload: bare behind device 2 on USB, and as 0x57, which is
    // tag 23 for module 1, in the radio form.
    const Bytes keep = mode == 1 ? Bytes{2, 0, 23} : Bytes{0, 0x57};
    // The record is searched for instead of comparing the whole batch, since its place and its
    // neighbours differ from link to link.
    auto has_keep = [&](const Bytes& b) {
      return std::search(b.begin(), b.end(), keep.begin(), keep.end()) != b.end();
    };
    EXPECT_TRUE(has_keep(prep()));
    const uint64_t t0 = microtime();
    EXPECT_EQ(inst_->keepalive_time, t0);
    clock_advance_ms(500);
    EXPECT_FALSE(has_keep(prep()));  // exactly 500 ms is not more than 500 ms
    clock_advance_ms(1);
    EXPECT_TRUE(has_keep(prep()));
    // The timer restarts from the time of the call, not from the moment the record fell due, so a
    // late call moves the later ones with it.
    EXPECT_EQ(inst_->keepalive_time, t0 + 501000);
  }
}

// The clock moves 42 ms in the radio part, well under the keep-alive's 500 ms, so the polls are
// the one thing that changes between batches.
TEST_F(SequencerTest, ArmModulesTakeTurnsEveryTwentyMilliseconds) {
  running(0);
  inst_->hw_info[2] = kind_word(3);
  inst_->hw_info[3] = kind_word(3);
  inst_->arm_poll_time = 0;
  const Bytes wrist = {2, 0x8B, 0x96, 0x05, 1, 21, 8};
  const Bytes shoulder = {0, 0xCB, 1, 21, 8};
  const Bytes none = {1, 21, 8};
  EXPECT_EQ(hex(prep()), hex(wrist));  // poll_counter 0: the wrist
  EXPECT_EQ(inst_->poll_counter, 1);
  clock_advance_ms(20);
  EXPECT_EQ(hex(prep()), hex(none));  // 20 ms is not more than 20 ms
  clock_advance_ms(1);
  EXPECT_EQ(hex(prep()), hex(shoulder));
  clock_advance_ms(21);
  EXPECT_EQ(hex(prep()), hex(wrist));
  // A decoded arm record sets the poll time to 0: the next call polls at once.
  inst_->arm_poll_time = 0;
  EXPECT_EQ(hex(prep()), hex(shoulder));

  // Bluetooth LE sends no polls but still takes turns: the shoulder's slot
  // goes out on its turn only.
  fresh();
  running(3);
  inst_->hw_info[2] = kind_word(3);
  inst_->hw_info[3] = kind_word(3);
  inst_->arm_poll_time = 0;
  set_slot(inst_, 6, {9, 0});
  EXPECT_TRUE(prep().empty());  // wrist's turn, nothing pending for it
  EXPECT_EQ(inst_->poll_counter, 1);
  EXPECT_EQ(hex(prep()), hex({5, 0xC6, 0x44, 9, 0, 0x0C, 1}));  // 20 ms not passed: turn stays
  EXPECT_EQ(inst_->poll_counter, 1);
}

TEST_F(SequencerTest, CentralRateEverySixHundredMillisecondsOnBle) {
  running(3);
  inst_->rate_time = 0;
  const Bytes rate = {4, 42, 0x55, 0x03, 0x46, 0x32};
  EXPECT_EQ(hex(prep()), hex(rate));
  EXPECT_EQ(count_, 1);
  clock_advance_ms(600);
  // The keep-alive is due after 500 ms and would show up here too. Restarting it leaves the
  // central rate as the one timer under test.
  inst_->keepalive_time = microtime();
  EXPECT_TRUE(prep().empty());
  clock_advance_ms(1);
  inst_->keepalive_time = microtime();
  EXPECT_EQ(hex(prep()), hex(rate));
  // Not on the radio.
  fresh();
  running(0);
  inst_->rate_time = 0;
  EXPECT_EQ(hex(prep()), hex({1, 21, 8}));
}

TEST_F(SequencerTest, ClockSetBackDoesNotStallTheTimers) {
  running(0);
  // The stored time lies an hour ahead of the clock, as after a clock that was set back. It counts
  // as due and is replaced by the current time; waiting for the clock to catch up would silence
  // the keep-alive for that hour.
  inst_->keepalive_time = microtime() + 3600ull * 1000000ull;
  EXPECT_EQ(hex(prep()), hex({0, 0x57, 1, 21, 8}));
  EXPECT_EQ(inst_->keepalive_time, microtime());
}

// ---------------------------------------------------------------------------
// Bluetooth LE: one write of at most 20 bytes
// ---------------------------------------------------------------------------

TEST_F(SequencerTest, BleBatchKeepsWhatDoesNotFit) {
  // Test vibration (10) and a full wrist request (13) would make 23 bytes,
  // which the link refuses whole: the wrist request waits for the next call.
  running(3);
  inst_->test_vibro = 1;
  inst_->hw_info[2] = kind_word(3);
  clock_set_us(kNow + 11000000);
  // running() stamped the timers before the clock moved 11 seconds, so they are stamped again;
  // otherwise the keep-alive and the central rate would be due in the first batch.
  inst_->arm_poll_time = microtime();
  inst_->keepalive_time = microtime();
  inst_->rate_time = microtime();
  set_slot(inst_, 5, {1, 2, 3, 4, 5, 6, 7, 8});
  Bytes b = prep();
  EXPECT_EQ(b.size(), 10u);
  EXPECT_TRUE(pending(inst_, 5));
  // It is still the same second 10 ms later, so no test vibration competes for the write and the
  // waiting wrist request goes.
  clock_advance_ms(10);
  b = prep();
  EXPECT_EQ(hex(b), hex({11, 0x86, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 0x0C, 1}));
  EXPECT_FALSE(pending(inst_, 5));

  // Wrist request (13) leaves 7 bytes: a finger record of 8 waits.
  set_slot(inst_, 5, {1, 2, 3, 4, 5, 6, 7, 8});
  // This finger record takes 9 bytes: 3 of head, a start byte, 3 of pattern and 2 closing bytes.
  // With the wrist request's 13 that makes 22, over the 20 of one write.
  set_slot(inst_, 0, {10, 20, 0});
  b = prep();
  EXPECT_EQ(b.size(), 13u);
  EXPECT_TRUE(pending(inst_, 0));
  b = prep();
  EXPECT_EQ(hex(b), hex({7, 0x46, 0x3F, 0x84, 10, 20, 0, 0x8C, 1}));
  EXPECT_FALSE(pending(inst_, 0));

  // Keep-alive (2) and central rate (6) behind a wrist request of 13: the
  // rate waits and stays due.
  inst_->test_vibro = 0;
  clock_advance_ms(1000);
  set_slot(inst_, 5, {1, 2, 3, 4, 5, 6, 7, 8});
  const uint64_t rate_before = inst_->rate_time;
  b = prep();
  EXPECT_EQ(hex(b), hex({11, 0x86, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 0x0C, 1, 0, 0x57}));
  // 13 + 2 is 15, and the rate's 6 bytes would make 21. rate_time must stay as it was when the
  // record is held back, or the rate would be put off for another 600 ms.
  EXPECT_EQ(inst_->rate_time, rate_before);
  EXPECT_EQ(hex(prep()), hex({4, 42, 0x55, 0x03, 0x46, 0x32}));
}

// The end record needs 2 bytes, and they take priority over a finger record. It goes out in both
// batches of the first part because end_request stays set.
TEST_F(SequencerTest, BleEndRecordAlwaysFits) {
  running(3);
  inst_->end_request = 1;
  inst_->hw_info[2] = kind_word(3);
  set_slot(inst_, 5, {1, 2, 3, 4, 5, 6, 7, 8});
  set_slot(inst_, 0, {1, 0});
  Bytes b = prep();
  EXPECT_LE(b.size(), 20u);
  EXPECT_EQ(hex(b), hex({11, 0x86, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 0x0C, 1, 0, 3}));
  EXPECT_TRUE(pending(inst_, 0));  // 5 bytes left, its record takes 8
  b = prep();
  EXPECT_EQ(hex(b), hex({6, 0x46, 0x3F, 0x84, 1, 0, 0x8C, 1, 0, 3}));

  // Test vibration (10) and a finger record (10) fill the write: the finger
  // waits so that the end record goes.
  fresh();
  // Second 30 is 0 modulo 5, so the test vibration uses actuator 0 and the value 118. The clock is
  // set before running() so that no timer is due.
  clock_set_us(kNow + 30000000);
  running(3);
  inst_->end_request = 1;
  inst_->test_vibro = 1;
  // This pattern makes a finger record of 10 bytes. Behind the test vibration it would fit the 20
  // bytes exactly, but leave no room for the end record.
  set_slot(inst_, 0, {1, 2, 3, 0});
  b = prep();
  EXPECT_EQ(hex(b), hex({8, 0x46, 0x01, 0x01, 0x00, 0x04, 118, 0x00, 0x0C, 0x01, 0, 3}));
  EXPECT_TRUE(pending(inst_, 0));
}

// Whatever is queued, a Bluetooth LE batch is never more than one write, and
// every pattern queued reaches the glove: the simulated glove, as the peer,
// started each actuator with its pattern.
TEST_F(SequencerTest, BleQueuedPatternsAllReachTheGlove) {
  GLOVE_CONFIG cfg;
  cfg.hand_kind = 2;
  auto sim = std::make_unique<GLOVE_SIM>();
  glove_sim_init(sim.get(), cfg, nullptr);
  auto dev = std::make_unique<GLOVE_DEVICE>();
  glove_device_init(dev.get(), sim.get());

  clock_set_us(kNow + 20000000);
  running(3);
  inst_->test_vibro = 1;
  inst_->hw_info[2] = kind_word(3);
  inst_->hw_info[3] = kind_word(3);
  int expected_vibrations = 0;
  GLOVE_RECORD answers[16];
  // Patterns are queued during the first 350 calls. The last 50, half a second on the clock, let
  // the slots empty before the final checks.
  for (int call = 0; call < 400; ++call) {
    if (call < 350) {
      const int slot = (call * 3) % kVibroSlots;
      // A slot still pending is left alone: overwriting it would lose a pattern already counted in
      // expected_vibrations.
      if (!pending(inst_, slot)) {
        Bytes p;
        // Lengths run from 1 to 8 and values from 1 to 100, so no byte is a 0 or 127 that would
        // end the pattern early. A shorter pattern gets its closing 0, and a full one ends by its
        // length.
        const int len = 1 + (call / 3) % 8;
        for (int i = 0; i < len; ++i) p.push_back(static_cast<uint8_t>(1 + (call + i) % 100));
        if (len < 8) p.push_back(0);
        set_slot(inst_, slot, p);
        ++expected_vibrations;
      }
    }
    const Bytes b = prep();
    ASSERT_LE(b.size(), static_cast<size_t>(kBleWriteMax)) << call;
    size_t pos = 0;
    while (pos < b.size()) {
      ASSERT_LE(pos + 2 + b[pos], b.size());
      // The top two bits of the tag byte name the module, and the size passed on counts the tag as
      // well as the payload. The glove's time moves 0.01 seconds a call, in step with the clock's
      // 10 ms.
      glove_device_receive(dev.get(), call * 0.01, b[pos + 1] >> 6, &b[pos + 1], b[pos] + 1,
                           answers, 16);
      pos += 2 + b[pos];
    }
    clock_advance_ms(10);
  }
  for (int s = 0; s < kVibroSlots; ++s) EXPECT_FALSE(pending(inst_, s)) << s;
  // The test vibration programs begin with 0x01, which the glove does not
  // take as a program; every queued pattern started one actuator.
  EXPECT_EQ(static_cast<int>(dev->vibrations.size()), expected_vibrations);
}

// ---------------------------------------------------------------------------
// A whole connection against the simulated glove
// ---------------------------------------------------------------------------

class SequencerWithGlove : public SequencerTest {
 protected:
  void start(int link_mode, GLOVE_CONFIG cfg) {
    sim_ = std::make_unique<GLOVE_SIM>();
    glove_sim_init(sim_.get(), cfg, nullptr);
    dev_ = std::make_unique<GLOVE_DEVICE>();
    glove_device_init(dev_.get(), sim_.get());
    inst_->link_mode = link_mode;
    inst_->hand_kind = cfg.hand_kind;
    // Hand kind 1 is the left hand with sign -1 and kind 2 the right hand with sign 1. The sign
    // must agree with the glove's kind, or patterns would reach the wrong fingers.
    inst_->hand_sign = cfg.hand_kind == 1 ? -1 : (cfg.hand_kind == 2 ? 1 : 0);
    // With three wired devices, modules 0 to 3 have the device numbers 3 to 0.
    if (link_mode == 1 || link_mode == 2) inst_->wired_devices = 3;
  }

  // One link cycle: the batch goes to the glove record by record, its answers
  // come back in the link's frame form to the frame decoder.
  Bytes cycle() {
    const Bytes b = prep();
    const bool wired = inst_->link_mode == 1 || inst_->link_mode == 2;
    Bytes frame;
    GLOVE_RECORD answers[16];
    size_t pos = 0;
    while (pos < b.size()) {
      int module, n;
      const uint8_t* rec;
      if (wired) {
        // Either form is reduced to a module and a record that starts at its tag. For {2, 6, 6,
        // 0x3F, ...} the module is 3 - 2 = 1, n is 6 + 1 = 7 and pos moves on by 9.
        module = inst_->wired_devices - b[pos];
        n = b[pos + 1] + 1;
        rec = &b[pos + 2];
        pos += 2 + n;
      } else {
        module = b[pos + 1] >> 6;
        n = b[pos] + 1;
        rec = &b[pos + 1];
        pos += 1 + n;
      }
      const int k = glove_device_receive(dev_.get(), t_, module, rec, n, answers, 16);
      for (int i = 0; i < k; ++i) {
        const GLOVE_RECORD& a = answers[i];
        if (wired) {
          uint8_t out[300];
          const int m = frame_com_record(a, inst_->wired_devices, out, sizeof out);
          frame.insert(frame.end(), out, out + m);
        } else {
          uint8_t out[300];
          const int m = frame_radio_record(a, out, sizeof out);
          frame.insert(frame.end(), out, out + m);
        }
      }
    }
    // The answers are decoded after the whole batch has been delivered, so they act on the next
    // prep() and not on the batch that caused them.
    if (!frame.empty()) process_rx(inst_, frame.data(), static_cast<unsigned>(frame.size()));
    // The glove's time in seconds and the clock behind the sequencer's timers must move by the
    // same 6 ms, or the two sides would disagree about what is due.
    t_ += 0.006;
    clock_advance_ms(6);
    return b;
  }

  // Returns the number of cycles needed to reach phase 3, or -1. The phase is looked at before a
  // cycle, so reaching it in the last permitted cycle still gives -1.
  int cycles_to_running(int limit) {
    for (int i = 0; i < limit; ++i) {
      if (inst_->phase == 3) return i;
      cycle();
    }
    return -1;
  }

  // Lists the first actuator of each matching finger record, in order of arrival. Vibration
  // records also have tag 6 and begin with 0x3F, so read this before queueing patterns if it is to
  // list programs alone.
  std::vector<int> programmed(int module) {
    std::vector<int> acts;
    for (const HOST_RECORD& r : dev_->received)
      if (r.module == module && r.tag == 6 && r.payload.size() >= 2 && r.payload[0] == 0x3F)
        acts.push_back(r.payload[1] >> 5);
    return acts;
  }

  std::unique_ptr<GLOVE_SIM> sim_;
  // Declared after sim_, so it is destroyed before the simulation it was initialised with.
  std::unique_ptr<GLOVE_DEVICE> dev_;
  double t_ = 0;
};

TEST_F(SequencerWithGlove, RadioConnectionWithAllFourModules) {
  GLOVE_CONFIG cfg;
  cfg.hand_kind = 2;
  start(0, cfg);
  // Codes 0 and 2 go to the finger module under their own index; code 4 goes to the shoulder,
  // whose pattern carries index 0. Codes 1 and 3 are not set.
  inst_->ir_code[0] = 0x2A5;
  inst_->ir_code[2] = 0x013;
  inst_->ir_code[4] = 0x7F0;
  const int n = cycles_to_running(400);
  ASSERT_GE(n, 0) << "phase " << inst_->phase << " step " << inst_->step << " modules "
                  << inst_->modules;

  // Start-up took what every module reported.
  for (int m = 0; m < 4; ++m) EXPECT_EQ(inst_->hw_info[m], dev_->module[m].version) << m;
  for (int s = 0; s < 9; ++s) EXPECT_EQ(inst_->sensor_expected[s], 1) << s;
  EXPECT_EQ(inst_->chip_kind[0], 0);

  // The glove took the three infrared patterns, each once, with its index.
  std::vector<std::pair<int, int>> ir;  // (module, index)
  for (const HOST_RECORD& r : dev_->received)
    if (r.tag == 36) ir.push_back({r.module, r.payload[6]});
  EXPECT_EQ(ir, (std::vector<std::pair<int, int>>{{1, 0}, {1, 2}, {3, 0}}));
  // The two entries without a code are expected to read 1 as well.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inst_->ir_ack[i], 1) << i;

  // Each finger actuator got its programs (one short, three long); the arm
  // modules four each.
  EXPECT_EQ(programmed(1), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4}));
  int arm_programs[4] = {};
  for (const HOST_RECORD& r : dev_->received)
    if (r.tag == 6 && r.payload.size() >= 1 && r.payload[0] == 0x41) arm_programs[r.module]++;
  EXPECT_EQ(arm_programs[2], 4);
  EXPECT_EQ(arm_programs[3], 4);

  // Running: a thumb pattern starts actuator 4 of the finger module, which is
  // the thumb's on a right hand; the wrist pattern starts the wrist module.
  dev_->vibrations.clear();
  set_slot(inst_, 0, {40, 41, 0});
  set_slot(inst_, 5, {50, 0});
  for (int i = 0; i < 4; ++i) cycle();
  ASSERT_EQ(dev_->vibrations.size(), 2u);
  bool thumb = false, wrist = false;
  for (const VIBRATION& v : dev_->vibrations) {
    if (v.module == 1) {
      EXPECT_EQ(glove_actuator_finger(cfg.hand_kind, v.actuator), 0);
      EXPECT_EQ(v.pattern, (Bytes{40, 41, 0}));
      thumb = true;
    }
    if (v.module == 2) {
      EXPECT_EQ(v.pattern, (Bytes{50, 0}));
      wrist = true;
    }
  }
  EXPECT_TRUE(thumb);
  EXPECT_TRUE(wrist);
  EXPECT_TRUE(glove_device_streaming(dev_.get(), t_));
}

TEST_F(SequencerWithGlove, LeftHandFingersOverUsb) {
  GLOVE_CONFIG cfg;
  cfg.hand_kind = 1;
  start(1, cfg);
  ASSERT_GE(cycles_to_running(400), 0) << "phase " << inst_->phase;
  for (int m = 0; m < 4; ++m) EXPECT_EQ(inst_->hw_info[m], dev_->module[m].version) << m;
  // Five finger actuators take four programs each.
  EXPECT_EQ(programmed(1).size(), 20u);

  dev_->vibrations.clear();
  for (int f = 0; f < 5; ++f) set_slot(inst_, f, {static_cast<uint8_t>(60 + f), 0});
  // One cycle is enough on USB: 3 bytes of head and 5 for each finger make one 28-byte record.
  cycle();
  ASSERT_EQ(dev_->vibrations.size(), 5u);
  for (const VIBRATION& v : dev_->vibrations) {
    EXPECT_EQ(v.module, 1);
    // The glove's own mapping turns the actuator back into a finger, and the pattern's first byte
    // is 60 plus that finger. Two swapped fingers would fail here even though five vibrations
    // arrived.
    const int finger = glove_actuator_finger(cfg.hand_kind, v.actuator);
    EXPECT_EQ(v.pattern, (Bytes{static_cast<uint8_t>(60 + finger), 0}));
  }
}

}  // namespace
