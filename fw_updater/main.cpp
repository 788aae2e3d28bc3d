// Vorta_QX5_updater PORT|auto [-f] [-l] [-r] [-m] [-off] [-tN] | --help
#include "update_flow.h"

int main(int argc, char** argv) {
  static UPDATER updater;
  return Updater_Main(&updater, argc, argv);
}
