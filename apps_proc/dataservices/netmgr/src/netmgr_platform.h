// The network manager's wrappers of the heap and the OS layer. Each logs
// what it did (at low level) and refuses missing pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvrt.h"

void *netmgr_malloc(size_t size, int line);
void netmgr_free(void *ptr, int line);
// 0, or -1 for a missing pointer.
int netmgr_memset(void *ptr, int value, size_t size);
int netmgr_memcpy(void *dst, const void *src, size_t size);

int netmgr_mutex_init(zvrt_mutex *m);
int netmgr_mutex_lock(zvrt_mutex *m);
int netmgr_mutex_unlock(zvrt_mutex *m);

int netmgr_signal_init(zvrt_signal *s);
// Waits for every bit of the mask.
int netmgr_signal_wait(zvrt_signal *s, uint32_t mask);
int netmgr_signal_set(zvrt_signal *s, uint32_t mask);
int netmgr_signal_destroy(zvrt_signal *s);

#define NETMGR_MALLOC(size) netmgr_malloc((size), __LINE__)
#define NETMGR_FREE(ptr) netmgr_free((ptr), __LINE__)
