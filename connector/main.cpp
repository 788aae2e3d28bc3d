// Vorta_QX5_connector: the connector program, as a tray program on a
// desktop or in console mode (/console).
#include "startup.h"
#include "tray_qt.h"

int main(int argc, char** argv) { return Connector_Main(argc, argv, Run_Connector_Tray); }
