#include "core_heap.h"

#include "memheap.h"

extern "C" {

void *core_malloc(size_t size) {
    // The heap records the caller for leak tracing; ours is the one that asked.
    return sys_malloc_with_caller(size, __builtin_return_address(0));
}

void core_free(void *ptr) {
    if (ptr != nullptr) sys_free(ptr);
}

}  // extern "C"
