#include "overlay.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "file_times.h"
#include "text.h"
#include "vr_client.h"

namespace {

constexpr int kPollMs = 1000;
constexpr const char kSpaces[] = " \t\r\n\v\f";

// The interface, fetched again whenever the runtime's token changed (the
// runtime was connected again, so an old pointer may be stale).
vr::IVRApplications* applications(OVERLAY_STATE* st) {
  if (!st->client) return nullptr;
  const uint32_t token = st->client->GetInitToken();
  if (!st->applications || token != st->token) {
    vr::EVRInitError err = vr::VRInitError_None;
    st->applications =
        static_cast<vr::IVRApplications*>(st->client->GetGenericInterface(vr::IVRApplications_Version, &err));
    st->token = token;
  }
  return st->applications;
}

void print_init_failure(FILE* out, const char* description) {
  fprintf(out, "Unable to init VR runtime: %s\n", description);
  fflush(out);
}

// The runtime's own description of a start-up error.
void print_init_failure(FILE* out, const VR_CLIENT& client, vr::EVRInitError err) {
  const char* text = client.GetVRInitErrorAsEnglishDescription(err);
  print_init_failure(out, text ? text : Vr_Init_Error_Text(err));
}

void log_poll(OVERLAY_STATE* st, uint32_t pid, int err, const char* key) {
  if (st->log_path.empty()) return;
  FILE* f = fopen(st->log_path.c_str(), "a");
  if (!f) return;
  print_c(f, "%d - %d %d (%s)\n", static_cast<int>(wall_seconds()), static_cast<int>(pid), err, key);
  fclose(f);
}

// Says a failure of a file tried every second once: again only when its
// reason changes or it worked in between.
void say_failure(OVERLAY_STATE* st, int* said, int err, const char* what, const std::string& path) {
  if (err == *said) return;
  *said = err;
  fprintf(st->out, "Can't %s %s: %s (tried again every second)\n", what, path.c_str(), strerror(err));
  fflush(st->out);
}

}  // namespace

const char kOverlayUsage[] =
    "usage: Vorta_Overlay DEFINITIONS_FILE ID_FILE\n"
    "Asks the VR runtime every second which application is in front and, when that\n"
    "changes, writes its key and the name DEFINITIONS_FILE gives it (\"KEY NAME\" lines;\n"
    "\"default\" for a key it does not list) into ID_FILE, which the VR driver reads.\n";

void Sanitize_App_Key(char* key) {
  for (int i = 0; i < kAppKeySize && key[i]; ++i) {
    if (static_cast<signed char>(key[i]) <= 0x20 || key[i] == '"') key[i] = '_';
  }
}

int Find_App_Name(const char* definitions, const char* key, char* name, size_t cap) {
  FILE* f = fopen(definitions, "r");
  if (!f) return 0;
  char found[kAppDisplayNameMax + 1];
  const bool read = Find_App_Name_In(f, key, found, sizeof found);
  const int err = errno;
  fclose(f);
  if (!read) {
    errno = err ? err : EIO;
    return 0;
  }
  copy_text(name, cap, found);
  return 1;
}

bool Find_App_Name_In(FILE* f, const char* key, char* name, size_t cap) {
  copy_text(name, cap, "default");
  char line[kDefinitionLineMax + 1];
  errno = 0;
  while (fgets(line, sizeof line, f)) {
    char* save = nullptr;
    const char* first = strtok_r(line, kSpaces, &save);
    if (!first || strcmp(first, key) != 0) continue;
    const char* second = strtok_r(nullptr, kSpaces, &save);
    copy_text_n(name, cap, second ? second : "", kAppDisplayNameMax);
    return true;
  }
  // A file that opens but cannot be read (a folder, an I/O error) names
  // nothing: "default" from it would be a guess.
  return !ferror(f);
}

std::string App_Id_Text(const char* key, const char* name) {
  return std::string("# ") + key + "\ndefine_steamvr_name " + name + "\n";
}

std::string Overlay_Log_Path() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/vorta_qx5/testovr.log";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/vorta_qx5/testovr.log";
  return std::string();
}

int Overlay_Poll(OVERLAY_STATE* st) {
  char key[kAppKeySize] = {};
  uint32_t pid = 0;
  int err = vr::VRApplicationError_IPCFailed;  // no interface to ask
  if (vr::IVRApplications* apps = applications(st)) {
    pid = apps->GetCurrentSceneProcessId();
    err = apps->GetApplicationKeyByProcessId(pid, key, sizeof key);
  }
  key[kAppKeySize - 1] = 0;
  Sanitize_App_Key(key);  // before the log too: the key comes from the runtime
  log_poll(st, pid, err, key);
  if (err != 0) return 0;

  if (strncmp(key, st->last_key, sizeof key) == 0) return 0;
  char name[kAppDisplayNameMax + 1];
  errno = 0;
  if (!Find_App_Name(st->definitions.c_str(), key, name, sizeof name)) {
    // No name to give yet: the key is written once the file can be read.
    say_failure(st, &st->definitions_error, errno ? errno : EIO, "read the application definitions file",
                st->definitions);
    return 0;
  }
  st->definitions_error = 0;
  const std::string text = App_Id_Text(key, name);
  if (text != st->printed) {
    fputs(text.c_str(), st->out);
    fflush(st->out);
    st->printed = text;
  }
  // A new file renamed over the old one: the plug-in polls this file and
  // must never read it half written.
  errno = 0;
  if (!replace_file(st->id_file.c_str(), text.data(), text.size())) {
    say_failure(st, &st->id_file_error, errno ? errno : EIO, "write the application id file", st->id_file);
    return 0;
  }
  st->id_file_error = 0;
  copy_text(st->last_key, key);
  return 1;
}

int Run_Overlay(int argc, char** argv, FILE* out, const std::atomic<bool>* stop) {
  for (int i = 1; i < argc && i < 3; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kOverlayUsage, out);
      fflush(out);
      return 0;
    }
  }
  if (argc < 3) {
    fprintf(stderr, "Vorta_Overlay: %s\n%s", argc < 2 ? "no files given" : "no application id file given",
            kOverlayUsage);
    return 2;
  }
  fprintf(out, "start %s %s\n", argv[1], argv[2]);
  fflush(out);
  VR_CLIENT client;
  vr::EVRInitError err = vr::VRInitError_None;
  std::string why;
  if (!Vr_Client_Open(&client, &err, &why)) {
    // No runtime library to describe the error: the text says what was
    // looked for and where.
    print_init_failure(out, why.c_str());
    return 0;
  }
  client.InitInternal2(&err, vr::VRApplication_Background, nullptr);
  if (err != vr::VRInitError_None) {
    print_init_failure(out, client, err);
    Vr_Client_Close(&client);
    return 0;
  }
  if (!client.IsInterfaceVersionValid(vr::IVRSystem_Version)) {
    client.ShutdownInternal();
    print_init_failure(out, client, vr::VRInitError_Init_InterfaceNotFound);
    Vr_Client_Close(&client);
    return 0;
  }
  OVERLAY_STATE st;
  st.client = &client;
  st.definitions = argv[1];
  st.id_file = argv[2];
  st.log_path = Overlay_Log_Path();
  st.out = out;
  while (!(stop && stop->load())) {
    sleep_ms(kPollMs);
    Overlay_Poll(&st);
  }
  client.ShutdownInternal();
  Vr_Client_Close(&client);
  return 0;
}
