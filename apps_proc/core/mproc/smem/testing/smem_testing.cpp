/*
 * Drops shared-memory state; release also deletes the region.
 */
#include "smem_testing.h"

#include "smem_internal.h"

void smem_test::reset_state() { smem::reset(); }

void smem_test::release() {
    // Precedes the reset, while g still holds the region.
    if (smem::g.region != nullptr) zvrt_mem_region_delete(smem::g.region);
    smem::reset();
}
