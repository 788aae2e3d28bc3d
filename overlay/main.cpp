#include "file_times.h"
#include "overlay.h"

int main(int argc, char** argv) {
  // An id file beyond a file size limit fails and is said, as any failed
  // write is.
  ignore_file_size_signal();
  return Run_Overlay(argc, argv, stdout, nullptr);
}
