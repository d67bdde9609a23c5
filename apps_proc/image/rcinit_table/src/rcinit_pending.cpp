// PENDING: the owners of some start-up records are not built yet; their
// records point here: rcinit_pending_init (an init function that does
// nothing) or rcinit_pending_task (a task that hand-shakes and then waits for
// ever, as an idle service task would). Configuring lists those records.
// When a component arrives, its records in rcinit_table.cpp get its real
// entries; nothing else changes.
#include "rcinit_pending.h"
#include "rcinit.h"
#include "zvrt.h"

namespace rcinit_system {

void rcinit_pending_init() {}

void rcinit_pending_task(uint32_t) {
    rcinit_task_handshake();
    zvrt_signal never;
    zvrt_signal_init_default(&never);
    for (;;) zvrt_signal_wait(&never, 1u, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

}  // namespace rcinit_system
