/*
 * Tears SMP2P down with each interrupt handler unregistered before its deferred routine is
 * destroyed, and runs a host's deferred work by direct call.
 */
#include "smp2p_testing.h"

#include "intc.h"
#include "smp2p_internal.h"

void smp2p_test::release() {
    using smp2p::g;
    for (smp2p::host_state &h : g.hosts) {
        if (h.dsr == nullptr) continue;
        if (g.intc != nullptr) intc_unregister_isr(g.intc, h.vector);
        dsr_destroy(h.dsr);
        h.dsr = nullptr;
    }
    smp2p::reset();
}

void smp2p_test::interrupt(uint32_t host) { smp2p::handle_interrupt(host); }
