// <limits.h> as macOS has it: no HOST_NAME_MAX (MAXHOSTNAMELEN, _POSIX_HOST_NAME_MAX).
// Constants the Mac lacks are taken away, not poisoned: code may test them with #ifdef.
#pragma once
#include_next <limits.h>
#undef HOST_NAME_MAX
