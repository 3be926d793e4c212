// macOS has no <malloc.h>: in code the Mac compiles, it is an error.
#error "<malloc.h> exists on Linux only"
