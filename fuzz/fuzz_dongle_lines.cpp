// Device bytes through the dongle protocol's readers: both line readers, both
// answer readers, the "BRX" parser and block readers, and the "RB" block
// reader. The device is a fake stream over the input on the settable clock;
// an odd-length input ends in a failed read instead of silence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clock.h"
#include "dongle_protocol.h"
#include "fuzz_device.h"
#include "fuzz_input.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

int count_lines(void*, const char*, int len) {
  check(len > 0 && len <= kDongleLineMax);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!clock_is_fake()) clock_use_fake(13'000'000'000'000'000ull);
  Fuzz_Device in;
  // Exact-size heap buffers, so a write past them is caught.
  std::unique_ptr<char[]> line(new char[kDongleLineMax + 1]);
  std::vector<uint8_t> record(1024);

  // Engine and COM link: lines, with each "BRX" line's block read after it.
  {
    DONGLE_STREAM s = fuzz_device_stream(&in, data, size);
    for (int guard = 0; guard < 100000; ++guard) {
      const int r = dongle_read_line(&s, line.get(), kDongleLineMax + 1, 15);
      if (r <= 0) break;
      check(r <= kDongleLineMax);
      dongle_end_line(line.get());
      const int n = dongle_read_brx_record(&s, line.get(), record.data(),
                                           static_cast<int>(record.size()));
      if (n > 0) check(n >= 3 && n <= kDongleRecordBytesMax + 2 && record[1] + 3 == n);
      if (n == kDongleFailed) break;
    }
  }
  // Connector: a block straight into a small buffer.
  {
    DONGLE_STREAM s = fuzz_device_stream(&in, data, size);
    if (dongle_read_line(&s, line.get(), kDongleLineMax + 1, 50) > 0) {
      std::vector<uint8_t> small(16);
      int a = -7;
      const int n = dongle_read_brx_bytes(&s, line.get(), &a, small.data(), 16);
      if (n > 0) check(n <= 16 && a >= 0 && a <= 255);
    }
    dongle_read_rb_block(&s, record.data(), 64);
  }
  // Updater: lines until two silent reads in a row.
  {
    DONGLE_STREAM s = fuzz_device_stream(&in, data, size);
    int silent = 0;
    for (int guard = 0; guard < 100000 && silent < 2; ++guard) {
      const int r = dongle_read_line_lf(&s, line.get(), kDongleLineMax + 1);
      if (r < 0) break;
      check(r <= kDongleLineMax);
      silent = r == 0 ? silent + 1 : 0;
      dongle_end_line_updater(line.get(), "SCAN 1");
    }
  }
  // Answers.
  {
    DONGLE_STREAM s = fuzz_device_stream(&in, data, size);
    dongle_read_answer(&s, 200, 10000, count_lines, nullptr);
    s = fuzz_device_stream(&in, data, size);
    dongle_command_updater(&s, "PROG 1 00", 3, line.get(), kDongleLineMax + 1);
  }
  // The parser on the input as one line.
  {
    const std::unique_ptr<char[]> text = exact_text(data, size);
    int a = 0, n = 0;
    dongle_parse_brx(text.get(), &a, &n);
  }
  return 0;
}
