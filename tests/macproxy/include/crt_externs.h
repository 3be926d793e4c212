// The C run time's environment accessors on macOS (crt_externs.h, documented in Apple's
// environ(7)), for the proxy compile on Linux.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
char*** _NSGetEnviron(void);
char*** _NSGetArgv(void);
int* _NSGetArgc(void);
#ifdef __cplusplus
}
#endif
