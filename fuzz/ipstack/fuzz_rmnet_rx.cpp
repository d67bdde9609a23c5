// Downlink payloads of multiplexer channel 0 as the modem sends them: any
// bytes behind any mux header reach the data interfaces' receive path and
// then the demultiplexer; nothing crashes or reads past the payload, every
// multiplexer buffer is given back, and every packet buffer is back in its
// pool afterwards.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_ipstack_links.h"
#include "fuzz_kernel_thread.h"
#include "ipstack_internal.h"
#include "net_port.h"
#include "netif.h"
#include "rmnet_bam.h"
#include "rmnet_bam_testing.h"

namespace {

bool set_up() {
    if (!fuzz_ipstack_links_up()) return false;
    // two data interfaces up in both families, as data calls leave them
    for (int i = 0; i < 2; ++i) {
        netif *r = if_by_index(i);
        r->mib.ifAdminStatus = NETIF_UP;
        r->ip6.admin_status = NETIF_UP;
    }
    return rmnet_bam_open() == 0;
}

void handle(const uint8_t *data, size_t size) {
    uint32_t free_before[PK_MAX_POOLS] = {};
    for (uint32_t i = 0; i < pk_pool_count(); ++i) {
        pk_pool_info info;
        pk_pool_info_get(i, &info);
        free_before[i] = info.free;
    }
    if (rmnet_bam_testing_deliver(size == 0 ? nullptr : data, uint32_t(size)) != 0) __builtin_trap();
    if (rmnet_bam_testing_lent() != 0) __builtin_trap();
    pktdemux();
    fuzz_ipstack_release_and_check_pools(free_before);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
