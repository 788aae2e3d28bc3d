// The VR client side spoken to the stand-in runtime over its local socket.
// A lost runtime is noticed at the next call: the connection is made again
// and gets a new token, so callers drop the interfaces they cached.
// Error numbers are the runtime's, so the watcher reads them the same way
// from either backend.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "local_socket.h"
#include "net.h"
#include "numtext.h"
#include "text.h"
#include "vr_client.h"
#include "vr_host_protocol.h"

namespace {

// The limit applies to each single wait, and read_line waits anew for every byte, so a slowly
// arriving line may take longer than this in all.
constexpr int kAnswerWaitMs = 2000;

// Guards all the variables below. It is not recursive, so code that already holds it calls
// connect_locked and never exchange, which locks it itself.
std::mutex g_mutex;
// Negative means not connected, which is what connect_locked tests. The retry in exchange relies
// on net_close leaving a negative value here.
int g_sock = -1;
// True between a successful Host_Init and Host_Shutdown. While it is false, exchange refuses, so a
// late call can't open the connection again.
bool g_inited = false;
int g_type = 0;
// Zero until the first greeting succeeds; connect_locked never stores zero. Shutdown leaves the
// last value in place.
uint32_t g_token = 0;
std::string g_path;

// One answer line without its line end; false when the runtime did not
// answer in time or the connection ended.
bool read_line(int s, std::string* line) {
  // Bytes are taken one at a time, so nothing after the line end is consumed. The longest accepted
  // answer has kVrHostLineMax - 1 characters; one more without a line end makes the call fail.
  line->clear();
  char c;
  while (line->size() < kVrHostLineMax) {
    if (net_wait_readable(s, kAnswerWaitMs) != 1) return false;
    if (net_recv(s, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

// Sends one request line and reads one answer line. After a failure the caller must close the
// socket: an answer that comes late would otherwise be read as the reply to the next request.
bool exchange_on(int s, const std::string& request, std::string* answer) {
  const std::string out = request + "\n";
  if (net_send_all(s, out.data(), static_cast<int>(out.size()), kAnswerWaitMs) < 0) return false;
  return read_line(s, answer);
}

// Connects and greets; sets the token. Caller holds g_mutex.
bool connect_locked() {
  if (g_sock >= 0) return true;
  // The new socket stays in a local until the greeting is accepted, so g_sock never holds a
  // connection without a token.
  int s = local_connect(g_path.c_str());
  if (s < 0) return false;
  std::string answer;
  char hello[32];
  format_text(hello, sizeof hello, "hello %d", g_type);
  if (!exchange_on(s, hello, &answer) || answer.compare(0, 3, "ok ") != 0) {
    net_close(&s);
    return false;
  }
  int64_t token = 0;
  read_leading_int64(answer.c_str() + 3, &token);
  // Zero is what Host_Init returns on failure, so a token whose low 32 bits are zero becomes 1.
  // For example, "ok 17" gives 17, while "ok 4294967296" is cut to 0 and stored as 1.
  g_token = static_cast<uint32_t>(token) ? static_cast<uint32_t>(token) : 1;
  g_sock = s;
  return true;
}

// One request and its answer, connecting again when the runtime was lost.
bool exchange(const std::string& request, std::string* answer) {
  // Held for the whole exchange, so that requests from several threads take turns and each gets
  // its own answer.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_inited) return false;
  // The first try may find a socket whose runtime has gone; the second uses a fresh one. A request
  // can therefore reach the runtime twice. A failed connection ends the call at once, but g_inited
  // stays set, so the next call tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect_locked()) return false;
    if (exchange_on(g_sock, request, answer)) return true;
    net_close(&g_sock);
  }
  return false;
}

// Every method answers; only the two the watcher asks cross the socket.
class Host_Applications final : public vr::IVRApplications {
 public:
  uint32_t GetCurrentSceneProcessId() override {
    std::string answer;
    if (!exchange("scene", &answer)) return 0;
    int64_t pid = 0;
    // Numbers outside 32 bits are refused, not wrapped: 4294967297 would otherwise pass for
    // process 1. The caller sees 0 for this and for a lost runtime alike.
    if (read_leading_int64(answer.c_str(), &pid) != kNumOk || pid < 0 || pid > UINT32_MAX) return 0;
    return static_cast<uint32_t>(pid);
  }

  // The answer is an error number, then a blank and the key as hex digit pairs: "0 6162" yields
  // the key "ab".
  vr::EVRApplicationError GetApplicationKeyByProcessId(uint32_t pid, char* key, uint32_t len) override {
    // Emptied first, so a caller that ignores a failed request or an error number from the runtime
    // finds an empty string.
    if (key && len) key[0] = 0;
    char request[32];
    format_text(request, sizeof request, "key %u", pid);
    std::string answer;
    if (!exchange(request, &answer)) return vr::VRApplicationError_IPCFailed;
    int32_t err = 0;
    if (read_leading_int(answer.c_str(), &err) != kNumOk) return vr::VRApplicationError_IPCFailed;
    if (err != 0) return static_cast<vr::EVRApplicationError>(err);
    const size_t blank = answer.find(' ');
    // Points into answer, which must stay unchanged while the pairs are decoded. An answer without
    // a blank gives an empty key.
    const char* hex = blank == std::string::npos ? "" : answer.c_str() + blank + 1;
    uint32_t n = 0;
    // One byte is kept for the terminator: with len 4 at most three characters are stored. A
    // single digit left at the end is ignored.
    while (hex[0] && hex[1] && key && n + 1 < len) {
      const int hi = hex_digit(static_cast<unsigned char>(hex[0]));
      const int lo = hex_digit(static_cast<unsigned char>(hex[1]));
      if (hi < 0 || lo < 0) return vr::VRApplicationError_IPCFailed;
      key[n++] = static_cast<char>(hi * 16 + lo);
      hex += 2;
    }
    if (key && len) key[n] = 0;
    return vr::VRApplicationError_None;
  }

  // Not offered by the stand-in.
  vr::EVRApplicationError AddApplicationManifest(const char*, bool) override { return kNotHere; }
  vr::EVRApplicationError RemoveApplicationManifest(const char*) override { return kNotHere; }
  bool IsApplicationInstalled(const char*) override { return false; }
  uint32_t GetApplicationCount() override { return 0; }
  // No index is valid, in keeping with the count of 0 above.
  vr::EVRApplicationError GetApplicationKeyByIndex(uint32_t, char* key, uint32_t len) override {
    if (key && len) key[0] = 0;
    return vr::VRApplicationError_InvalidIndex;
  }
  vr::EVRApplicationError LaunchApplication(const char*) override { return kNotHere; }
  vr::EVRApplicationError LaunchTemplateApplication(const char*, const char*, const vr::AppOverrideKeys_t*,
                                                    uint32_t) override {
    return kNotHere;
  }
  vr::EVRApplicationError LaunchApplicationFromMimeType(const char*, const char*) override { return kNotHere; }
  vr::EVRApplicationError LaunchDashboardOverlay(const char*) override { return kNotHere; }
  bool CancelApplicationLaunch(const char*) override { return false; }
  vr::EVRApplicationError IdentifyApplication(uint32_t, const char*) override { return kNotHere; }
  uint32_t GetApplicationProcessId(const char*) override { return 0; }
  const char* GetApplicationsErrorNameFromEnum(vr::EVRApplicationError) override { return ""; }
  uint32_t GetApplicationPropertyString(const char*, vr::EVRApplicationProperty, char* value, uint32_t len,
                                        vr::EVRApplicationError* error) override {
    if (value && len) value[0] = 0;
    if (error) *error = kNotHere;
    return 0;
  }
  bool GetApplicationPropertyBool(const char*, vr::EVRApplicationProperty, vr::EVRApplicationError* error) override {
    if (error) *error = kNotHere;
    return false;
  }
  uint64_t GetApplicationPropertyUint64(const char*, vr::EVRApplicationProperty,
                                        vr::EVRApplicationError* error) override {
    if (error) *error = kNotHere;
    return 0;
  }
  vr::EVRApplicationError SetApplicationAutoLaunch(const char*, bool) override { return kNotHere; }
  bool GetApplicationAutoLaunch(const char*) override { return false; }
  vr::EVRApplicationError SetDefaultApplicationForMimeType(const char*, const char*) override { return kNotHere; }
  bool GetDefaultApplicationForMimeType(const char*, char*, uint32_t) override { return false; }
  bool GetApplicationSupportedMimeTypes(const char*, char*, uint32_t) override { return false; }
  uint32_t GetApplicationsThatSupportMimeType(const char*, char*, uint32_t) override { return 0; }
  uint32_t GetApplicationLaunchArguments(uint32_t, char*, uint32_t) override { return 0; }
  vr::EVRApplicationError GetStartingApplication(char* key, uint32_t len) override {
    if (key && len) key[0] = 0;
    return vr::VRApplicationError_NoApplication;
  }
  vr::EVRSceneApplicationState GetSceneApplicationState() override { return vr::EVRSceneApplicationState{}; }
  vr::EVRApplicationError PerformApplicationPrelaunchCheck(const char*) override { return kNotHere; }
  const char* GetSceneApplicationStateNameFromEnum(vr::EVRSceneApplicationState) override { return ""; }
  vr::EVRApplicationError LaunchInternalProcess(const char*, const char*, const char*) override { return kNotHere; }

 private:
  // The one code for every call that is not offered, so callers get an ordinary error value.
  static constexpr vr::EVRApplicationError kNotHere = vr::VRApplicationError_InvalidParameter;
};

// Holds no data of its own, so a pointer to it outlives any reconnection or shutdown. Callers must
// not delete it.
Host_Applications g_applications;

uint32_t Host_Init(vr::EVRInitError* error, vr::EVRApplicationType type, const char* /*start_info*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Set before connecting, because the greeting sends the type; it is kept for greetings after a
  // lost connection.
  g_type = type;
  g_inited = true;
  if (!connect_locked()) {
    g_inited = false;
    // As the runtime answers a background program when its server is not
    // running: a background program never starts it.
    if (error) *error = vr::VRInitError_Init_NoServerForBackgroundApp;
    return 0;
  }
  if (error) *error = vr::VRInitError_None;
  return g_token;
}

void Host_Shutdown() {
  std::lock_guard<std::mutex> lock(g_mutex);
  net_close(&g_sock);
  g_inited = false;
}

// Takes no lock here, since exchange does. False means either that the runtime refused the version
// or that it could not be reached.
bool Host_Interface_Valid(const char* version) {
  if (!version) return false;
  std::string answer;
  return exchange(std::string("iface ") + version, &answer) && answer == "1";
}

void* Host_Interface(const char* version, vr::EVRInitError* error) {
  // The local comparison comes first: the object implements this one version, whatever else the
  // runtime would accept.
  if (version && strcmp(version, vr::IVRApplications_Version) == 0 && Host_Interface_Valid(version)) {
    if (error) *error = vr::VRInitError_None;
    // The cast to the interface comes before the conversion to void*, because the caller turns the
    // pointer back into that interface type.
    return static_cast<vr::IVRApplications*>(&g_applications);
  }
  if (error) *error = vr::VRInitError_Init_InterfaceNotFound;
  return nullptr;
}

// Reads the stored value without asking the runtime, so a loss shows up here only after another
// call has connected again.
uint32_t Host_Token() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_token;
}

}  // namespace

const char* VR_Host_Socket_Path() {
  // Static so that the returned pointer stays usable after the call; the next call may overwrite
  // the text.
  static std::string path;
  const char* env = getenv("QX5_VR_HOST");
  // A variable that is set but empty counts as unset. With neither variable usable the result is
  // an empty string, not null.
  if (env && env[0]) {
    path = env;
  } else {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    path = dir && dir[0] ? std::string(dir) + "/vorta_vr_host.sock" : std::string();
  }
  return path.c_str();
}

// Fills the table only; the first connection is made by Host_Init, so the path has to be stored
// before that.
void Vr_Client_Open_Host(VR_CLIENT* client, const char* socket_path) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path = socket_path ? socket_path : "";
  }
  client->InitInternal2 = Host_Init;
  client->ShutdownInternal = Host_Shutdown;
  client->IsInterfaceVersionValid = Host_Interface_Valid;
  client->GetGenericInterface = Host_Interface;
  client->GetInitToken = Host_Token;
  client->GetVRInitErrorAsEnglishDescription = Vr_Init_Error_Text;
  // Null because no shared library is loaded for this backend.
  client->library = nullptr;
  client->source = socket_path ? socket_path : "";
}
