#pragma once
// One attached radio dongle or USB serial device, run on its slot thread:
// identify it, publish its description, then execute the requests queued on
// the slot one at a time and answer each requester directly.
#include <cstdint>

// Failure codes of the end of a session.
constexpr int kSessionPipeEnded = 0;
constexpr int kSessionBtxReadFailed = 6;
// A read found the device gone from the bus: its slot is freed at once, so
// that the device, plugged in again, is found on the next pass.
constexpr int kSessionDeviceGone = 7;
// The session did not start: identification failed or an unknown kind.
constexpr int kSessionNotIdentified = -1;

// Time-outs of the exchange.
constexpr int kAnswerLineMs = 200;
constexpr int kRadioCommandMs = 10000;
constexpr int kUsbCommandMs = 200;
constexpr int kBrxWaitMs = 50;
constexpr int kAnswerBytesMax = 50000;
// One request of command lines holds the device for at most this many of
// its per-line windows.
constexpr int kRequestWindows = 3;

// Expects the slot's device and pipe to be open. Returns a failure code.
int Device_Session(int slot);

// Executes one request payload (as read from the pipe, length bytes with a
// zero byte after them in a buffer of kSessionBuffer) for the requester.
// Returns a failure code when the session must end, else 1. Used by the
// session's loop; exposed for tests and the fuzz target.
constexpr int kSessionBuffer = 70000;
int Execute_Slot_Request(int slot, uint8_t* request, int length, int32_t seq, int32_t address,
                         uint16_t port);
// Identification, latency test and description: 1 when the device is
// attached (kind set), 0 if not.
int Identify_Device(int slot);
