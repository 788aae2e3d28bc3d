#pragma once
// Firmware image files, the upload record and its text form, the glove-type
// record, the module answers ("ATI", "SCAN") and the rules that match image
// files to modules.
//
// Image file: version (uint16 LE), module type (uint16 LE), firmware bytes,
// end mark FF FF FF FF; at most kImageMax bytes, all of it uploaded.
// Upload record: target address (uint32 LE), checksum (uint16 LE: the sum
// of the 32 LE words of the data), 64 data bytes; sent as "PROG %d" and the
// 70 bytes as 140 upper-case hex digits.
#include <cstddef>
#include <cstdint>

#include "updater.h"

constexpr int kImageMax = 120000;
constexpr int kRecordData = 64;
constexpr int kRecordSize = 70;
constexpr int kRecordHex = 2 * kRecordSize;
// "PROG " or "prog ", a position, a blank, the hex digits and room to spare.
constexpr int kRecordCommandSize = kRecordHex + 32;

struct FW_HEADER {
  uint16_t version = 0;
  uint16_t type = 0;
};

struct PROG_RECORD {
  uint32_t address = 0;
  uint16_t checksum = 0;
  uint8_t data[kRecordData] = {};
};

// Module and image types.
enum : uint32_t {
  kTypeWrist = 0x0003,
  kTypeGlove = 0x0005,
  kTypeCentral = 0x0006,
  kTypeCpld6 = 0x0007,
  kTypeCpld6b = 0x0008,
  kTypeCpld3 = 0x0009,
  kTypeBleStack = 0x000B,
  kTypeWristB = 0x0103,
  kTypeCentralRaw = 0x0106,
  kTypeCpldRaw = 0x0107,
  kTypeGloveB = 0x0505,
  kTypeCentralB = 0x0506,
};

// Whether "ATI" reported a device the updater serves (type = identity >> 16).
bool fw_device_type_ok(uint32_t type);
// Whether an image of image_type may go to a module of module_type.
bool fw_image_fits(uint32_t image_type, uint32_t module_type);
// The address base of uploads to a module of that type.
uint32_t fw_address_base(uint32_t module_type);
// Whether an image of that type restarts its module after activation.
bool fw_needs_reset(uint32_t image_type);

// The checksum of a record's data field.
uint16_t fw_record_checksum(const uint8_t data[kRecordData]);
// The record at offset in image (size bytes): up to 64 bytes, the rest zero.
PROG_RECORD fw_make_record(const uint8_t* image, int size, int offset, uint32_t base);
// The 70 bytes as 140 upper-case hex digits and a NUL (hex holds kRecordHex + 1).
void fw_record_hex(const PROG_RECORD& r, char* hex);
// "PROG %d %s" for chain position p.
void fw_record_command(const PROG_RECORD& r, int p, char* command, size_t cap);
// The glove-type record for chain position p of a module of module_type,
// glove type t (0 none, 1 left, 2 right, 3 manga). *g gets 1 for a module of
// type 0x506, else 0.
void fw_glove_type_command(int p, uint32_t module_type, int t, char* command, size_t cap, int* g);

// A "SCAN_RESP" answer, read from its tenth character: position, header
// field (byte-swapped: type in the high 16 bits, version in the low) and
// serial. 1 when all three were read, 0 when not.
int fw_parse_scan(const char* answer, int* position, uint32_t* header, FW_MODULE* module);
// The identity of an "ATI" line matching "VORTA %": 1 with *identity set,
// 0 when the line is no identity line or has no hex digits at its place.
int fw_parse_ati(const char* line, uint32_t* identity);

// Whether a "PROG" answer acknowledges the record: "%s %d %s" with exactly
// the word "PROG_RESP", the position p and the hex digits that were sent.
int fw_record_acknowledged(const char* answer, int p, const char* hex);
// An "APPLY" answer "%s %d %d": 1 with the position and the status read, 0
// when the answer does not carry them (a plain "OK"); nothing is set then.
int fw_parse_apply(const char* answer, int* position, int* status);

// Image checks against the target module, in order: type fit, size, end mark.
// bytes is the whole file (size bytes). 1 when all pass.
int fw_image_ok(const uint8_t* bytes, long size, uint32_t module_type);
// The first check the image fails, as a few words, or null when it passes.
const char* fw_image_fault(const uint8_t* bytes, long size, uint32_t module_type);
// Reads the header of an image file; 0 when it has fewer than four bytes or
// cannot be read.
int fw_read_header(const char* path, FW_HEADER* h);

// The first "*.bin" file (in directory order) in u->firmware_dir whose type
// is type and whose version is above version: its version with its name
// copied into name (kNameSize bytes), or 0. Older files are announced with
// "found %s, skip version %04x".
uint32_t Find_Firmware(UPDATER* u, uint32_t type, uint32_t version, char* name);
// The path of a firmware file found by Find_Firmware.
void fw_file_path(const UPDATER* u, const char* name, char* path, size_t cap);
// Reads an image file for the module type into image (kImageMax bytes,
// zeroed beyond the file): 1 with *h and *size set when the file passes the
// image checks, 0 when it cannot be read or fails one (*why, when given,
// then says which).
int fw_load_image(const char* path, uint32_t module_type, uint8_t* image, FW_HEADER* h, int* size,
                  const char** why = nullptr);
