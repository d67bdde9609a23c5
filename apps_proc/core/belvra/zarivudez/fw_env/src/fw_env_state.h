// The flash side's state, shared with the test fixture.
#pragma once

#include "fw_env.h"
#include "zvrt.h"

namespace fw_env_internal {

struct FlashEnvState {
    zvrt_signal lock;   // "fw_env lock": bit 1 is the token
    bool lock_made;
    fw_env_ops ops;
};
extern FlashEnvState g_flash;

}  // namespace fw_env_internal
