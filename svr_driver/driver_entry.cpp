// driver_vorta's one export: the runtime asks it for the device provider.
#include "vorta_driver.h"

extern "C" __attribute__((visibility("default"))) void* HmdDriverFactory(const char* interface_name,
                                                                        int* return_code) {
  return Driver_Factory(interface_name, return_code);
}
