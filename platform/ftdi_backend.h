#pragma once
// The operations a backend of the ftdi seam provides (ftdi.cpp dispatches).
#include <cstdint>

#include "ftdi.h"

struct FTDI_OPS {
  int (*count)(int* count);
  int (*descriptions)(char (*desc)[kFtdiDescriptionSize], int cap, int* count);
  int (*open)(int index, int* handle);
  int (*reset)(int handle);
  int (*set_baud)(int handle, int baud);
  int (*set_data)(int handle, int bits, int stop_bits, int parity);
  int (*set_timeouts)(int handle, int read_ms, int write_ms);
  int (*set_latency)(int handle, int ms);
  int (*get_latency)(int handle, int* ms);
  int (*set_bit_mode)(int handle, int mask, int mode);
  int (*purge)(int handle, int mask);
  int (*queue)(int handle, int* waiting);
  int (*read)(int handle, uint8_t* buf, int count, int* got);
  int (*write)(int handle, const uint8_t* buf, int count, int* written);
  int (*close)(int handle);
};

extern const FTDI_OPS kFtdiUsbOps;
extern const FTDI_OPS kFtdiSimOps;

// A line for the log set with ftdev_set_log (dropped when none is set).
void ftdi_backend_log(int level, const char* line);
