/*
 * Orders the found gloves for the device list and formats one line for each.
 */
#include "gui_records.h"

#include <algorithm>

#include "text.h"

void Sort_Devices(CONF_DATA::DEVICE* devices, int count) {
  std::stable_sort(devices, devices + count,
                   [](const CONF_DATA::DEVICE& a, const CONF_DATA::DEVICE& b) { return a.order() > b.order(); });
}

void Device_Line(const CONF_DATA::DEVICE& d, int adapter_type, char* line, int cap) {
  static const char kKind[] = {' ', 'L', 'R', 'M'};
  // The range is checked before indexing: type 2 gives 'R', and a value outside 0 to 3 shows as a
  // blank.
  const char kind = d.type >= 0 && d.type <= 3 ? kKind[d.type] : ' ';
  char full[256];
  format_text(full, sizeof full, "%s (%c) %s rssi=%d bat=%d fw=%04x (%s) (%d)", d.name, kind, d.src, d.rssi,
              d.battery, d.fw, adapter_type == kAdapterRadio ? "RF" : "BLE", d.adapter);
  copy_text_n(line, static_cast<size_t>(cap), full, 99);
}
