// Private state of the secure-call client.
#pragma once

#include <cstdint>

#include "zvrt.h"
#include "zvrt_mem.h"

namespace scm {

// A physically contiguous region the secure world reads or writes.
struct PhysRegion : zvrt_phys_region {
    PhysRegion() : zvrt_phys_region{} {}
};

struct ScmState {
    uint8_t convention;          // SCM_CONVENTION_*
    bool mutex_ready;
    zvrt_mutex mutex;            // yielding calls and locked wrappers
    PhysRegion command;          // the buffer-based command buffer
    PhysRegion boot9;            // the region of command 0x409
    uint32_t dload_mode;         // the download-mode preference
};
extern ScmState g_scm;

}  // namespace scm
