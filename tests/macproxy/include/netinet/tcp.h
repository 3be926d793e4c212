// <netinet/tcp.h> as macOS 14 has it (xnu's bsd/netinet/tcp.h): the keep-alive idle
// time is TCP_KEEPALIVE (Linux: TCP_KEEPIDLE); TCP_KEEPINTVL and TCP_KEEPCNT exist with
// the Mac's own values; the level is IPPROTO_TCP (no SOL_TCP); no TCP_USER_TIMEOUT, no
// TCP_INFO / struct tcp_info (TCP_CONNECTION_INFO instead), and none of Linux's other
// options. Constants are taken away rather than poisoned: code may test them with #ifdef.
#pragma once
#include_next <netinet/tcp.h>
#pragma GCC poison tcp_info
#undef SOL_TCP
#undef TCP_KEEPIDLE
#undef TCP_USER_TIMEOUT
#undef TCP_INFO
#undef TCP_CORK
#undef TCP_QUICKACK
#undef TCP_CONGESTION
#undef TCP_DEFER_ACCEPT
#undef TCP_SYNCNT
#undef TCP_LINGER2
#undef TCP_WINDOW_CLAMP
#undef TCP_FASTOPEN_CONNECT
#undef TCP_KEEPINTVL
#undef TCP_KEEPCNT
#undef TCP_FASTOPEN
#define TCP_KEEPALIVE 0x10
#define TCP_CONNECTIONTIMEOUT 0x20
#define TCP_KEEPINTVL 0x101
#define TCP_KEEPCNT 0x102
#define TCP_FASTOPEN 0x105
