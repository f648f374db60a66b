#pragma once

#include <cstdint>

// The cached clock: whole seconds since the epoch, refreshed once per turn of the
// main loop so that every reader within a turn sees the same second.

// Returns the cached value without reading the wall clock; 0 until first set.
int32_t get_current_time();

// Reads the wall clock (through currenttime_wallclock), stores and returns it.
int32_t set_current_time();

// The one seam through which the program reads the wall clock: time(), unless a
// test has fixed it with currenttime_override.
int32_t currenttime_wallclock();

// Tests only: makes the wall clock read `seconds` from now on; 0 returns to time().
void currenttime_override(int32_t seconds);

// Milliseconds of a clock that only moves forward (not the wall clock), for
// durations such as a web server's time to answer; read afresh on each call.
int64_t currenttime_monotonic_ms();
