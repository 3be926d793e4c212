// <pthread.h> as macOS has it: no timed mutex or read-write lock waits, no spin locks,
// no barriers, and no choice of clock for a condition variable.
#pragma once
#include_next <pthread.h>
#pragma GCC poison pthread_mutex_timedlock pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock
#pragma GCC poison pthread_spin_init pthread_spin_destroy pthread_spin_lock pthread_spin_trylock pthread_spin_unlock
#pragma GCC poison pthread_barrier_init pthread_barrier_destroy pthread_barrier_wait
#pragma GCC poison pthread_condattr_setclock pthread_condattr_getclock
