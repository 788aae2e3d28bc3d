#include "instances.h"

#include <cstdint>
#include <cstring>

#include "device_slots.h"
#include "numtext.h"
#include "processing_run.h"
#include "sync.h"
#include "text.h"

int Build_Processing_Args(const char* option, const char* title_address, int port, PROCESSING_ARGS* out) {
  if (!option || (!text_starts_nocase(option, "/prc=") && !text_starts_nocase(option, "/ble="))) return 0;
  char value[kInstanceOptionMax + 1];
  copy_text_n(value, sizeof value, option + 5, kInstanceOptionMax);
  if (!value[0]) return 0;
  int client_port = 0;
  if (char* colon = strchr(value, ':')) {
    *colon = 0;
    client_port = atoi_c(colon + 1);
  }
  if (!value[0] || client_port == 0) return 0;

  for (char* t : out->argv) t[0] = 0;
  const char* saddr = strcmp(title_address, "0.0.0.0") == 0 ? "127.0.0.1" : title_address;
  format_text(out->argv[1], kProcessingArgText, "/caddr=%s", value);
  format_text(out->argv[2], kProcessingArgText, "/cport=%d", client_port);
  format_text(out->argv[3], kProcessingArgText, "/saddr=%s", saddr);
  format_text(out->argv[4], kProcessingArgText, "/sport=%d", port);
  copy_text(out->argv[5], kProcessingArgText, "/daemon=1");
  copy_text(out->argv[6], kProcessingArgText, "/exit_enable=0");
  copy_text(out->argv[7], kProcessingArgText, "/save_calibration=1");
  copy_text(out->argv[8], kProcessingArgText, "/calibration_path=config_data/");
  out->argc = 9;
  if (text_starts_nocase(option, "/ble=")) {
    copy_text(out->argv[9], kProcessingArgText, "/ble");
    out->argc = 10;
  }
  return 1;
}

int Start_Processing_Instances(int argc, char** argv, const char* title_address, int port) {
  int started = 0;
  for (int i = 1; i < argc; ++i) {
    // Kept for the life of the process, as the thread that reads it.
    PROCESSING_ARGS* args = new PROCESSING_ARGS();
    if (!Build_Processing_Args(argv[i], title_address, port, args) ||
        !start_thread(Thread_QX5_Instance, args, kInstanceStackBytes)) {
      delete args;
      continue;
    }
    ++started;
  }
  return started;
}

void Thread_QX5_Instance(void* arg) {
  PROCESSING_ARGS* args = static_cast<PROCESSING_ARGS*>(arg);
  for (int i = 0; i < args->argc; ++i) printfc("start p%d = %s\n", i, args->argv[i]);
  Processing_Banner();
  // The process set-up was done once by the connector's start.
  if (Processing_Usage_Check(args->argc, args->argv)) return;
  Run_Processing_Loop(args->argc, args->argv);
}
