/*
 * Turns the connector's command-line arguments into processing instances, each on a thread of its
 * own. An argument is parsed, expanded into an argument vector like one typed on a command line,
 * and handed to a new thread that runs the processing loop on it. A malformed option is skipped
 * here just like an unrelated argument, so a caller that wants to report it has to call
 * Read_Instance_Option itself and look at why.
 */
#include "instances.h"

#include <cstdint>
#include <cstring>

#include "device_slots.h"
#include "ipv4.h"
#include "numtext.h"
#include "processing_run.h"
#include "sync.h"
#include "text.h"

int Read_Instance_Option(const char* option, char (&address)[kInstanceOptionMax + 1], int* client_port,
                         const char** why) {
  const char* unused = nullptr;
  if (!why) why = &unused;
  if (!option || (!text_starts_nocase(option, "/prc=") && !text_starts_nocase(option, "/ble="))) return 0;
  // Both prefixes are five characters long, so one offset serves either.
  copy_text_n(address, sizeof address, option + 5, kInstanceOptionMax);
  *client_port = 0;
  *why = "not address:port";
  char* colon = strchr(address, ':');
  if (!colon) return -1;
  *colon = 0;
  int32_t v = 0;
  // The split is at the first colon, so "::1" leaves an empty address and is refused here.
  if (!address[0] || read_whole_digits(colon + 1, &v) != kNumOk || v < 1 || v > 65535) return -1;
  // The instance's own keywords would refuse the address once its thread
  // runs, with the processing program's usage in the connector's output:
  // it is refused here, before anything starts.
  uint32_t ip = 0;
  if (!resolve_ipv4(address, &ip, why)) return -1;
  *client_port = v;
  return 1;
}

int Build_Processing_Args(const char* option, const char* title_address, int port, PROCESSING_ARGS* out) {
  char value[kInstanceOptionMax + 1];
  int client_port = 0;
  if (Read_Instance_Option(option, value, &client_port) != 1) return 0;

  // Entry 0 stays empty in the program name's place; the options start at 1.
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
    // This fills the last of the kProcessingArgs entries; a further option needs that constant
    // raised.
    out->argc = 10;
  }
  return 1;
}

int Start_Processing_Instances(int argc, char** argv, const char* title_address, int port) {
  int started = 0;
  for (int i = 1; i < argc; ++i) {
    // Kept for the life of the process, as the thread that reads it.
    PROCESSING_ARGS* args = new PROCESSING_ARGS();
    // Once the thread has started it uses args, so they are deleted only when building or starting
    // failed.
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
