#include "currenttime.h"

#include <ctime>

static int32_t current_time;    // the cached clock; event thread only
static int32_t wallclock_fixed; // tests: the wall clock reads this when non-zero

int32_t get_current_time() { return current_time; }

int32_t set_current_time()
{
    current_time = currenttime_wallclock();
    return current_time;
}

int32_t currenttime_wallclock()
{
    if (wallclock_fixed != 0)
        return wallclock_fixed;
    return static_cast<int32_t>(time(nullptr));
}

void currenttime_override(int32_t seconds) { wallclock_fixed = seconds; }

int64_t currenttime_monotonic_ms()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
