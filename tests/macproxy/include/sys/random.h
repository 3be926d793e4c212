// <sys/random.h> as macOS has it: getentropy only, no getrandom.
#pragma once
#include_next <sys/random.h>
#pragma GCC poison getrandom
#undef GRND_NONBLOCK
#undef GRND_RANDOM
#undef GRND_INSECURE
