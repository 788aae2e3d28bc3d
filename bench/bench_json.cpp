/*
 * Times key lookups in a client command and the matching of text against "%" masks, on fixed
 * inputs, passing each result to DoNotOptimize so the calls stay in the loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "json_reader.h"
#include "like_mask.h"

namespace {

// A client command of the usual size, with the key read last near its end.
const char kClientMessage[] =
    R"({"type":"vibro","hand":"left","client":"127.0.0.1:53450","seq":1842,)"
    R"("slots":[{"finger":1,"level":80,"ms":120},{"finger":2,"level":60,"ms":90},)"
    R"({"finger":3,"level":40,"ms":60},{"finger":4,"level":20,"ms":30}],)"
    R"("pose":{"x":0.125,"y":-0.5,"z":1.75,"qw":1,"qx":0,"qy":0,"qz":0},)"
    R"("raw":0,"smooth":1,"time":1712345678123})";

// One iteration reads the message's last key and then its first, so the reported time is the sum
// of both lookups.
void BM_x_json(benchmark::State& state) {
  char value[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(x_json(kClientMessage, "\"time\"", value, 255));
    benchmark::DoNotOptimize(x_json(kClientMessage, "\"type\"", value, 255));
  }
  // sizeof counts the terminating zero, hence the minus one.
  state.SetLabel(std::to_string(sizeof kClientMessage - 1) + " bytes");
}
BENCHMARK(BM_x_json);

void BM_find_json_tag(benchmark::State& state) {
  static char dst[kJsonTagSize];
  for (auto _ : state) benchmark::DoNotOptimize(find_json_tag(kClientMessage, "slots:level", dst, "13"));
}
BENCHMARK(BM_find_json_tag);

// Tried literally, each "%" multiplies the splits of the text to try.
void BM_Check_Like_Mask_many_percent(benchmark::State& state) {
  // For argument 4 the mask is "%a%a%a%a%b"; the text has no "b", so no split can match and no
  // early success shortens the work.
  std::string mask;
  for (int i = 0; i < state.range(0); ++i) mask += "%a";
  mask += "%b";
  const std::string text(4000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Check_Like_Mask(mask.c_str(), text.c_str()));
}
BENCHMARK(BM_Check_Like_Mask_many_percent)->Arg(4)->Arg(32);

// The succeeding case: "RESP" stands inside the text, with characters on both sides for the two
// "%".
void BM_Check_Like_Mask_answer(benchmark::State& state) {
  const char text[] = "OK RESP 0C 01 4F 2A VORTA QX5";
  for (auto _ : state) benchmark::DoNotOptimize(Check_Like_Mask("%RESP%", text));
}
BENCHMARK(BM_Check_Like_Mask_answer);

}  // namespace
