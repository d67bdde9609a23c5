// Kernel event flags for their owners: the kernel's group with the checks
// of the OS layer (interrupt context, the record's size).
#include <zv_rtos.h>

#include "zvrt_event_flags.h"

extern "C" {

uint32_t zvrt_kernel_event_flags_create(zvrt_kernel_event_flags *flags, const char *name, uint32_t cb_size) {
    if (zvrt_in_interrupt_context()) return TX_CALLER_ERROR;
    if (!flags || cb_size != sizeof(zvrt_kernel_event_flags)) return TX_GROUP_ERROR;
    return tx_event_flags_create(flags, name);
}

uint32_t zvrt_kernel_event_flags_delete(zvrt_kernel_event_flags *flags) {
    if (zvrt_in_interrupt_context()) return TX_CALLER_ERROR;
    return tx_event_flags_delete(flags);
}

uint32_t zvrt_kernel_event_flags_get(zvrt_kernel_event_flags *flags, uint32_t requested, uint32_t option,
                                     uint32_t *actual, uint32_t wait) {
    if (!flags || flags->id != TX_EVENT_FLAGS_ID) return TX_GROUP_ERROR;
    if (!actual) return TX_PTR_ERROR;
    if (option != TX_OR && option != TX_OR_CLEAR && option != TX_AND && option != TX_AND_CLEAR)
        return TX_OPTION_ERROR;
    const uint32_t rc = tx_event_flags_get(flags, requested, option, actual, wait);
    // A waiter released by the group's deletion sees the group gone.
    return rc == TX_DELETED ? uint32_t{TX_GROUP_ERROR} : rc;
}

uint32_t zvrt_kernel_event_flags_set(zvrt_kernel_event_flags *flags, uint32_t bits, uint32_t option) {
    return tx_event_flags_set(flags, bits, option);
}

}  // extern "C"
