// TEMPORARY stand-in for the system heap until its own issue lands: forwards
// to the host allocator. Replaced by the real memheap component.
#include "memheap.h"

#include <cstdlib>

extern "C" {
void *sys_malloc(size_t size) { return std::malloc(size); }
void *sys_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void *sys_realloc(void *ptr, size_t size) { return std::realloc(ptr, size); }
void sys_free(void *ptr) { std::free(ptr); }
void *sys_malloc_with_caller(size_t size, void *) { return std::malloc(size); }
}
