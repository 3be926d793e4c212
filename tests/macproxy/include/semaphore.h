// <semaphore.h> as macOS has it: no sem_timedwait, and unnamed semaphores are declared
// there but fail with ENOSYS at run time (sem_init), so they are errors here too;
// dispatch semaphores are the Mac's.
#pragma once
#include_next <semaphore.h>
#pragma GCC poison sem_timedwait sem_clockwait sem_init sem_destroy sem_getvalue
