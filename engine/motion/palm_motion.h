#pragma once
// Two small signal tools fed once per frame with the central sensor's linear
// acceleration in the world frame:
// - the oscillation detector, which correlates a signal with a sine and a
//   cosine of one frequency over a sliding window of one period and reports
//   that component's amplitude and phase, tracking its peak;
// - the palm motion, which integrates the acceleration into a velocity and a
//   position while the hand moves and lets the position fade back at rest.
//
// Per frame, in this order: Add_Osc_Sample, Get_Osc_Amplitude,
// Get_Osc_Phase, then Update_Palm_Motion. Both take their time from
// microtime(); neither allocates.
#include "motion_records.h"

// Bound on a detector sample, m/s^2 (about 100,000 g, beyond any sensor).
constexpr double kOscValueLimit = 1.0e6;

// Adds one sample, taken now, and expires the samples older than one period
// plus 10 ms of detector time. Detector time advances by the time since the
// previous sample, at most 1 s per sample (a clock that went back counts as
// 1 s). The window never holds more than kOscPoolSamples samples: while the
// clock stands still nothing expires by time, so each sample beyond that
// pushes out the oldest. A detector whose frequency is not above 0 expires
// by that bound only. A value that is not finite is ignored; the others are
// limited to +-kOscValueLimit so the running sums stay finite.
void Add_Osc_Sample(OSC_DETECTOR* d, double value);

// The amplitude of the detector's frequency, updated once the window spans
// more than three quarters of a period, otherwise the previous one; sets
// amplitude_change to the change this call made.
double Get_Osc_Amplitude(OSC_DETECTOR* d);

// The magnitude of the signal's current phase at the detector's frequency,
// radians in 0 .. pi (0 for an empty window); also moves the running peak
// when the amplitude rose above it.
double Get_Osc_Phase(OSC_DETECTOR* d);

// accel: world linear acceleration, m/s^2; dt: frame interval, seconds,
// taken within 0 .. 1 s. A movement starts above 5 m/s^2 and ends below it
// once it is 100 ms old; at rest the position fades by max(0, 1 - dt / 0.1)
// per frame, so it shrinks towards zero and never changes sign. A call with
// a non-finite acceleration or dt changes nothing but the time stamp.
void Update_Palm_Motion(PALM_MOTION* p, const S_VECT* accel, float dt);
