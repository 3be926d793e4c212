// GNUstep's headers include the GNU runtime's <objc/runtime.h>, whose inline
// object_getClass reads the object's class pointer through GCC's own `id`; clang's
// built-in `id` (ARC, the GNUstep 2 runtime) has no such member. Only that one inline
// is renamed to take GCC's structure; callers see the runtime's declared function.
#define object_getClass(...) quorvel_gcc_object_getClass(struct objc_object* object)
#include_next <objc/runtime.h>
#undef object_getClass
#ifdef __cplusplus
extern "C" {
#endif
Class object_getClass(id object);
#ifdef __cplusplus
}
#endif
