// Threads of user modules: their code runs in the module runtime; the
// module's kernel-call page.
#include "kernel_internal.h"

using namespace simk;

namespace {
std::atomic<sim_module_runner> g_module_runner{nullptr};
uint32_t g_kernel_call_page;                   // under g_lock
tx_module_kernel_call_fn g_kernel_call_entry;  // under g_lock

// Host entry of every module thread: the module runtime runs its code.
void module_thread_main(uint32_t input) {
    TX_THREAD *self = tl_self;
    const sim_module_runner run = g_module_runner.load();
    Host *h = self->host;
    if (run == nullptr || h->module == nullptr)
        sim_kernel_raise_exception(SIM_CPU_PREFETCH_ABORT, h->module_entry, 0);
    run(self, h->module, h->module_entry, input);
}
}  // namespace

extern "C" {

uint32_t tx_module_thread_create(TX_THREAD *t, const char *name, tx_module *module,
                                 uint32_t entry, uint32_t input, void *stack_start,
                                 uint32_t stack_size, uint32_t priority,
                                 uint32_t preempt_threshold, uint32_t time_slice,
                                 uint32_t auto_start) {
    if (!module || module->id != TX_MODULE_ID) return TX_PTR_ERROR;
    // Created suspended so that the module fields are set before it runs.
    const uint32_t r = tx_thread_create(t, name, module_thread_main, input, stack_start,
                                        stack_size, priority, preempt_threshold, time_slice,
                                        TX_DONT_START);
    if (r != TX_SUCCESS) return r;
    {
        KLock l;
        t->host->module = module;
        t->host->module_entry = entry;
    }
    return auto_start ? tx_thread_resume(t) : uint32_t{TX_SUCCESS};
}

tx_module *tx_module_of_thread(TX_THREAD *t) {
    return t && t->id == TX_THREAD_ID && t->host ? t->host->module : nullptr;
}

tx_module *tx_module_of_current(void) {
    return tl_ctx == Ctx::Thread && tl_self && tl_self->host ? tl_self->host->module : nullptr;
}

void tx_module_kernel_call_set(uint32_t page_address, tx_module_kernel_call_fn entry) {
    std::lock_guard<std::mutex> g(g_lock);
    g_kernel_call_page = page_address;
    g_kernel_call_entry = entry;
}

void sim_kernel_module_runner_set(sim_module_runner runner) { g_module_runner.store(runner); }

uint32_t sim_kernel_module_kernel_call(tx_module_kernel_call_fn *entry) {
    std::lock_guard<std::mutex> g(g_lock);
    if (entry) *entry = g_kernel_call_entry;
    return g_kernel_call_page;
}

}  // extern "C"
