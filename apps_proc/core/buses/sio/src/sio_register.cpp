// The port drivers that register at start-up, called in this order by
// sio_init with the registration callback. A driver, once built, puts its
// function in its entry; until then the entry is empty and skipped.
// Layers that start later (the G-Link and shared-memory serial ports) call
// sio_register_port themselves.
#include "sio_internal.h"

extern "C" uint32_t sio_other_os_register_port(sio_register_port_fn register_port) {
    // The other OS is not fitted: its port exists, absent and disabled, so
    // that its open reaches the null device.
    const sio_port_registration reg = {0, SIO_PORT_OTHER_OS, 1, 0, 0, nullptr};
    return register_port(&reg);
}

namespace sio_internal {

registration_table g_registration_table = {
    nullptr,                      // UART ports 0x101-0x104: fitted by the image
    nullptr,                      // USB serial ports 0x201-0x21d: fitted by the image
    sio_other_os_register_port,   // the other OS's port 0x501
    nullptr,                      // the multiplexer's logical ports 0x901-0x903: fitted by the image
};

}  // namespace sio_internal

extern "C" void sio_driver_entry_set(uint32_t entry, sio_driver_register_fn fn) {
    if (entry == SIO_DRIVER_ENTRY_UART || entry == SIO_DRIVER_ENTRY_USB || entry == SIO_DRIVER_ENTRY_MUX)
        sio_internal::g_registration_table[entry] = fn;
}
