// The serial I/O layer's insides: its one state record (port table, stream
// table, one operation table per major) and the registration table.
#pragma once

#include <array>
#include <cstdint>

#include "ulog.h"
#include "msg.h"
#include "sio.h"
#include "zvrt.h"

// F3 messages of this component carry the default subsystem id.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace sio_internal {

constexpr uint32_t kPortMark = 0xDEADBEEFu;   // the record holds a registered port

struct sio_port_record {
    uint32_t mark;
    sio_port_id port_id;
    uint8_t absent;
    uint8_t enabled;
    uint16_t driver_word;
    const sio_driver_ops *ops;    // the major's table, or the null device's
};

struct sio_state {
    zvrt_mutex mutex;
    ulog_handle log;
    uint8_t stream_in_use[SIO_STREAM_COUNT];
    sio_port_id stream_port[SIO_STREAM_COUNT];
    uint32_t next_candidate;      // where the next stream search begins
    sio_driver_ops major_ops[SIO_MAJOR_COUNT];
    sio_port_record ports[SIO_MAJOR_COUNT][SIO_MINOR_COUNT];
    sio_close_ext_fn close_ext;
};
extern sio_state g;

constexpr uint32_t kRegistrationEntries = 16;
using registration_table = std::array<sio_driver_register_fn, kRegistrationEntries>;
extern registration_table g_registration_table;

// sio_init with the given registration table.
void start(const registration_table &table);

// The null device's table (major 15), installed by start().
void install_null_device();
// The operations serving a port: its major's, or the null device's for a
// port not registered (logged) or registered disabled. Fatal for a major
// above 15 or a minor above 63.
const sio_driver_ops &port_ops(sio_port_id port);

// A host pointer as a ULog argument word.
inline uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace sio_internal
