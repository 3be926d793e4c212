// macOS has no <sys/vfs.h> (statfs is in <sys/mount.h>): in code the Mac compiles, it is an error.
#error "<sys/vfs.h> exists on Linux only"
