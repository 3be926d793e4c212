// macOS has no <byteswap.h> (OSByteOrder.h and the compiler's __builtin_bswap* instead): in code the Mac compiles, it is an error.
#error "<byteswap.h> exists on Linux only"
