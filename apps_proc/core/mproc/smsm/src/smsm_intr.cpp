// SMSM's interrupts: which hosts are wired to this processor, the lines that
// ring them and the vectors on which they ring back.
#include "smsm_internal.h"

#include "devcfg.h"
#include "err.h"
#include "intc.h"
#include "ipcint.h"

namespace smsm {

namespace {

constexpr const char *kFile = "smsm_intr_dal.c";

struct wiring {
    uint32_t ipc_target, ipc_interrupt, vector;
};
// Indexed by host number: host 1 is rung on target 2, interrupt 1, and rings back on vector 58.
// Row 0 is this processor, which has no line to itself.
constexpr wiring kWiring[kConfigHosts] = {
    {0, kNone, kNone}, {2, 1, 58}, {6, 1, 189}, {9, 3, 176},
};

// The context is the host number itself cast to a pointer, not an address. It travels on as the
// payload, because process_host takes a mutex and so has to run in the deferred routine.
void isr(void *ctx) {
    const uint32_t host = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
    dsr_enqueue(g.intr[host].dsr, ctx);
}

void deferred(dsr_obj *, void *, void *payload) {
    process_host(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload)));
}

}  // namespace

void intr_setup() {
    dal_prop_handle props{};
    dal_prop_value enabled{};
    if (dal_sys_get_property_handle_str("/core/mproc/smsm", &props) != 0 ||
        dal_sys_get_property_value(&props, "smsm_intr_enabled", 0, &enabled) != 0 ||
        enabled.val.bytes == nullptr)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    for (uint32_t h = 0; h < kMaxHosts; ++h) {
        // A host past the end of the property stays unwired: with a length of 3, host 3 is off
        // whatever its row says.
        const bool on = h < kConfigHosts && h < enabled.length && enabled.val.bytes[h] != 0;
        g.intr[h] = on ? intr_record{g.this_host, h, kWiring[h].ipc_target, kWiring[h].ipc_interrupt,
                                     kWiring[h].vector, nullptr}
                       : intr_record{kNoHost, kNoHost, 0, kNone, kNone, nullptr};
    }
    if (dal_device_attach(DAL_DEVICE_ID_IPC_INT, &g.ipc) != DAL_SUCCESS ||
        dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &g.intc) != DAL_SUCCESS)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    for (uint32_t h = 0; h < kMaxHosts; ++h) {
        intr_record &r = g.intr[h];
        // Passes over unwired hosts, whose source is kNoHost, and this processor's own row, which
        // has no vector.
        if (r.source != g.this_host || r.vector == kNone) continue;
        // Created before the handler is registered, since an interrupt may arrive at once and isr
        // enqueues this object.
        if (dsr_create(&r.dsr, deferred, nullptr, 2, DSR_KIND_ISR) != 1)
            ERR_FATAL_IN(kFile, h, 0, 0);
        if (intc_register_isr(g.intc, r.vector, isr, reinterpret_cast<void *>(uintptr_t{h}),
                              INTC_FLAGS(0, INTC_TRIGGER_RISING)) != DAL_SUCCESS)
            ERR_FATAL_IN(kFile, h, r.vector, 0);
    }
}

void intr_send(uint32_t host) {
    const intr_record &r = g.intr[host];
    // Covers host 0 and unwired hosts; the index itself is not checked, so callers keep host below
    // kMaxHosts.
    if (r.ipc_interrupt == kNone) return;
    ipcint_trigger(g.ipc, r.ipc_target, r.ipc_interrupt);
}

}  // namespace smsm
