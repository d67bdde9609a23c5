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

/* ThreadSanitizer models no fences: under it (threads of one process sharing
 * the memory, as in tests) every load acquires and every store releases, so
 * the publication order the barriers give is seen through the accesses, and
 * the barrier is the processor's own instruction, which the sanitizer does
 * not look at. */
#ifdef __SANITIZE_THREAD__
#define SHM_LOAD_ORDER __ATOMIC_ACQUIRE
#define SHM_STORE_ORDER __ATOMIC_RELEASE
#else
#define SHM_LOAD_ORDER __ATOMIC_RELAXED
#define SHM_STORE_ORDER __ATOMIC_RELAXED
#endif

static inline uint32_t shm_load32(const volatile void *p) {
    return __atomic_load_n((const volatile uint32_t *)p, SHM_LOAD_ORDER);
}
static inline uint16_t shm_load16(const volatile void *p) {
    return __atomic_load_n((const volatile uint16_t *)p, SHM_LOAD_ORDER);
}
static inline void shm_store32(volatile void *p, uint32_t v) {
    __atomic_store_n((volatile uint32_t *)p, v, SHM_STORE_ORDER);
}
static inline void shm_store16(volatile void *p, uint16_t v) {
    __atomic_store_n((volatile uint16_t *)p, v, SHM_STORE_ORDER);
}
static inline void shm_barrier(void) {
#ifdef __SANITIZE_THREAD__
#if defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("mfence" ::: "memory");
#elif defined(__aarch64__)
    __asm__ __volatile__("dmb ish" ::: "memory");
#else
#error "no full barrier instruction known for this host"
#endif
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

#ifdef __cplusplus
/* The same for a field of a shared record, whatever its width. */
template <typename T>
inline T shm_load(const T &field) {
    return __atomic_load_n(&field, SHM_LOAD_ORDER);
}
template <typename T>
inline void shm_store(T &field, T value) {
    __atomic_store_n(&field, value, SHM_STORE_ORDER);
}
#endif
