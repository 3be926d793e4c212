// macOS has no <sys/epoll.h>: in code the Mac compiles, it is an error.
#error "<sys/epoll.h> exists on Linux only"
