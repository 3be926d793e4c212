// macOS has no <sys/prctl.h>: in code the Mac compiles, it is an error.
#error "<sys/prctl.h> exists on Linux only"
