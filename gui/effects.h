#pragma once
// The glove's haptic effect library as the effect probe lists it: the
// index is the effect number a vibration button sends (0: no effect).
constexpr int kVibroEffectCount = 124;
extern const char* const kVibroEffects[kVibroEffectCount];
