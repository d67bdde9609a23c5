/*
 * Lets tests reset SMSM's global state, take down what it set up on the current chip, or run a
 * host's deferred work directly without an interrupt.
 */
#include "smsm_testing.h"

#include "intc.h"
#include "memheap.h"
#include "smsm_internal.h"

void smsm_test::reset() { smsm::reset(); }

void smsm_test::release() {
    using smsm::g;
    for (smsm::intr_record &r : g.intr) {
        if (r.dsr == nullptr) continue;
        // The handler goes before its deferred routine, so no interrupt can reach a destroyed one.
        if (g.intc != nullptr) intc_unregister_isr(g.intc, r.vector);
        dsr_destroy(r.dsr);
        r.dsr = nullptr;
    }
    for (smsm::cb_record *&head : g.cbs)
        while (smsm::cb_record *r = head) {
            head = r->next;
            sys_free(r);
        }
    smsm::reset();
}

void smsm_test::interrupt(uint32_t host) { smsm::process_host(host); }
