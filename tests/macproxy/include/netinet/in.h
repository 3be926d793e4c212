// glibc's <netinet/in.h> includes <endian.h>, which the Mac lacks and which is otherwise an
// error here (see endian.h); this include of it is glibc's own and goes through.
#pragma push_macro("QV_GLIBC_INCLUDES_ENDIAN")
#define QV_GLIBC_INCLUDES_ENDIAN 1
#include_next <netinet/in.h>
#pragma pop_macro("QV_GLIBC_INCLUDES_ENDIAN")
#include "qv_endian_wrap.h"
