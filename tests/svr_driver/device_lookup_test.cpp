// Devices by number and name, the one-time device list, and the tracker
// refresh from the runtime's raw poses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "clock.h"
#include "conf_support.h"
#include "device_lookup.h"

namespace {

// The runtime's property store: four string properties per device.
class Fake_Properties final : public vr::IVRProperties {
 public:
  struct Names {
    std::string model, render_model, serial, controller_type;
  };
  Names devices[32];
  int reads = 0;
  vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t c, vr::PropertyRead_t* batch,
                                              uint32_t count) override {
    ++reads;
    const Names& n = devices[c - 100];
    for (uint32_t k = 0; k < count; ++k) {
      const std::string* s = batch[k].prop == vr::Prop_ModelNumber_String        ? &n.model
                             : batch[k].prop == vr::Prop_RenderModelName_String ? &n.render_model
                             : batch[k].prop == vr::Prop_SerialNumber_String    ? &n.serial
                                                                                 : &n.controller_type;
      snprintf(static_cast<char*>(batch[k].pvBuffer), batch[k].unBufferSize, "%s", s->c_str());
    }
    return vr::TrackedProp_Success;
  }
  vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyWrite_t*, uint32_t) override {
    return vr::TrackedProp_Success;
  }
  const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return ""; }
  vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t id) override {
    return 100 + id;
  }
};

class DeviceLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(13000000000000000ull);
    conf->creation_time = wall_seconds();
    snprintf(conf->RenderModelName, sizeof conf->RenderModelName, "qx5_glove");
    props.devices[2] = {"HMD-1", "headset_model", "HMD-0001", "headset"};
    props.devices[5] = {"T", "tracker_model", "LHR-AA", "vive_tracker"};
    props.devices[9] = {"T", "tracker_model", "LHR-BB", "vive_tracker"};
    props.devices[11] = {"G", "qx5_glove", "GLOVE-1", "glove"};
  }
  void TearDown() override { clock_use_real(); }
  std::unique_ptr<DRIVER_CONF> conf = New_Conf();
  Fake_Properties props;
};

TEST_F(DeviceLookup, NumbersNamesAndPatterns) {
  struct Case {
    const char* device;
    int index;
  };
  const Case cases[] = {
      {"3", 3},   {"40", -1}, {"", -1}, {"LHR-%", 9}, {"LHR-A_", 5}, {"headset_model", 2},
      {"vive%", 9}, {"qx5_glove", -1},  // the controller's own render model is never matched
      {"nothing", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Find_Device_Index(conf.get(), &props, c.device), c.index) << c.device;
  props.reads = 0;
  Find_Device_Index(conf.get(), &props, "7");
  EXPECT_EQ(props.reads, 0) << "a number reads no properties";
}

TEST_F(DeviceLookup, DeviceListIsLoggedOnceAfterTenSeconds) {
  Capture_Log log;
  Find_Device_Index(conf.get(), &props, "1");
  EXPECT_EQ(log.Text(), "");
  clock_advance_ms(11000);
  Find_Device_Index(conf.get(), &props, "1");
  Find_Device_Index(conf.get(), &props, "1");
  clock_advance_ms(11000);
  Find_Device_Index(conf.get(), &props, "1");
  const std::string text = log.Text();
  EXPECT_NE(text.find("device_info 2 : HMD-1 : headset_model : HMD-0001 : headset\n"), std::string::npos);
  EXPECT_EQ(text.find("device_info 2 :"), text.rfind("device_info 2 :")) << "logged once";
}

vr::TrackedDevicePose_t Pose_At(float x, float y, float z) {
  vr::TrackedDevicePose_t p{};
  for (int r = 0; r < 3; ++r) p.mDeviceToAbsoluteTracking.m[r][r] = 1;
  p.mDeviceToAbsoluteTracking.m[0][3] = x;
  p.mDeviceToAbsoluteTracking.m[1][3] = y;
  p.mDeviceToAbsoluteTracking.m[2][3] = z;
  p.vVelocity.v[0] = 0.5f;
  return p;
}

TEST_F(DeviceLookup, TrackerValidity) {
  TRACKER_CONF& t = conf->trackers[1];
  snprintf(t.device, sizeof t.device, "4");
  vr::TrackedDevicePose_t poses[32] = {};
  struct Step {
    float x;
    bool valid;
  };
  // Moves of 5 cm are followed; a repeat or a 0.2 m jump is not valid; zero never is.
  const Step steps[] = {{1.0f, true}, {1.05f, true}, {1.05f, false}, {1.25f, false}, {1.3f, true}, {0.0f, false}};
  t.position.set(0.95, 0, 0);
  for (const Step& s : steps) {
    poses[4] = Pose_At(s.x, 0, 0);
    clock_advance_ms(10);
    Update_Tracker_Pose(conf.get(), &props, poses, &t);
    EXPECT_EQ(t.valid != 0, s.valid) << s.x;
    EXPECT_FLOAT_EQ(static_cast<float>(t.position.x), s.x);
  }
  EXPECT_EQ(t.velocity[0], 0.5);
  snprintf(t.device, sizeof t.device, "nothing");
  t.valid = 1;
  Update_Tracker_Pose(conf.get(), &props, poses, &t);
  EXPECT_EQ(t.valid, 0);
}

TEST_F(DeviceLookup, TrackerRotationThroughAxisCodeAndFixedTurns) {
  TRACKER_CONF& t = conf->trackers[0];
  snprintf(t.device, sizeof t.device, "2");
  snprintf(t.axis_code, sizeof t.axis_code, "WXzY");
  const double h = std::sqrt(0.5);
  t.fixed_rotation_1 = S_QUAT{h, 0, 0, h};
  t.fixed_rotation_2 = S_QUAT{h, h, 0, 0};
  vr::TrackedDevicePose_t poses[32] = {};
  poses[2] = Pose_At(1, 2, 3);
  // A quarter turn about the runtime's y axis.
  poses[2].mDeviceToAbsoluteTracking.m[0][0] = 0;
  poses[2].mDeviceToAbsoluteTracking.m[0][2] = 1;
  poses[2].mDeviceToAbsoluteTracking.m[2][0] = -1;
  poses[2].mDeviceToAbsoluteTracking.m[2][2] = 0;
  Update_Tracker_Pose(conf.get(), &props, poses, &t);
  EXPECT_NEAR(t.device_rotation.w, h, 1e-6);
  EXPECT_NEAR(t.device_rotation.y, h, 1e-6);
  // The device's turn through the axis code, then the fixed turns left and right.
  S_QUAT a{h, 0, h, 0}, r1, r2;
  a.change_order("WXzY");
  EXPECT_NE(a.y, h) << "the code changes the rotation";
  Mult_Quat(&t.fixed_rotation_1, &a, &r1);
  Mult_Quat(&r1, &t.fixed_rotation_2, &r2);
  EXPECT_NEAR(t.rotation.w, r2.w, 1e-6);
  EXPECT_NEAR(t.rotation.x, r2.x, 1e-6);
  EXPECT_NEAR(t.rotation.y, r2.y, 1e-6);
  EXPECT_NEAR(t.rotation.z, r2.z, 1e-6);
}

}  // namespace
