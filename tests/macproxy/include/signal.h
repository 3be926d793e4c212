// <signal.h> as macOS has it: no real-time signals or their queue, and none of Linux's
// own signals.
#pragma once
#include_next <signal.h>
#pragma GCC poison sigtimedwait sigwaitinfo sigqueue
#undef SIGRTMIN
#undef SIGRTMAX
#undef SIGPWR
#undef SIGSTKFLT
#undef SIGPOLL
