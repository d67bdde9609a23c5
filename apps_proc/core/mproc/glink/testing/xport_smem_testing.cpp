/*
 * Runs the transport's receive work on the calling thread, as it stands or after marking the
 * remote as down; both calls return without effect while there is no transport instance.
 */
#include "xport_smem_testing.h"

#include "xport_smem_internal.h"

namespace xport_smem_test {

void receive() {
    if (xport_smem::ctx *c = xport_smem::instance()) xport_smem::rx_work(c);
}

void remote_restarted() {
    xport_smem::ctx *c = xport_smem::instance();
    if (c == nullptr) return;
    {
        glink_os::lock held(&c->rx_mu);
        c->remote_went_down = true;
    }
    xport_smem::rx_work(c);
}

}  // namespace xport_smem_test
