// The process information calls of macOS (libproc.h) as documented in Apple's
// proc_pidpath(3) and proc_listchildpids, for the proxy compile on Linux.
#pragma once
#include <stdint.h>
#include <sys/types.h>
#include <sys/proc_info.h>

#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)

#ifdef __cplusplus
extern "C" {
#endif
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_listchildpids(pid_t ppid, void* buffer, int buffersize);
int proc_name(int pid, void* buffer, uint32_t buffersize);
// proc_pidinfo and proc_pidfdinfo as xnu's libsyscall/wrappers/libproc/libproc.h
// declares them; their flavours and records are in <sys/proc_info.h>.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);
#ifdef __cplusplus
}
#endif
