// <time.h> as macOS has it: no CLOCK_BOOTTIME.
#pragma once
#include_next <time.h>
#undef CLOCK_BOOTTIME
