/*
 * Calls glibc's malloc_trim; elsewhere it does nothing.
 */
#include "engine/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnvell {

void releaseFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarnvell
