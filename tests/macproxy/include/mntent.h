// macOS has no <mntent.h>: in code the Mac compiles, it is an error.
#error "<mntent.h> exists on Linux only"
