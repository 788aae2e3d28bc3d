/*
 * Turns firmware files into upload commands and the device's answer lines back into numbers;
 * sending and receiving are left to the caller. Find_Firmware picks a file by its four header
 * bytes, fw_load_image checks the whole file and copies it into a zero-padded buffer, and
 * fw_make_record cuts that buffer into records which fw_record_hex spells out. The parsers take
 * one line each, return 0 on a mismatch and write their outputs after everything has been read, so
 * a failed call leaves them as they were.
 */
#include "firmware.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "device_line.h"
#include "like_mask.h"
#include "numtext.h"
#include "text.h"

namespace {

constexpr uint8_t kEndMark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr const char* kImageSuffix = ".bin";

// The lower byte comes first in the file: 02 01 reads as 0x0102 on any host, at any alignment.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Up to max_digits hex digits after optional blanks, as "%0Nx" reads them.
const char* read_hex(const char* p, int max_digits, uint64_t* out) {
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t v = 0;
  int n = 0;
  for (; n < max_digits && hex_digit(static_cast<unsigned char>(*p)) >= 0; ++n, ++p) {
    // Callers ask for at most 16 digits, so the shift drops none. Digits beyond max_digits are
    // left at p for the next read.
    v = (v << 4) | static_cast<uint64_t>(hex_digit(static_cast<unsigned char>(*p)));
  }
  if (n == 0) return nullptr;
  *out = v;
  return p;
}

// A decimal number after optional blanks, as "%d" reads it.
const char* read_int(const char* p, int* out) {
  while (*p == ' ' || *p == '\t') ++p;
  int32_t v = 0;
  if (read_leading_int(p, &v) != kNumOk) return nullptr;
  // read_leading_int gives back only the value, so the sign and the digits are stepped over here:
  // "-12 x" leaves p at " x".
  if (*p == '+' || *p == '-') ++p;
  while (*p >= '0' && *p <= '9') ++p;
  *out = v;
  return p;
}

// The next blank-separated word after p, as "%s" reads it: its start, with
// its length in *len; null when there is none.
const char* next_word(const char* p, size_t* len) {
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\t') ++n;
  *len = n;
  return n ? p : nullptr;
}

// "%s %d" of an answer: the first word and the number after it. Returns the
// text after the number, or null when either is missing.
const char* word_and_number(const char* answer, const char** word, size_t* len, int* number) {
  *word = next_word(answer, len);
  // For "PROG_RESP 3 4000" the word has length 9, the number is 3 and the result points at "
  // 4000".
  return *word ? read_int(*word + *len, number) : nullptr;
}

bool is_image_name(const std::string& name) {
  const size_t n = strlen(kImageSuffix);
  // The name must be longer than the suffix, so a file called just ".bin" is no image.
  return name.size() > n && text_equal_nocase(name.c_str() + name.size() - n, kImageSuffix);
}

}  // namespace

bool fw_device_type_ok(uint32_t type) {
  switch (type) {
    case kTypeWrist:
    case kTypeGlove:
    case kTypeCentral:
    case kTypeWristB:
    case kTypeCentralRaw:
    case kTypeGloveB:
    case kTypeCentralB:
      return true;
    default:
      return false;
  }
}

// The module type is that of the module receiving the records, not the one the image is for. A
// glove image (0x0005) therefore fits 0x0006 and 0x0106, which pass it on, and is refused for a
// 0x0005 module.
bool fw_image_fits(uint32_t image_type, uint32_t module_type) {
  switch (image_type) {
    case kTypeWrist:
      return module_type == kTypeWrist;
    case kTypeWristB:
      return module_type == kTypeWristB;
    case kTypeCentral:
    case kTypeCpld6:
      return module_type == kTypeCentral;
    case kTypeCentralRaw:
    case kTypeCpldRaw:
      return module_type == kTypeCentralRaw;
    case kTypeGlove:
      return module_type == kTypeCentral || module_type == kTypeCentralRaw;
    case kTypeCentralB:
    case kTypeGloveB:
    case kTypeBleStack:
      return module_type == kTypeCentralB;
    default:
      // Parts 0x0008 and 0x0009 among them: the flow looks for them, but no
      // module is known to take them, and flash written blind can leave a
      // module that never starts again.
      return false;
  }
}

uint32_t fw_address_base(uint32_t module_type) {
  // A glove image sent through a 0x0506 module gets 0x20000 too, as the base follows the receiving
  // module.
  return module_type == kTypeCentralB || module_type == kTypeGloveB ? 0x20000u : 0x10000u;
}

bool fw_needs_reset(uint32_t image_type) {
  return image_type == kTypeWrist || image_type == kTypeCentral || image_type == kTypeWristB ||
         image_type == kTypeCentralRaw || image_type == kTypeCentralB;
}

uint16_t fw_record_checksum(const uint8_t data[kRecordData]) {
  uint32_t sum = 0;
  for (int i = 0; i < kRecordData; i += 2) sum += le16(data + i);
  // The sum is cut to its low 16 bits: 32 words of 0xFFFF add up to 0x1FFFE0 and give 0xFFE0.
  return static_cast<uint16_t>(sum);
}

PROG_RECORD fw_make_record(const uint8_t* image, int size, int offset, uint32_t base) {
  PROG_RECORD r;
  if (offset >= 0 && offset < size) {
    // A 100-byte image has 36 bytes left at offset 64; the other 28 stay zero from the record's
    // initialiser and are covered by the checksum like the rest.
    const int n = size - offset < kRecordData ? size - offset : kRecordData;
    memcpy(r.data, image + offset, static_cast<size_t>(n));
  }
  r.address = base + static_cast<uint32_t>(offset);
  r.checksum = fw_record_checksum(r.data);
  return r;
}

void fw_record_hex(const PROG_RECORD& r, char* hex) {
  uint8_t bytes[kRecordSize];
  // The address goes out lowest byte first: 0x00010040 becomes the digits 40000100.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(r.address >> (8 * i));
  bytes[4] = static_cast<uint8_t>(r.checksum);
  bytes[5] = static_cast<uint8_t>(r.checksum >> 8);
  memcpy(bytes + 6, r.data, kRecordData);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < kRecordSize; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  hex[kRecordHex] = 0;
}

void fw_record_command(const PROG_RECORD& r, int p, char* command, size_t cap) {
  char hex[kRecordHex + 1];
  fw_record_hex(r, hex);
  format_text(command, cap, "PROG %d %s", p, hex);
}

void fw_glove_type_command(int p, uint32_t module_type, int t, char* command, size_t cap,
                           int* g) {
  const int gv = module_type == kTypeCentralB ? 1 : 0;
  if (g) *g = gv;
  // With t = 2 and gv = 0 the record starts 00 ff 00 00 01 02 01 02: address 0x0000FF00, checksum
  // 0x0201, then data whose single nonzero word is 0x0201, so the checksum holds without being
  // computed. A zero printed 124 wide (140 - 16) fills up the rest.
  const int data_zeros = kRecordHex - 16;  // after address, checksum and the data bytes 01 t
  format_text(command, cap, "prog %d 00ff%02x0001%02x01%02x%0*d", p, gv & 0xFF, t & 0xFF, t & 0xFF,
              data_zeros, 0);
}

int fw_parse_scan(const char* answer, int* position, uint32_t* header, FW_MODULE* module) {
  // The ten characters of "SCAN_RESP " are skipped without being compared, so the string must be
  // at least that long; callers match the word themselves.
  if (!answer || strlen(answer) < 10) return 0;
  int pos = 0;
  uint64_t v = 0, serial = 0;
  const char* p = read_int(answer + 10, &pos);
  if (!p || !(p = read_hex(p, 8, &v)) || !read_hex(p, 16, &serial)) return 0;
  // The field has the byte order of an image header: "02010600" is read as 0x02010600 and swapped
  // to 0x00060102, which is type 0x0006, version 0x0102. *header gets the unswapped value.
  const uint32_t swapped = __builtin_bswap32(static_cast<uint32_t>(v));
  *position = pos;
  *header = static_cast<uint32_t>(v);
  module->type = swapped >> 16;
  module->version = swapped & 0xFFFF;
  module->serial = serial;
  return 1;
}

int fw_parse_ati(const char* line, uint32_t* identity) {
  if (!line || !Check_Like_Mask("VORTA %", line)) return 0;
  uint64_t v = 0;
  // Unlike the SCAN field this number is not swapped: "VORTA 00060102" has type 0x0006 in its high
  // half.
  if (!read_hex(line + 6, 8, &v)) return 0;
  *identity = static_cast<uint32_t>(v);
  return 1;
}

int fw_record_acknowledged(const char* answer, int p, const char* hex) {
  const char* word = nullptr;
  size_t n = 0;
  int position = -1;
  const char* rest = answer ? word_and_number(answer, &word, &n, &position) : nullptr;
  if (!rest || position != p || n != 9 || strncmp(word, "PROG_RESP", n) != 0) return 0;
  size_t echo_len = 0;
  const char* echo = next_word(rest, &echo_len);
  // The lengths are compared first, so a shortened echo is no acknowledgement. The comparison
  // respects case, so hex must be the digits exactly as sent.
  return echo && echo_len == strlen(hex) && strncmp(echo, hex, echo_len) == 0 ? 1 : 0;
}

int fw_parse_apply(const char* answer, int* position, int* status) {
  const char* word = nullptr;
  size_t n = 0;
  int pos = -1, st = -1;
  const char* rest = answer ? word_and_number(answer, &word, &n, &pos) : nullptr;
  // The first word is not compared; a plain "OK" fails because no number follows it. Checking the
  // position is up to the caller.
  if (!rest || !read_int(rest, &st)) return 0;
  *position = pos;
  *status = st;
  return 1;
}

const char* fw_image_fault(const uint8_t* bytes, long size, uint32_t module_type) {
  // This must come first: the type and the end mark are read at places that exist only from four
  // bytes on.
  if (!bytes || size < 4) return "too short for a firmware image";  // no header, no end mark
  if (!fw_image_fits(le16(bytes + 2), module_type)) return "its type does not fit the module";
  if (size > kImageMax) return "larger than 120000 bytes";
  if (memcmp(bytes + size - 4, kEndMark, 4) != 0) return "no end mark FF FF FF FF";
  return nullptr;
}

int fw_image_ok(const uint8_t* bytes, long size, uint32_t module_type) {
  return fw_image_fault(bytes, size, module_type) ? 0 : 1;
}

int fw_read_header(const char* path, FW_HEADER* h) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  uint8_t b[4];
  const bool ok = fread(b, 1, 4, f) == 4;
  fclose(f);
  if (!ok) return 0;
  h->version = le16(b);
  h->type = le16(b + 2);
  return 1;
}

int fw_load_image(const char* path, uint32_t module_type, uint8_t* image, FW_HEADER* h,
                  int* size, const char** why) {
  const char* unused = nullptr;
  if (!why) why = &unused;
  FILE* f = fopen(path, "rb");
  if (!f) {
    *why = strerror(errno);
    return 0;
  }
  // One byte beyond the largest image tells a file that is too large.
  std::vector<uint8_t> bytes(kImageMax + 1);
  const size_t n = fread(bytes.data(), 1, bytes.size(), f);
  const bool failed = ferror(f) != 0;
  // errno is read before fclose, which may change it.
  if (failed) *why = strerror(errno);
  fclose(f);
  if (failed) return 0;
  *why = fw_image_fault(bytes.data(), static_cast<long>(n), module_type);
  if (*why) return 0;
  // The caller's buffer is touched only after all checks have passed, and n is then at most
  // kImageMax.
  memset(image, 0, kImageMax);
  memcpy(image, bytes.data(), n);
  h->version = le16(image);
  h->type = le16(image + 2);
  *size = static_cast<int>(n);
  return 1;
}

void fw_file_path(const UPDATER* u, const char* name, char* path, size_t cap) {
  // Find_Firmware falls back to "." in the same way, so a name it returns leads to the same file
  // here.
  const char* dir = u->firmware_dir && *u->firmware_dir ? u->firmware_dir : ".";
  format_text(path, cap, "%s/%s", dir, name);
}

uint32_t Find_Firmware(UPDATER* u, uint32_t type, uint32_t version, char* name) {
  namespace fs = std::filesystem;
  if (name) name[0] = 0;
  std::error_code ec;
  fs::directory_iterator it(u->firmware_dir && *u->firmware_dir ? u->firmware_dir : ".", ec);
  // The error_code forms throw nothing: a folder that cannot be opened or read on ends the search
  // as if it held no more files.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::error_code st;
    if (!is_image_name(file) || !it->is_regular_file(st)) continue;
    char path[kNameSize * 2];
    fw_file_path(u, file.c_str(), path, sizeof path);
    FW_HEADER h;
    if (!fw_read_header(path, &h) || h.type != type) continue;
    // Strictly above an unsigned version means at least 1, which leaves 0 free to say that nothing
    // was found. A file of equal version is skipped.
    if (h.version > version) {
      if (name) copy_text(name, kNameSize, file.c_str());
      return h.version;
    }
    updater_print(u, "found %s, skip version %04x\n", file.c_str(), h.version);
  }
  return 0;
}
