// macOS has no <sys/sysmacros.h>: in code the Mac compiles, it is an error.
#error "<sys/sysmacros.h> exists on Linux only"
