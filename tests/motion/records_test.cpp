/*
 * Checks the motion records: what a new MOTION_DATA and its INSTANCE_DATA hold, what the two
 * resets change and leave, how the oscillation pool behaves as a ring, and what destruction
 * releases. ResetView flattens a model's reset fields into a vector, so a fresh model can serve as
 * the reference for one that Disturb has altered and Reset_Motion_State has put back. The link
 * session test runs on a fake clock, because that reset also stamps the time.
 */
#include "instance_records.h"
#include "motion_records.h"
#include "support/counting_new.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "clock.h"

namespace {

TEST(Records, FreshInstanceDefaults) {
  MOTION_DATA m;
  const INSTANCE_DATA* in = m.instance;
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->battery, -1);
  EXPECT_EQ(in->temperature, -1);
  EXPECT_EQ(in->imu_flag, 8);
  EXPECT_EQ(in->smooth_movements, 1);
  EXPECT_EQ(in->finger_correction, 1);
  EXPECT_EQ(in->best_link, -1);
  EXPECT_EQ(in->channel, -1);
  EXPECT_EQ(in->channel2, -1);
  EXPECT_EQ(in->rf_timeout_ms, 30);
  EXPECT_EQ(in->just_connected, 1);
  // Values that only the configuration loader sets are still unset.
  EXPECT_EQ(in->name[0], '\0');
  EXPECT_EQ(in->caddr, 0u);
  EXPECT_EQ(in->cport, 0);
  EXPECT_EQ(in->link_timeout, 0);
  EXPECT_EQ(in->frequency, 0);
  EXPECT_EQ(in->connect_request, 0);
  EXPECT_EQ(in->stop, 0);
  // No handle is open: every one reads as invalid, none as descriptor 0.
  EXPECT_EQ(in->udp_socket, -1);
  EXPECT_EQ(in->tcp_socket, -1);
  EXPECT_EQ(in->accepted_socket, -1);
  EXPECT_EQ(in->com_handle, -1);
  EXPECT_EQ(in->log_stream, nullptr);
  EXPECT_FALSE(in->log_owned);
  EXPECT_EQ(in->ble_link, nullptr);
  for (const SERVER_LINK& l : in->links) {
    EXPECT_EQ(l.socket, -1);
    EXPECT_EQ(l.command_socket, -1);
  }
  for (const CLIENT_ENTRY& c : in->clients) EXPECT_EQ(c.socket, -1);
}
// The frame codec counts acknowledgements of modules 1 to 3 by module index.
static_assert(sizeof(INSTANCE_DATA::ack_count) / sizeof(INSTANCE_DATA::ack_count[0]) == 4);

// Both models are alive at once, so one record shared between them would show up as equal instance
// pointers.
TEST(Records, RecordsAreLinkedBothWays) {
  MOTION_DATA a;
  MOTION_DATA b;
  EXPECT_EQ(a.instance->motion, &a);
  EXPECT_EQ(b.instance->motion, &b);
  EXPECT_NE(a.instance, b.instance);
}

// Everything the motion reset defines, flattened for comparison.
std::vector<double> ResetView(const MOTION_DATA& m) {
  // A double holds integers exactly up to 2^53, so comparing two views with == is exact for the
  // counters too. A field added to the reset is not compared until it is also pushed here.
  std::vector<double> v;
  const MOTION_STATE& s = m.state;
  v.push_back(static_cast<double>(s.stats_second));
  for (int k = 0; k < kSensors; ++k) {
    v.insert(v.end(), {static_cast<double>(s.smooth_window[k]), s.pending_count[k],
                       static_cast<double>(s.sensor_time[k]), double(s.sensor_alive[k]),
                       double(s.aligned[k]), s.angle_speed[k], s.angle_prev[k],
                       double(s.second_samples[k]), s.rate_hz[k], s.rest_level[k],
                       s.fit_error[k]});
  }
  v.insert(v.end(), {double(s.g_rssi), double(s.h_rssi), double(s.g_gain), double(s.h_gain),
                     double(s.calib_state), double(s.calib_file_exists),
                     double(s.central_changes), double(s.calib_frames), double(s.arm_samples),
                     double(s.pose_write), double(s.pose_start), double(s.stats_time),
                     double(s.central_time), double(s.fusion_time), double(s.hand_time),
                     s.rot_activity, s.max_fit_error, double(s.mag_present[0]),
                     double(s.mag_present[1]), double(s.central_id),
                     double(s.recalibrate_count), s.yaw_correction, s.mag_heading_ref});
  for (double g : s.gests) v.push_back(g);
  // The rings are sampled, not copied whole: accel_ring[7] is the entry Disturb overwrites, so a
  // reset that cleared only the count and left the ring would be noticed.
  for (const GYRO_BIAS& b : m.gyro_bias) {
    v.insert(v.end(), {b.accel_ring[7].x, b.rate_ring[99].z, b.accel_sum.y, b.rate_sum.x,
                       b.accel_dev.z, b.rate_dev.y, b.bias.x, b.bias.y, b.bias.z,
                       double(b.index), double(b.count)});
  }
  v.insert(v.end(), {m.hand_pose_pos.x, m.hand_pose_pos.y, m.hand_pose_pos.z, m.hand_pose.w,
                     m.hand_pose.x, m.hand_pose.y, m.hand_pose.z, double(m.hand_pose_time)});
  for (int k = 0; k < kSensors; ++k) {
    v.insert(v.end(), {m.offsets[k].w, m.offsets[k].x, m.offsets[k].y, m.offsets[k].z,
                       m.accel_min[k].x, m.accel_min[k].y, m.accel_min[k].z, m.accel_max[k].x,
                       m.accel_max[k].y, m.accel_max[k].z});
  }
  v.push_back(m.vert_osc.frequency);
  v.push_back(m.second_osc.frequency);
  return v;
}

// Moves fields seen by ResetView away from their fresh values, on every sensor, so that a reset
// loop that stops short is caught. A new field needs a value here that differs from its fresh one,
// or the comparison after the reset proves nothing for it.
void Disturb(MOTION_DATA& m) {
  MOTION_STATE& s = m.state;
  s.stats_second = 77;
  for (int k = 0; k < kSensors; ++k) {
    s.smooth_window[k] = 99;
    s.rate_hz[k] = 1.5;
    s.aligned[k] = 1;
    s.fit_error[k] = 0.4;
    m.offsets[k] = S_QUAT{0.5, 0.5, 0.5, 0.5};
    m.accel_min[k] = S_VECT{1, 2, 3};
    m.accel_max[k] = S_VECT{4, 5, 6};
    m.gyro_bias[k].bias = S_VECT{1, 1, 1};
    m.gyro_bias[k].count = 100;
    m.gyro_bias[k].accel_ring[7] = S_VECT{3, 3, 3};
  }
  s.calib_state = 2;
  s.max_fit_error = 0.2;
  s.mag_heading_ref = 1.0;
  s.recalibrate_count = 3;
  s.yaw_correction = 0.1;
  s.gests[9] = 4;
  m.hand_pose_pos = S_VECT{1, 2, 3};
  m.hand_pose = S_QUAT{};
  m.hand_pose_time = 123;
  m.vert_osc.frequency = 1;
  m.second_osc.frequency = 2;
}

TEST(Records, MotionResetSetsTheDefinedState) {
  MOTION_DATA m;
  const std::vector<double> fresh = ResetView(m);

  const MOTION_STATE& s = m.state;
  const int window[kSensors] = {6, 6, 2, 2, 2, 2, 2, 2, 10};
  const double rate[kSensors] = {208, 400, 200, 200, 200, 200, 200, 200, 400};
  for (int k = 0; k < kSensors; ++k) {
    EXPECT_EQ(s.smooth_window[k], window[k]) << k;
    EXPECT_EQ(s.rate_hz[k], rate[k]) << k;
    EXPECT_EQ(m.offsets[k].w, 1.0);
    EXPECT_EQ(m.offsets[k].x, 0.0);
    EXPECT_EQ(m.offsets[k].y, 0.0);
    EXPECT_EQ(m.offsets[k].z, 0.0);
    EXPECT_EQ(m.accel_min[k].x, -2000.0);
    EXPECT_EQ(m.accel_min[k].z, -2000.0);
    EXPECT_EQ(m.accel_max[k].y, 2000.0);
    EXPECT_EQ(m.gyro_bias[k].count, 0u);
  }
  EXPECT_EQ(s.max_fit_error, 1.0);
  EXPECT_EQ(s.mag_heading_ref, -1000.0);
  EXPECT_DOUBLE_EQ(m.vert_osc.frequency, 20.0 / 7.0);
  EXPECT_EQ(m.second_osc.frequency, 20.0);
  // The hand-tracking pose is cleared to all zeros, not to the identity.
  EXPECT_EQ(m.hand_pose.w, 0.0);

  // From a disturbed state, one reset and then a second one both give
  // exactly the state of a fresh model.
  Disturb(m);
  // These three fields are outside ResetView, so the vector comparisons say nothing about them;
  // they get marks here that must survive both resets.
  m.sensor_quat[3] = S_QUAT{0, 1, 0, 0};
  m.calib_history.count = 42;
  m.arm_pivot.calls = 17;
  Reset_Motion_State(&m);
  EXPECT_EQ(ResetView(m), fresh);
  Reset_Motion_State(&m);
  EXPECT_EQ(ResetView(m), fresh);
  // What lives for the whole instance is left alone.
  EXPECT_EQ(m.sensor_quat[3].x, 1.0);
  EXPECT_EQ(m.calib_history.count, 42u);
  EXPECT_EQ(m.arm_pivot.calls, 17u);
}

// A pending connect_request outlives the reset when daemon is above 0: of the four cases, -1 and 0
// clear it, while 1 and 2 keep the 1 set beforehand.
TEST(Records, LinkSessionResetKeepsStandingRequestOnlyForDaemons) {
  struct Case {
    int daemon;
    int request_after;
  } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 1}};
  const uint64_t start = kFileTimeEpochUs + 1'700'000'000'000'000ull;
  for (const Case& c : cases) {
    // The clock counts microseconds and starts over in each pass, so the 250 ms step does not add
    // up across the cases: link_start_time is start + 250'000 in all four, and a stamp taken from
    // the starting time would fail.
    clock_use_fake(start);
    clock_advance_ms(250);
    MOTION_DATA m;
    INSTANCE_DATA* in = m.instance;
    in->daemon = c.daemon;
    in->connect_request = 1;
    in->connect_state = 2;
    in->just_connected = 1;
    in->phase = 3;
    in->step = 4;
    in->modules = 2;
    in->phase_count = 9;
    in->auto_calibration_count = 12;
    in->end_request = 1;
    Reset_Link_Session(in);
    EXPECT_EQ(in->connect_request, c.request_after) << "daemon " << c.daemon;
    EXPECT_EQ(in->connect_state, 0);
    EXPECT_EQ(in->just_connected, 0);
    EXPECT_EQ(in->phase, 0);
    EXPECT_EQ(in->step, 0);
    EXPECT_EQ(in->modules, 0);
    EXPECT_EQ(in->phase_count, 0);
    EXPECT_EQ(in->auto_calibration_count, 0);
    EXPECT_EQ(in->end_request, 1);  // not part of the session reset
    EXPECT_EQ(in->link_start_time, static_cast<int64_t>(start + 250'000));
  }
  clock_use_real();
}

TEST(Records, OscillationPoolIsARing) {
  auto m = std::make_unique<MOTION_DATA>();
  OSC_DETECTOR* d = &m->vert_osc;
  EXPECT_EQ(Osc_Oldest(d), nullptr);
  // Osc_Append hands back the slot to fill in, or null when the pool is full, so the null check
  // has to come before the write. The value is the order of insertion, which lets later checks
  // tell the samples apart.
  for (int i = 0; i < kOscPoolSamples; ++i) {
    OSC_SAMPLE* s = Osc_Append(d);
    ASSERT_NE(s, nullptr) << i;
    s->value = i;
  }
  EXPECT_EQ(Osc_Append(d), nullptr);  // full: the caller must drop first
  EXPECT_EQ(d->count, kOscPoolSamples);

  // Dropping and appending wraps around the pool, oldest first.
  for (int i = 0; i < 10; ++i) {
    // Each pass drops the oldest sample to make room for one new one, so the count stays at
    // kOscPoolSamples. With i = 0 the oldest is 0 and kOscPoolSamples goes in; after ten passes
    // the values run from 10 to kOscPoolSamples + 9.
    EXPECT_EQ(Osc_Oldest(d)->value, i);
    Osc_Drop_Oldest(d);
    Osc_Append(d)->value = kOscPoolSamples + i;
  }
  EXPECT_EQ(d->count, kOscPoolSamples);
  EXPECT_EQ(Osc_Oldest(d)->value, 10);
  // tail is the index of the newest sample, not of the next free slot.
  EXPECT_EQ(d->pool[d->tail].value, kOscPoolSamples + 9);
  while (d->count > 1) Osc_Drop_Oldest(d);
  EXPECT_EQ(Osc_Oldest(d)->value, kOscPoolSamples + 9);
  Osc_Drop_Oldest(d);
  EXPECT_EQ(Osc_Oldest(d), nullptr);
  Osc_Drop_Oldest(d);  // empty: nothing happens
  EXPECT_EQ(d->count, 0);

  Osc_Append(d)->value = 5;
  d->sum_sin = 1;
  d->sum_cos = 2;
  Clear_Osc_Detector(d);
  EXPECT_EQ(d->count, 0);
  EXPECT_EQ(Osc_Oldest(d), nullptr);
  EXPECT_EQ(d->sum_sin, 0.0);
  EXPECT_EQ(d->sum_cos, 0.0);
  EXPECT_DOUBLE_EQ(d->frequency, 20.0 / 7.0);  // the frequency stays
}

// Destroying a model in full use frees everything it holds: the instance
// record and the network layers' arrays (the sanitizer build also reports
// any leak).
TEST(Records, DestroyingAModelInUseFreesEverything) {
  const long live_before = Live_Allocations();
  auto m = std::make_unique<MOTION_DATA>();
  for (int i = 0; i < 100; ++i) {
    Osc_Append(&m->vert_osc)->value = i;
    Osc_Append(&m->second_osc)->value = -i;
  }
  NN_LAYER& l = m->nn_layers[0];
  l.input_count = 18;
  l.output_count = 45;
  // Each of the 45 outputs has one weight more than there are inputs: 19 * 45 = 855. The next
  // layer follows the same pattern with those 45 outputs as its inputs, 46 * 45 = 2070.
  l.weight_count = 19 * 45;
  l.weights.assign(l.weight_count, 0.5f);
  l.inputs.assign(l.input_count, 0.0f);
  l.outputs.assign(l.output_count, 0.0f);
  m->nn_layers[1].weights.assign(46 * 45, 0.1f);
  EXPECT_GE(Live_Allocations() - live_before, 6) << "the model, its instance and five arrays";
  m.reset();
  EXPECT_EQ(Live_Allocations(), live_before);
}

// Counts how often a stream's close callback ran. It has to outlive the stream, which keeps a
// plain pointer to it.
struct StreamProbe {
  int closes = 0;
};

// Builds a write-only stdio stream with fopencookie, a GNU extension, and passes the probe as its
// cookie. The write callback reports all n bytes as taken, so the flush in fclose succeeds, and
// the close callback adds one to the probe when fclose runs.
FILE* ProbeStream(StreamProbe* probe) {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); };
  io.close = [](void* c) -> int {
    static_cast<StreamProbe*>(c)->closes++;
    return 0;
  };
  return fopencookie(probe, "w", io);
}

TEST(Records, LogStreamIsClosedOnlyWhenTheInstanceOwnsIt) {
  StreamProbe owned;
  {
    MOTION_DATA m;
    m.instance->log_stream = ProbeStream(&owned);
    ASSERT_NE(m.instance->log_stream, nullptr);
    m.instance->log_owned = true;
  }
  EXPECT_EQ(owned.closes, 1);

  StreamProbe host;
  FILE* f = ProbeStream(&host);
  ASSERT_NE(f, nullptr);
  {
    MOTION_DATA m;
    // log_owned stays false, as in a fresh record, so destroying the model must leave this stream
    // open. The test then closes it itself, and the count of 1 shows that the probe does register
    // a close.
    m.instance->log_stream = f;
  }
  EXPECT_EQ(host.closes, 0);
  fclose(f);
  EXPECT_EQ(host.closes, 1);

}

}  // namespace
