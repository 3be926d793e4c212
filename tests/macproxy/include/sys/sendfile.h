// macOS has no <sys/sendfile.h>: in code the Mac compiles, it is an error.
#error "<sys/sendfile.h> exists on Linux only"
