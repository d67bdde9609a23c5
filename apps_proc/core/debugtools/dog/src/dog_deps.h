// TEMPORARY stand-ins for the start-up framework and its named events,
// named after their interfaces. Replace with rcinit.h and rcevt.h when
// those land: the hand-shake does nothing, and the named events only set
// the bits of signals registered before the event is signalled.
#pragma once

#include <stdint.h>

#include "zvrt.h"

namespace dog_tmp {

void rcinit_task_handshake();
// Null when no registration slot is left.
void *rcevt_register_signal_by_name(const char *name, zvrt_signal *signal, uint32_t mask);
void *rcevt_signal_by_name(const char *name);

}  // namespace dog_tmp
