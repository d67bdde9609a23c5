/*
 * Silences the watchdog, then unregisters its bark interrupt while the controller handle is still
 * attached.
 */
#include "dog_testing.h"

#include "dog_internal.h"
#include "hw_io.h"
#include "intc.h"

void dog_test::release_devices() {
    out_dword(DOG_HW_BASE + DOG_HW_ENABLE, 0);
    intc_unregister_isr(dog_impl::g.intc, DOG_HW_BARK_IRQ);
    dal_device_detach(dog_impl::g.intc);
}
