// Word access to shared memory: every load and store is a single access the
// other processor sees whole; fences order publication.
#pragma once

#include "modem_smem.h"

#include <stdint.h>

namespace modem_mproc {

inline uint32_t ld32(const void *p) {
    return __atomic_load_n(static_cast<const uint32_t *>(p), __ATOMIC_RELAXED);
}
inline void st32(void *p, uint32_t v) { __atomic_store_n(static_cast<uint32_t *>(p), v, __ATOMIC_RELAXED); }
inline uint16_t ld16(const void *p) {
    return __atomic_load_n(static_cast<const uint16_t *>(p), __ATOMIC_RELAXED);
}
inline void st16(void *p, uint16_t v) { __atomic_store_n(static_cast<uint16_t *>(p), v, __ATOMIC_RELAXED); }
inline void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

}  // namespace modem_mproc
