// The dyld call the Mac build uses (man 3 dyld, Apple's documentation of
// _NSGetExecutablePath), for the proxy compile on Linux.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// 0 and the path in buf, or -1 with the size needed in *bufsize.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
uint32_t _dyld_image_count(void);
#ifdef __cplusplus
}
#endif
