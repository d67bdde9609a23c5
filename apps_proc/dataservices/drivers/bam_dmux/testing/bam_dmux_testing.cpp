// Lets the multiplexer start afresh on each test's chip.
#include "bam_dmux_i.h"
#include "bam_dmux_test_chip.h"

namespace bam_dmux_test {

void reset() { bam_dmux_impl::reset_all(); }

Power power() {
    const bam_dmux_impl::Counters c = bam_dmux_impl::counters();
    return Power{c.local_power, c.remote_power, c.bam_enabled != 0, c.tx_free, c.rx_submitted, c.pc_allowed != 0};
}

}  // namespace bam_dmux_test
