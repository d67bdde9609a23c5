/*
 * Returns the shared flash-layer state to uninitialised: slots and bounce buffers are released
 * under the lock, which is destroyed only after the guard's scope ends.
 */
#include "ftl_testing.h"

#include "ftl_internal.h"

namespace ftl_testing {

void forget() {
    {
        zvrt::MutexGuard held(ftl::g.lock.get());
        for (ftl_slot &s : ftl::g.slots)
            if (s.used) ftl::release(&s);
        for (int i = 0; i < int(ftl::kBounceBuffers); ++i) ftl::give_bounce(i);
        ftl::g.initialised = 0;
    }
    zvrt_mutex_destroy(&ftl::g.lock.mutex);
    ftl::g.lock.ready = false;
}

}  // namespace ftl_testing
