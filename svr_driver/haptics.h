#pragma once
// Haptic requests of VR applications matched against the bind rules, and the
// effects of rules and gestures played into the engine's vibration slots.
#include "hand_state.h"

// Marks every rule whose half-open ranges hold the request.
void Match_Haptic_Binds(HAND_STATE* hand, float amplitude, float duration, float frequency);
// Plays a triggered gesture's effect: repeat count times, an interval apart,
// while the gesture stays held.
void Play_Input_Effect(HAND_STATE* hand, GESTURE_COND* g, MOTION_DATA* m);
// Plays a matched rule once; effect 0 drives one actuator from the request.
void Play_Bind_Effect(HAND_STATE* hand, HAPTIC_BIND* rule, MOTION_DATA* m);
