// macOS has no <shadow.h>: in code the Mac compiles, it is an error.
#error "<shadow.h> exists on Linux only"
