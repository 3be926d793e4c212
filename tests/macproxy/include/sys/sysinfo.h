// macOS has no <sys/sysinfo.h>: in code the Mac compiles, it is an error.
#error "<sys/sysinfo.h> exists on Linux only"
