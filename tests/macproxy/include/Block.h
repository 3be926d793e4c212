// The blocks run time as Apple's <Block.h> declares it (GNUstep's headers include it
// on Apple systems).
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
void* _Block_copy(const void*);
void _Block_release(const void*);
#ifdef __cplusplus
}
#endif
#define Block_copy(b) ((__typeof(b))_Block_copy((const void*)(b)))
#define Block_release(b) _Block_release((const void*)(b))
