#pragma once
// The glove frame codec: every link hands each frame the glove sent to
// process_rx, which walks its tagged records, decodes the sensor records into
// a SENSOR_FRAME, updates the instance state that the other records carry
// (module identities, acknowledgements, battery), turns the glove's running
// counters and sums into differences against the last accepted frame, drops
// or resynchronises frames whose counters jumped, and hands each accepted
// frame to the per-frame pipeline.
//
// Record headers depend on the link:
//   radio dongle (link mode 0) and Bluetooth LE (3): [L][tag byte][L bytes],
//     module index in bits 6-7 of the tag byte;
//   wired USB device (1) and direct COM port (2): [d][L][tag byte][L bytes],
//     module index wired_devices - d.
// The tag is bits 0-5 of the tag byte.
//
// References. The glove's counters and sums run from its switch-on, so the
// first record of each sensor after the instance starts, after a link
// session starts (Reset_Link_Session) and after that sensor restarted only
// becomes its reference: it adds no samples and no turn, and the next record
// is differenced against it. A finger sensor counts as restarted when its
// counter moved 100 or more either way in a frame without a central record
// (with one, the central record's own jump rule drops the frame); an arm
// module when its counter moved more than 100. After a gap (gap_frames set
// by the link: frames it sent that went unanswered) the first frame whose
// counters the decoder cannot bridge becomes the reference at once, without
// the run of dropped frames a jump otherwise starts; one it can bridge is
// taken as one step, so the motion over the gap is kept.
//
// The caller holds proc_mutex; the pipeline runs inside process_rx, on the
// caller's thread. A vibration acknowledgement clears the vibration slots
// under udp_mutex, taken here. Nothing here allocates.
#include <cstdint>

struct INSTANCE_DATA;
struct SENSOR_FRAME;

// Frames longer than this are read as their first kFrameMax - 1 bytes.
constexpr unsigned kFrameMax = 1024;

// Record tags the glove sends.
constexpr int kTagScanResp = 5;
constexpr int kTagAck = 7;
constexpr int kTagArm = 12;
constexpr int kTagCentral = 13;
constexpr int kTagFinger0 = 14;  // finger sensors 0 to 5: tags 14 to 19
constexpr int kTagGlove = 22;
constexpr int kTagBattery = 24;
constexpr int kTagIrAck = 37;

// Bits of INSTANCE_DATA::frame_refs: the sensors the reference holds.
constexpr uint16_t kRefCentral = 1u << 0;
constexpr uint16_t kRefFinger0 = 1u << 1;  // finger sensor j: kRefFinger0 << j
constexpr uint16_t kRefArm0 = 1u << 7;     // arm sample a: kRefArm0 << a

// The sensor slot (2 to 7) that finger sensor j (0 to 5, the order of the
// finger records) fills; the last four run the other way on a left hand.
int finger_slot(const INSTANCE_DATA* inst, int sensor);

// Decodes one received frame of len bytes (data may be null when len is 0).
void process_rx(INSTANCE_DATA* inst, const uint8_t* data, unsigned len);

// A scan response of module (0 to 3) with len payload bytes: module version
// and identifier, finger chip kinds (module 0) or the central record form
// (module 1), and the module discovery of the command sequencer. Any other
// module number is ignored.
void Process_Scan_Resp(INSTANCE_DATA* inst, unsigned len, const uint8_t* payload, int module);

// Decode a central record (24 bytes) or a full-glove record (126 bytes) into
// f; form is chip_kind[0]: 0 the quaternion form, anything else the raw form.
void Decode_Central_Packet(SENSOR_FRAME* f, const uint8_t* payload, uint8_t form);
void Decode_Glove_Packet(SENSOR_FRAME* f, const uint8_t* payload, uint8_t form);

// Check byte of an outgoing binary packet of n bytes: byte 6 becomes the XOR
// of all n bytes, byte 6 itself taken as 0. Packets shorter than 7 bytes have
// no check byte and are left as they are.
void set_xor_checksum(uint8_t* buf, int n);
