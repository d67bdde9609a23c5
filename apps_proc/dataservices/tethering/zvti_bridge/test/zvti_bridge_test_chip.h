// The bridge's test chip: G-Link up to the modem's G-Link side in this
// process, the serial I/O layer with the serial ports over G-Link, the
// device mapper over the file system's calls, and the bridge started from
// its start-up records. The host's side of the UART and USB ports is a
// recording port driver (HostPorts) that a test types into and reads from;
// the modem's side is the modem's AT processors or a far port of the test's.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "efs.h"
#include "glink_sio_test_chip.h"
#include "rdm.h"
#include "zvti_bridge.h"
#include "zvti_bridge_internal.h"

namespace bridge_test {

using glink_sio_test::kMs;
using glink_sio_test::wait_ms;
using glink_sio_test::wait_until;

constexpr uint32_t kDtr = 0x80000000u, kRts = 0x40000000u, kCd = 0x20000000u, kRi = 0x10000000u;

// ---- the host's side of the bridged ports ----------------------------------------

struct HostPort {
    sio_port_id port = 0;
    sio_stream_id stream = SIO_NO_STREAM;
    dsm_watermark *tx = nullptr;          // the bridge's queue toward the host
    sio_rx_cb rx = nullptr;
    uint8_t mode = 0;
    uint16_t rate = 0;
    bool open = false;
    bool inbound = false;                 // the bridge lets the host send
    bool dtr = true;                      // the host's ready line
    sio_line_cb line_cb = nullptr;
    sio_event_cb dtr_cb = nullptr;
    std::vector<uint32_t> ioctls;         // every command the bridge gave
    std::string received;                 // what the host read
    bool reading = true;
};

struct HostPorts {
    HostPort ports[4];
    uint32_t opens[4] = {};
    bool usb = false;                     // the USB ports are fitted too

    static int index(sio_port_id p) {
        switch (p) {
        case 0x101: return 0;
        case 0x102: return 1;
        case 0x201: return 2;
        case 0x21B: return 3;
        default: return -1;
        }
    }
    HostPort &operator[](sio_port_id p) { return ports[index(p)]; }
};
inline HostPorts g_host;

inline HostPort *by_stream(sio_stream_id s) {
    for (HostPort &h : g_host.ports)
        if (h.open && h.stream == s) return &h;
    return nullptr;
}

inline void drain(HostPort &h) {
    while (dsm_item *p = DSM_DEQUEUE(h.tx)) {
        const uint32_t n = dsm_length_packet(p);
        std::string part(n, '\0');
        DSM_PULLUP(&p, part.data(), n);
        DSM_FREE_PACKET(&p);
        h.received += part;
    }
}

inline int32_t host_open(sio_open_record *r) {
    const int i = HostPorts::index(r->port_id);
    if (i < 0) return 1;
    ++g_host.opens[i];
    HostPort &h = g_host.ports[i];
    if (h.open) return 1;
    h = HostPort{};
    h.port = r->port_id;
    h.stream = r->stream_id;
    h.tx = r->tx_queue;
    h.rx = r->rx_cb;
    h.mode = r->stream_mode;
    h.rate = r->rx_bitrate;
    h.open = true;
    return 0;
}
inline void host_close(sio_stream_id s, sio_port_id, sio_done_cb done) {
    if (HostPort *h = by_stream(s)) {
        h->open = false;
        if (h->tx != nullptr) DSM_EMPTY_QUEUE(h->tx);
    }
    if (done != nullptr) done();
}
inline void host_ioctl(sio_stream_id s, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    HostPort *h = by_stream(s);
    if (h == nullptr) return;
    h->ioctls.push_back(cmd);
    switch (cmd) {
    case SIO_IOCTL_INBOUND_FLOW_ENABLE: h->inbound = true; break;
    case SIO_IOCTL_INBOUND_FLOW_DISABLE: h->inbound = false; break;
    case SIO_IOCTL_UART_DTR_EVENT:
        h->line_cb = p->line_cb;
        if (h->line_cb != nullptr) h->line_cb(1);
        break;
    case SIO_IOCTL_ENABLE_DTR_EVENT: h->dtr_cb = p->event_cb; break;
    case SIO_IOCTL_UART_GET_DTR:
    case SIO_IOCTL_DTE_READY_ASSERTED: *p->on_flag = h->dtr; break;
    default: break;
    }
}
inline void host_transmit(sio_stream_id s, sio_port_id, dsm_item *chain) {
    HostPort *h = by_stream(s);
    if (h == nullptr || h->tx == nullptr) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    DSM_ENQUEUE(h->tx, &chain);
    if (h->reading) drain(*h);
}

inline const sio_driver_ops kHostOps = {host_open, host_close, host_ioctl, host_transmit,
                                        nullptr,   nullptr,    nullptr,    nullptr,
                                        nullptr,   nullptr,    0};

inline uint32_t register_uart(sio_register_port_fn reg) {
    for (uint32_t p : {0x101u, 0x102u}) {
        const sio_port_registration r = {0, p, 0, 1, 0, &kHostOps};
        reg(&r);
    }
    return 1;
}
inline uint32_t register_usb(sio_register_port_fn reg) {
    if (!g_host.usb) return 1;
    for (uint32_t p : {0x201u, 0x21Bu}) {
        const sio_port_registration r = {0, p, 0, 1, 0, &kHostOps};
        reg(&r);
    }
    return 1;
}

// The host types bytes on a port: one packet of large items, as the UART's
// receive brings them.
inline void type(sio_port_id port, const std::string &bytes) {
    HostPort &h = g_host[port];
    ASSERT_TRUE(h.open && h.rx != nullptr);
    dsm_item *head = nullptr, **tail = &head;
    for (size_t at = 0; at < bytes.size();) {
        dsm_item *item = DSM_NEW_BUFFER(&dsm_large_item_pool);
        ASSERT_NE(item, nullptr);
        const size_t n = std::min<size_t>(item->size, bytes.size() - at);
        memcpy(item->data_ptr, bytes.data() + at, n);
        item->used = uint16_t(n);
        at += n;
        *tail = item;
        tail = &item->pkt_ptr;
    }
    h.rx(&head);
    if (head != nullptr) DSM_FREE_PACKET(&head);
}

// ---- a far port of the test on the modem's side ------------------------------------

// Opens the named channel when the image does and keeps what it gets (and
// echoes it, in echo mode). It speaks only when the test steps it: one
// piece of at most 512 bytes, with at most four pieces in flight, and only
// while the image's ready-to-receive bit is up; a modem that takes 1 ms a
// piece is faster than any UART line.
class FarPort {
public:
    enum class Mode { echo, sink };
    FarPort(modem_glink::GlinkFar &far, const std::string &name, Mode mode,
            const std::string &to_send = "")
        : far_(far), name_(name), mode_(mode), pending_(to_send) {
        far_.set_open_listener([this](const std::string &n) {
            if (n == name_) open();
        });
    }
    ~FarPort() { far_.set_open_listener(nullptr); }

    std::string got() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    size_t left() {
        std::lock_guard<std::mutex> g(mu_);
        return pending_.size();
    }
    // This side's bit 30: the image's transmission waits while it is down.
    void ready(bool on) { far_.set_signals(far_.find(name_), kDtr | (on ? kRts : 0)); }
    void lines(uint32_t sigs) { far_.set_signals(far_.find(name_), sigs); }
    uint32_t image_sigs() { return far_.remote_signals(far_.find(name_)); }

    // Sends the next piece when it may.
    void step() {
        const int ch = far_.find(name_);
        if (ch < 0 || !far_.connected(ch) || !(far_.remote_signals(ch) & kRts)) return;
        std::string piece;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (pending_.empty() || in_flight_ >= 4) return;
            piece = pending_.substr(0, 512);
            pending_.erase(0, piece.size());
            ++in_flight_;
        }
        far_.send(ch, piece.data(), piece.size());
    }

private:
    void open() {
        modem_glink::ChannelHandlers h;
        h.on_state = [this](bool up) {
            if (up) far_.set_signals(far_.find(name_), kDtr | kRts);
        };
        h.on_rx = [this](const uint8_t *d, size_t n) {
            std::lock_guard<std::mutex> g(mu_);
            got_.append(reinterpret_cast<const char *>(d), n);
            if (mode_ == Mode::echo) pending_.append(reinterpret_cast<const char *>(d), n);
        };
        h.on_tx_done = [this](uint64_t) {
            std::lock_guard<std::mutex> g(mu_);
            --in_flight_;
        };
        modem_glink::ChannelOptions o;
        o.intents = {4096, 4096, 4096, 4096};
        far_.open(name_, h, o);
    }

    modem_glink::GlinkFar &far_;
    std::string name_;
    Mode mode_;
    std::mutex mu_;
    std::string pending_, got_;
    int in_flight_ = 0;
};

// Steps the far port a piece a millisecond until done() holds; false after
// ms of virtual time.
template <typename F>
bool pump_until(FarPort &far, F done, uint32_t ms = 5000) {
    for (uint32_t t = 0; t < ms; ++t) {
        if (done()) return true;
        far.step();
        wait_ms(1);
    }
    return done();
}

// ---- the chip ---------------------------------------------------------------

struct Env {
    modem_glink::GlinkFar &far;
};

struct Options {
    bool usb = false;
    std::string dne_file;                 // written before start-up when not empty
    // The modem's side, made once the link is up (before the image opens).
    std::function<void(modem_glink::GlinkFar &)> modem;
};

// What the mapper's requests reported.
struct Assigned {
    int calls = 0;
    rdm_assign_status status = 99;
};
inline Assigned g_assigned;
inline void on_assigned(rdm_assign_status s, rdm_service_id, rdm_device_id) {
    ++g_assigned.calls;
    g_assigned.status = s;
}
// A mapper request as the control socket makes it; its outcome.
inline rdm_assign_status assign(rdm_service_id service, rdm_device_id device) {
    g_assigned = {};
    rdm_assign_port(service, device, on_assigned);
    wait_until([] { return g_assigned.calls > 0; }, 5000);
    return g_assigned.calls > 0 ? g_assigned.status : 99;
}

inline void run(const Options &opts, const std::function<void(Env &)> &body) {
    g_host = HostPorts{};
    g_host.usb = opts.usb;
    smem_test::Options so;
    so.teardown = glink_testing_reset;
    smem_test::run(so, [&](smem_test::Chip &chip) {
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), glink_sio_test::kTestPriority, &old);
        efs_unlink(RDM_CONFIG_FILE);
        efs_unlink(ZVTI_BRIDGE_DNE_FILE);
        if (!opts.dne_file.empty()) {
            ASSERT_GE(efs_put(ZVTI_BRIDGE_DNE_FILE, opts.dne_file.data(), uint32_t(opts.dne_file.size()),
                              EFS_O_CREAT | EFS_O_AUTODIR, 0644),
                      0);
        }
        smem_init();
        ulog_testing_forget_all();
        glink_init();
        modem_glink::GlinkFar far(*chip.modem, smem_test::raise_to_image, nullptr);
        glink_test::EagerModem lines(chip.modem, &far);
        xport_smem_init();
        for (int i = 0; i < 10 && !(far.link_up() && glink_test::image_link_up()); ++i) wait_ms(10);
        ASSERT_TRUE(far.link_up());
        if (opts.modem) opts.modem(far);
        dsm_init();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_UART, register_uart);
        sio_driver_entry_set(SIO_DRIVER_ENTRY_USB, register_usb);
        sio_driver_entry_set(SIO_DRIVER_ENTRY_MUX, ds_mux_ext_sio_init);
        sio_init();
        rcinit_test::TestTable table;
        glink_sio_test::add_start_records(table);
        table.init("zvti_bridge", 3, zvti_bridge);
        table.task("zvti_bridge_task", 3, 49, zvti_bridge_task, 8192);
        table.init("rdm_persistence", 7, rdm_persistence);
        table.init("rdm_opens", 7, rdm_opens);
        rcinit_test::start_in_kernel(table);
        // The mapper's start-up opens (the USB ports' defaults) are answered.
        ASSERT_TRUE(wait_until([] { return rdm_is_busy() == 0; }, 5000));
        Env env{far};
        body(env);
        glink_sio_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_UART, nullptr);
        sio_driver_entry_set(SIO_DRIVER_ENTRY_USB, nullptr);
        sio_driver_entry_set(SIO_DRIVER_ENTRY_MUX, nullptr);
        tx_thread_priority_change(tx_thread_identify(), old, &old);
    });
}

}  // namespace bridge_test
