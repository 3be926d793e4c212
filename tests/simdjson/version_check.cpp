// Compiled with the reader's include paths: the simdjson it sees is the one unpacked
// for this build, not the system's.
#include <simdjson.h>

static_assert(simdjson::SIMDJSON_VERSION_MAJOR == QUORVEL_SIMDJSON_MAJOR &&
                  simdjson::SIMDJSON_VERSION_MINOR == QUORVEL_SIMDJSON_MINOR,
              "the build sees another simdjson than the one it was given");
