#pragma once
// Link mode 1: a wired glove whose USB device the connector serves, reached
// over the connector's UDP service. Each connector link has a command socket
// for text commands ("LIST", "SCAN n", "DEVICE n", "POWER n 9f") and a frame
// socket for byte datagrams: the sequencer's items go out as one datagram
// [0][2][slot][count][items] and the device's answers come back the same
// way, for the frame decoder.
//
// Run_USB_Link runs on the host thread and starts Thread_QX5_UDP_connect,
// which sends the state message and purges silent clients meanwhile; the
// loop stops that thread and waits for it before it returns.
#include <cstddef>
#include <cstdint>

struct INSTANCE_DATA;

// Largest datagram taken from the connector (one more byte is refused).
constexpr int kLinkDatagramMax = 69998;
// Wait for a frame answer.
constexpr int kFrameAnswerUs = 30000;
// How long Run_USB_Link waits for its state thread to end.
constexpr int kStateThreadStopMs = 2000;

// The link loop of link mode 1; returns when end_request or the stop flag
// is set.
void Run_USB_Link(INSTANCE_DATA* inst);
// The state thread; arg is what Run_USB_Link hands it (usb_link.cpp).
void Thread_QX5_UDP_connect(void* arg);

// Sends a text command on link i and waits up to timeout_ms for the answer,
// which replaces the command in cmd (cap bytes; zero-separated lines). The
// answer length when its last non-empty line is "OK" or holds "RESP", else 0.
int Exec_Link_Command(INSTANCE_DATA* inst, char* cmd, int cap, int timeout_ms, int i);
// One datagram on link i's command socket within timeout_us: its length, 0
// at time-out.
int Receive_Link(INSTANCE_DATA* inst, int i, int64_t timeout_us);
// One datagram on any link's frame socket within timeout_us: its length, 0
// when none came.
int Receive_Links(INSTANCE_DATA* inst, int64_t timeout_us);
// Picks link i's device slot from the connector's LIST; 1 when it has one.
int Select_Link_Slot(INSTANCE_DATA* inst, int i);
// Finds the glove module on the wired device; 1 when found and its address
// stored.
int Resolve_MAC_Via_USB(INSTANCE_DATA* inst);
// Sends the sequencer's items (count answers asked for) to the device; the
// send's result, 0 when no link has a device slot.
int Send_Frame_UDP(INSTANCE_DATA* inst, const uint8_t* buf, int len, int count);

// The answers of the wired device's commands, free of sockets.

// The device slot a LIST answer (len bytes of zero-separated "%d %04x"
// lines) gives the link that wants fitting device number `wanted` (kinds 3
// and 259 fit): that one, or the last fitting one when there are fewer; -1
// when none fits.
int Parse_List_Answer(const char* answer, int len, int wanted);
// Whether a command's answer (len bytes of zero-separated lines) says it
// worked: its last non-empty line is "OK" or holds "RESP".
bool Command_Answer_Ok(const char* answer, int len);
// "SCAN_RESP n word id": the module number, the 32-bit module word and the
// 64-bit id, all read within the line. False when a field is missing.
bool Parse_Scan_Answer(const char* line, int32_t* module, uint32_t* word, uint64_t* id);
// "DEVICE_RESP level vb vp hand": the voltages in mV and the hand.
bool Parse_Device_Answer(const char* line, double* v_battery, double* v_power, int32_t* hand);
