#include "discovery.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ble.h"
#include "ble_slot.h"
#include "clock.h"
#include "device_slots.h"
#include "ftdi.h"
#include "numtext.h"
#include "slot_threads.h"
#include "sync.h"
#include "text.h"
#include "usb_ports.h"

void (*ble_slot_thread)(void*) = Thread_QX5_BLE_Scan;

namespace {

std::string g_sysfs_root;
std::string g_dev_dir;
bool g_roots_set = false;

void roots_from_environment() {
  if (g_roots_set) return;
  const char* s = getenv("QX5_SYSFS_ROOT");
  const char* d = getenv("QX5_DEV_DIR");
  g_sysfs_root = s ? s : "";
  g_dev_dir = d ? d : "";
  g_roots_set = true;
}

// The run of decimal digits at the end of a port name, 0 when none.
int trailing_number(const char* name) {
  const size_t n = strlen(name);
  size_t i = n;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  int32_t v = 0;
  if (i < n) read_leading_int(name + i, &v);
  return v;
}

// The device path the slot opens: the search's /dev/<name>, moved into the
// configured device folder.
void device_path(const char* found, char* out, size_t cap) {
  static const char kDev[] = "/dev/";
  if (!g_dev_dir.empty() && strncmp(found, kDev, sizeof kDev - 1) == 0) {
    format_text(out, cap, "%s/%s", g_dev_dir.c_str(), found + sizeof kDev - 1);
  } else {
    copy_text(out, cap, found);
  }
}

void attach_radio_dongles() {
  int count = 0;
  char desc[kFtdiListEntries][kFtdiDescriptionSize];
  // The list holds 64 entries: the seam never lists more, so chips beyond
  // them wait until others are unplugged.
  if (ftdev_count(&count) != kFtdiOk || count <= 0) return;
  if (ftdev_descriptions(desc, kFtdiListEntries, &count) != kFtdiOk) return;
  for (int i = 0; i < count; ++i) {
    if (strcmp(desc[i], kRadioDescription) != 0) continue;
    const int slot = Attach_FTDI_Device(i);
    if (slot == kAttachHeld) continue;
    if (slot < 0) break;
    sleep_ms(kDongleStartPauseMs);
  }
}

void attach_usb_devices(int flags) {
  const char* root = g_sysfs_root.empty() ? nullptr : g_sysfs_root.c_str();
  std::vector<USB_SERIAL_PORT> ports(16);
  int n = usb_serial_ports(root, ports.data(), static_cast<int>(ports.size()));
  if (n > static_cast<int>(ports.size())) {
    ports.resize(static_cast<size_t>(n));
    n = usb_serial_ports(root, ports.data(), n);
  }
  const int filter = flags & kLinkComFilter;
  for (int i = 0; i < n && i < static_cast<int>(ports.size()); ++i) {
    const USB_SERIAL_PORT& p = ports[static_cast<size_t>(i)];
    if (!p.port_path[0]) continue;
    if (filter != 0 && trailing_number(p.port_path) != filter) continue;
    if (!text_starts_nocase(p.hardware_id, kUsbHardwareId)) continue;
    char path[kPortNameSize];
    device_path(p.port_path, path, sizeof path);
    const int slot = Attach_COM_Device(path);
    if (slot == kAttachHeld) continue;
    if (slot < 0) break;
  }
}

}  // namespace

void Set_Discovery_Roots(const char* sysfs_root, const char* dev_dir) {
  g_sysfs_root = sysfs_root ? sysfs_root : "";
  g_dev_dir = dev_dir ? dev_dir : "";
  g_roots_set = true;
}

int Attach_BLE_Adapter() {
  if (!ble_adapter_present()) return 0;
  static const char kDescription[] = "BLE adapter";
  lock();
  DEVICE_SLOT& s = device_slots[BLE_ADAPTER_SLOT];
  const bool free = s.ftdi_index < 0 && !s.port_name[0] && Slot_Kind(BLE_ADAPTER_SLOT) == kKindNone;
  if (free) {
    Set_Slot_Kind(BLE_ADAPTER_SLOT, kKindBle);
    copy_text(device_descriptions[BLE_ADAPTER_SLOT].text, kDescription);
    if (debug_level > 0) printfc("Attached %s\n", kDescription);
    Add_Balloon_Line(kDescription);
  }
  unlock();
  if (!free) return 0;
  if (start_thread(ble_slot_thread, reinterpret_cast<void*>(static_cast<intptr_t>(BLE_ADAPTER_SLOT)), 0)) {
    return 1;
  }
  lock();
  device_descriptions[BLE_ADAPTER_SLOT].text[0] = 0;
  unlock();
  Free_Device_Slot(BLE_ADAPTER_SLOT);
  return 0;
}

void Check_Device_Timeouts() {
  const int64_t now = wall_seconds();
  for (int i = 0; i < kDeviceSlots; ++i) {
    DEVICE_SLOT& s = device_slots[i];
    const int kind = Slot_Kind(i);
    // A radio dongle on a serial port is served like a USB serial device:
    // kept alive, and closed once silent, so that an unplugged one frees its
    // slot and is attached again when it comes back.
    if (kind != kKindRadio && !Is_Usb_Kind(kind)) continue;
    // Neither write waits for room in the pipe: a slot whose pipe is full
    // is busy with requests, and one slow device must not hold up the
    // time-outs of all the others.
    if (now - Slot_Time(s.last_keepalive_time) > kKeepAliveSeconds) {
      Set_Slot_Time(&s.last_keepalive_time, now);
      static const uint8_t kAt[] = {'A', 'T'};
      Try_Write_Slot_Pipe(i, -1, 0, 0, kAt, 2);
    }
    if (now - Slot_Time(s.last_rx_time) > kSilenceSeconds) {
      // A close signal that finds the pipe full is tried again on the next
      // pass rather than lost.
      if (Try_Write_Slot_Pipe(i, 0, 0, 0, nullptr, 0) != kPipeFull) {
        Set_Slot_Time(&s.last_rx_time, now);
        if (debug_level != 0) printfc("Device %d closed by timeout\n", i);
      }
    }
  }
}

void Discovery_Pass(int flags) {
  roots_from_environment();
  Check_Device_Timeouts();
  if (flags & kLinkRadio) attach_radio_dongles();
  if (flags & kLinkUsb) attach_usb_devices(flags);
}

void Thread_QX5_Discovery(void* arg) {
  const int flags = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  printfc("start BLE discovery %d\n", flags & kLinkBle);
  if (flags & kLinkBle) Attach_BLE_Adapter();
  for (;;) {
    Discovery_Pass(flags);
    sleep_ms(kDiscoveryPeriodMs);
  }
}
