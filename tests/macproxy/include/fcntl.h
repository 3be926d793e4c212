// <fcntl.h> as macOS has it: no posix_fallocate (F_PREALLOCATE instead), no
// posix_fadvise (F_RDADVISE, F_NOCACHE).
#pragma once
#include_next <fcntl.h>
#pragma GCC poison posix_fallocate posix_fadvise
#undef POSIX_FADV_NORMAL
#undef POSIX_FADV_RANDOM
#undef POSIX_FADV_SEQUENTIAL
#undef POSIX_FADV_WILLNEED
#undef POSIX_FADV_DONTNEED
#undef POSIX_FADV_NOREUSE
#define F_GETPATH 50
#define F_PREALLOCATE 42
