// The register dump of ioctl 63.
#include "siors232_internal.h"

namespace siors232 {

void dump_registers(uart_port_record &p) {
    zvrt::MutexGuard port(&p.port_lock);
    if (!p.open) return;
    p.dump_registered = 1;
    DalUart_DumpRegs(p.dal);
}

}  // namespace siors232
