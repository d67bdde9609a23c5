/*
 * Resets the trace component for tests: both hooks are cleared first, then the two global objects
 * are destroyed and rebuilt in place.
 */
#include "zvdss_testing.h"

#include <new>

#include "swevent.h"
#include "tracer_internal.h"
#include "ulog_core.h"
#include "zvdss_internal.h"

void zvdss_testing_reset(void) {
    swevent_set_writer(nullptr);
    ulog_core_set_tracer(nullptr);
    zvdss_ctl::g.~Control();
    new (&zvdss_ctl::g) zvdss_ctl::Control{};
    tracer::g.~State();
    new (&tracer::g) tracer::State{};
}
