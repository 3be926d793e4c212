// Part of the wrappers of glibc's headers that include <endian.h> (see endian.h here):
// after one of them, the Mac's names remain (BYTE_ORDER, LITTLE_ENDIAN, BIG_ENDIAN) and
// glibc's conversion macros, which macOS lacks, are gone.
#undef htobe16
#undef htole16
#undef be16toh
#undef le16toh
#undef htobe32
#undef htole32
#undef be32toh
#undef le32toh
#undef htobe64
#undef htole64
#undef be64toh
#undef le64toh
