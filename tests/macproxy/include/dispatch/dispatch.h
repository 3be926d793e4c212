// The part of Grand Central Dispatch (libdispatch) the Mac build uses, written from
// Apple's public documentation (developer.apple.com/documentation/dispatch) for the
// proxy compile on Linux. Under Objective-C, dispatch objects are Objective-C objects
// that ARC manages (OS_OBJECT_USE_OBJC), as in Apple's headers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#if defined(__OBJC__)
#import <Foundation/NSObject.h>
// Declares queues, times, event sources and the calls that run work on them, with handle types
// that depend on the language. Under Objective-C each handle is an object conforming to its own
// protocol; otherwise it is a pointer to an opaque struct. Work is handed over as a block where
// the compiler has blocks, or as a function with a context pointer through the _f calls.
#define QV_DISPATCH_DECL(name, base)             \
  @protocol OS_##name <base>                     \
  @end                                           \
  typedef NSObject<OS_##name>* name##_t
#else
// The base is not used here, so in plain C and C++ the handles are unrelated pointer types.
#define QV_DISPATCH_DECL(name, base) typedef struct name##_s* name##_t
#endif

// Must come first: the protocol it declares is the base of the four below.
QV_DISPATCH_DECL(dispatch_object, NSObject);
QV_DISPATCH_DECL(dispatch_queue, OS_dispatch_object);
QV_DISPATCH_DECL(dispatch_source, OS_dispatch_object);
QV_DISPATCH_DECL(dispatch_group, OS_dispatch_object);
QV_DISPATCH_DECL(dispatch_semaphore, OS_dispatch_object);
#undef QV_DISPATCH_DECL

typedef uint64_t dispatch_time_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
#if defined(__BLOCKS__)
typedef void (^dispatch_block_t)(void);
#endif
typedef void (*dispatch_function_t)(void*);

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
// Scales a delta for dispatch_time, which counts nanoseconds: 2 * NSEC_PER_SEC is 2000000000.
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull

#ifdef __cplusplus
extern "C" {
#endif

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
extern const struct dispatch_source_type_s _dispatch_source_type_proc;
extern const struct dispatch_source_type_s _dispatch_source_type_read;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)
#define DISPATCH_SOURCE_TYPE_PROC (&_dispatch_source_type_proc)
#define DISPATCH_SOURCE_TYPE_READ (&_dispatch_source_type_read)
#define DISPATCH_PROC_EXIT 0x80000000ul

dispatch_queue_t dispatch_get_main_queue(void);
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Waits for the work to finish, so calling it on the serial queue one is already running on
// deadlocks.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// A new source starts suspended: set its handlers first, then call dispatch_resume, or no event
// arrives.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
// Does not wait for a running event handler; the cancel handler is the place to close a descriptor
// the source was reading.
void dispatch_source_cancel(dispatch_source_t source);
uintptr_t dispatch_source_get_data(dispatch_source_t source);
void dispatch_resume(dispatch_object_t object);
// Each suspend needs a matching dispatch_resume.
void dispatch_suspend(dispatch_object_t object);
#if defined(__BLOCKS__)
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
#endif

#ifdef __cplusplus
}
#endif
