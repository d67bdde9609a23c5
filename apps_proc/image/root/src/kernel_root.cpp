// "kernel_root": the service registry, the start-up framework, then the
// exception loop; and the kernel tick's start-up record.
#include "kernel_root.h"

#include "dal.h"
#include "err_reset.h"
#include "intc.h"
#include "kernel_boot.h"
#include "rcinit.h"
#include "zvapi_dispatch.h"
#include "zvrt_timer.h"

namespace {

struct RootState {
    dal_device_handle intc;           // the tick's interrupt controller
    dal_device_handle system_timer;   // kept by the OS layer's system-timer calls
};
RootState g_root;

// Creates "RCINIT" and goes on as the kernel's exception thread.
void root_main() {
    zvapi_dispatch_init();
    rcinit_thread_start();
    rcinit_exception_loop();
}

}  // namespace

extern "C" {

void kernel_root_install(const rcinit_table *table) {
    err_reset_install();
    rcinit_table_use(table);
    zvrt_root_body_register(root_main);
}

void zvrt_timer_task(void) {
    dal_device_handle intc = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &intc) != DAL_SUCCESS) return;
    g_root.intc = intc;
    if (intc_register_isr(intc, ZVRT_TICK_IRQ, zvrt_tick_isr, nullptr,
                          INTC_FLAGS(0, INTC_TRIGGER_HIGH)) != DAL_SUCCESS)
        return;
    zvrt_tick_start();
    // Through the OS layer's system-timer calls, which keep the handle, so
    // that their counter reads answer from here on.
    g_root.system_timer = zvrt_timer_device_get();
}

}  // extern "C"
