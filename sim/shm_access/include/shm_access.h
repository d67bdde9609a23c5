/*
 * Loads, stores and barriers on memory shared with other processors (shared
 * memory, message RAM), one form for every processor: this processor's
 * firmware (shared memory, SMSM, SMP2P, the channels) and the other
 * processors' stand-ins use the same.
 *
 * A load or store is one access of its width, which the other side never
 * sees torn or merged. A barrier orders every access before it against
 * every access after it, as the other side sees them: publication writes
 * the data, then a barrier, then the word that makes it visible. On this
 * processor the barrier is the data memory barrier of its instruction set
 * (sim_cpu_barrier(SIM_BARRIER_DMB)), which does the same.
 */
#pragma once

#include <stdint.h>

static inline uint32_t shm_load32(const volatile void *p) {
    return __atomic_load_n((const volatile uint32_t *)p, __ATOMIC_RELAXED);
}
static inline uint16_t shm_load16(const volatile void *p) {
    return __atomic_load_n((const volatile uint16_t *)p, __ATOMIC_RELAXED);
}
static inline void shm_store32(volatile void *p, uint32_t v) {
    __atomic_store_n((volatile uint32_t *)p, v, __ATOMIC_RELAXED);
}
static inline void shm_store16(volatile void *p, uint16_t v) {
    __atomic_store_n((volatile uint16_t *)p, v, __ATOMIC_RELAXED);
}
static inline void shm_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#ifdef __cplusplus
/* The same for a field of a shared record, whatever its width. */
template <typename T>
inline T shm_load(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
inline void shm_store(T &field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
#endif
