// macOS has no <sys/timerfd.h>: in code the Mac compiles, it is an error.
#error "<sys/timerfd.h> exists on Linux only"
