#include "processing_run.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "config.h"
#include "engine_log.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "run.h"
#include "text.h"

namespace {
const char kKeywordHelp[] =
    "\n"
    "Keywords : \n"
    " /mac=xx:xx:xx:xx:xx:xx - connect to specific glove\n"
    " /left - choose nearest left QX5 glove without MAC binding\n"
    " /right - choose nearest right QX5 glove without MAC binding\n"
    " /debug=N - debug output level\n"
    "\n"
    " /usb - use USB wired connection instead of RF\n"
    " /saddr=x.x.x.x - connect to Vorta QX5 connector on specific IP address (127.0.0.1 by default)\n"
    " /sport=nnnn - connect to Vorta QX5 connector on specific IP port (53452 by default)\n"
    " /caddr=x.x.x.x - accept incoming connections on specific address (127.0.0.1 by default)\n"
    " /cport=nnnn - accept incoming connections on specific IP port (53450 by default, also with 0)\n"
    " /maddr=x.x.x.x - mirror traffic to other Vorta QX5 processing (none by default)\n"
    " /mport=nnnn - mirror traffic port\n"
    " /freq={863|902|2400} - use specific ISM band\n"
    " /channel=x - use specific ISM channel\n"
    " /ini=filename - use config file for\n"
    " /save_calibration=x (save&use calibration file)\n"
    " /calibration_file=fname (define calibration filename)\n"
    " /daemon=1 (daemon mode with json config)\n";
}  // namespace

void Processing_Banner() { print_c(stdout, "Vorta QX5 processing Version 1.51 27-May-2024\n"); }

void Processing_Usage(FILE* stream) {
  print_c(stream, "Format: Vorta_QX5_processing.exe <keywords>\n%s", kKeywordHelp);
}

int Processing_Usage_Check(int argc, char** argv) {
  // The usual ways of asking, besides the program's own "/help": each would
  // otherwise start an instance on the default port (and end the one there).
  static const char* const kHelp[] = {"/help", "--help", "-h", "/?"};
  int help = 0;
  for (int i = 1; i < argc; ++i) {
    for (const char* h : kHelp) help += argv[i] != nullptr && strcmp(argv[i], h) == 0;
  }
  if (argc >= 2 && help == 0) return 0;
  // Asked for, the usage is the program's output (for a pager or a file);
  // without any argument it says what is missing.
  Processing_Usage(help > 0 ? stdout : stderr);
  return 1;
}

int Config_Failure_Status(const CONFIG_REPORT& report) {
  if (report.failed_file) {
    // The file that failed and why, where the first argument was named.
    print_c(stderr, "Can't load config file %s: %s\n", report.failed_file, strerror(report.file_error));
    return kExitFailure;
  }
  if (report.refused > 0) {
    // Each refusal is said above; the default in its place would run on
    // another port or link than the owner typed.
    Processing_Usage(stderr);
    return kExitUsage;
  }
  // No address and no name, or a debug file that cannot be opened: said by
  // the loader.
  return kExitFailure;
}

int Run_Processing_Loop(int argc, char** argv) {
  for (int n = 0;; ++n) {
    MOTION_DATA* md = new MOTION_DATA();
    INSTANCE_DATA* inst = md->instance;
    inst->log_stream = stdout;
    CONFIG_REPORT report;
    if (!Load_Config(argc, argv, inst, &report)) {
      delete md;  // nothing has started on these records
      return Config_Failure_Status(report);
    }
    inst->daemon += n;

    // Client sockets that could not be bound were said by the run; with a
    // daemon value other than 0 it waited for them until they bound.
    const int ran = Run_Processing(inst);

    int daemon;
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      daemon = inst->daemon;
    }
    // The run's client threads and sockets outlive Run_Processing unless the
    // run was the last one; every run binds its own, so they end here, and
    // the client port is served by one set of sockets at a time.
    if (Stop_Instance(inst, kStopTimeoutMs)) {
      delete md;
    } else {
      // A thread of the run may still use these records: they are kept for
      // the life of the process rather than freed under it.
      print_debug(inst, -1, "Run %d did not stop; its records are kept\n", n);
    }
    if (daemon == 0) return ran == kRunNotBound ? kExitFailure : 0;
  }
}
