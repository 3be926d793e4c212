// macOS has no <gnu/libc-version.h>: in code the Mac compiles, it is an error.
#error "<gnu/libc-version.h> exists on Linux only"
