// What reaches the configuration GUI from outside, on arbitrary bytes: a
// processing instance's messages, the connector's adapter list and scan
// answers, and a connector window's title, and the views and texts made
// from them. Every glove listed afterwards
// carries an address of hexadecimal pairs, and the table never overflows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "connector_link.h"
#include "glove_client.h"
#include "hand_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  GLOVE_DATA g;
  Process_JSON(&g, text.c_str());
  if (strlen(g.src) >= sizeof g.src) __builtin_trap();
  // The views draw whatever the messages left.
  g.calibrated = 2;
  for (int i = 0; i < 3; ++i) Trail_View(&g, 150, 120);
  Glove_View(g, 1, 298, 298);
  Info_Line_1(g);
  Info_Line_2(g);
  for (int r = 0; r < 7; ++r) Sensor_Row(g, r);

  static CONF_DATA* conf = new CONF_DATA();
  conf->device_count = 0;
  Read_Adapter_List(conf, text.c_str());
  conf->adapter_slots[0].type = kAdapterRadio;
  Merge_Scan_Answer(conf, 0, text.c_str(), 1);
  if (conf->device_count < 0 || conf->device_count > kMaxDevices) __builtin_trap();
  for (int i = 0; i < conf->device_count; ++i)
    if (!Is_Glove_Address(conf->devices[i].src)) __builtin_trap();

  char ip[32], port[64];
  Parse_Connector_Title(text.c_str(), ip, sizeof ip, port, sizeof port);
  return 0;
}
