#pragma once
// One pair of records (motion and instance) that a fuzz target reuses for
// every input: building them afresh (over 700 kB) cost more than running the
// input. Before each input Reset_Records puts them back, and the harness
// checks that nothing of the input before is left: their bytes must equal
// those of a pristine pair reset the same way, but for the two pointers that
// link each pair.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instance_records.h"
#include "motion_records.h"

class Fuzz_Records {
 public:
  Fuzz_Records() {
    Reset_Records(&pristine_);
    Reset_Records(&used_);
  }

  // The records, reset and checked.
  MOTION_DATA* Fresh() {
    Reset_Records(&used_);
    INSTANCE_DATA* inst = used_.instance;
    // Compare with the pristine pair's links in place, then put ours back.
    used_.instance = pristine_.instance;
    inst->motion = &pristine_;
    const long motion_at = first_difference(&used_, &pristine_, sizeof used_);
    const long instance_at = first_difference(inst, pristine_.instance, sizeof *inst);
    used_.instance = inst;
    inst->motion = &used_;
    if (motion_at >= 0 || instance_at >= 0) {
      fprintf(stderr, "records not reset: motion byte %ld, instance byte %ld differ\n", motion_at,
              instance_at);
      abort();
    }
    return &used_;
  }

 private:
  static long first_difference(const void* a, const void* b, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    if (memcmp(p, q, n) == 0) return -1;
    size_t i = 0;
    while (p[i] == q[i]) ++i;
    return static_cast<long>(i);
  }

  MOTION_DATA pristine_;
  MOTION_DATA used_;
};
