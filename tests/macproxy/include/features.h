// The C library here is glibc, which names itself in <features.h>. The Mac build sees
// no __GLIBC__, and libc++ must take its Apple paths (xlocale.h below), so the name
// is taken back as soon as glibc has set up its feature macros.
#pragma once
#include_next <features.h>
#undef __GLIBC__
#undef __GLIBC_MINOR__
