// The debugger's supervisor calls of module threads: 5 and 6 trap to the
// handler the firmware set, as the processor's supervisor-call entry would
// hand them to the debug stub.
#include <atomic>

#include "sim_kernel.h"
#include "sim_kernel_module.h"

namespace {

std::atomic<tx_module_trap_fn> g_trap_handler{nullptr};

}  // namespace

extern "C" {

void tx_module_trap_handler_set(tx_module_trap_fn handler) { g_trap_handler.store(handler); }

void sim_kernel_module_supervisor_call(const tx_module_trap *trap) {
    tx_module *module = tx_module_of_current();
    if (module == nullptr) sim_kernel_panic("module supervisor call on a kernel thread");
    const tx_module_trap_fn handler = g_trap_handler.load();
    if (handler == nullptr ||
        (trap->number != TX_MODULE_TRAP_BREAKPOINT && trap->number != TX_MODULE_TRAP_STEP))
        sim_kernel_raise_exception(SIM_CPU_UNDEFINED_INSTRUCTION, trap->regs[15], trap->number);
    handler(tx_thread_identify(), module, trap);
}

}  // extern "C"
