// <string.h> as macOS has it: no explicit_bzero (memset_s instead).
#pragma once
#include_next <string.h>
#pragma GCC poison explicit_bzero
