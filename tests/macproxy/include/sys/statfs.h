// macOS has no <sys/statfs.h> (statfs is in <sys/mount.h>): in code the Mac compiles, it is an error.
#error "<sys/statfs.h> exists on Linux only"
