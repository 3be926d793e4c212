// macOS has no <sys/signalfd.h>: in code the Mac compiles, it is an error.
#error "<sys/signalfd.h> exists on Linux only"
