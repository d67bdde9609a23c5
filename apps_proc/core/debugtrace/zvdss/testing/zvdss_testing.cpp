#include "zvdss_testing.h"

#include <new>

#include "tracer_internal.h"
#include "zvdss_internal.h"

void zvdss_testing_reset(void) {
    zvdss_ctl::g.~Control();
    new (&zvdss_ctl::g) zvdss_ctl::Control{};
    tracer::g.~State();
    new (&tracer::g) tracer::State{};
}
