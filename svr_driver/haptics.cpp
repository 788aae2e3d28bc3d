/*
 * Turns haptic requests and held gestures into vibration patterns in the engine's slots. A request
 * first goes through Match_Haptic_Binds, which only stores it in the fitting rules and sets their
 * state to 1; Play_Bind_Effect then plays such a rule and moves it to 2. Gestures take
 * Play_Input_Effect, which has to be called repeatedly, because one call plays at most one repeat.
 * Both paths write through write_slot.
 */
#include "haptics.h"

#include <cstdio>
#include <cstring>

#include "client_commands.h"
#include "clock.h"
#include "instance_records.h"
#include "locks.h"

namespace {

constexpr int kCommandSize = 5000;
constexpr float kDirectDurationBase = 10000;

// The sequencer reads the slots under udp_mutex.
void write_slot(INSTANCE_DATA* inst, int actuator, const uint8_t* pattern) {
  Udp_Guard udp;
  VIBRO_SLOT& slot = inst->vibro[actuator];
  memcpy(slot.pattern, pattern, sizeof slot.pattern);
  // Reset under the same lock as the pattern, so the sequencer never meets a new pattern with the
  // old one's hold and sent.
  slot.hold = 0;
  slot.sent = 0;
}

// Each "|"-separated segment is a vibration command's data object; a
// segment shorter than two characters ends the pattern.
void play_pattern(HAND_STATE* hand, const char* pattern, MOTION_DATA* m) {
  char command[kCommandSize];
  const char* p = pattern;
  while (true) {
    const char* bar = strchr(p, '|');
    const size_t len = bar ? static_cast<size_t>(bar - p) : strlen(p);
    if (len < 2) return;
    const int n = snprintf(command, sizeof command, "{\"dst\":\"%s\",\"type\":\"vibration\",\"data\":%.*s}",
                           hand->glove_address, static_cast<int>(len), p);
    VIBRO_CMD cmd;
    // A segment that overflows the buffer (snprintf then returns 5000 or more), does not parse or
    // names no slot is skipped; the segments after it still play.
    if (n > 0 && n < kCommandSize && Parse_Vibration(command, &cmd) && cmd.actuator >= 0 &&
        cmd.actuator < kVibroSlots) {
      write_slot(m->instance, cmd.actuator, cmd.pattern);
    }
    if (!bar) return;
    p = bar + 1;
  }
}

bool can_play(const HAND_STATE* hand, const MOTION_DATA* m, int effect) {
  return hand && m && m->instance && hand->glove_address[0] && effect >= 0 && effect < kHapticEffects;
}

}  // namespace

void Match_Haptic_Binds(HAND_STATE* hand, float amplitude, float duration, float frequency) {
  if (!hand) return;
  for (HAPTIC_BIND& r : hand->conf->haptic_binds) {
    if (r.effect < 0) continue;
    if (r.amplitude_min <= amplitude && amplitude < r.amplitude_max && r.duration_min <= duration &&
        duration < r.duration_max && r.frequency_min <= frequency && frequency < r.frequency_max) {
      r.state = 1;
      r.amplitude = amplitude;
      r.duration = duration;
      r.frequency = frequency;
    }
  }
}

void Play_Input_Effect(HAND_STATE* hand, GESTURE_COND* g, MOTION_DATA* m) {
  if (g->trigger_state == 0 || !can_play(hand, m, g->effect)) return;
  const HAPTIC_EFFECT& e = hand->conf->haptic_effects[g->effect];
  if (g->trigger_state == 1) {
    g->trigger_state = 2;
    g->repeats_left = e.repeats;
  }
  const int64_t now = static_cast<int64_t>(microtime());
  if (g->repeats_left < 1 || now < g->next_play_time) return;
  --g->repeats_left;
  // Counted from this play, not from the planned time: a late call shifts the remaining repeats
  // instead of bunching them.
  g->next_play_time = now + e.interval;
  play_pattern(hand, e.pattern, m);
}

void Play_Bind_Effect(HAND_STATE* hand, HAPTIC_BIND* rule, MOTION_DATA* m) {
  if (rule->state != 1 || !can_play(hand, m, rule->effect)) return;
  // Set only after can_play, so a rule matched while the glove has no address stays pending for a
  // later call.
  rule->state = 2;
  if (rule->effect > 0) {
    play_pattern(hand, hand->conf->haptic_effects[rule->effect].pattern, m);
    return;
  }
  // Effect 0 takes the actuator from the duration: 10003 gives actuator 3.
  const float index = rule->duration - kDirectDurationBase;
  // The integer part, as a cast takes it: 9999.5 still names actuator 0.
  if (!(index > -1 && index < kVibroSlots)) return;
  if (!(rule->amplitude >= 1 && rule->amplitude < 127)) return;
  uint8_t pattern[kVibroPatternLen] = {};
  pattern[0] = static_cast<uint8_t>(rule->amplitude);
  write_slot(m->instance, static_cast<int>(index), pattern);
}
