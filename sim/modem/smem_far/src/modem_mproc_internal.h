// Word access to shared memory, as every processor makes it
// (shm_access.h): every load and store is a single access the other
// processor sees whole; barriers order publication.
#pragma once

#include "modem_smem.h"
#include "shm_access.h"

#include <stdint.h>

namespace modem_mproc {

inline uint32_t ld32(const void *p) { return shm_load32(p); }
inline void st32(void *p, uint32_t v) { shm_store32(p, v); }
inline uint16_t ld16(const void *p) { return shm_load16(p); }
inline void st16(void *p, uint16_t v) { shm_store16(p, v); }
inline void fence() { shm_barrier(); }

}  // namespace modem_mproc
