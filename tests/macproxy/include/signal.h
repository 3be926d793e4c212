// <signal.h> as macOS has it: no real-time signal queue.
#pragma once
#include_next <signal.h>
#pragma GCC poison sigtimedwait sigwaitinfo sigqueue
