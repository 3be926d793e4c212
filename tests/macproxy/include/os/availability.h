// Apple's API_AVAILABLE(macos(11.0), ios(14.0)) as the SDK's <os/availability.h> spells
// it: one availability attribute per platform named. With the proxy's Darwin target and
// -Werror=unguarded-availability-new, a use of a declaration newer than the deployment
// target outside @available (__builtin_available in C++) is an error, as on the Mac.
#pragma once
#define QV_AVAILABILITY_macos(v) __attribute__((availability(macos, introduced = v)))
#define QV_AVAILABILITY_ios(v) __attribute__((availability(ios, introduced = v)))
#define QV_AVAILABILITY_1(a) QV_AVAILABILITY_##a
#define QV_AVAILABILITY_2(a, b) QV_AVAILABILITY_##a QV_AVAILABILITY_##b
#define QV_AVAILABILITY_PICK(_1, _2, name, ...) name
#define API_AVAILABLE(...) QV_AVAILABILITY_PICK(__VA_ARGS__, QV_AVAILABILITY_2, QV_AVAILABILITY_1, )(__VA_ARGS__)
