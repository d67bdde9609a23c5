// The port table: registration of ports and their drivers' operation
// tables, the default operations, and the null device that serves every
// port without a driver.
#include "err.h"
#include "sio_internal.h"
#include "zvrt_guard.h"

namespace sio_internal {

namespace {

// Maps port ids to driver operations and supplies the fallback operations for ports without a
// driver. Registration fills a port's record and, for the first port of a major, copies the
// driver's table into g.major_ops with defaults in the empty slots; the record then points at that
// copy or at the null device's. port_ops follows this pointer for each later call. The tables live
// in g under its mutex, so start has to set up the mutex and install the null device before any
// port registers.
int32_t default_open(sio_open_record *record) {
    MSG_LOG(MSG_LVL_ERROR, "sio: open of port 0x%x reaches the null device", record->port_id);
    return SIO_OPEN_NO_PORT;
}

// Only logs: the done callback is dropped, so a client waiting for it gets no answer from the null
// device.
void default_close(sio_stream_id stream, sio_port_id port, sio_done_cb) {
    MSG_LOG(MSG_LVL_ERROR, "sio: close of stream %d reaches the null device, port 0x%x", stream, port);
}

void default_ioctl(sio_stream_id stream, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *) {
    MSG_LOG(MSG_LVL_ERROR, "sio: ioctl %u of stream %d reaches the null device, port 0x%x", cmd,
            stream, port);
}

// A chain handed to no driver would be lost for good.
void default_transmit(sio_stream_id stream, sio_port_id port, dsm_item *chain) {
    MSG_LOG(MSG_LVL_FATAL, "sio: transmit on stream %d reaches the null device, port 0x%x", stream,
            port);
    ERR_FATAL(stream, port, word(chain));
}

void default_flush_tx(sio_stream_id stream, sio_port_id port, sio_done_cb) {
    MSG_LOG(MSG_LVL_ERROR, "sio: flush of stream %d reaches the null device, port 0x%x", stream, port);
}

void default_disable(sio_port_id port) {
    MSG_LOG(MSG_LVL_ERROR, "sio: disable of port 0x%x reaches the null device", port);
}

// The final 1 marks the table as registered. A driver that registers a port of major 15 therefore
// finds the slot taken and cannot replace the null device.
constexpr sio_driver_ops kDefaults = {default_open,     default_close,   default_ioctl,
                                      default_transmit, default_flush_tx, default_disable,
                                      default_open,     default_close,   default_ioctl,
                                      default_transmit, 1};

template <typename Fn>
void fill(Fn &slot, Fn fallback) {
    if (slot == nullptr) slot = fallback;
}

// The major's table: the driver's operations, defaults in its empty slots.
void sio_register_driver_ops(uint32_t major, const sio_driver_ops *ops) {
    if (major >= SIO_MAJOR_COUNT) ERR_FATAL(major, 0, 0);
    sio_driver_ops &t = g.major_ops[major];
    // The table is copied, so the caller's structure need not outlive the registration. A null
    // pointer gives an empty table, which the fills below turn into all defaults.
    t = ops != nullptr ? *ops : sio_driver_ops{};
    fill(t.open, kDefaults.open);
    fill(t.close, kDefaults.close);
    fill(t.ioctl, kDefaults.ioctl);
    fill(t.transmit, kDefaults.transmit);
    fill(t.flush_tx, kDefaults.flush_tx);
    fill(t.disable_device, kDefaults.disable_device);
    fill(t.control_open, kDefaults.control_open);
    fill(t.control_close, kDefaults.control_close);
    fill(t.control_ioctl, kDefaults.control_ioctl);
    fill(t.control_transmit, kDefaults.control_transmit);
    t.registered = 1;
}

// Both halves index g.ports, so each is checked: 0x501 passes as major 5, minor 1, while 0x240 is
// fatal because its minor is 64.
void check_port(uint32_t port) {
    if (SIO_PORT_MAJOR(port) >= SIO_MAJOR_COUNT || SIO_PORT_MINOR(port) >= SIO_MINOR_COUNT)
        ERR_FATAL(port, 0, 0);
}

}  // namespace

void install_null_device() { g.major_ops[SIO_MAJOR_NULL] = kDefaults; }

const sio_driver_ops &port_ops(sio_port_id port) {
    check_port(port);
    zvrt::MutexGuard held(&g.mutex);
    const sio_port_record &r = g.ports[SIO_PORT_MAJOR(port)][SIO_PORT_MINOR(port)];
    // Records start zeroed, so the mark tells a registered port from an untouched one. A disabled
    // port has the mark too and leaves through this branch, with ops already pointing at the null
    // device's table. The returned reference outlives the lock because it points into g.
    if (r.mark == kPortMark) {
        if (r.ops == nullptr) ERR_FATAL(port, 0, 0);
        return *r.ops;
    }
    MSG_LOG(MSG_LVL_HIGH, "sio: port 0x%x has no driver", port);
    return g.major_ops[SIO_MAJOR_NULL];
}

}  // namespace sio_internal

using namespace sio_internal;

extern "C" {

// Also known as sio_register_driver: a port and its driver's operations.
uint32_t sio_register_port(const sio_port_registration *reg) {
    if (reg == nullptr) ERR_FATAL(0, 0, 0);
    if (reg->port_id > 0xFFFu) ERR_FATAL(reg->port_id, 0, 0);
    check_port(reg->port_id);
    const uint32_t major = SIO_PORT_MAJOR(reg->port_id);
    zvrt::MutexGuard held(&g.mutex);
    sio_port_record &r = g.ports[major][SIO_PORT_MINOR(reg->port_id)];
    r.mark = kPortMark;
    r.port_id = sio_port_id(reg->port_id);
    r.absent = reg->absent;
    r.enabled = reg->enabled;
    r.driver_word = reg->driver_word;
    // Only the first registration of a major installs operations, even if that port is disabled;
    // the ops of later ports are ignored. Registering the same port again overwrites its record
    // but not this table.
    if (g.major_ops[major].registered == 0) sio_register_driver_ops(major, reg->ops);
    r.ops = reg->enabled != 0 ? &g.major_ops[major] : &g.major_ops[SIO_MAJOR_NULL];
    return 1;
}

void sio_register_close_ext(sio_close_ext_fn close_ext) {
    zvrt::MutexGuard held(&g.mutex);
    g.close_ext = close_ext;
}

uint8_t sio_get_port_flag(sio_port_id port) {
    check_port(port);
    zvrt::MutexGuard held(&g.mutex);
    const sio_port_record &r = g.ports[SIO_PORT_MAJOR(port)][SIO_PORT_MINOR(port)];
    return r.mark == kPortMark ? r.absent : 0;
}

uint16_t sio_get_port_word(sio_port_id port) {
    check_port(port);
    zvrt::MutexGuard held(&g.mutex);
    const sio_port_record &r = g.ports[SIO_PORT_MAJOR(port)][SIO_PORT_MINOR(port)];
    return r.mark == kPortMark ? r.driver_word : 0;
}

// Works by port and needs no open stream; for an unregistered or disabled port the default merely
// logs.
void sio_disable_device(sio_port_id port) { port_ops(port).disable_device(port); }

}  // extern "C"
