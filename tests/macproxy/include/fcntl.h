// <fcntl.h> as macOS has it: no posix_fallocate (F_PREALLOCATE instead).
#pragma once
#include_next <fcntl.h>
#pragma GCC poison posix_fallocate
#define F_GETPATH 50
#define F_PREALLOCATE 42
