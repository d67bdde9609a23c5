/*
 * Gives tests a way to reset the driver, fetch its operation table and copy one stream's state
 * while the driver's lock is held.
 */
#include "glink_sio_internal.h"
#include "zvrt_guard.h"
#include "glink_sio_test_chip.h"

extern "C" void glink_sio_testing_reset(void) { glink_sio::reset_for_tests(); }

extern "C" const sio_driver_ops *glink_sio_testing_ops(void) { return &glink_sio::kOps; }

extern "C" int glink_sio_testing_stream(sio_port_id port, int control, glink_sio_testing_view *out) {
    using namespace glink_sio;
    const int major = major_index(SIO_PORT_MAJOR(port));
    const uint32_t minor = SIO_PORT_MINOR(port);
    // Minors count from 1 but the tables from 0, so minor 1 reads row 0. An out-of-range port or
    // an empty slot returns 0 and leaves out untouched.
    if (major < 0 || minor < 1 || minor > kMinorMax) return 0;
    zvrt::MutexGuard held(&g.lock);
    const stream *s = control ? g.control[minor - 1][major] : g.data[minor - 1][major];
    if (s == nullptr) return 0;
    out->open = s->open;
    out->local_sigs = s->local_sigs;
    out->remote_sigs = s->remote_sigs;
    out->escape_state = s->escape_state;
    out->deferred_intent = s->deferred_intent;
    out->pending = s->pending;
    out->held = s->held != nullptr;
    return 1;
}
