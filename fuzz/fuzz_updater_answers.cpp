// The device's answers as the firmware updater reads them: the answer
// parsers on the input as one line, and the updater's identification and
// chain scan and one command over a device that sends the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clock.h"
#include "device_line.h"
#include "firmware.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "update_flow.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!clock_is_fake()) clock_use_fake(13'000'000'000'000'000ull);
  {
    const std::unique_ptr<char[]> text = exact_text(data, size);
    int position = -1, status = -1;
    uint32_t header = 0, identity = 0;
    FW_MODULE m;
    if (fw_parse_scan(text.get(), &position, &header, &m)) {
      check(m.type <= 0xFFFF && m.version <= 0xFFFF);
    }
    fw_parse_ati(text.get(), &identity);
    fw_parse_apply(text.get(), &position, &status);
    fw_record_acknowledged(text.get(), 1, "00");
  }
  static FILE* sink = fopen("/dev/null", "w");
  Fuzz_Device in;
  UPDATER u;
  u.out = sink;
  u.limits.chain_tries = 2;
  u.limits.ident_reads = 20;
  u.stream = fuzz_device_stream(&in, data, size);
  uint32_t identity = 0;
  Identify_Device(&u, &identity);
  Scan_Chain(&u);
  check(u.module_count >= 0 && u.module_count <= kChainPositions);
  u.stream = fuzz_device_stream(&in, data, size);
  char answer[kAnswerSize];
  Send_Dongle_Command(&u, "PROG 1 00", answer, 3);
  check(strlen(answer) <= kDongleLineMax);
  return 0;
}
