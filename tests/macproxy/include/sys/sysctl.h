// macOS's <sys/sysctl.h>, the one call the Mac build uses, as documented in Apple's
// sysctl(3) and declared in xnu's bsd/sys/sysctl.h, for the proxy compile on Linux
// (glibc has had no <sys/sysctl.h> since 2.32).
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
#ifdef __cplusplus
}
#endif
