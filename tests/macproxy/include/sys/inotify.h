// macOS has no <sys/inotify.h>: in code the Mac compiles, it is an error.
#error "<sys/inotify.h> exists on Linux only"
