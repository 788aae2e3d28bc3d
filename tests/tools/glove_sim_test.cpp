// The simulated glove against closed forms and the glove's byte layouts.
// Records are read back here with a few lines of decoding of our own and the
// host's axis and unit tables, never with the simulator's helpers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "glove_device.h"
#include "glove_frames.h"
#include "glove_sim.h"
#include "sim_hand.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/pty_io.h"
#include "wired_device.h"

using namespace glove_sim;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Independent decoding
// ---------------------------------------------------------------------------

int rd16s(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
unsigned rd16u(const uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }
// Three bytes, lowest first, with bit 23 as the sign. FF FF FF gives 16777215, and taking away
// 16777216 makes it -1.
int32_t rd24s(const uint8_t* p) {
  int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return (v & 0x800000) ? v - 0x1000000 : v;
}
// Reads a field that may start and end inside a byte, lowest bit first. The second gyro sum of an
// arm record, at bit 22 with 22 bits, runs from bit 6 of byte 2 to bit 3 of byte 5. The result is
// unsigned; callers extend the sign when they need it.
uint64_t rd_bits(const uint8_t* p, int pos, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>((p[(pos + i) / 8] >> ((pos + i) % 8)) & 1) << i;
  return v;
}
// Difference of two running values of `bits` bits, as a signed number.
int64_t wrap_diff(int64_t now, int64_t before, int bits) {
  // Masks the difference to the field's width and reads the upper half as negative. With 16 bits,
  // 3 after 65534 gives 5, and 65534 after 3 gives -5. It holds only while the real change is less
  // than half the range.
  const int64_t full = int64_t{1} << bits;
  int64_t d = (now - before) & (full - 1);
  if (d >= full / 2) d -= full;
  return d;
}
// Adds each byte's position to it before the exclusive or, so swapped bytes and runs of zeros
// change the result. For {1, 2} it is (0 + 1) ^ (1 + 2) = 2.
uint8_t check_of(const uint8_t* p, int n) {
  uint8_t x = 0;
  for (int k = 0; k < n; ++k) x ^= static_cast<uint8_t>(k + p[k]);
  return x;
}

// The host's reading of the chip axes: 'C' central raw form, 'A' arm modules
// and finger chips of kinds 0 and 2, 'F' finger chips of kind 1.
S_VECT host_axes(char form, double a0, double a1, double a2) {
  // All three forms are pure rotations (a half turn about z, a flip onto swapped axes, a quarter
  // turn about z), with no mirroring. That is why one mapping can serve both the gyro and the
  // accelerometer of a chip.
  if (form == 'C') return S_VECT{-a0, -a1, a2};
  if (form == 'F') return S_VECT{a1, a0, -a2};
  return S_VECT{-a1, a0, a2};
}
struct ChipInfo {
  double unit;  // rad/s per raw unit
  double rate;  // samples per second
  char form;
};
// Any code other than the two named gets the last row, so 0x68 is handled here as well as codes
// nobody listed.
ChipInfo chip_info(uint8_t code) {
  if (code == 0x6A) return {0.00127, 208, 'F'};
  if (code == 0xE8) return {0.00107, 143, 'A'};
  return {0.001062, 200, 'A'};
}
// Maps the place of a finger record (tag 14 + j) to its sensor slot. The first two places are the
// same on both hands and the other four run in opposite order: j = 2 is slot 3 on the left hand
// and slot 6 on the right. Any hand kind other than 1 is taken as right.
int finger_slot(int hand_kind, int j) {
  static const int left[6] = {2, 7, 3, 4, 5, 6}, right[6] = {2, 7, 6, 5, 4, 3};
  return hand_kind == 1 ? left[j] : right[j];
}

// The Hamilton product. With qrot, qmul(a, b) turns a vector by b first and then by a, so the
// order of the arguments matters throughout these tests.
S_QUAT qmul(const S_QUAT& a, const S_QUAT& b) {
  return S_QUAT{a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
                a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}
// The conjugate is the inverse only for unit quaternions, which the orientations here have to be.
S_QUAT qconj(const S_QUAT& q) { return S_QUAT{q.w, -q.x, -q.y, -q.z}; }
// Scales the axis to length 1, so it may be given at any length but not as zero, which would
// divide by zero.
S_QUAT qaxis(double x, double y, double z, double angle) {
  const double n = std::sqrt(x * x + y * y + z * z), s = std::sin(angle / 2) / n;
  return S_QUAT{std::cos(angle / 2), x * s, y * s, z * s};
}
// Takes a rotation vector: its direction is the axis and its length the angle in radians. Zero is
// answered separately because qaxis cannot normalise it, and samples without any turn do occur.
S_QUAT qexp(const S_VECT& v) {
  const double a = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (a == 0) return S_QUAT{};
  return qaxis(v.x, v.y, v.z, a);
}
// Angle between two orientations.
double qangle(const S_QUAT& a, const S_QUAT& b) {
  // Uses atan2 and not acos, which loses about half the digits near zero and could not support
  // limits such as 1e-12. The absolute value of w makes q and -q, which are the same orientation,
  // come out as angle 0.
  const S_QUAT d = qmul(qconj(a), b);
  const double v = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  return 2 * std::atan2(v, std::fabs(d.w));
}
S_VECT qrot(const S_QUAT& q, const S_VECT& v) {
  const S_QUAT r = qmul(qmul(q, S_QUAT{0, v.x, v.y, v.z}), qconj(q));
  return S_VECT{r.x, r.y, r.z};
}
double deg(double d) { return d * kPi / 180; }

// The default glove with its sensor errors switched off, for tests that compare readings with the
// truth within tight limits.
GLOVE_CONFIG ideal_config() {
  GLOVE_CONFIG c;
  c.errors = sensor_errors_none();
  return c;
}

// Gives the first record with the tag, or null. The pointer leads into the caller's array, so it
// is good only until the next call that fills that array.
const GLOVE_RECORD* find_tag(const GLOVE_RECORD* r, int n, int tag) {
  for (int i = 0; i < n; ++i)
    if (r[i].tag == tag) return &r[i];
  return nullptr;
}

// Lines and "BRX" blocks of the wired device's output.
struct Block {
  int address = -1;
  Bytes bytes;  // tag byte first
};
struct Output {
  std::vector<std::string> lines;
  std::vector<Block> blocks;
};
// Splits the device's output at its two forms: "BRX address count" ended by CR and followed by
// count raw bytes, or a text line ended by CR LF. Malformed or cut-off output records a failure
// and ends the parsing, and what was read up to there is returned.
Output parse_output(const Bytes& b) {
  Output o;
  size_t i = 0;
  while (i < b.size()) {
    // The length is checked first so that memcmp does not read past the end. A tail shorter than
    // four bytes is treated as a text line.
    if (b.size() - i >= 4 && memcmp(&b[i], "BRX ", 4) == 0) {
      const size_t cr = std::string(b.begin() + static_cast<long>(i), b.end()).find('\r');
      EXPECT_NE(cr, std::string::npos);
      if (cr == std::string::npos) break;
      Block blk;
      int n = 0;
      const std::string head(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + cr));
      EXPECT_EQ(sscanf(head.c_str(), "BRX %d %d", &blk.address, &n), 2) << head;
      i += cr + 1;
      // Checked twice on purpose: EXPECT reports a block cut short, and the break keeps the copy
      // below inside the buffer. The bytes are taken by count because they may themselves contain
      // CR or LF.
      EXPECT_LE(i + static_cast<size_t>(n), b.size());
      if (i + static_cast<size_t>(n) > b.size()) break;
      blk.bytes.assign(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i) + n);
      i += static_cast<size_t>(n);
      o.blocks.push_back(blk);
      continue;
    }
    std::string line;
    while (i < b.size() && b[i] != '\r') line += static_cast<char>(b[i++]);
    // Looks for the LF only if a byte follows the CR. A line without its full ending is reported
    // and dropped, not returned as if complete.
    const bool crlf = i + 1 < b.size() && b[i + 1] == '\n';
    EXPECT_TRUE(crlf) << "line not ended by CR LF: " << line;
    if (!crlf) break;
    i += 2;
    o.lines.push_back(line);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Hand model
// ---------------------------------------------------------------------------

TEST(HandModel, ScriptReachesItsKnownPoses) {
  // Checks the scripted hand against poses that can be worked out by hand. The times fall in
  // stretches where the script holds a pose, so a change to the script's timing means new times
  // here.
  HAND_SCENARIO s;
  hand_scenario_default(&s);
  HAND_TRUTH t;

  hand_truth_at(&s, 1.0, &t);
  for (int k = 0; k < kSimSlots; ++k) EXPECT_LT(qangle(t.segment[k], S_QUAT{}), 1e-12) << k;

  // Raised: the fingertips (-y of the hand) point 45 degrees up.
  hand_truth_at(&s, 6.0, &t);
  EXPECT_NEAR(qrot(t.segment[kSlotHand], S_VECT{0, -1, 0}).z, std::sin(deg(45)), 1e-12);
  // Turned: the fingers point along +x of the world.
  hand_truth_at(&s, 12.0, &t);
  const S_VECT tip = qrot(t.segment[kSlotHand], S_VECT{0, -1, 0});
  EXPECT_NEAR(tip.x, 1, 1e-12);

  // Bent: each finger against the hand is a turn about x by its bend.
  hand_truth_at(&s, 21.0, &t);
  // Multiplying by the inverse of the hand's orientation leaves just the finger's turn against the
  // hand, so the earlier raising and turning of the arm drops out of the comparison.
  const S_QUAT hand = t.segment[kSlotHand];
  const struct {
    int slot;
    double bend;
  } bends[] = {{kSlotIndex, 90}, {kSlotMiddle, 60}, {kSlotRing, 30}, {kSlotLittle, 10},
               {kSlotThumbBase, 30}};
  for (const auto& b : bends)
    EXPECT_LT(qangle(qmul(qconj(hand), t.segment[b.slot]), qaxis(1, 0, 0, deg(b.bend))), 1e-9)
        << b.slot;
  // The thumb tip is measured against the thumb's base and not against the hand, since its bend
  // comes on top of the base's 30 degrees.
  EXPECT_LT(qangle(qmul(qconj(t.segment[kSlotThumbBase]), t.segment[kSlotThumbTip]),
                   qaxis(1, 0, 0, deg(45))),
            1e-9);
  // A bent finger tip moves towards the palm (down, for a flat hand).
  EXPECT_LT(qrot(t.segment[kSlotIndex], S_VECT{0, -1, 0}).z, -0.99);

  // Spread: a turn about z.
  hand_truth_at(&s, 24.5, &t);
  EXPECT_LT(qangle(qmul(qconj(t.segment[kSlotHand]), t.segment[kSlotLittle]),
                   qaxis(0, 0, 1, deg(-15))),
            1e-9);

  // The script loops.
  HAND_TRUTH later;
  // Three full rounds later the script must be at the same point again. Comparing every slot also
  // catches a segment that keeps turning from one round to the next.
  hand_truth_at(&s, 21.0 + 3 * hand_scenario_length(&s), &later);
  hand_truth_at(&s, 21.0, &t);
  for (int k = 0; k < kSimSlots; ++k) EXPECT_LT(qangle(later.segment[k], t.segment[k]), 1e-9);
}

TEST(HandModel, DemoScriptBendsTheFingersWithinItsFirstSeconds) {
  HAND_SCENARIO s;
  hand_scenario_demo(&s);
  // The 12 second length is exact, and the last check depends on it: 15.5 s is 3.5 s into the
  // second round, where the index finger is bent by 90 degrees again.
  EXPECT_EQ(hand_scenario_length(&s), 12.0);
  HAND_POSE p;
  hand_pose_at(&s, 0.5, &p);
  EXPECT_EQ(p.bend[kSlotIndex], 0.0);
  hand_pose_at(&s, 3.5, &p);
  EXPECT_NEAR(p.bend[kSlotIndex], deg(90), 1e-12);
  EXPECT_NEAR(p.bend[kSlotThumbTip], deg(45), 1e-12);
  hand_pose_at(&s, 6.0, &p);
  EXPECT_NEAR(p.spread[kSlotLittle], deg(-15), 1e-12);
  hand_pose_at(&s, 12 + 3.5, &p);
  EXPECT_NEAR(p.bend[kSlotIndex], deg(90), 1e-12);
}

TEST(HandModel, ShakeAccelerationIsTheSecondDerivative) {
  HAND_SCENARIO s;
  hand_scenario_default(&s);
  // 3 turns per second with a 0.03 swing. Differentiating twice gives a factor of w squared, about
  // 355, so the acceleration peaks near 10.7. At 27.0 the shake has done 1.5 periods and crosses
  // zero; at 27.9 it has done 4.2 and is close to its top.
  const double A = 0.03, w = 2 * kPi * 3;
  for (double t : {27.0, 27.37, 27.9}) {
    HAND_TRUTH h;
    hand_truth_at(&s, t, &h);
    EXPECT_NEAR(h.position.z, A * std::sin(w * (t - 26.5)), 1e-12);
    EXPECT_NEAR(h.lin_accel.z, -A * w * w * std::sin(w * (t - 26.5)), 1e-3);
    EXPECT_EQ(h.lin_accel.x, 0);
  }
  HAND_TRUTH rest;
  hand_truth_at(&s, 25.5, &rest);
  // One second before the shake begins the acceleration must be exactly zero, not merely small.
  EXPECT_EQ(rest.lin_accel.z, 0);
}

// ---------------------------------------------------------------------------
// Sensors: readings against the truth, read back from the records
// ---------------------------------------------------------------------------

struct Track {
  // The decoding side's memory for one sensor: the raw sums and counter of the last record, and
  // the orientation built up from them. Until started is set there is nothing to take a difference
  // from.
  bool started = false;
  int64_t gyro[3] = {};
  int64_t count = 0;
  S_QUAT q;
  ChipInfo chip{};
};

// Gyro sums decoded from the records, integrated sample by sample, give back
// the true orientation of every sensor through the whole script, while the
// counters and sums wrap.
TEST(Sensors, GyroSumsIntegrateToTheTrueOrientation) {
  GLOVE_CONFIG c = ideal_config();
  c.central_raw = 1;
  c.hand_kind = 1;
  const uint8_t chips[6] = {0x68, 0x6A, 0xE8, 0x68, 0x6A, 0x68};
  memcpy(c.finger_chip, chips, 6);
  // Both starts lie just below a wrap. The 16-bit counter passes its end after 536 samples, and so
  // does the arm's 12-bit one, since 65000 is 3560 modulo 4096. The gyro sum is 7 below the
  // largest signed 24-bit value.
  c.counter_start = 65000;
  c.gyro_sum_start = 8388600;
  static GLOVE_SIM sim;
  glove_sim_init(&sim, c, nullptr);

  Track tr[kSimSlots];
  tr[kSlotHand].chip = {0.00127, 208, 'C'};
  for (int j = 0; j < 6; ++j) tr[finger_slot(1, j)].chip = chip_info(chips[j]);
  tr[kSlotWrist].chip = tr[kSlotShoulder].chip = {0.001062, 416, 'A'};
  int counter_wraps[kSimSlots] = {}, sum_wraps = 0, checks = 0;
  double worst = 0;

  // Takes one decoded record of one sensor. The first time it adopts the true orientation, as the
  // sums tell only changes; after that it applies the turn since the previous record. The ASSERTs
  // in here leave this function only, and the test goes on.
  auto feed = [&](int slot, const int64_t g[3], int64_t count, int count_bits, int sum_bits) {
    Track& k = tr[slot];
    const SENSOR_STATE& st = sim.state[slot];
    if (st.samples == 0) return;
    GLOVE_TRUTH truth;
    if (!k.started) {
      glove_sim_truth(&sim, st.last_t, &truth);
      k.q = truth.sensor[slot];
      k.started = true;
    } else {
      const int64_t n = wrap_diff(count, k.count, count_bits);
      // The fastest sensor samples 416 times per second, so a step of one millisecond holds one
      // sample or none. Two at once would be merged into a single turn and lose accuracy while the
      // hand changes its axis.
      ASSERT_GE(n, 0);
      ASSERT_LE(n, 1) << "one sample at most per millisecond";
      if (count < k.count) ++counter_wraps[slot];
      double d[3];
      for (int i = 0; i < 3; ++i) {
        d[i] = static_cast<double>(wrap_diff(g[i], k.gyro[i], sum_bits));
        // A raw jump of more than half the range cannot be real turning within a millisecond, so
        // it is counted as a wrap. The count proves later that the wrapping was really exercised.
        if (std::llabs(g[i] - k.gyro[i]) > (int64_t{1} << (sum_bits - 1))) ++sum_wraps;
      }
      // A raw unit is a rate, so the change in the sum times unit divided by samples per second is
      // the angle turned. The small turn is multiplied on the right because it is measured in the
      // sensor's own axes.
      if (n == 1) {
        const S_VECT body = host_axes(k.chip.form, d[0], d[1], d[2]);
        const double s = k.chip.unit / k.chip.rate;
        k.q = qmul(k.q, qexp(S_VECT{body.x * s, body.y * s, body.z * s}));
      }
    }
    for (int i = 0; i < 3; ++i) k.gyro[i] = g[i];
    k.count = count;
  };

  GLOVE_RECORD rec[8];
  for (int ms = 1; ms <= 30000; ++ms) {
    glove_sim_advance(&sim, ms / 1000.0);
    const int n = glove_hand_records(&sim, rec, 8);
    const GLOVE_RECORD* central = find_tag(rec, n, 13);
    ASSERT_TRUE(central);
    // 24 bytes of data and the check byte. The offsets used below are those of the raw central
    // form: gyro sums from byte 12, three bytes each, and the counter at byte 22.
    ASSERT_EQ(central->len, 25);
    ASSERT_EQ(central->payload[24], check_of(central->payload, 24));
    const uint8_t* p = central->payload;
    const int64_t cg[3] = {rd24s(p + 12), rd24s(p + 15), rd24s(p + 18)};
    feed(kSlotHand, cg, rd16u(p + 22), 16, 24);
    for (int j = 0; j < 6; ++j) {
      const GLOVE_RECORD* f = find_tag(rec, n, 14 + j);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->len, 18);
      ASSERT_EQ(f->payload[17], check_of(f->payload, 17));
      const int64_t g[3] = {rd24s(f->payload), rd24s(f->payload + 3), rd24s(f->payload + 6)};
      feed(finger_slot(1, j), g, rd16u(f->payload + 15), 16, 24);
    }
    for (int a = 0; a < 2; ++a) {
      GLOVE_RECORD arm;
      ASSERT_EQ(glove_arm_record(&sim, a, &arm), 1);
      ASSERT_EQ(arm.len, 26);
      // Read unsigned, unlike the 24-bit sums above. wrap_diff masks both values to 22 bits, so
      // the missing sign makes no difference to the change it returns.
      const int64_t g[3] = {static_cast<int64_t>(rd_bits(arm.payload, 0, 22)),
                            static_cast<int64_t>(rd_bits(arm.payload, 22, 22)),
                            static_cast<int64_t>(rd_bits(arm.payload, 44, 22))};
      feed(a == 0 ? kSlotWrist : kSlotShoulder, g,
           static_cast<int64_t>(rd_bits(arm.payload, 76, 12)), 12, 22);
    }
    if (ms % 1000 == 0) {
      for (int k = 0; k < kSimSlots; ++k) {
        GLOVE_TRUTH truth;
        // The truth is taken at the moment of the slot's last sample, not at the current
        // millisecond. The sums know nothing of the time since then, and a moving hand would
        // otherwise show that gap as an error.
        glove_sim_truth(&sim, sim.state[k].last_t, &truth);
        const double e = qangle(tr[k].q, truth.sensor[k]);
        worst = std::fmax(worst, e);
        EXPECT_LT(e, 5e-5) << "slot " << k << " at " << ms << " ms";
        ++checks;
      }
    }
  }
  // Guards the test itself: if feeding or stepping stopped early, the comparison above would pass
  // with fewer checks and nobody would notice.
  EXPECT_EQ(checks, 30 * kSimSlots);
  for (int k = 0; k < kSimSlots; ++k) EXPECT_GE(counter_wraps[k], 1) << "counter of slot " << k;
  EXPECT_GT(sum_wraps, 0) << "some 24-bit sum passes its top";
  // The script turned the hand by 90 degrees and more: the match is not
  // trivial.
  GLOVE_TRUTH at12;
  glove_sim_truth(&sim, 12.0, &at12);
  EXPECT_GT(qangle(at12.sensor[kSlotHand], S_QUAT{}), deg(89));
  RecordProperty("worst_angle_rad", std::to_string(worst));
}

// A glove on for a while starts each sensor at its own counter and sums (as
// the glove sends them: low 16 and 24 bits, 12 and 22 for the arm); one
// that restarts counts again from 0.
TEST(Sensors, WarmStartAndRestart) {
  GLOVE_CONFIG c = ideal_config();
  c.central_raw = 1;
  c.warm_start = 1;
  c.restart_at = 1.0;
  static GLOVE_SIM sim;
  glove_sim_init(&sim, c, nullptr);
  // Counter and gyro x of every slot as its record carries them.
  auto read = [&](int64_t count[kSimSlots], int64_t gyro[kSimSlots]) {
    GLOVE_RECORD rec[8];
    const int n = glove_hand_records(&sim, rec, 8);
    const GLOVE_RECORD* central = find_tag(rec, n, 13);
    ASSERT_TRUE(central);
    count[kSlotHand] = rd16u(central->payload + 22);
    gyro[kSlotHand] = rd24s(central->payload + 12);
    for (int j = 0; j < 6; ++j) {
      const GLOVE_RECORD* f = find_tag(rec, n, 14 + j);
      ASSERT_TRUE(f);
      count[finger_slot(c.hand_kind, j)] = rd16u(f->payload + 15);
      gyro[finger_slot(c.hand_kind, j)] = rd24s(f->payload);
    }
    for (int a = 0; a < 2; ++a) {
      GLOVE_RECORD arm;
      ASSERT_EQ(glove_arm_record(&sim, a, &arm), 1);
      const int slot = a == 0 ? kSlotWrist : kSlotShoulder;
      count[slot] = static_cast<int64_t>(rd_bits(arm.payload, 76, 12));
      // Comparing with 0 turns the unsigned 22-bit field into a signed number: 0x3FFFFF becomes
      // -1.
      gyro[slot] = wrap_diff(static_cast<int64_t>(rd_bits(arm.payload, 0, 22)), 0, 22);
    }
  };
  auto arm_slot = [](int k) { return k == kSlotWrist || k == kSlotShoulder; };
  int64_t count[kSimSlots], gyro[kSimSlots];
  glove_sim_advance(&sim, 0.01);
  read(count, gyro);
  for (int k = 0; k < kSimSlots; ++k) {
    SCOPED_TRACE(k);
    const WARM_START w = glove_warm_start(k);
    const int bits = arm_slot(k) ? 12 : 16;
    const int sum_bits = arm_slot(k) ? 22 : 24;
    // The counter on the wire is the slot's own start plus the samples taken, cut to 12 bits for
    // the arm and 16 for the rest. The warm start differs by slot, so a value taken from the wrong
    // slot shows.
    EXPECT_EQ(count[k], static_cast<int64_t>((w.counter + sim.state[k].samples) & ((1u << bits) - 1)));
    // A few samples of a resting hand move the sum by little.
    EXPECT_LT(std::llabs(wrap_diff(gyro[k], w.gyro_sum[0], sum_bits)), 1000);
  }
  // Stops one millisecond short of the restart. The samples from here to 1.1 s therefore include
  // every one counted since the restart and perhaps one more, which is why the check below is "at
  // most" and not "equal".
  glove_sim_advance(&sim, 0.999);
  uint64_t before[kSimSlots];
  for (int k = 0; k < kSimSlots; ++k) before[k] = sim.state[k].samples;
  glove_sim_advance(&sim, 1.1);
  read(count, gyro);
  for (int k = 0; k < kSimSlots; ++k) {
    SCOPED_TRACE(k);
    // Counted from the restart: fewer samples than the 0.1 s since.
    EXPECT_LE(count[k], static_cast<int64_t>(sim.state[k].samples - before[k]));
    EXPECT_GT(count[k], 0);
    // The sum must begin near 0 again as well. A sum that kept its warm start would normally be
    // far outside this limit.
    EXPECT_LT(std::llabs(gyro[k]), 1000);
  }
}

TEST(Sensors, GyroBiasAddsItsRatePerSample) {
  HAND_SCENARIO still;
  // With a hand that does not move, the gyro sums hold nothing but the bias, so they can be
  // predicted from the number of samples.
  hand_scenario_still(&still, HAND_POSE{});
  GLOVE_CONFIG c = ideal_config();
  c.errors.gyro_bias = 0.02;
  static GLOVE_SIM sim;
  glove_sim_init(&sim, c, &still);
  glove_sim_advance(&sim, 10.0);
  GLOVE_RECORD rec[8];
  const int n = glove_hand_records(&sim, rec, 8);
  for (int j = 0; j < 6; ++j) {
    const int slot = finger_slot(2, j);
    const GLOVE_RECORD* f = find_tag(rec, n, 14 + j);
    ASSERT_TRUE(f);
    const double samples = static_cast<double>(rd16u(f->payload + 15));
    // Ten seconds at 200 samples per second give about 2000, which is well below the 16-bit wrap,
    // so the counter can be read directly.
    EXPECT_GT(samples, 1990);
    const S_VECT sum = host_axes('A', rd24s(f->payload), rd24s(f->payload + 3), rd24s(f->payload + 6));
    const S_VECT& bias = sim.model[slot].gyro_bias;
    // Without this, a bias of zero on some slot would make the three comparisons below pass with
    // nothing to compare. They set the sum in rad/s against samples times bias: 2000 samples of
    // 0.01 rad/s make 20, or about 18800 raw units.
    EXPECT_GT(std::fabs(bias.x) + std::fabs(bias.y) + std::fabs(bias.z), 0.001);
    // The rounding is carried, so the sum is within one unit of the exact one.
    EXPECT_NEAR(sum.x * 0.001062, samples * bias.x, 0.001062 * 1.01);
    EXPECT_NEAR(sum.y * 0.001062, samples * bias.y, 0.001062 * 1.01);
    EXPECT_NEAR(sum.z * 0.001062, samples * bias.z, 0.001062 * 1.01);
  }
}

// At rest every accelerometer reads 1 g straight up, seen from its own
// frame (mounting included); the magnetometer reads the field likewise.
TEST(Sensors, AtRestAccelerometersReadGravityInTheSensorFrame) {
  // Several joints are turned by different angles, so a joint left out or turned the wrong way
  // shifts the expected gravity direction of the sensors beyond it.
  HAND_POSE pose;
  pose.yaw = deg(20);
  pose.elbow = deg(-30);
  pose.forearm_roll = deg(-40);
  pose.wrist_bend = deg(20);
  pose.bend[kSlotIndex] = deg(70);
  pose.bend[kSlotThumbTip] = deg(30);
  pose.spread[kSlotLittle] = deg(-10);
  HAND_SCENARIO still;
  hand_scenario_still(&still, pose);

  // Runs the same pose through both central record forms: 0 for the quaternion form and 1 for the
  // raw one. The simulator object is static and is set up afresh in each round.
  for (int raw = 0; raw <= 1; ++raw) {
    GLOVE_CONFIG c = ideal_config();
    // Mounting turns each sensor against the segment it sits on, so the readings must follow
    // truth.sensor and not truth.segment. The check further down that the two differ by more than
    // 2.4 degrees makes sure the distinction is tested.
    c.errors.mount_deg = 5;
    c.central_raw = static_cast<uint8_t>(raw);
    // One finger gets the chip with the other axis form, so both finger mappings are covered in a
    // single frame.
    c.finger_chip[2] = 0x6A;
    c.onboard_heading = 0.5;
    static GLOVE_SIM sim;
    glove_sim_init(&sim, c, &still);
    glove_sim_advance(&sim, 0.5);
    GLOVE_TRUTH truth;
    glove_sim_truth(&sim, 0.5, &truth);
    // A resting accelerometer shows the world's up direction. The inverse of the sensor's
    // orientation brings that direction into the sensor's axes.
    auto up_in = [&](int slot) { return qrot(qconj(truth.sensor[slot]), S_VECT{0, 0, 1}); };
    auto expect_g = [&](const S_VECT& got, const S_VECT& want, double tol, const char* what) {
      EXPECT_NEAR(got.x, want.x, tol) << what;
      EXPECT_NEAR(got.y, want.y, tol) << what;
      EXPECT_NEAR(got.z, want.z, tol) << what;
    };
    EXPECT_GT(qangle(truth.sensor[kSlotIndex], truth.segment[kSlotIndex]), deg(2.4));

    GLOVE_RECORD rec[8];
    const int n = glove_hand_records(&sim, rec, 8);
    const uint8_t* p = find_tag(rec, n, 13)->payload;
    if (raw) {
      // 2000 raw units make 1 g, so dividing by 2000 lets the result be compared with a unit
      // vector.
      const S_VECT a = host_axes('C', rd16s(p), rd16s(p + 2), rd16s(p + 4));
      expect_g(S_VECT{a.x / 2000, a.y / 2000, a.z / 2000}, up_in(0), 1e-3, "central raw");
      // The central magnetometer is read in the body axes as it stands.
      const S_VECT m{static_cast<double>(rd16s(p + 6)), static_cast<double>(rd16s(p + 8)),
                     static_cast<double>(rd16s(p + 10))};
      // Field values are rounded to whole units, which can cost half a unit; 0.51 leaves a little
      // room above that.
      expect_g(m, qrot(qconj(truth.sensor[0]), c.mag_field), 0.51, "central magnetometer");
    } else {
      // 16383 stands for 1.0. The second number is the negated y and the third is x, the same
      // change of axes that the accelerations below undo.
      const S_QUAT q{rd16s(p) / 16383.0, rd16s(p + 4) / 16383.0, -rd16s(p + 2) / 16383.0,
                     rd16s(p + 6) / 16383.0};
      // The heading offset of 0.5 rad is a turn about the world's vertical, so it is multiplied on
      // the left. Gravity does not change under such a turn, which is why the acceleration check
      // needs no correction.
      EXPECT_LT(qangle(q, qmul(qaxis(0, 0, 1, 0.5), truth.sensor[0])), 2e-4);
      // In this form the acceleration is in hundredths of a metre per second squared: 981 divided
      // by 100 and by 9.81 is 1 g.
      const S_VECT acc{rd16s(p + 16) / 100.0 / 9.81, -rd16s(p + 14) / 100.0 / 9.81,
                       rd16s(p + 18) / 100.0 / 9.81};
      expect_g(acc, up_in(0), 1e-3, "central acceleration");
      EXPECT_EQ(rd16s(p + 8), 0);  // no linear acceleration at rest
      EXPECT_EQ(p[21] >> 2, 1);
    }
    for (int j = 0; j < 6; ++j) {
      const uint8_t* f = find_tag(rec, n, 14 + j)->payload;
      const S_VECT a = host_axes(chip_info(c.finger_chip[j]).form, rd16s(f + 9), rd16s(f + 11),
                                 rd16s(f + 13));
      expect_g(S_VECT{a.x / 2000, a.y / 2000, a.z / 2000}, up_in(finger_slot(2, j)), 1e-3,
               "finger");
    }
    GLOVE_RECORD arm;
    ASSERT_EQ(glove_arm_record(&sim, 0, &arm), 1);
    // The packed part before the accelerations is three sums of 22 bits, then fields of 6, 4 and
    // 12 bits: 88 bits, which is 11 bytes.
    const S_VECT a = host_axes('A', rd16s(arm.payload + 11), rd16s(arm.payload + 13),
                               rd16s(arm.payload + 15));
    expect_g(S_VECT{a.x / 2000, a.y / 2000, a.z / 2000}, up_in(kSlotWrist), 1e-3, "wrist");
    EXPECT_EQ(rd_bits(arm.payload, 72, 4), 1u);
  }
}

// Every reading is a function of the seed: two gloves stepping side by side
// in one process, or frames built at other moments, give the same bytes.
TEST(Sensors, SeedMakesRunsReproducible) {
  static GLOVE_SIM a, b, c;
  GLOVE_CONFIG cfg;
  cfg.seed = 7;
  glove_sim_init(&a, cfg, nullptr);
  glove_sim_init(&b, cfg, nullptr);
  cfg.seed = 8;
  glove_sim_init(&c, cfg, nullptr);
  Bytes ba, bb, bc;
  GLOVE_RECORD rec[8];
  // Gathers the payload bytes of one frame. Tags and lengths are left out, so two runs are equal
  // only if their payloads match byte for byte.
  auto append = [&](GLOVE_SIM* s, Bytes* out) {
    const int n = glove_hand_records(s, rec, 8);
    for (int i = 0; i < n; ++i) out->insert(out->end(), rec[i].payload, rec[i].payload + rec[i].len);
  };
  for (int step = 1; step <= 50; ++step) {
    glove_sim_advance(&a, step * 0.01);
    glove_sim_advance(&c, step * 0.01);
    append(&a, &ba);
    append(&c, &bc);
    // Glove b goes forward in steps ten times as long as a's. Its bytes can match only if the
    // readings depend on simulated time and the seed, not on how many calls led there.
    if (step % 10 == 0) {  // b is read less often, and at the same moments
      glove_sim_advance(&b, step * 0.01);
      append(&b, &bb);
    }
  }
  Bytes every_tenth;
  // All 50 frames must have the same length for this cut to be right. Frame number step starts at
  // frame * (step - 1), so the tenth one covers the bytes from 9 to 10 frame lengths.
  const size_t frame = ba.size() / 50;
  for (int step = 10; step <= 50; step += 10)
    every_tenth.insert(every_tenth.end(), ba.begin() + static_cast<long>(frame * (step - 1)),
                       ba.begin() + static_cast<long>(frame * step));
  EXPECT_EQ(every_tenth, bb);
  EXPECT_NE(ba, bc);
}

// ---------------------------------------------------------------------------
// Byte layouts
// ---------------------------------------------------------------------------

TEST(Frames, CheckBytes) {
  const uint8_t zeros[25] = {};
  // With zero bytes the check is the exclusive or of the positions. Positions 0 to 15 cancel out,
  // leaving 16 = 0x10 for 17 bytes; 0 to 23 cancel completely; and the 25th byte adds 24 = 0x18.
  EXPECT_EQ(glove_check_byte(zeros, 17), 0x10);
  EXPECT_EQ(glove_check_byte(zeros, 24), 0x00);
  EXPECT_EQ(glove_check_byte(zeros, 25), 0x18);
  const uint8_t one_two[2] = {1, 2};
  EXPECT_EQ(glove_check_byte(one_two, 2), 0x02);
}

TEST(Frames, RecordLayoutsKeepTheGlovesWidths) {
  uint8_t out[32];
  {
    // Values too wide for their fields, to show that the low bits are kept: 2^24 + 7 is sent as 7,
    // -1 as FF FF FF, 2^23 as 00 00 80, and the counter 65541 as 5.
    const int64_t g[3] = {(int64_t{1} << 24) + 7, -1, int64_t{1} << 23};
    const int16_t a[3] = {1, -2, 3};
    ASSERT_EQ(encode_finger(out, g, a, 65536 + 5, true), 18);
    const Bytes want = {7, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 1, 0, 0xFE, 0xFF, 3, 0, 5, 0};
    EXPECT_EQ(Bytes(out, out + 17), want);
    EXPECT_EQ(out[17], check_of(out, 17));
    EXPECT_EQ(encode_finger(out, g, a, 5, false), 17);
  }
  {
    // Chosen to fill or overflow neighbouring bit fields, where a missing mask would spill into
    // the next one. 0x7F is cut to 6 bits, 0x19 to 4 bits (9), the third sum to 5, and the counter
    // 8193 to 1.
    const int64_t g[3] = {-1, int64_t{1} << 21, 3 * (int64_t{1} << 22) + 5};
    const int16_t a[3] = {-100, 200, 2000}, m[3] = {11, -12, 13};
    ASSERT_EQ(encode_arm(out, g, 0x7F, 0x19, 4096 + 4097, a, m, true), 26);
    EXPECT_EQ(rd_bits(out, 0, 22), 0x3FFFFFu);
    EXPECT_EQ(rd_bits(out, 22, 22), 0x200000u);
    EXPECT_EQ(rd_bits(out, 44, 22), 5u);
    EXPECT_EQ(rd_bits(out, 66, 6), 0x3Fu);
    EXPECT_EQ(rd_bits(out, 72, 4), 9u);
    EXPECT_EQ(rd_bits(out, 76, 12), 1u);
    EXPECT_EQ(rd16s(out + 11), -100);
    EXPECT_EQ(rd16s(out + 15), 2000);
    EXPECT_EQ(rd16s(out + 19), -12);
    EXPECT_EQ(rd16s(out + 23), 0);
    EXPECT_EQ(out[25], check_of(out, 25));
  }
  {
    // Distinct small numbers make a swapped field visible. The counter 70000 does not fit in 16
    // bits and is sent as 4464.
    const int16_t q[4] = {16383, -2, 3, -4}, lin[3] = {5, 6, 7}, acc[3] = {-981, 0, 981};
    ASSERT_EQ(encode_central_quat(out, q, lin, acc, -5, 0x07, 70000, true), 25);
    EXPECT_EQ(rd16s(out), 16383);
    EXPECT_EQ(rd16s(out + 6), -4);
    EXPECT_EQ(rd16s(out + 12), 7);
    EXPECT_EQ(rd16s(out + 14), -981);
    EXPECT_EQ(static_cast<int8_t>(out[20]), -5);
    EXPECT_EQ(out[21], 0x07);
    EXPECT_EQ(rd16u(out + 22), 70000u - 65536u);
    EXPECT_EQ(out[24], check_of(out, 24));
  }
  {
    const int16_t acc[3] = {1, 2, 3}, mag[3] = {-4, 5, -6};
    const int64_t g[3] = {-8388609, 8388607, -5};  // the first wraps to +8388607
    ASSERT_EQ(encode_central_raw(out, acc, mag, g, 31, 9, false), 24);
    EXPECT_EQ(rd16s(out + 10), -6);
    EXPECT_EQ(rd24s(out + 12), 8388607);
    EXPECT_EQ(rd24s(out + 15), 8388607);
    EXPECT_EQ(rd24s(out + 18), -5);
    EXPECT_EQ(out[21], 31);
    EXPECT_EQ(rd16u(out + 22), 9u);
  }
  {
    // Multi-byte numbers go out lowest byte first: the word 0x00050103 becomes 03 01 05 00 and the
    // identifier follows from its last byte to its first. Without chip codes the answer ends after
    // those 4 + 8 = 12 bytes.
    const uint8_t chips[6] = {0x68, 0x6A, 0xE8, 1, 2, 3};
    ASSERT_EQ(encode_scan_resp(out, 0x00050103u, 0x0102030405060708ull, chips), 18);
    const Bytes want = {0x03, 0x01, 0x05, 0x00, 8, 7, 6, 5, 4, 3, 2, 1, 0x68, 0x6A, 0xE8, 1, 2, 3};
    EXPECT_EQ(Bytes(out, out + 18), want);
    EXPECT_EQ(encode_scan_resp(out, 1, 2, nullptr), 12);
    // 4000 is 0x0FA0 and 5001 is 0x1389, so they appear as A0 0F and 89 13 after the first byte.
    ASSERT_EQ(encode_battery(out, 77, 4000, 5001), 6);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{77, 0xA0, 0x0F, 0x89, 0x13, 0}));
  }
}

TEST(Frames, TransportFraming) {
  GLOVE_RECORD r;
  r.module = 2;
  r.tag = 14;
  r.len = 3;
  // CR and LF in the payload show that neither framing escapes or drops them, although the wired
  // one uses CR to end its header.
  r.payload[0] = '\r';
  r.payload[1] = '\n';
  r.payload[2] = 9;
  uint8_t out[64];
  ASSERT_EQ(frame_radio_record(r, out, 64), 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{3, 0x8E, '\r', '\n', 9}));
  const int n = frame_brx_block(r, 2, out, 64);
  // The block's count is 4, one tag byte and three bytes of payload. With the 8 characters of the
  // header the whole is 12 bytes, so the 8-byte buffer tried next is too small and gets 0.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)),
            std::string("BRX 2 4\r\x0e\r\n\x09", 12));
  EXPECT_EQ(frame_brx_block(r, 2, out, 8), 0);
}

TEST(Frames, FullGloveRecordIsCentralThenSixFingers) {
  GLOVE_CONFIG c;
  static GLOVE_SIM a, b;
  glove_sim_init(&a, c, nullptr);
  c.full_glove_record = 1;
  glove_sim_init(&b, c, nullptr);
  glove_sim_advance(&a, 0.3);
  glove_sim_advance(&b, 0.3);
  GLOVE_RECORD ra[8], rb[8];
  ASSERT_EQ(glove_hand_records(&a, ra, 8), 8);
  ASSERT_EQ(glove_hand_records(&b, rb, 8), 2);
  ASSERT_EQ(rb[0].tag, 22);
  // 24 bytes for the central part and 17 for each of six fingers make 126. The check bytes of the
  // separate records are not carried over, so the comparisons below stop one byte short of each
  // record. Finger j starts at byte 24 + 17 * j.
  ASSERT_EQ(rb[0].len, 126);
  EXPECT_EQ(Bytes(rb[0].payload, rb[0].payload + 24), Bytes(ra[0].payload, ra[0].payload + 24));
  for (int j = 0; j < 6; ++j)
    EXPECT_EQ(Bytes(rb[0].payload + 24 + 17 * j, rb[0].payload + 41 + 17 * j),
              Bytes(ra[1 + j].payload, ra[1 + j].payload + 17))
        << j;
  EXPECT_EQ(rb[1].tag, 24);
}

// ---------------------------------------------------------------------------
// The wired device on a byte stream
// ---------------------------------------------------------------------------

struct Wired {
  // The device works on the glove and the glove on the simulator through the pointers given in the
  // constructor, so a Wired has to stay where it was built and must not be copied.
  GLOVE_SIM sim;
  GLOVE_DEVICE glove;
  WIRED_DEVICE dev;
  // Simulated time in microseconds; run adds 1000 for each millisecond. Time moves only there, so
  // the tests do not depend on how fast the machine is.
  uint64_t now = 5000000;

  explicit Wired(const GLOVE_CONFIG& c = GLOVE_CONFIG{}, double rate = 100) {
    glove_sim_init(&sim, c, nullptr);
    glove_device_init(&glove, &sim);
    WIRED_CONFIG w;
    w.rate_hz = rate;
    wired_device_init(&dev, &glove, w, now);
  }
  void send(const std::string& s) {
    wired_device_input(&dev, reinterpret_cast<const uint8_t*>(s.data()), s.size(), now);
  }
  // Sends the header line with the byte count, then that many raw bytes with no ending of their
  // own. The first byte is the record's tag.
  void btx(int address, const Bytes& rec) {
    send("BTX " + std::to_string(address) + " " + std::to_string(rec.size()) + "\r");
    send(std::string(rec.begin(), rec.end()));
  }
  // Empties the whole output and parses it, so each call sees what came since the last one.
  Output take() {
    Bytes b(wired_device_pending(&dev));
    wired_device_take(&dev, b.data(), b.size());
    return parse_output(b);
  }
  // Ticks every millisecond for ms milliseconds.
  void run(int ms) {
    for (int i = 0; i < ms; ++i) {
      now += 1000;
      wired_device_tick(&dev, now);
    }
  }
};

TEST(Wired, TextCommands) {
  static Wired w;
  const struct {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"AT\r", {"AT", "OK"}},  // echoed until ATE0
      {"ATE0\r", {"ATE0", "OK"}},
      {"AT\r", {"OK"}},
      {"\n\rAT\r\n", {"OK"}},  // line feeds and empty lines are skipped
      {"ATI\r", {"VORTA 00030200", "OK"}},
      {"SCAN 0\r", {"SCAN_RESP 0 03010300 c0ffee0000020003"}},
      {"SCAN 2\r", {"SCAN_RESP 2 03010600 c0ffee0000020001"}},
      {"SCAN 3\r", {"SCAN_RESP 3 03010500 c0ffee0000020000"}},
      {"SCAN 4\r", {"ERROR"}},
      {"SCAN 1 2\r", {"ERROR"}},
      {"DEVICE 2\r", {"DEVICE_RESP 90.000000 4130.000000 5000.000000 2"}},
      {"DEVICE 9\r", {"ERROR"}},
      {"POWER 2 9f\r", {"POWER 2 9F", "OK"}},
      {"BTX 1\r", {"ERROR"}},
      {"BTX 1 0\r", {"ERROR"}},
      {"at\r", {"ERROR"}},
  };
  // The rows run in order on one device and depend on that: from the second row on the echo is
  // off, so later answers come without the command in front.
  for (const auto& c : cases) {
    w.send(c.in);
    EXPECT_EQ(w.take().lines, c.out) << c.in;
  }
  // A line of 250 characters is read as one of 200 and one of 50.
  w.send(std::string(250, 'A') + "\r");
  const Output o = w.take();
  // Each piece is answered by itself, which gives two errors. A device that let the line grow
  // without limit would give one.
  EXPECT_EQ(o.lines, (std::vector<std::string>{"ERROR", "ERROR"}));
  ASSERT_GE(w.dev.commands.size(), 2u);
  EXPECT_EQ(w.dev.commands[w.dev.commands.size() - 2].size(), 200u);
  EXPECT_EQ(w.dev.commands.back().size(), 50u);
}

TEST(Wired, ScanAnswerNamesKindAndAddress) {
  GLOVE_CONFIG c;
  // Leaving out the shoulder module moves the others down by one position, so position 3, the hand
  // in a full set, no longer exists and must answer ERROR.
  c.shoulder = 0;
  c.central_raw = 1;
  const uint8_t mac[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  memcpy(c.mac, mac, 6);
  static Wired w(c);
  const int want_kind[3] = {3, 0x106, 5};  // positions 0 .. 2: wrist, central, hand
  for (int a = 0; a <= 3; ++a) {
    w.send("SCAN " + std::to_string(a) + "\r");
    const Output o = w.take();
    // The echo is still on here: the first line repeats the command and the second is the answer.
    ASSERT_EQ(o.lines.size(), 2u);
    if (a == 3) {
      EXPECT_EQ(o.lines[1], "ERROR");
      continue;
    }
    char word[32] = {};
    int pos = -1;
    unsigned word32 = 0;
    unsigned long long id = 0;
    ASSERT_EQ(sscanf(o.lines[1].c_str(), "%31s %d %08x %016llx", word, &pos, &word32, &id), 4);
    EXPECT_STREQ(word, "SCAN_RESP");
    EXPECT_EQ(pos, a);
    // Bytes swapped, the upper half is the module kind; its low byte is
    // also hex digits 5 and 6 of the word.
    EXPECT_EQ(static_cast<int>(__builtin_bswap32(word32) >> 16), want_kind[a]);
    // The word starts at character 12, after "SCAN_RESP ", the digit and a space, so its digits 5
    // and 6 are characters 16 and 17. The identifier starts at 21 and opens with the twelve digits
    // of the address.
    EXPECT_EQ(o.lines[1].substr(16, 2), (want_kind[a] & 0xFF) == 5 ? "05" : (want_kind[a] & 0xFF) == 6 ? "06" : "03");
    EXPECT_EQ(o.lines[1].substr(21, 12), "123456789abc");
  }
}

TEST(Wired, BtxRecordsAreAnsweredWithBlocks) {
  GLOVE_CONFIG c;
  c.hand_kind = 1;
  static Wired w(c);
  w.send("ATE0\r");
  w.take();

  // Scan request to the hand module (position 3): its answer carries the
  // chip codes.
  w.btx(3, {4, 0});
  Output o = w.take();
  ASSERT_EQ(o.blocks.size(), 1u);
  EXPECT_EQ(o.blocks[0].address, 3);
  // The tag byte and the 18 bytes of a scan answer with chip codes. All offsets below are
  // therefore one higher than in the answer itself: the chip codes start at 13 and not at 12.
  ASSERT_EQ(o.blocks[0].bytes.size(), 19u);
  EXPECT_EQ(o.blocks[0].bytes[0], 5);
  EXPECT_EQ(rd16u(&o.blocks[0].bytes[3]), 5u);
  EXPECT_EQ(o.blocks[0].bytes[13], 0x68);

  // A finger vibration for the left thumb (actuator 4) to the central module
  // (position 2), sent in two pieces with CR and LF among the raw bytes.
  const Bytes vib = {6, 0x3F, 0x84, 10, 13, 0, 0x8C, 1};
  w.send("BTX 2 8\r");
  w.send(std::string(vib.begin(), vib.begin() + 4));
  // Half of the announced bytes must bring no answer yet, and the CR and LF among them must not be
  // taken for line ends.
  EXPECT_TRUE(w.take().blocks.empty());
  w.send(std::string(vib.begin() + 4, vib.end()));
  o = w.take();
  ASSERT_EQ(o.blocks.size(), 1u);
  EXPECT_EQ(o.blocks[0].address, 2);
  EXPECT_EQ(o.blocks[0].bytes[0], 7);
  ASSERT_EQ(w.glove.vibrations.size(), 1u);
  const VIBRATION& v = w.glove.vibrations[0];
  // Modules are numbered from the hand outwards, against the order of positions: position 3 is
  // module 0, 2 is module 1 and 1 is module 2. In the record, 0x84 is actuator 4 with the top bit
  // set.
  EXPECT_EQ(v.module, 1);
  EXPECT_EQ(v.actuator, 4);
  EXPECT_EQ(v.pattern, (std::vector<uint8_t>{10, 13, 0}));
  EXPECT_EQ(glove_actuator_finger(1, v.actuator), 0);
  EXPECT_EQ(glove_actuator_finger(2, 0), 1);  // right hand: actuator 0 is the index finger

  // Configuration programs are acknowledged but start nothing; the wrist's
  // own program form does.
  w.btx(1, {6, 0x41, 0x00, 0x1A, 0xFF, 0x04, 0x46, 0x00, 0x1D, 0x00});
  w.btx(2, {6, 0x3F, 0x01, 0x80});
  w.btx(1, {6, 0x44, 50, 60, 127, 0x0C, 1});
  o = w.take();
  // All three records are acknowledged, but the list of vibrations grows by one only, from the
  // last of them.
  ASSERT_EQ(o.blocks.size(), 3u);
  EXPECT_EQ(o.blocks[0].address, 1);
  EXPECT_EQ(o.blocks[1].address, 2);
  ASSERT_EQ(w.glove.vibrations.size(), 2u);
  EXPECT_EQ(w.glove.vibrations[1].module, 2);
  EXPECT_EQ(w.glove.vibrations[1].pattern, (std::vector<uint8_t>{50, 60, 127}));

  // Infrared pattern: acknowledged with its index byte.
  Bytes ir(44, 0x08);
  ir[0] = 36;
  ir[7] = 2;
  w.btx(2, ir);
  o = w.take();
  ASSERT_EQ(o.blocks.size(), 1u);
  EXPECT_EQ(o.blocks[0].bytes, (Bytes{37, 2}));

  // A record for a position without a module, and a keep-alive: remembered,
  // not answered.
  w.btx(7, {4, 0});
  w.btx(3, {23});
  EXPECT_TRUE(w.take().blocks.empty());
  ASSERT_GE(w.glove.received.size(), 2u);
  // -1 marks a record addressed to a position where no module sits; it is kept in the list all the
  // same.
  EXPECT_EQ(w.glove.received[w.glove.received.size() - 2].module, -1);
  EXPECT_EQ(w.glove.received.back().tag, 23);
  EXPECT_EQ(w.glove.received.back().module, 0);

  // A BTX whose bytes stop coming is dropped; the next line is a command.
  w.send("BTX 3 2\r");
  w.send(std::string(1, '\x04'));
  // The wait is what ends the unfinished record, so it goes by the device's ticks. Without it, the
  // first byte of "AT" would be taken as the missing second byte.
  w.run(200);
  w.send("AT\r");
  o = w.take();
  EXPECT_EQ(o.lines, (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(o.blocks.empty());
}

TEST(Wired, StreamsFramesWhileTheHostAsks) {
  static Wired w;
  w.send("ATE0\r");
  w.take();
  w.run(50);
  EXPECT_EQ(wired_device_pending(&w.dev), 0u) << "silent until asked";

  w.btx(3, {11, 1});  // data request to the hand module
  int central = 0;
  for (int i = 0; i < 5; ++i) {  // 500 ms, the host keeps asking
    for (int k = 0; k < 10; ++k) {
      w.run(10);
      const Output o = w.take();
      // Tag 13 is the central record, sent once in each frame, so counting it counts frames.
      for (const Block& b : o.blocks) central += b.bytes[0] == 13;
      // Each frame: central, six fingers, battery from position 3, then the
      // wrist (1) and shoulder (0) arm records.
      if (!o.blocks.empty()) {
        // One central record, six fingers, the battery and two arm records make ten. More would
        // mean two frames within the 10 ms between reads.
        ASSERT_EQ(o.blocks.size(), 10u);
        EXPECT_EQ(o.blocks[0].address, 3);
        EXPECT_EQ(o.blocks[7].bytes[0], 24);
        EXPECT_EQ(o.blocks[8].address, 1);
        EXPECT_EQ(o.blocks[8].bytes[0], 12);
        EXPECT_EQ(o.blocks[9].address, 0);
      }
    }
    // Asked again every 100 ms, and through another module than the first request, which shows
    // that the stream belongs to the glove as a whole.
    w.btx(1, {11, 0x3C, 0x32});
  }
  EXPECT_NEAR(central, 50, 1);

  // The host goes quiet: a second later the stream stops.
  w.run(1010);
  // Throws away the frames sent before the time-out, so that anything pending after the next 100
  // ms would have to be new.
  w.take();
  w.run(100);
  EXPECT_EQ(wired_device_pending(&w.dev), 0u);

  // Restarted, then ended by the end record.
  w.btx(3, {11});
  w.run(30);
  EXPECT_GT(wired_device_pending(&w.dev), 0u);
  w.take();
  w.btx(3, {3});
  w.run(30);
  EXPECT_EQ(wired_device_pending(&w.dev), 0u);

  // A host that does not read makes the device skip frames, not pile them up.
  w.btx(3, {11});
  for (int i = 0; i < 8; ++i) {
    w.run(100);
    // The keep-alive record holds the stream open while nothing reads it. In these 800 ms 80
    // frames fall due, and more than 50 of them must be skipped. The 4000 bytes of margin allow
    // for what is added on top of the limit.
    w.btx(3, {23});
  }
  EXPECT_GT(w.dev.frames_dropped, 50u);
  EXPECT_LT(wired_device_pending(&w.dev), w.dev.cfg.backlog_limit + 4000);
}

// Nor do echoes and answers to a host that sends commands and never reads.
TEST(Wired, UnreadAnswersStayBounded) {
  static Wired w;
  const size_t cap = 16 * w.dev.cfg.backlog_limit;
  for (int i = 0; i < 20000; ++i) w.send("ATI\r");  // 25 bytes of echo and answer each
  // Shows that the flood of about 500,000 bytes really came near the cap; otherwise the upper
  // bound below would prove nothing.
  EXPECT_GT(wired_device_pending(&w.dev), cap / 2);
  EXPECT_LT(wired_device_pending(&w.dev), cap + 256);
  // Once the host reads, the device answers again.
  w.take();
  w.send("AT\r");
  const Output o = w.take();
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0], "AT");
  EXPECT_EQ(o.lines[1], "OK");
}

TEST(Wired, RateZeroAnswersEachRequest) {
  // At rate 0 the device has no clock of its own: a data request is answered at once, without a
  // tick, with the records of the module asked.
  static Wired w(GLOVE_CONFIG{}, 0);
  w.send("ATE0\r");
  w.take();
  w.btx(3, {11, 1});
  Output o = w.take();
  ASSERT_EQ(o.blocks.size(), 8u);
  const int tags[8] = {13, 14, 15, 16, 17, 18, 19, 24};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(o.blocks[i].address, 3);
    EXPECT_EQ(o.blocks[i].bytes[0], tags[i]);
  }
  EXPECT_EQ(o.blocks[0].bytes.size(), 26u);  // tag byte, 24 bytes, check byte
  w.btx(1, {11});
  w.btx(0, {11});
  w.btx(2, {11});
  o = w.take();
  // Three requests but two answers: wrist and shoulder each send their arm record, while the
  // central module sends nothing, as its data goes out with the hand's.
  ASSERT_EQ(o.blocks.size(), 2u);
  EXPECT_EQ(o.blocks[0].address, 1);
  EXPECT_EQ(o.blocks[1].address, 0);
  EXPECT_EQ(o.blocks[0].bytes.size(), 27u);
  w.run(500);
  EXPECT_EQ(wired_device_pending(&w.dev), 0u);
}

// ---------------------------------------------------------------------------
// The program on a pseudo-terminal
// ---------------------------------------------------------------------------

// The glove_sim program with its output on a pipe.
struct Program : Child_Process {
  bool start(const std::vector<std::string>& args) { return Start(GLOVE_SIM_PROGRAM, args); }
  // With its standard error on the same pipe.
  bool start_with_errors(const std::vector<std::string>& args) {
    // Both streams share one pipe, so messages arrive in the order they were written and Read_Line
    // sees them whichever stream they went to.
    int p[2];
    if (pipe(p) != 0) return false;
    Child_Output io;
    io.out_fd = io.err_fd = p[1];
    pid = Spawn_Child(GLOVE_SIM_PROGRAM, args, io);
    // The parent must close its copy of the writing end. While it stays open, reading from the
    // pipe would not end when the child exits.
    close(p[1]);
    out = p[0];
    return pid > 0;
  }
};

std::string temp_link(const char* name) {
  // The process number keeps tests that run side by side from using each other's link.
  return "/tmp/glove_sim_test_" + std::to_string(getpid()) + "_" + name;
}

// Reads for the whole time given, not just until something arrives, because an answer may come in
// pieces. It ends early if the other side closes. The short poll keeps it from overrunning the
// deadline by much.
Bytes read_for(int fd, int ms) {
  Bytes got;
  uint8_t buf[4096];
  const uint64_t end = Deadline_Ms(ms);
  while (monotonic_us() < end) {
    pollfd f{fd, POLLIN, 0};
    if (poll(&f, 1, 10) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  }
  return got;
}

TEST(Program, ServesOnAPseudoTerminalUntilTerminated) {
  const std::string link = temp_link("term");
  unlink(link.c_str());
  Program p;
  ASSERT_TRUE(p.start({"wired", "--link", link, "--hand", "left", "--rate", "50", "--mac",
                       "01:02:03:0a:0b:0c"}));
  // The line is printed once the device can be opened, so waiting for it replaces a fixed delay.
  ASSERT_EQ(p.Read_Line(5000), "glove_sim ready " + link);

  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, where its hang-up
  // could send a signal to the test.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isatty(fd));

  ASSERT_TRUE(Write_All(fd, "AT\r"));
  EXPECT_EQ(parse_output(read_for(fd, 200)).lines, (std::vector<std::string>{"AT", "OK"}));
  ASSERT_TRUE(Write_All(fd, "ATE0\rDEVICE 2\rSCAN 3\r"));
  const Output id = parse_output(read_for(fd, 200));
  // The echo of ATE0, its OK, and then one line each for DEVICE and SCAN, which are no longer
  // echoed.
  ASSERT_EQ(id.lines.size(), 4u);
  EXPECT_EQ(id.lines[2].substr(0, 12), "DEVICE_RESP ");
  EXPECT_EQ(id.lines[2].back(), '1');  // left hand
  EXPECT_EQ(id.lines[3].substr(21, 12), "0102030a0b0c");

  ASSERT_TRUE(Write_All(fd, std::string("BTX 3 2\r\x0b\x01", 10)));
  const Output data = parse_output(read_for(fd, 500));
  int central = 0;
  for (const Block& b : data.blocks) central += b.bytes[0] == 13;
  // 50 frames per second for half a second would be 25. The wide range leaves room for a busy
  // machine, since this program runs on real time.
  EXPECT_GE(central, 15);
  EXPECT_LE(central, 30);

  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait_Exit(5000), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with the device";
  // The host sees the device vanish.
  uint8_t b[4096];
  ssize_t n = 1;
  // Data already buffered may still be read first, so a limited number of reads drains it. The end
  // then shows as 0 or as an error, depending on the system.
  for (int i = 0; i < 100 && n > 0; ++i) n = read(fd, b, sizeof b);
  EXPECT_LE(n, 0);
  close(fd);
}

TEST(Program, SecondsEndsItAndAKilledGloveIsReplaced) {
  const std::string link = temp_link("kill");
  unlink(link.c_str());
  {
    Program p;
    ASSERT_TRUE(p.start({"wired", "--link", link}));
    ASSERT_EQ(p.Read_Line(5000), "glove_sim ready " + link);
    // SIGKILL cannot be caught, so the program gets no chance to remove its link. Wait_Exit
    // reports such an end as 128 plus the signal number, 137 here.
    kill(p.pid, SIGKILL);
    EXPECT_EQ(p.Wait_Exit(5000), 128 + SIGKILL);
    // Unplugged: the link is left pointing at a device that is gone. (Its
    // pseudo-terminal number may already serve another test's device, so
    // whether it opens is not checked.)
    struct stat st {};
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
  }
  Program p;
  // Started on the same path while the old link still exists: the ready line shows that a dead
  // simulator's link does not block a new one.
  ASSERT_TRUE(p.start({"wired", "--link", link, "--seconds", "0.5"}));
  ASSERT_EQ(p.Read_Line(5000), "glove_sim ready " + link);
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Write_All(fd, "ATI\r"));
  const Output o = parse_output(read_for(fd, 200));
  ASSERT_EQ(o.lines.size(), 3u);
  EXPECT_EQ(o.lines[1], "VORTA 00030200");
  close(fd);
  EXPECT_EQ(p.Wait_Exit(5000), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// A second device on the link of a running one is refused and leaves the
// first one's link alone, under any spelling of the path; once the first
// ends, the name is free again.
TEST(Program, RefusesALinkARunningSimulatorHolds) {
  const std::string link = temp_link("held");
  unlink(link.c_str());
  Program first;
  ASSERT_TRUE(first.start({"wired", "--link", link}));
  ASSERT_EQ(first.Read_Line(5000), "glove_sim ready " + link);
  char target[256] = {};
  // Kept to compare with later: a second program that replaced the link, even with an equally good
  // one of its own, would change where it points.
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  const std::string refused = " is held by a running simulator (process " + std::to_string(first.pid) +
                              "): end it or choose another --link";
  struct Case {
    std::vector<std::string> args;
    std::string path;  // as the line names it
  } cases[] = {
      {{"wired", "--link", link}, link},
      {{"dongle", "--link", link, "--gloves", "1"}, link},
      {{"wired", "--link", "//tmp/./" + link.substr(5)}, "//tmp/./" + link.substr(5)},
  };
  for (const Case& c : cases) {
    Program second;
    ASSERT_TRUE(second.start_with_errors(c.args));
    EXPECT_EQ(second.Read_Line(5000), "glove_sim: " + c.path + refused);
    // 1 is the code for a link that cannot be used; wrong arguments end with 2, as the next test
    // checks.
    EXPECT_EQ(second.Wait_Exit(5000), 1);
    char now[256] = {};
    EXPECT_GT(readlink(link.c_str(), now, sizeof now - 1), 0);
    EXPECT_STREQ(now, target) << "the first one's link stays";
  }
  // The first still serves on it.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Write_All(fd, "ATI\r"));
  EXPECT_EQ(parse_output(read_for(fd, 200)).lines.size(), 3u);
  close(fd);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.Wait_Exit(5000), 0);
  Program next;
  // The same path works again after the first program ended properly, so whatever marks the link
  // as held is released with it.
  ASSERT_TRUE(next.start({"wired", "--link", link, "--seconds", "0.2"}));
  EXPECT_EQ(next.Read_Line(5000), "glove_sim ready " + link);
  EXPECT_EQ(next.Wait_Exit(5000), 0);
}

TEST(Program, RefusesBadArguments) {
  const std::string link = temp_link("bad");
  struct Case {
    std::vector<std::string> args;
    std::string said;  // the first line; the usage follows
  } cases[] = {
      {{}, "usage: glove_sim wired --link PATH [--hand left|right] [--rate HZ] [--seconds N]"},
      {{"radio", "--link", link}, "glove_sim: unknown device \"radio\" (wired or dongle)"},
      {{"wired"}, "glove_sim: --link PATH is required"},
      {{"wired", "--link", link, "--hand", "middle"}, "glove_sim: --hand takes left or right, not \"middle\""},
      {{"wired", "--link", link, "--mac", "01:02:03"},
       "glove_sim: --mac takes an address XX:XX:XX:XX:XX:XX, not \"01:02:03\""},
      {{"wired", "--link", link, "--rate"}, "glove_sim: --rate needs a value"},
      {{"wired", "--link", link, "--rate", "5000"},
       "glove_sim: --rate takes 0 or 0.01 to 2000 frames per second, not \"5000\""},
      {{"wired", "--link", link, "--script", "dance"}, "glove_sim: --script takes default or demo, not \"dance\""},
      {{"wired", "--link", link, "--hnad", "left"}, "glove_sim: unknown option \"--hnad\""},
      {{"dongle", "--link", link, "--gloves", "9"}, "glove_sim: --gloves takes 1 to 8, not \"9\""},
      {{"dongle", "--link", link, "--first", "x"}, "glove_sim: --first takes 0 to 24, not \"x\""},
      {{"dongle", "--link", link, "--gloves"}, "glove_sim: --gloves needs a value"},
      {{"dongle", "--gloves", "2"}, "glove_sim: --link PATH is required"},
  };
  for (const Case& c : cases) {
    Program p;
    ASSERT_TRUE(p.start_with_errors(c.args));
    EXPECT_EQ(p.Read_Line(5000), c.said);
    // rfind with position 0 is a test for a prefix. When the first line already is the usage,
    // there is no second one to look for.
    if (c.said.rfind("usage", 0) != 0) {
      EXPECT_EQ(p.Read_Line(5000).rfind("usage: glove_sim ", 0), 0u);
    }
    EXPECT_EQ(p.Wait_Exit(5000), 2);
    struct stat st {};
    // The arguments must be checked before anything is created, so no link may exist after a
    // refusal.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "nothing made";
  }
  // Every wrong value of one line is named, each once, before the usage.
  struct Several {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } several[] = {
      {{"wired", "--hand", "middle", "--rate", "5000", "--hnad", "left", "--mac", "zz"},
       {"glove_sim: --hand takes left or right, not \"middle\"",
        "glove_sim: --rate takes 0 or 0.01 to 2000 frames per second, not \"5000\"",
        "glove_sim: unknown option \"--hnad\"", "glove_sim: --mac takes an address XX:XX:XX:XX:XX:XX, not \"zz\"",
        "glove_sim: --link PATH is required"}},
      {{"dongle", "--link", link, "--gloves", "9", "--bogus", "--first", "x", "--timed", "--rssi", "5"},
       {"glove_sim: --gloves takes 1 to 8, not \"9\"", "glove_sim: unknown option \"--bogus\"",
        "glove_sim: --first takes 0 to 24, not \"x\"", "glove_sim: --rssi takes up to 8 numbers -127 to 0, not \"5\""}},
  };
  for (const Several& c : several) {
    Program p;
    ASSERT_TRUE(p.start_with_errors(c.args));
    // The messages must come in this order: wrong options as they stand on the command line, then
    // a missing --link. An accepted switch such as --timed brings no message.
    for (const std::string& line : c.said) EXPECT_EQ(p.Read_Line(5000), line);
    EXPECT_EQ(p.Read_Line(5000).rfind("usage: glove_sim ", 0), 0u);
    EXPECT_EQ(p.Wait_Exit(5000), 2);
  }
  // Asked for help: what it is and its options, on standard output.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"wired", "--link", link, "--help"}}) {
    Program p;
    // Started without joining standard error, so the line can be found only if it went to standard
    // output. Help also ends with 0, even beside otherwise complete arguments.
    ASSERT_TRUE(p.start(args));
    EXPECT_EQ(p.Read_Line(5000).rfind("glove_sim: the simulated glove", 0), 0u);
    EXPECT_EQ(p.Wait_Exit(5000), 0);
  }
  // A path that is not a link, and the user's own link to anything but a
  // pseudo-terminal, are never replaced, nor removed.
  const std::string own = temp_link("own_target");
  ASSERT_TRUE(Write_Text(own, "mine\n"));
  // An ordinary file now takes the link's place. Both kinds of device are tried, and after each
  // the file must still be a regular file.
  FILE* f = fopen(link.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  for (const char* device : {"wired", "dongle"}) {
    Program p;
    ASSERT_TRUE(p.start_with_errors({device, "--link", link}));
    EXPECT_EQ(p.Read_Line(5000), "glove_sim: " + link + " exists and is not a symbolic link");
    EXPECT_EQ(p.Wait_Exit(5000), 1);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  unlink(link.c_str());
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  for (const char* device : {"wired", "dongle"}) {
    Program p;
    ASSERT_TRUE(p.start_with_errors({device, "--link", link}));
    EXPECT_EQ(p.Read_Line(5000), "glove_sim: " + link +
                                     " is a symbolic link the simulator did not make: remove it or choose another --link");
    EXPECT_EQ(p.Wait_Exit(5000), 1);
    char target[256] = {};
    EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    // The link must still point at the user's file and that file must keep its text: writing
    // through the link would do as much harm as replacing it.
    EXPECT_EQ(std::string(target), own);
    EXPECT_EQ(Read_Text(own), "mine\n");
  }
  unlink(link.c_str());
  unlink(own.c_str());
}

}  // namespace
