// Keyword files and argument vectors: the input is read once as a keyword
// file (from memory) and once as an argument vector (one argument a line),
// each into freshly reset records (fuzz_records.h), which must then hold only
// bounded texts, finite numbers and valid link and radio state.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "fuzz_input.h"
#include "fuzz_records.h"
#include "instance_records.h"
#include "ipv4.h"
#include "motion_records.h"

namespace {

// Keywords that reach the file system ("debug_file" writes a file, "/ini="
// reads one) are blunted so the fuzzer never touches real files.
void blunt(std::string& text, const char* word, size_t at) {
  const size_t n = strlen(word);
  for (size_t i = 0; i + n <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, word, n) == 0) text[i + at] = '_';
  }
}

template <size_t N>
void check_text(const char (&t)[N]) {
  if (strnlen(t, N) >= N) __builtin_trap();
}

void check_instance(const INSTANCE_DATA* inst) {
  check_text(inst->name);
  check_text(inst->port_name);
  check_text(inst->mac_text);
  check_text(inst->mac_typed);
  check_text(inst->calibration_file);
  check_text(inst->calibration_path);
  check_text(inst->set_rf);
  check_text(inst->set_tm);
  check_text(inst->set_ch);
  check_text(inst->palm_order);
  check_text(inst->elbow_order);
  check_text(inst->shoulder_order);
  check_text(inst->ext_palm_order);
  if (!std::isfinite(inst->elbow_len) || !std::isfinite(inst->palm_len) ||
      !std::isfinite(inst->shoulder_len) || !std::isfinite(inst->min_frame_delay)) {
    __builtin_trap();
  }
  if (inst->link_count < 0 || inst->link_count > kMaxLinks) __builtin_trap();
  if (inst->channel < -1 || inst->channel2 < -1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Address keywords take host names; random ones must not reach the
  // resolver and the network.
  ipv4_name_lookups(false);
  // Every keyword is echoed on standard output; keep the run quiet and fast.
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;

  std::string text(reinterpret_cast<const char*>(data), size);
  blunt(text, "debug_file", 0);
  blunt(text, "ini=", 3);

  static Fuzz_Records records;
  {
    MOTION_DATA* motion = records.Fresh();
    std::string buf = text;
    FILE* f = buf.empty() ? nullptr : fmemopen(buf.data(), buf.size(), "r");
    if (f) {
      Load_Ini_Stream(f, "fuzz", motion->instance);
      fclose(f);
    }
    check_instance(motion->instance);
  }

  {
    MOTION_DATA* motion = records.Fresh();
    std::vector<std::unique_ptr<char[]>> args;
    args.push_back(exact_text(reinterpret_cast<const uint8_t*>("fuzz"), 4));
    size_t start = 0;
    while (start <= text.size() && args.size() < 64) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      args.push_back(exact_text(reinterpret_cast<const uint8_t*>(text.data() + start), end - start));
      start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.get());
    argv.push_back(nullptr);
    Load_Config(static_cast<int>(args.size()), argv.data(), motion->instance);
    check_instance(motion->instance);
  }
  return 0;
}
