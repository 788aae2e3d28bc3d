// Vorta_QX5_processing: one glove's processing instance, run from the
// command line's keywords.
#include <cstdio>

#include "client_service.h"
#include "processing_run.h"

int main(int argc, char** argv) {
  // The log is read as it is written (a console, or a program holding the
  // other end of a pipe), so each line goes out when it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Processing_Banner();
  Init_Sys_Functions();
  if (Processing_Usage_Check(argc, argv)) return 0;
  return Run_Processing_Loop(argc, argv);
}
