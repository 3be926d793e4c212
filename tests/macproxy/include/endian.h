// macOS has no <endian.h> (htobe32 and the like): in code the Mac compiles, it is an
// error. glibc's own <sys/types.h>, <sys/param.h>, <netinet/in.h> and
// <arpa/nameser_compat.h> include it for their byte order macros, which the Mac has
// too; their wrappers here let those includes through (QV_GLIBC_INCLUDES_ENDIAN), and
// the conversion macros the Mac lacks are taken away after each one.
// No include guard of its own: every include is judged where it happens.
#ifndef QV_GLIBC_INCLUDES_ENDIAN
#error "<endian.h> exists on Linux only"
#else
#include_next <endian.h>
#endif
