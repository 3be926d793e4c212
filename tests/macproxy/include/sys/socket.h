// <sys/socket.h> as macOS has it: glibc defines these flags even in POSIX mode, macOS
// does not (it has SO_NOSIGPIPE instead of MSG_NOSIGNAL, and fcntl for the others).
#pragma once
#include_next <sys/socket.h>
// glibc declares them as enumerators (each with a macro of its own name): the macros go
// and the names are poisoned, so a use is an error.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL accept4 recvmmsg sendmmsg
#define SO_NOSIGPIPE 0x1022
