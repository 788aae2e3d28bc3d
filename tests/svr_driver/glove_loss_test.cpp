// A glove lost and back, on each link the plug-in's engine reaches it by:
// the radio link and the USB link through the real connector (a process of
// its own) with the simulated dongle or wired device on a pseudo-terminal,
// and the COM link on the wired device directly. The glove goes silent while
// every port stays open, so no link has a closed port to go by. The plug-in
// is linked in and driven by the stand-in runtime in real time.
//
// While the glove is away no runtime frame may show it as tracked: an old
// pose is never valid, and an invalid pose carries no speed or age for the
// runtime to predict from. The hand's heading correction stands still while
// no engine frame comes. When the glove is back (having moved while away,
// and resting again) its first pose is where the hand now is, and no frame
// carries a speed from the pose catching up with where the hand now is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "driver_locks.h"
#include "driver_rig.h"
#include "hand_state.h"
#include "pty_glove.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/figures.h"
#include "support/free_port.h"
#include "vorta_driver.h"
#include "vr_driver_host.h"

namespace {

enum Link { kRadio, kUsb, kCom };
const char* Link_Name(Link l) { return l == kRadio ? "radio" : l == kUsb ? "usb" : "com"; }

// Bounded waits, generous for a loaded machine: the engine finding and
// starting the glove through the connector, the loss being noticed, the
// glove's pose being back.
constexpr int kStreamMs = 60000;
constexpr int kNoticeMs = 5000;
constexpr int kBackMs = 20000;
// How long the glove stays away, and how long the frames after its return
// are watched.
constexpr int kAwayMs = 2500;
constexpr int kWatchBackMs = 2500;
// The product's limit: a pose older than this is not the hand now.
constexpr double kOldPoseS = 0.3;
// The frames within this long of the first pose back turn from it by less
// than kLeapRad (the hand rests; the arm's pose settles gently), and the
// pose of the glove's next frame lies within kLeapM of it. A pose from
// before the loss shown first leaps by the hand's whole move (here over a
// radian).
constexpr int kFirstFramesMs = 250;
constexpr double kLeapRad = 0.2;
constexpr double kLeapM = 0.07;
// The hand's move while away turns the palm by over a radian.
constexpr double kMovedRad = 0.5;
// Two controllers of gloves that moved alike end within this of each other
// (a few degrees); a turn not taken up leaves them a quarter turn apart.
constexpr double kHeadingsApart = 5 * M_PI / 180;
// The hand rests before and after the loss: its true speed is 0, and the
// engine's own at rest is below 0.03 m/s. A speed measured across the jump
// to where the hand went while away is metres a second.
constexpr double kRestSpeed = 0.25;

double Speed(const vr::DriverPose_t& p) {
  return std::sqrt(p.vecVelocity[0] * p.vecVelocity[0] + p.vecVelocity[1] * p.vecVelocity[1] +
                   p.vecVelocity[2] * p.vecVelocity[2]);
}

// The angle of the turn from one pose's rotation to the other's, radians.
double Turn(const vr::DriverPose_t& a, const vr::DriverPose_t& b) {
  const vr::HmdQuaternion_t& p = a.qRotation;
  const vr::HmdQuaternion_t& q = b.qRotation;
  const double d = std::fabs(p.w * q.w + p.x * q.x + p.y * q.y + p.z * q.z);
  return 2 * std::acos(std::min(1.0, d));
}

double Distance(const vr::DriverPose_t& a, const vr::DriverPose_t& b) {
  double d = 0;
  for (int k = 0; k < 3; ++k) d += (a.vecPosition[k] - b.vecPosition[k]) * (a.vecPosition[k] - b.vecPosition[k]);
  return std::sqrt(d);
}

// The hand at rest, the forearm raised a little.
glove_sim::HAND_POSE Rest_Pose() {
  glove_sim::HAND_POSE p;
  p.elbow = -0.4;
  return p;
}

class GloveLoss : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    Set_Driver_Library_Path(tree_.Library().c_str());
    host_.Attach(Driver_Factory);
    sport_ = Free_Port();
    cport_ = Free_Port();
    ASSERT_GT(sport_, 0);
    ASSERT_GT(cport_, 0);
    glove_sim::hand_scenario_still(&script_, Rest_Pose());
  }
  void TearDown() override {
    host_.Stop();
    connector_.reset();
    glove_.reset();
    Set_Driver_Library_Path(nullptr);
  }
  std::string Dir() const { return tree_.dir.path.string() + "/"; }
  std::string Device_Link() const { return Dir() + "glove"; }
  std::string Debug_File() const { return Dir() + "debug.log"; }
  std::string Logs() {
    return "--- plug-in\n" + host_.Log_Text() + "--- debug file\n" + Read_Text(Debug_File()) + "--- connector\n" +
           Read_Text(Dir() + "connector.log");
  }

  // The simulated device, the connector on it (radio and USB links), and
  // the plug-in with a right glove's engine on the link.
  void Start(Link link) {
    glove_sim::GLOVE_CONFIG gc;
    std::string engine = "right\nname loss\ndebug 2\ncaddr 127.0.0.1\ncport " + std::to_string(cport_) + "\n";
    if (link == kRadio) {
      gc.mac[5] = 0x10;
      glove_ = std::make_unique<Pty_Dongle>(Device_Link(), &script_, gc);
    } else {
      glove_sim::WIRED_CONFIG wc;
      // Through the connector the USB link asks for each frame.
      if (link == kUsb) wc.rate_hz = 0;
      gc.mac[5] = 0x20;
      glove_ = std::make_unique<Pty_Glove>(Device_Link(), &script_, wc, gc);
    }
    ASSERT_TRUE(glove_->ok());
    if (link == kCom) {
      engine += "com " + Device_Link() + "\n";
    } else {
      Start_Connector();
      ASSERT_TRUE(connector_->started());
      engine += std::string(link == kUsb ? "usb\n" : "") + "saddr 127.0.0.1\nsport " + std::to_string(sport_) + "\n";
    }
    tree_.Put(tree_.Conf("engine.ini"), engine);
    tree_.Put_Conf(0, "SerialNumber qx5-right\nhand right\npalm_vector 0 0.19 0\nelbow_vector 0 0.25 0\nqx5_config " +
                          tree_.Conf("engine.ini") + "\ndebug 1 " + Debug_File() + "\n");
    ASSERT_EQ(host_.Start(), 0) << host_.Log_Text();
  }

  void Start_Connector() {
    connector_ = std::make_unique<Logged_Child>(
        CONNECTOR_HOST_BIN, std::vector<std::string>{std::to_string(sport_), Device_Link()}, Dir() + "connector.log");
  }

  // One runtime frame, at the runtime's pace, and what it showed.
  struct SEEN {
    vr::DriverPose_t pose;
    double yaw_correction;
    int64_t frame_time;
  };
  SEEN Frame() {
    host_.Run_Frames(1);
    real_sleep_ms(11);
    SEEN s{host_.Devices()[1].last_pose, 0, 0};
    std::lock_guard<RecursiveLock> u(update_mutex);
    if (const HAND_STATE* h = The_Vorta_Driver().controllers[0]->hand) {
      s.yaw_correction = h->yaw_correction;
      s.frame_time = h->last_frame_time;
    }
    return s;
  }
  template <class P>
  bool Frames_Until(P pred, int limit_ms, SEEN* last) {
    return Eventually(
        [&] {
          *last = Frame();
          return pred(*last);
        },
        limit_ms, 0);
  }

  // The glove goes silent for kAwayMs: every frame meanwhile is checked,
  // and the loss must be noticed. Returns the last frame before the glove
  // is heard again.
  SEEN Away(const char* what) { return Away(what, [&] { glove_->Set_Silent(true); }); }
  template <class Go>
  SEEN Away(const char* what, Go go) {
    go();
    const uint64_t since = monotonic_us();
    bool noticed = false;
    int stepped = 0;
    double oldest = 0, notice_s = -1;
    SEEN s = Frame(), before = s;
    while (monotonic_us() - since < static_cast<uint64_t>(kAwayMs) * 1000 || !noticed) {
      if (monotonic_us() - since > static_cast<uint64_t>(kNoticeMs + kAwayMs) * 1000) break;
      s = Frame();
      const vr::DriverPose_t& p = s.pose;
      if (p.poseIsValid) last_valid_ = s;
      EXPECT_EQ(p.poseIsValid, p.deviceIsConnected) << what;
      if (p.poseIsValid) {
        // Once noticed, the glove stays lost while it is silent.
        EXPECT_FALSE(noticed) << what << ": a pose again without the glove";
        EXPECT_LE(p.poseTimeOffset, 0) << what;
        EXPECT_GE(p.poseTimeOffset, -kOldPoseS) << what << ": an old pose shown as tracked";
        oldest = std::max(oldest, -p.poseTimeOffset);
      } else {
        if (!noticed) notice_s = static_cast<double>(monotonic_us() - since) / 1e6;
        noticed = true;
        EXPECT_EQ(p.poseTimeOffset, 0) << what;
        EXPECT_EQ(Speed(p), 0) << what;
        EXPECT_EQ(p.result, vr::TrackingResult_Running_OK) << what;
      }
      // The heading correction moves only with the hand's frames.
      if (s.frame_time == before.frame_time && s.yaw_correction != before.yaw_correction) ++stepped;
      before = s;
    }
    Record_Figure(std::string(what) + "_oldest_valid_pose_s", oldest);
    Record_Figure(std::string(what) + "_noticed_after_s", notice_s);
    EXPECT_TRUE(noticed) << what << ": the glove was never lost\n" << Logs();
    EXPECT_FALSE(s.pose.poseIsValid) << what << ": tracked at the end of the loss";
    EXPECT_EQ(stepped, 0) << what << ": the heading correction ran on without the hand's frames";
    return s;
  }

  // The glove is heard again: its pose comes back, and none of the frames
  // after carries a speed the resting hand does not have. The first pose
  // back is the hand as it is now: the frames just after it hardly turn
  // from it, and when the hand moved while away it is not the pose from
  // before the loss.
  SEEN Back(const char* what, bool moved) {
    return Back(what, moved, [&] { glove_->Set_Silent(false); });
  }
  template <class Come>
  SEEN Back(const char* what, bool moved, Come come) {
    const SEEN before = last_valid_;
    come();
    SEEN s;
    EXPECT_TRUE(Frames_Until([](const SEEN& f) { return f.pose.poseIsValid; }, kBackMs, &s))
        << what << ": the glove's pose never came back\n" << Logs();
    const SEEN first = s;
    const uint64_t since = monotonic_us();
    double fastest = Speed(s.pose), leap = 0, next_step = -1;
    while (monotonic_us() - since < static_cast<uint64_t>(kWatchBackMs) * 1000) {
      const SEEN f = Frame();
      EXPECT_EQ(f.pose.poseIsValid, f.pose.deviceIsConnected) << what;
      if (f.pose.poseIsValid) {
        fastest = std::max(fastest, Speed(f.pose));
        if (monotonic_us() - since < static_cast<uint64_t>(kFirstFramesMs) * 1000) {
          leap = std::max(leap, Turn(f.pose, first.pose));
        }
        if (next_step < 0 && f.frame_time != first.frame_time) next_step = Distance(f.pose, first.pose);
      }
      s = f.pose.poseIsValid ? f : s;
    }
    Record_Figure(std::string(what) + "_fastest_m_s", fastest);
    Record_Figure(std::string(what) + "_first_frames_turn_rad", leap);
    Record_Figure(std::string(what) + "_next_frame_m", next_step);
    EXPECT_LT(fastest, kRestSpeed) << what << ": the hand rests";
    EXPECT_LT(leap, kLeapRad) << what << ": the first pose back leaps to the next";
    EXPECT_LT(next_step, kLeapM) << what << ": the first pose back leaps to the next";
    if (moved) {
      const double turn = Turn(first.pose, before.pose);
      Record_Figure(std::string(what) + "_turn_from_before_rad", turn);
      EXPECT_GT(turn, kMovedRad) << what << ": the first pose back is the one from before the loss";
    }
    return s;
  }

  // While the glove is away (from 0.3 s on) the hand moves from one pose to
  // the other in 0.7 s, and rests there.
  void Move_While_Away(const glove_sim::HAND_POSE& from, const glove_sim::HAND_POSE& to) {
    glove_->Script([&](glove_sim::HAND_SCENARIO* s, double now) {
      *s = glove_sim::HAND_SCENARIO{};
      s->keys = {{0, from}, {now + 0.3, from}, {now + 1.0, to}};
    });
  }

  Driver_Tree tree_;
  Vr_Driver_Host host_;
  int sport_ = -1, cport_ = -1;
  glove_sim::HAND_SCENARIO script_;
  std::unique_ptr<Pty_Device> glove_;
  std::unique_ptr<Logged_Child> connector_;
  SEEN last_valid_{};
};

TEST_P(GloveLoss, NotTrackedWhileAwayNoSpeedWhenBackHeadingHeld) {
  const Link link = GetParam();
  Start(link);
  if (HasFatalFailure()) return;
  SEEN first;
  ASSERT_TRUE(Frames_Until([](const SEEN& f) { return f.pose.poseIsValid; }, kStreamMs, &first)) << Logs();
  // In its first seconds the heading correction turns the arm's heading to
  // the body's, quickly: that turn is a true speed of the pose, and over by
  // now.
  const uint64_t settle = Deadline_Ms(1500);
  while (monotonic_us() < settle) Frame();

  // The hand moves while the glove is away: the forearm up and rolled (its
  // heading kept), down again, and up again.
  glove_sim::HAND_POSE raised = Rest_Pose();
  raised.elbow = -1.2;
  raised.forearm_roll = 0.8;
  Move_While_Away(Rest_Pose(), raised);
  Away("first loss");
  const SEEN up = Back("first return", true);
  Move_While_Away(raised, Rest_Pose());
  Away("second loss");
  const SEEN down = Back("second return", true);
  // The pose is the hand's new place.
  EXPECT_GT(Distance(up.pose, down.pose), 0.05) << Link_Name(link);

  // The connector goes (killed) and comes back on the same port.
  if (link == kCom) return;
  Move_While_Away(Rest_Pose(), raised);
  Away("connector gone", [&] { connector_.reset(); });
  Back("connector back", true, [&] { Start_Connector(); });
}

INSTANTIATE_TEST_SUITE_P(Links, GloveLoss, testing::Values(kRadio, kUsb, kCom),
                         [](const testing::TestParamInfo<Link>& i) { return std::string(Link_Name(i.param)); });

// Right gloves in pairs that move alike, each glove on the radio link behind
// a connector of its own; in each pair one glove stays and the other is
// away for a while, so the one that stayed shows the pose without the loss.
// Every hand rests 12 s and turns a quarter about the vertical. In a glove's
// first seconds of use the heading correction turns the controller's
// heading to the body's quickly: the glove that stays takes the turn up.
//   early: away from 12 s to 29 s, across the turn and the end of those
//          first seconds; it comes back turned.
//   mid-run: the hand turns once more (a sixth) at 20 s, after those first
//          seconds, while the glove is away from 19 s to 26 s.
// When the glove is back its first pose is the one without the loss, and
// no frame after it turns by more than kLeapRad in kFirstFramesMs.
class HeadingAfterLoss : public testing::Test {
 protected:
  struct PAIR {
    const char* name;
    double away_s, back_s;
    double second_turn;   // radians at 20 s, 0: none
  };
  static constexpr PAIR kPairs[] = {{"early", 12, 29, 0}, {"mid_run", 19, 26, M_PI / 3}};
  static constexpr int kPairCount = 2;
  static constexpr int kGloves = 2 * kPairCount;
  // The frames after the return are watched this long.
  static constexpr double kWatchS = 4;
  struct GLOVE {
    std::string serial;
    int sport = -1, cport = -1;
    glove_sim::HAND_SCENARIO script;
    std::unique_ptr<Pty_Dongle> device;
    std::unique_ptr<Logged_Child> connector;
  };
  void SetUp() override {
    Set_Driver_Library_Path(tree_.Library().c_str());
    host_.Attach(Driver_Factory);
  }
  void TearDown() override {
    host_.Stop();
    for (GLOVE& g : gloves_) {
      g.connector.reset();
      g.device.reset();
    }
    Set_Driver_Library_Path(nullptr);
  }
  std::string Dir() const { return tree_.dir.path.string() + "/"; }
  std::string Logs() {
    std::string text = "--- plug-in\n" + host_.Log_Text();
    for (int k = 0; k < kGloves; ++k) {
      text += "--- connector " + std::to_string(k) + "\n" + Read_Text(Dir() + "connector" + std::to_string(k) + ".log");
    }
    return text;
  }
  void Start() {
    for (int k = 0; k < kGloves; ++k) {
      GLOVE& g = gloves_[k];
      const std::string n = std::to_string(k);
      g.serial = "qx5-right-" + n;
      g.sport = Free_Port();
      g.cport = Free_Port();
      ASSERT_GT(g.sport, 0);
      ASSERT_GT(g.cport, 0);
      glove_sim::hand_scenario_still(&g.script, Rest_Pose());
      glove_sim::GLOVE_CONFIG gc;
      gc.mac[5] = static_cast<uint8_t>(0x30 + k);
      const std::string link = Dir() + "dongle" + n;
      g.device = std::make_unique<Pty_Dongle>(link, &g.script, gc);
      ASSERT_TRUE(g.device->ok());
      g.connector = std::make_unique<Logged_Child>(
          CONNECTOR_HOST_BIN, std::vector<std::string>{std::to_string(g.sport), link}, Dir() + "connector" + n + ".log");
      ASSERT_TRUE(g.connector->started());
      const std::string ini = tree_.Conf("engine" + n + ".ini");
      tree_.Put(ini, "right\nname heading" + n + "\ncaddr 127.0.0.1\ncport " + std::to_string(g.cport) +
                         "\nsaddr 127.0.0.1\nsport " + std::to_string(g.sport) + "\n");
      tree_.Put_Conf(k, "SerialNumber " + g.serial + "\nhand right\npalm_vector 0 0.19 0\nelbow_vector 0 0.25 0\n" +
                            "qx5_config " + ini + "\n");
    }
    ASSERT_EQ(host_.Start(), 0) << host_.Log_Text();
  }
  // One runtime frame: each glove's controller pose, by its serial number.
  std::array<vr::DriverPose_t, kGloves> Frame() {
    host_.Run_Frames(1);
    real_sleep_ms(11);
    std::array<vr::DriverPose_t, kGloves> poses{};
    for (const VR_DEVICE& d : host_.Devices()) {
      for (int k = 0; k < kGloves; ++k) {
        if (d.serial == gloves_[k].serial) poses[k] = d.last_pose;
      }
    }
    return poses;
  }

  Driver_Tree tree_;
  Vr_Driver_Host host_;
  GLOVE gloves_[kGloves];
};

TEST_F(HeadingAfterLoss, TheFirstPoseBackIsThePoseWithoutTheLossAndSettled) {
  Start();
  if (HasFatalFailure()) return;
  // Each glove's time runs from its first pose. Gloves 2p and 2p + 1 are
  // pair p; the second of them goes away.
  uint64_t start[kGloves] = {};
  auto at = [&](int k, double seconds) { return start[k] + static_cast<uint64_t>(seconds * 1e6); };
  std::array<vr::DriverPose_t, kGloves> p{};
  ASSERT_TRUE(Eventually(
      [&] {
        p = Frame();
        bool all = true;
        for (int k = 0; k < kGloves; ++k) {
          if (start[k] != 0 || !p[k].poseIsValid) {
            all = all && start[k] != 0;
            continue;
          }
          start[k] = monotonic_us();
          const PAIR& pair = kPairs[k / 2];
          glove_sim::HAND_POSE turned = Rest_Pose();
          turned.yaw = M_PI / 2;
          glove_sim::HAND_POSE again = turned;
          again.yaw += pair.second_turn;
          gloves_[k].device->Script([&](glove_sim::HAND_SCENARIO* s, double now) {
            *s = glove_sim::HAND_SCENARIO{};
            s->keys = {{0, Rest_Pose()}, {now + 12.0, Rest_Pose()}, {now + 12.5, turned},
                       {now + 20.0, turned}, {now + 20.5, again}};
          });
        }
        return all;
      },
      kStreamMs, 0))
      << Logs();
  struct WATCH {
    bool silent = false, back = false, seen = false;
    uint64_t first_time = 0;
    double first_apart = -1, apart_later = 0, max_turn = 0;
    // The away glove's poses since its first pose back, with their times.
    std::vector<std::pair<uint64_t, vr::HmdQuaternion_t>> trail;
  } w[kPairCount];
  uint64_t end = 0;
  for (int k = 0; k < kGloves; ++k) end = std::max(end, at(k, 36));
  while (monotonic_us() < end) {
    p = Frame();
    const uint64_t now = monotonic_us();
    for (int i = 0; i < kPairCount; ++i) {
      WATCH& a = w[i];
      const int stay = 2 * i, away = stay + 1;
      Pty_Dongle& device = *gloves_[away].device;
      if (!a.silent && now >= at(away, kPairs[i].away_s)) {
        device.Set_Silent(true);
        a.silent = true;
      }
      if (!a.back && now >= at(away, kPairs[i].back_s)) {
        EXPECT_FALSE(p[away].poseIsValid) << kPairs[i].name << ": away";
        device.Set_Silent(false);
        a.back = true;
      }
      if (!a.back || !p[away].poseIsValid || !p[stay].poseIsValid) continue;
      if (!a.seen) {
        a.seen = true;
        a.first_time = now;
        a.first_apart = Turn(p[stay], p[away]);
      }
      if (now - a.first_time > kWatchS * 1e6) continue;
      const double apart = Turn(p[stay], p[away]);
      if (now - a.first_time > 1e6) a.apart_later = std::max(a.apart_later, apart);
      const uint64_t window = static_cast<uint64_t>(kFirstFramesMs) * 1000;
      std::erase_if(a.trail, [&](const auto& e) { return now - e.first > window; });
      for (const auto& [t, q] : a.trail) {
        vr::DriverPose_t old{};
        old.qRotation = q;
        a.max_turn = std::max(a.max_turn, Turn(old, p[away]));
      }
      a.trail.emplace_back(now, p[away].qRotation);
    }
  }
  for (int i = 0; i < kPairCount; ++i) {
    const WATCH& a = w[i];
    const std::string name = kPairs[i].name;
    EXPECT_TRUE(a.seen) << name << ": the glove's pose never came back\n" << Logs();
    Record_Figure(name + "_first_pose_back_apart_deg", a.first_apart * 180 / M_PI);
    Record_Figure(name + "_apart_after_1s_deg", a.apart_later * 180 / M_PI);
    Record_Figure(name + "_max_turn_in_250ms_rad", a.max_turn);
    EXPECT_LT(a.first_apart, kHeadingsApart) << name << ": the first pose back";
    EXPECT_LT(a.apart_later, kHeadingsApart) << name << ": the poses after the first back";
    EXPECT_LT(a.max_turn, kLeapRad) << name << ": the controller turns after its return";
  }
}

}  // namespace
