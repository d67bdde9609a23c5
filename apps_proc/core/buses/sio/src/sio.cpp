// Streams: opening a port for a client, and handing every call on the
// stream to the driver of the stream's port.
#include <new>

#include "ulog_core.h"
#include "ulog_front.h"
#include "err.h"
#include "rdm.h"
#include "sio_internal.h"
#include "zvrt_guard.h"

namespace sio_internal {

// Opens and closes numbered streams and passes each client call to the operation table of the
// driver behind the stream's port. A stream number indexes two arrays in g, one telling whether it
// is in use and one holding its port; a call looks the port up there, gets the table from port_ops
// and invokes the slot for the data or control path. The mutex in g guards those arrays and stays
// held across a driver's close, but not across its open, ioctl or transmit. start has to run
// first, because it clears g, creates the mutex and lets the drivers register.
sio_state g;

namespace {

constexpr uint32_t kLogSize = 5120;
constexpr char kLogHeader[] = "Content-Type: text/tagged-log-1.0;";

// The number is used directly as an array index, so anything outside 0..127 is fatal. The id is
// signed, and the test for negative values also catches a client that goes on with the -1 of a
// failed open.
void check_stream(sio_stream_id stream) {
    if (stream < 0 || stream >= SIO_STREAM_COUNT) ERR_FATAL(stream, 0, 0);
}

// Round robin from the stream after the last one allocated, so that a
// stream just closed is not handed out again at once.
sio_stream_id allocate_stream() {
    zvrt::MutexGuard held(&g.mutex);
    for (uint32_t n = 0; n < SIO_STREAM_COUNT; ++n) {
        // The modulo wraps the search: with next_candidate at 126 and streams 126 and 127 in use,
        // n reaches 2, stream 0 is taken and next_candidate becomes 1.
        const uint32_t s = (g.next_candidate + n) % SIO_STREAM_COUNT;
        if (g.stream_in_use[s] != 0) continue;
        g.stream_in_use[s] = 1;
        g.next_candidate = (s + 1) % SIO_STREAM_COUNT;
        return sio_stream_id(s);
    }
    return SIO_NO_STREAM;
}

void release_stream(sio_stream_id stream) {
    zvrt::MutexGuard held(&g.mutex);
    g.stream_in_use[stream] = 0;
    g.stream_port[stream] = 0;
}

// The stream's port; port 0 (the null device) for a stream not open.
sio_port_id stream_port(sio_stream_id stream) {
    check_stream(stream);
    zvrt::MutexGuard held(&g.mutex);
    // A stream that is not open is logged, not refused: the caller gets port 0 and carries on with
    // whatever serves it. A stream in use also shows port 0 while its driver's open is still
    // running.
    if (g.stream_in_use[stream] == 0 || g.stream_port[stream] == 0)
        MSG_LOG(MSG_LVL_ERROR, "sio: stream %d is not open", stream);
    return g.stream_port[stream];
}

template <typename Fn>
Fn present(Fn fn, sio_port_id port) {
    if (fn == nullptr) ERR_FATAL(port, 0, 0);
    return fn;
}

enum class path { data, control };

sio_stream_id open_stream(sio_open_record *record, path p) {
    if (record == nullptr) ERR_FATAL(0, 0, 0);
    ulog_realtime_printf(g.log, 1,
                         p == path::data ? "+sio_open () - Port ID : 0x%08x"
                                         : "+sio_control_open () - Port ID : 0x%08x",
                         uint32_t(record->port_id));
    const sio_stream_id stream = allocate_stream();
    if (stream == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_ERROR, "sio: no free stream for port 0x%x", record->port_id);
        record->port_id = 0;
        return SIO_NO_STREAM;
    }
    record->stream_id = stream;
    if (record->stream_mode > SIO_STREAM_MODE_MAX) ERR_FATAL(record->stream_mode, record->port_id, 0);
    const bool rx = record->rx_queue != nullptr || record->rx_cb != nullptr;
    const bool tx = record->tx_queue != nullptr;
    if (p == path::data) {
        if (!rx && !tx) ERR_FATAL(record->port_id, 0, 0);
        // A receive callback counts as much as a receive queue, so a record with only rx_cb set
        // becomes SIO_STREAM_RX_ONLY.
        record->stream_type = rx && tx ? SIO_STREAM_RX_TX : rx ? SIO_STREAM_RX_ONLY : SIO_STREAM_TX_ONLY;
    } else if (!rx || !tx) {
        ERR_FATAL(record->port_id, rx, tx);
    }

    // Kept aside because the record's own port id is cleared before the return, while the table
    // lookup, the stream table and the closing log line need it.
    const sio_port_id port = record->port_id;
    const sio_driver_ops &ops = port_ops(port);
    const sio_open_fn open = present(p == path::data ? ops.open : ops.control_open, port);
    // The driver sees the record with its stream id filled in and its port id still set. If it
    // refuses, the stream number goes back to the pool, or each failed open would use up one of
    // the 128.
    if (open(record) != SIO_OPEN_OK) {
        release_stream(stream);
        record->port_id = 0;
        return SIO_NO_STREAM;
    }
    {
        zvrt::MutexGuard held(&g.mutex);
        g.stream_port[stream] = port;
    }
    // This has to follow the store into stream_port, since sio_ioctl finds the driver through that
    // entry and would otherwise reach port 0.
    if (p == path::data) {
        sio_ioctl_param flow = {};
        flow.flow_ctl.tx_flow = record->tx_flow;
        flow.flow_ctl.rx_flow = record->rx_flow;
        sio_ioctl(stream, SIO_IOCTL_SET_FLOW_CTL, &flow);
    }
    record->port_id = 0;
    ulog_realtime_printf(g.log, 2,
                         p == path::data ? "-sio_open () - Port ID : 0x%08x, Stream ID : 0x%08x"
                                         : "-sio_control_open () - Port ID : 0x%08x, Stream ID : 0x%08x",
                         uint32_t(port), uint32_t(stream));
    return stream;
}

// The driver's close runs under the mutex, so that the stream cannot be
// handed out again before the driver has let go of it.
void close_stream(sio_stream_id stream, sio_done_cb done, path p) {
    check_stream(stream);
    // stream_port, port_ops and release_stream take this same mutex again while it is held here,
    // so the close relies on the owning thread being able to re-enter it.
    zvrt::MutexGuard held(&g.mutex);
    const sio_port_id port = stream_port(stream);
    ulog_realtime_printf(g.log, 2,
                         p == path::data ? "+sio_close () - Port ID : 0x%08x, Stream ID : 0x%08x"
                                         : "+sio_control_close () - Port ID : 0x%08x, Stream ID : 0x%08x",
                         uint32_t(port), uint32_t(stream));
    const sio_driver_ops &ops = port_ops(port);
    // The done callback is only passed on; calling it is up to the driver.
    present(p == path::data ? ops.close : ops.control_close, port)(stream, port, done);
    ulog_realtime_printf(g.log, 2,
                         p == path::data ? "-sio_close () - Port ID : 0x%08x, close fn: 0x%08x"
                                         : "-sio_control_close () - Port ID : 0x%08x, close fn: 0x%08x",
                         uint32_t(port), word(reinterpret_cast<const void *>(done)));
    release_stream(stream);
}

void transmit(sio_stream_id stream, dsm_item *chain, path p) {
    const sio_port_id port = stream_port(stream);
    // The port lookup comes first, so a stream number out of range is fatal even when the chain is
    // null.
    if (chain == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "sio: transmit without a chain on stream %d", stream);
        return;
    }
    const sio_driver_ops &ops = port_ops(port);
    present(p == path::data ? ops.transmit : ops.control_transmit, port)(stream, port, chain);
}

void ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param, path p) {
    const sio_port_id port = stream_port(stream);
    const sio_driver_ops &ops = port_ops(port);
    present(p == path::data ? ops.ioctl : ops.control_ioctl, port)(stream, port, cmd, param);
}

}  // namespace

void start(const registration_table &table) {
    // Rebuilding the record in place empties the port, stream and operation tables, so a second
    // start does not inherit registrations from the first. Pointers into g.major_ops keep their
    // address but find the slots cleared until drivers register again.
    g.~sio_state();
    new (&g) sio_state{};
    if (zvrt_mutex_init(&g.mutex) != 0) ERR_FATAL(0, 0, 0);
    rdm_init();
    // A failed creation is fatal only if it also left no handle; with a handle the start-up goes
    // on.
    if (ulog_core_log_create(&g.log, "SIO Log", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) !=
            ULOG_SUCCESS &&
        g.log == nullptr)
        ERR_FATAL(0, 0, 0);
    ulog_core_set_header(g.log, kLogHeader);
    // Needed before the loop below, because ports registered as disabled are pointed at this table
    // and unregistered ones fall back to it.
    install_null_device();
    for (uint32_t i = 0; i < table.size(); ++i) {
        if (table[i] == nullptr) continue;
        if (table[i](sio_register_port) == 0) {
            MSG_LOG(MSG_LVL_ERROR, "sio: port registration entry %u failed, the rest not called", i);
            break;
        }
    }
}

}  // namespace sio_internal

using namespace sio_internal;

extern "C" {

void sio_init(void) { start(g_registration_table); }

sio_stream_id sio_open(sio_open_record *record) { return open_stream(record, path::data); }
sio_stream_id sio_control_open(sio_open_record *record) { return open_stream(record, path::control); }
void sio_close(sio_stream_id stream, sio_done_cb done) { close_stream(stream, done, path::data); }
void sio_control_close(sio_stream_id stream, sio_done_cb done) {
    close_stream(stream, done, path::control);
}
void sio_transmit(sio_stream_id stream, dsm_item *chain) { transmit(stream, chain, path::data); }
void sio_control_transmit(sio_stream_id stream, dsm_item *chain) {
    transmit(stream, chain, path::control);
}
void sio_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    ioctl(stream, cmd, param, path::data);
}
void sio_control_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    ioctl(stream, cmd, param, path::control);
}

void sio_flush_tx(sio_stream_id stream, sio_done_cb done) {
    const sio_port_id port = stream_port(stream);
    present(port_ops(port).flush_tx, port)(stream, port, done);
}

void sio_smd_close_ext(sio_stream_id stream, sio_event_data_cb done, void *data) {
    const sio_port_id port = stream_port(stream);
    sio_close_ext_fn close_ext;
    {
        zvrt::MutexGuard held(&g.mutex);
        close_ext = g.close_ext;
    }
    // The port was read above because releasing clears it. The stream number is free from here on,
    // before close_ext runs, and it is released for the other majors too, where done is never
    // called.
    release_stream(stream);
    if (SIO_PORT_MAJOR(port) == SIO_MAJOR_SMD && close_ext != nullptr) {
        close_ext(stream, port, done, data);
        return;
    }
    MSG_LOG(MSG_LVL_HIGH, "sio: close with data of stream %d on port 0x%x: no one to hand it to", stream,
            port);
}

sio_port_id sio_stream_port(sio_stream_id stream) {
    check_stream(stream);
    zvrt::MutexGuard held(&g.mutex);
    // Unlike the internal lookup, this one logs nothing for a closed stream, so clients can use it
    // to ask whether a stream is open.
    return g.stream_in_use[stream] != 0 ? g.stream_port[stream] : 0;
}

}  // extern "C"
