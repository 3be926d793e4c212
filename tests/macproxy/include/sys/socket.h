// <sys/socket.h> as macOS has it: glibc defines these flags even in POSIX mode, macOS
// does not (it has SO_NOSIGPIPE instead of MSG_NOSIGNAL, and fcntl for the others).
#pragma once
#include_next <sys/socket.h>
// glibc declares the MSG_ and SOCK_ flags as enumerators (each with a macro of its own
// name): the macros go and the names are poisoned, so a use is an error.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef MSG_CMSG_CLOEXEC
#undef MSG_MORE
#undef MSG_CONFIRM
#undef MSG_ERRQUEUE
#undef MSG_FASTOPEN
#undef MSG_ZEROCOPY
#undef MSG_WAITFORONE
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL accept4 recvmmsg sendmmsg
#pragma GCC poison MSG_CMSG_CLOEXEC MSG_MORE MSG_CONFIRM MSG_ERRQUEUE MSG_FASTOPEN MSG_ZEROCOPY MSG_WAITFORONE
// Linux's socket options and families (plain macros): taken away, so code may still
// test them with #ifdef.
#undef SO_PEERCRED
#undef SO_PASSCRED
#undef SO_BINDTODEVICE
#undef SO_PRIORITY
#undef SO_MARK
#undef SO_RCVBUFFORCE
#undef SO_SNDBUFFORCE
#undef SO_DOMAIN
#undef SO_PROTOCOL
#undef SCM_CREDENTIALS
#undef AF_NETLINK
#undef PF_NETLINK
#undef AF_PACKET
#undef PF_PACKET
#define SO_NOSIGPIPE 0x1022
