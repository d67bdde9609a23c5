/*
 * Reaches into the timer service's global state on behalf of the tests.
 */
#include "intc.h"
#include "timer_internal.h"
#include "timer_test_util.h"

void timer_test::release_devices() {
    // Goes first because it still uses the intc handle.
    intc_unregister_isr(timer_impl::g.intc, timer_impl::kTimerIrq);
    dal_device_detach(timer_impl::g.intc);
    dal_device_detach(timer_impl::g.systimer);
}

zvrt_mutex *timer_test::service_lock() { return &timer_impl::g.lock; }
