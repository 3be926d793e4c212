// <spawn.h> as macOS has it: POSIX's posix_spawn plus Apple's extensions, declared as
// in Apple's posix_spawnattr_setflags(3) and posix_spawn_file_actions_addclose(3).
#pragma once
#include_next <spawn.h>

#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

#ifdef __cplusplus
extern "C" {
#endif
int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* file_actions, int filedes);
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* file_actions, const char* path);
int posix_spawn_file_actions_addfchdir_np(posix_spawn_file_actions_t* file_actions, int filedes);
#ifdef __cplusplus
}
#endif
