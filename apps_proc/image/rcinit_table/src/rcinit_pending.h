// Stand-ins for what other components will provide (see rcinit_pending.cpp).
#pragma once

#include <cstdint>

namespace rcinit_system {

// Entry of every init-function record whose component is not built yet.
void rcinit_pending_init();
// Entry of every task record whose component is not built yet.
void rcinit_pending_task(uint32_t arg);

}  // namespace rcinit_system
