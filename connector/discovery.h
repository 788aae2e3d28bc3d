#pragma once
// Device discovery: the Bluetooth LE adapter once at start, then every
// 500 ms the keep-alive and time-out pass, new radio dongles from the FTDI
// list and new USB serial devices among the serial ports, each given the
// first free slot and a thread of its own.
#include <cstdint>

// LINK_FLAGS: the discovery thread's argument, built from the command line.
constexpr int kLinkComFilter = 0xFFFF;  // when not 0, only the COM port with this number
constexpr int kLinkUsb = 0x10000;
constexpr int kLinkRadio = 0x20000;
constexpr int kLinkBle = 0x40000;
constexpr int kRunConsole = 0x10000000;

constexpr const char* kRadioDescription = "QX5 RF module";
constexpr const char* kUsbHardwareId = "USB\\VID_319E&PID_0301";
constexpr int kDiscoveryPeriodMs = 500;
constexpr int kDongleStartPauseMs = 50;
constexpr int kKeepAliveSeconds = 5;
constexpr int kSilenceSeconds = 30;
constexpr int kFtdiListEntries = 64;

// Where the serial port search looks: the system's sysfs and /dev unless
// QX5_SYSFS_ROOT and QX5_DEV_DIR name a fake tree and the folder its device
// names live in (how a simulated device on a pseudo-terminal is put in the
// connector's way). Tests set them directly; null keeps the system's.
void Set_Discovery_Roots(const char* sysfs_root, const char* dev_dir);

// The discovery thread (argument: the flags); never returns.
void Thread_QX5_Discovery(void* flags);
// Attaches the Bluetooth LE adapter to its slot when the system has one:
// 1 attached, 0 not.
int Attach_BLE_Adapter();
// One pass: time-outs, radio dongles, USB serial devices (no pause after).
void Discovery_Pass(int flags);
// The keep-alive and time-out pass over the slots.
void Check_Device_Timeouts();

// The thread the adapter's slot runs; tests put a stand-in there.
extern void (*ble_slot_thread)(void* slot);
