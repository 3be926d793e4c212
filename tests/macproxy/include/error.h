// macOS has no <error.h> (GNU's error()): in code the Mac compiles, it is an error.
#error "<error.h> exists on Linux only"
