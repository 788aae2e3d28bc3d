// A firmware image file as the updater reads it: the file reader and its
// checks against every module type, and for an accepted image every upload
// record it becomes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// The name is built on the first call and kept; the process id in it keeps fuzzing processes
// running side by side off each other's file.
const char* file_path() {
  static char path[64];
  if (!path[0]) {
    snprintf(path, sizeof path, "/tmp/qx5_fuzz_firmware_%d.bin", static_cast<int>(getpid()));
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(file_path(), "wb");
  if (!f) return 0;
  const bool written = fwrite(data, 1, size, f) == size;
  fclose(f);
  // After a short write the file would differ from data, and the comparisons below would fail
  // without the reader being wrong.
  if (!written) {
    unlink(file_path());
    return 0;
  }

  static std::vector<uint8_t> image(kImageMax);
  const uint32_t modules[] = {0x0003, 0x0005, 0x0006, 0x0103, 0x0106, 0x0505, 0x0506, 0xFFFF};
  for (const uint32_t m : modules) {
    FW_HEADER h;
    int n = -1;
    const int ok = fw_load_image(file_path(), m, image.data(), &h, &n);
    // Refusals must agree too, so this comes before the skip.
    check(ok == fw_image_ok(data, static_cast<long>(size), m));
    if (!ok) continue;
    check(n == static_cast<int>(size) && n >= 4 && n <= kImageMax && fw_image_fits(h.type, m));
    char command[kRecordCommandSize];
    char hex[kRecordHex + 1];
    // The last record may have fewer than kRecordData image bytes left, yet its hex must still be
    // full length.
    for (int offset = 0; offset < n; offset += kRecordData) {
      const PROG_RECORD r = fw_make_record(image.data(), n, offset, fw_address_base(m));
      check(r.checksum == fw_record_checksum(r.data));
      fw_record_hex(r, hex);
      check(strlen(hex) == kRecordHex);
      fw_record_command(r, 4, command, sizeof command);
      char answer[kRecordCommandSize + 16];
      // Echoes the record's own hex under the same number 4, so it must count as acknowledged.
      snprintf(answer, sizeof answer, "PROG_RESP 4 %s", hex);
      check(fw_record_acknowledged(answer, 4, hex) == 1);
    }
  }
  FW_HEADER h;
  // Only the length decides here: 3 bytes must give 0 and 4 bytes 1, even if every module refused
  // the image.
  check(fw_read_header(file_path(), &h) == (size >= 4 ? 1 : 0));
  unlink(file_path());
  return 0;
}
