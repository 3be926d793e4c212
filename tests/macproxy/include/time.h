// <time.h> as macOS has it: no CLOCK_BOOTTIME nor Linux's other clocks, no
// clock_nanosleep, and no POSIX per-process timers (timer_create and the rest; a
// dispatch source is the Mac's timer).
#pragma once
#include_next <time.h>
#undef CLOCK_BOOTTIME
#undef CLOCK_BOOTTIME_ALARM
#undef CLOCK_REALTIME_ALARM
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_TAI
#pragma GCC poison clock_nanosleep timer_create timer_delete timer_settime timer_gettime timer_getoverrun
