#pragma once
// USB serial chips of the radio dongle, reached the way the connector needs
// them: list the attached chips by description, open one by its index in
// that list, set it up, purge, read, write, close. Status is 0 for success
// and negative for failure, as the calls the connector was drawn against
// report it.
//
// Reads block until count bytes came or the read time-out set by
// ftdev_set_timeouts has passed (fewer bytes then, possibly none);
// ftdev_queue tells how many bytes wait already, so a reader can take all of
// them in one call without waiting.
//
// Two backends, chosen at run time: the chips on the USB bus (libftdi1), and
// a simulated bus whose devices are peers that tests and tools register
// (ftdi_sim.h). A handle is a small number, -1 for none.
#include <cstdint>

constexpr int kFtdiDescriptionSize = 64;
constexpr int kFtdiOk = 0;
constexpr int kFtdiFailed = -1;
constexpr int kFtdiNoDevice = -2;

// Purge masks.
constexpr int kFtdiPurgeRx = 1;
constexpr int kFtdiPurgeTx = 2;
// Bit mode of the CBUS pins.
constexpr int kFtdiBitModeCbus = 0x20;

// Number of attached chips.
int ftdev_count(int* count);
// Descriptions of the attached chips in index order, at most cap of them
// (never more): *count gets the number stored.
int ftdev_descriptions(char (*desc)[kFtdiDescriptionSize], int cap, int* count);
int ftdev_open(int index, int* handle);
int ftdev_reset(int handle);
int ftdev_set_baud(int handle, int baud);
// 8 data bits, 1 stop bit, no parity is (8, 0, 0).
int ftdev_set_data_characteristics(int handle, int bits, int stop_bits, int parity);
int ftdev_set_timeouts(int handle, int read_ms, int write_ms);
int ftdev_set_latency(int handle, int ms);
// The latency timer the chip runs at (its own when a setting failed): how
// long it may hold the end of what it sends.
int ftdev_get_latency(int handle, int* ms);
int ftdev_set_bit_mode(int handle, int mask, int mode);
int ftdev_purge(int handle, int mask);
// Bytes waiting to be read.
int ftdev_queue(int handle, int* waiting);
int ftdev_read(int handle, uint8_t* buf, int count, int* got);
int ftdev_write(int handle, const uint8_t* buf, int count, int* written);
// Closes *handle and sets it to -1; a -1 is left alone.
int ftdev_close(int* handle);

// Where the USB backend reports what should not happen (a chip that stopped
// answering reads, bytes nobody took): a log level and a line; null (the
// start) drops them.
void ftdev_set_log(void (*log)(int level, const char* line));

// Switches to the simulated bus (true) or the USB bus (false, the default).
void ftdev_use_sim(bool on);
bool ftdev_is_sim();
