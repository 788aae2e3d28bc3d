#pragma once
// The glove command sequencer: every link cycle the link asks
// Prepare_Commands for the records to send to the glove. It walks each glove
// connection through four phases, kept in INSTANCE_DATA::phase:
//   0 start-up: scan the modules one by one until enough have answered;
//   1 infrared: program the infrared patterns (radio and Bluetooth LE only);
//   2 module configuration: one actuator program per call, seven actuators;
//   3 running: data requests, polls, pending vibration, keep-alive, end.
// The frame codec moves the phases on from the glove's side (scan answers,
// infrared and vibration acknowledgements).
//
// A prepared batch is records back to back, in the order they are to be sent:
//   radio (link mode 0) and Bluetooth LE (3): [L][tag byte][L payload bytes],
//     the tag byte being sub-device * 64 + tag;
//   wired (1 USB through the connector, 2 direct COM port):
//     [target][L][tag][L payload bytes], target a device number on the wired
//     device (module wired_devices - target), tag without sub-device bits.
// So a wired record is 3 + L bytes, and the COM link sends each one as
// "BTX target L+1" followed by the L + 1 bytes behind the length byte.
//
// Bluetooth LE writes at most kBleWriteMax bytes at a time; from the start-up,
// configuration and running phases a Bluetooth LE batch never exceeds it: a
// record that does not fit what is left stays queued for a later call. The
// infrared records (45 and 48 bytes) cannot fit a write at all.
//
// All of it runs with proc_mutex held by the caller; the vibration slots are
// read and cleared under udp_mutex as well (proc_mutex first).
#include <cstdint>

struct INSTANCE_DATA;

// A buffer of this many bytes holds any batch Prepare_Commands makes.
constexpr int kCommandBatchMax = 128;
// Most bytes one Bluetooth LE write carries.
constexpr int kBleWriteMax = 20;
// Room the radio link gives the finger vibration record: the batch up to and
// including that record stays within this many bytes.
constexpr int kRadioVibroRoom = 64;
// Length of an infrared pattern.
constexpr int kIrPatternLen = 43;

// Fills buf (cap bytes) with the records to send this cycle and returns their
// length; 0 means nothing to send. *count (when count is set) becomes the
// number of answer blocks the records ask for; link mode 1 sends it with the
// records. Records that do not fit cap are left for a later call.
int Prepare_Commands(INSTANCE_DATA* inst, uint8_t* buf, int cap, int* count);

// Packs the pending finger patterns (slots 0 to 4) into one actuator program
// record [L][tag byte][program] of at most room bytes: tag byte 6 in the
// wired modes, 1 * 64 + 6 otherwise. A finger whose part does not fit, and
// the fingers after it, stay pending; the fingers packed are cleared.
// Returns the record length, 0 when no finger pattern is pending or none fits.
int Build_Vibro_Command(INSTANCE_DATA* inst, uint8_t* out, int room);

// The record for the wrist (which 0, slot 5, sub-device 2) or the shoulder
// (which 1, slot 6, sub-device 3): [L][sub-device * 64 + 6][program]. The
// slot is cleared once its record was written; a record that does not fit
// room leaves the slot pending. Returns the record length, 0 when nothing is
// pending, the record does not fit, or which is neither 0 nor 1.
int Build_Vibro_Request(INSTANCE_DATA* inst, uint8_t* out, int which, int room);

// The infrared pattern of index and the low 12 bits of code, kIrPatternLen
// bytes into out. Returns kIrPatternLen.
int Build_IR_Pattern(int index, int code, uint8_t* out);
