// The process information calls of macOS (libproc.h) as documented in Apple's
// proc_pidpath(3) and proc_listchildpids, for the proxy compile on Linux.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)

#ifdef __cplusplus
extern "C" {
#endif
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_listchildpids(pid_t ppid, void* buffer, int buffersize);
int proc_name(int pid, void* buffer, uint32_t buffersize);
#ifdef __cplusplus
}
#endif
