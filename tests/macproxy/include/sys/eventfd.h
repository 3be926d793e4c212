// macOS has no <sys/eventfd.h>: in code the Mac compiles, it is an error.
#error "<sys/eventfd.h> exists on Linux only"
