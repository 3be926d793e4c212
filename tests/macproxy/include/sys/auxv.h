// macOS has no <sys/auxv.h>: in code the Mac compiles, it is an error.
#error "<sys/auxv.h> exists on Linux only"
