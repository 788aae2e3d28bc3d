// Vorta_QX5_processing: one glove's processing instance, run from the
// command line's keywords.
#include <cstdio>
#include <cstring>

#include "config.h"
#include "records.h"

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
    " /cport=nnnn - accept incoming connections on specific IP port (53450 by default)\n"
    " /maddr=x.x.x.x - mirror traffic to other Vorta QX5 processing (none by default)\n"
    " /mport=nnnn - mirror traffic port\n"
    " /freq={863|902|2400} - use specific ISM band\n"
    " /channel=x - use specific ISM channel\n"
    " /ini=filename - use config file for\n"
    " /save_calibration=x (save&use calibration file)\n"
    " /calibration_file=fname (define calibration filename)\n"
    " /daemon=1 (daemon mode with json config)\n";
}  // namespace

int main(int argc, char** argv) {
  printf("Vorta QX5 processing Version 1.51 27-May-2024\n");
  int help = 0;
  for (int i = 1; i < argc; ++i) help += strcmp(argv[i], "/help") == 0;
  if (argc < 2 || help != 0) {
    fprintf(stderr, "Format: Vorta_QX5_processing.exe <keywords>\n%s", kKeywordHelp);
    return 0;
  }
  MOTION_DATA* md = new MOTION_DATA();
  md->instance->log_stream = stdout;
  if (!Load_Config(argc, argv, md->instance)) {
    fprintf(stderr, "Can't load config file %s\n", argv[1]);
    return 0;
  }
  // The client service and the glove links are not part of this build yet.
  fprintf(stderr, "Vorta_QX5_processing: configuration loaded; processing runs are not available in this build\n");
  delete md;
  return 0;
}
