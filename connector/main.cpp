// Vorta_QX5_connector: the connector in console mode. Start-up with the
// tray, discovery and in-process instances come later; here the devices
// present at start are attached to slots and served.
#include "console.h"
#include "device_slots.h"

int main(int argc, char** argv) {
  CONNECTOR_OPTIONS o;
  if (!Parse_Connector_Options(argc, argv, &o)) return 0;
  if (!(o.link_flags & kRunConsole)) {
    printfc("Vorta_QX5_connector: this build runs in console mode only (/console)\n");
    return 0;
  }
  return Run_Connector_Console(o);
}
