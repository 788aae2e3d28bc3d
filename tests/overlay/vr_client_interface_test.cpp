// The VR runtime's client interface, judged by something other than the
// stand-in runtime (which shares our declarations, so it agrees with them
// whatever they say). First our declarations (platform/vr_client.h) against
// the facts taken from the runtime's public client header
// (vr_client_facts.h); then the watcher program loading a fake client library
// whose method table is laid out from those facts alone, through the same
// dlopen path it takes for the runtime's own library.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/method_slot.h"
#include "vr_client.h"
#include "vr_client_facts.h"

namespace {

// ---- our declarations against the facts --------------------------------

struct OUR_SLOT {
  const char* method;
  long slot;
};

#define OURS(method) {#method, Method_Slot(&vr::IVRApplications::method)}

const OUR_SLOT kOurSlots[] = {
    OURS(AddApplicationManifest),
    OURS(RemoveApplicationManifest),
    OURS(IsApplicationInstalled),
    OURS(GetApplicationCount),
    OURS(GetApplicationKeyByIndex),
    OURS(GetApplicationKeyByProcessId),
    OURS(LaunchApplication),
    OURS(LaunchTemplateApplication),
    OURS(LaunchApplicationFromMimeType),
    OURS(LaunchDashboardOverlay),
    OURS(CancelApplicationLaunch),
    OURS(IdentifyApplication),
    OURS(GetApplicationProcessId),
    OURS(GetApplicationsErrorNameFromEnum),
    OURS(GetApplicationPropertyString),
    OURS(GetApplicationPropertyBool),
    OURS(GetApplicationPropertyUint64),
    OURS(SetApplicationAutoLaunch),
    OURS(GetApplicationAutoLaunch),
    OURS(SetDefaultApplicationForMimeType),
    OURS(GetDefaultApplicationForMimeType),
    OURS(GetApplicationSupportedMimeTypes),
    OURS(GetApplicationsThatSupportMimeType),
    OURS(GetApplicationLaunchArguments),
    OURS(GetStartingApplication),
    OURS(GetSceneApplicationState),
    OURS(PerformApplicationPrelaunchCheck),
    OURS(GetSceneApplicationStateNameFromEnum),
    OURS(LaunchInternalProcess),
    OURS(GetCurrentSceneProcessId),
};

// A table of exactly the runtime's length: a method declared beyond the
// facts would move nothing the watcher calls, but would be a method the
// runtime does not have.
struct ONE_PAST : vr::IVRApplications {
  virtual void Past() {}
};

TEST(VrClientInterface, EveryApplicationsMethodSitsInTheRuntimesSlot) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "reads method pointers as the x86-64 Itanium ABI lays them out";
#endif
  ASSERT_NO_FATAL_FAILURE(Expect_Declared_As(kApplicationsSlots, kOurSlots));
  EXPECT_EQ(Method_Slot(&ONE_PAST::Past), kApplicationsMethodCount);
}

#define NUMBER(name) {#name, static_cast<long long>(vr::name)}

TEST(VrClientInterface, NumbersAndVersionNamesAreTheRuntimes) {
  const CLIENT_NUMBER_FACT ours[] = {
      NUMBER(VRInitError_None),
      NUMBER(VRInitError_Unknown),
      NUMBER(VRInitError_Init_InstallationNotFound),
      NUMBER(VRInitError_Init_InstallationCorrupt),
      NUMBER(VRInitError_Init_VRClientDLLNotFound),
      NUMBER(VRInitError_Init_FileNotFound),
      NUMBER(VRInitError_Init_FactoryNotFound),
      NUMBER(VRInitError_Init_InterfaceNotFound),
      NUMBER(VRInitError_Init_InvalidInterface),
      NUMBER(VRInitError_Init_NotInitialized),
      NUMBER(VRInitError_Init_NoServerForBackgroundApp),
      NUMBER(VRInitError_IPC_ServerInitFailed),
      NUMBER(VRInitError_IPC_ConnectFailed),
      NUMBER(VRInitError_IPC_Failed),
      NUMBER(VRApplication_Other),
      NUMBER(VRApplication_Scene),
      NUMBER(VRApplication_Overlay),
      NUMBER(VRApplication_Background),
      NUMBER(VRApplication_Utility),
      NUMBER(VRApplicationError_None),
      NUMBER(VRApplicationError_AppKeyAlreadyExists),
      NUMBER(VRApplicationError_NoManifest),
      NUMBER(VRApplicationError_NoApplication),
      NUMBER(VRApplicationError_InvalidIndex),
      NUMBER(VRApplicationError_UnknownApplication),
      NUMBER(VRApplicationError_IPCFailed),
      NUMBER(VRApplicationError_ApplicationAlreadyRunning),
      NUMBER(VRApplicationError_InvalidManifest),
      NUMBER(VRApplicationError_InvalidApplication),
      NUMBER(VRApplicationError_LaunchFailed),
      NUMBER(VRApplicationError_ApplicationAlreadyStarting),
      NUMBER(VRApplicationError_LaunchInProgress),
      NUMBER(VRApplicationError_OldApplicationQuitting),
      NUMBER(VRApplicationError_TransitionAborted),
      NUMBER(VRApplicationError_IsTemplate),
      NUMBER(VRApplicationError_BufferTooSmall),
      NUMBER(VRApplicationError_PropertyNotSet),
      NUMBER(VRApplicationError_UnknownProperty),
      NUMBER(VRApplicationError_InvalidParameter),
      NUMBER(k_unMaxApplicationKeyLength),
  };
  ASSERT_NO_FATAL_FAILURE(Expect_Declared_As(kClientNumbers, ours));
  // Passed by value and through pointers: the runtime's enums are 4 bytes.
  EXPECT_EQ(sizeof(vr::EVRInitError), 4u);
  EXPECT_EQ(sizeof(vr::EVRApplicationType), 4u);
  EXPECT_EQ(sizeof(vr::EVRApplicationError), 4u);
  EXPECT_STREQ(vr::IVRSystem_Version, kSystemVersion);
  EXPECT_STREQ(vr::IVRApplications_Version, kApplicationsVersion);
}

// ---- the watcher with the fake client library --------------------------

// The watcher program with a clean environment of its own: no stand-in
// runtime, its log in the test's folder, the fake library's knobs as set.
class WatcherWithClientLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    unsetenv("QX5_VR_HOST");
    setenv("XDG_STATE_HOME", dir_.path.c_str(), 1);
    setenv("QX5_FAKE_VR_LOG", (dir_.Slash() + "calls.log").c_str(), 1);
    std::filesystem::create_directory(dir_.Slash() + "vorta_qx5");
    defs_ = dir_.Slash() + "defs.dat";
    id_ = dir_.Slash() + "id.dat";
    ASSERT_TRUE(Write_Text(defs_, "app.A GameA\napp.B GameB\n"));
  }
  void TearDown() override {
    for (const char* v : {"XDG_STATE_HOME", "QX5_FAKE_VR_LOG", "QX5_FAKE_VR_INIT_ERROR", "QX5_FAKE_VR_SYSTEM",
                          "QX5_FAKE_VR_SCENE", "LD_LIBRARY_PATH"}) {
      unsetenv(v);
    }
  }
  std::string Calls() { return Read_Text(dir_.Slash() + "calls.log"); }

  TempDir dir_{"qx5_vr_client"};
  std::string defs_, id_;
};

TEST_F(WatcherWithClientLibrary, FoundOnTheLibraryPathAndAskedInTheRuntimesSlots) {
  setenv("LD_LIBRARY_PATH", FAKE_CLIENT_DIR, 1);
  setenv("QX5_FAKE_VR_SCENE", "4242 app.A", 1);
  Child_Process p;
  ASSERT_TRUE(p.Start(OVERLAY_PROGRAM, {defs_, id_}));
  EXPECT_EQ(p.Read_Line(5000), "start " + defs_ + " " + id_);
  EXPECT_EQ(p.Read_Line(5000), "# app.A");
  EXPECT_EQ(p.Read_Line(5000), "define_steamvr_name GameA");
  EXPECT_TRUE(Eventually([&] { return Read_Text(id_) == "# app.A\ndefine_steamvr_name GameA\n"; }));
  p.Kill();
  // As a background program, the system's version checked, the interface
  // fetched once by its version name, and both questions asked in the slots
  // the runtime has them in, the key into the runtime's 128-byte buffer.
  const std::string calls = Calls();
  EXPECT_EQ(calls.rfind("init 3\nvalid IVRSystem_021\nget IVRApplications_007\nslot 29\nslot 5 4242 128\n", 0), 0u)
      << calls;
  EXPECT_EQ(calls.find("stray"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("get IVRApplications_007", 30), std::string::npos) << "fetched again with the same token";
  EXPECT_NE(Read_Text(dir_.Slash() + "vorta_qx5/testovr.log").find(" - 4242 0 (app.A)\n"), std::string::npos);
}

TEST_F(WatcherWithClientLibrary, FoundBesideTheWatcher) {
  // The driver folder's bin/linux64 with the watcher and the library side by
  // side, and nothing on the library path.
  const std::string bin = dir_.Slash() + "bin/linux64/";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(OVERLAY_PROGRAM, bin + "Vorta_Overlay");
  std::filesystem::copy_file(FAKE_CLIENT_DIR "/libopenvr_api.so", bin + "libopenvr_api.so");
  chmod((bin + "Vorta_Overlay").c_str(), 0755);
  setenv("QX5_FAKE_VR_SCENE", "77 app.B", 1);
  Child_Process p;
  ASSERT_TRUE(p.Start((bin + "Vorta_Overlay").c_str(), {defs_, id_}));
  EXPECT_EQ(p.Read_Line(5000), "start " + defs_ + " " + id_);
  EXPECT_EQ(p.Read_Line(5000), "# app.B");
  p.Kill();
  EXPECT_EQ(Calls().find("stray"), std::string::npos) << Calls();
}

TEST_F(WatcherWithClientLibrary, EndsWithTheReasonWhenTheRuntimeCannotBeUsed) {
  const std::string empty = dir_.Slash() + "empty";
  std::filesystem::create_directory(empty);
  const std::string watcher_dir = std::filesystem::path(OVERLAY_PROGRAM).parent_path().string();
  struct Case {
    const char* library_path;
    const char* init_error;
    const char* system_version;
    std::string message;
    const char* calls;
  } cases[] = {
      // No library anywhere: our own description says what was looked for.
      {nullptr, nullptr, nullptr,
       "Unable to init VR runtime: The VR runtime is not installed (100): its client library libopenvr_api.so is "
       "neither in " +
           watcher_dir + " nor on the library search path",
       ""},
      // A library without one of the functions: nothing of it is called.
      {FAKE_PARTIAL_CLIENT_DIR, nullptr, nullptr,
       "Unable to init VR runtime: The VR runtime's installation is damaged (101): libopenvr_api.so has no "
       "VR_GetInitToken",
       ""},
      // The runtime refuses the connection: its own description.
      {FAKE_CLIENT_DIR, "121", nullptr, "Unable to init VR runtime: fake runtime error 121", "init 3\n"},
      // Too old: shut down, and the runtime's description of 105.
      {FAKE_CLIENT_DIR, nullptr, "IVRSystem_019", "Unable to init VR runtime: fake runtime error 105",
       "init 3\nvalid IVRSystem_021\nshutdown\n"},
  };
  for (const Case& c : cases) {
    setenv("LD_LIBRARY_PATH", c.library_path ? c.library_path : empty.c_str(), 1);
    for (auto [name, value] : {std::pair{"QX5_FAKE_VR_INIT_ERROR", c.init_error},
                               std::pair{"QX5_FAKE_VR_SYSTEM", c.system_version}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    std::filesystem::remove(dir_.Slash() + "calls.log");
    Child_Process p;
    ASSERT_TRUE(p.Start(OVERLAY_PROGRAM, {"d", "i"}));
    EXPECT_EQ(p.Read_Line(5000), "start d i");
    EXPECT_EQ(p.Read_Line(5000), c.message);
    EXPECT_EQ(p.Wait_Exit(5000), 0) << c.message;
    EXPECT_EQ(Calls(), c.calls) << c.message;
  }
}

}  // namespace
