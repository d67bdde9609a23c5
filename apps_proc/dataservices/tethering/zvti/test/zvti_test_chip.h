// The relay's test chip: the modem's router and services in this process
// (the port mapper among them), the serial ports over G-Link for
// "DATA40_CNTL", the port map over the file system's calls, and the relay
// started from its start-up records. The USB function's control port is a
// recording port driver (UsbPort) that a test sends host packets into and
// reads answers from; the modem's end of "DATA40_CNTL" is the test's
// (ModemCntl).
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "glink_sio_test_chip.h"
#include "hsu_al_ecm.h"
#include "modem_data.h"
#include "rdm.h"
#include "zvmi_test_chip.h"
#include "zvti.h"
#include "zvti_internal.h"

namespace zvti_test {

using Bytes = std::vector<uint8_t>;
using glink_sio_test::kMs;
using smem_test::wait_ms;
using smem_test::wait_until;

constexpr uint32_t kDtr = 0x80000000u, kRts = 0x40000000u;
constexpr zvti_ep kUsbEp = {5, 8};

// ---- the USB function's control port --------------------------------------------------

struct UsbPort {
    bool open = false;
    sio_stream_id stream = SIO_NO_STREAM;
    dsm_watermark *tx = nullptr;
    sio_rx_cb rx = nullptr;
    sio_event_cb dtr_cb = nullptr;
    bool dtr = false;
    bool reading = true;
    std::vector<Bytes> received;
    std::vector<uint32_t> ioctls;
};
inline UsbPort g_usb;

inline Bytes bytes_of(dsm_item *&p) {
    Bytes b(dsm_length_packet(p));
    DSM_PULLUP(&p, b.data(), uint32_t(b.size()));
    if (p != nullptr) DSM_FREE_PACKET(&p);
    return b;
}

// The host fetches every response waiting (as on RESPONSE_AVAILABLE), on
// the test's thread only: a fetch the relay's task preempted must not be
// overtaken by one of its own.
inline void usb_drain() {
    if (g_usb.tx == nullptr || !g_usb.reading) return;
    while (dsm_item *p = DSM_DEQUEUE(g_usb.tx)) g_usb.received.push_back(bytes_of(p));
}
inline const std::vector<Bytes> &host_got() {
    usb_drain();
    return g_usb.received;
}

inline int32_t usb_control_open(sio_open_record *r) {
    if (g_usb.open || r->port_id != ZVTI_USB_PORT || r->stream_mode != HSU_AL_ECM_STREAM_MODE ||
        r->tx_queue == nullptr || r->rx_cb == nullptr)
        return HSU_AL_ECM_OPEN_BAD_RECORD;
    g_usb.open = true;
    g_usb.stream = r->stream_id;
    g_usb.tx = r->tx_queue;
    g_usb.rx = r->rx_cb;
    return HSU_AL_ECM_OPEN_OK;
}
inline void usb_control_close(sio_stream_id, sio_port_id, sio_done_cb done) {
    if (g_usb.tx != nullptr) DSM_EMPTY_QUEUE(g_usb.tx);
    g_usb.open = false;
    g_usb.tx = nullptr;
    g_usb.rx = nullptr;
    g_usb.dtr_cb = nullptr;
    if (done != nullptr) done();
}
inline void usb_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    g_usb.ioctls.push_back(cmd);
    switch (cmd) {
    case SIO_IOCTL_ENABLE_DTR_EVENT: g_usb.dtr_cb = p->event_cb; break;
    case SIO_IOCTL_DTE_READY_ASSERTED: *p->on_flag = g_usb.dtr; break;
    case HSU_AL_ECM_IOCTL_GET_INFO: {
        auto *info = static_cast<hsu_al_ecm_info *>(p->driver);
        info->kind = uint8_t(kUsbEp.ep_type);
        info->value = kUsbEp.iface_id;
        break;
    }
    default: break;
    }
}
inline void usb_control_transmit(sio_stream_id, sio_port_id, dsm_item *chain) {
    if (g_usb.tx == nullptr) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    DSM_ENQUEUE(g_usb.tx, &chain);
}
inline const sio_driver_ops kUsbOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, usb_control_open,
                                       usb_control_close, usb_ioctl, usb_control_transmit, 0};
inline uint32_t register_usb(sio_register_port_fn reg) {
    const sio_port_registration r = {0, ZVTI_USB_PORT, 0, 1, 0, &kUsbOps};
    reg(&r);
    return 1;
}

// The host sends one packet on the control channel.
inline void host_send(const Bytes &b) {
    ASSERT_TRUE(g_usb.open && g_usb.rx != nullptr);
    dsm_item *p = nullptr;
    if (!b.empty()) ASSERT_EQ(DSM_PUSHDOWN_TAIL_LONG(&p, b.data(), uint32_t(b.size()), &dsm_large_item_pool), b.size());
    else p = DSM_NEW_BUFFER(&dsm_large_item_pool);
    g_usb.rx(&p);
    if (p != nullptr) DSM_FREE_PACKET(&p);
}
inline void set_dtr(bool on) {
    g_usb.dtr = on;
    if (g_usb.dtr_cb != nullptr) g_usb.dtr_cb();
}

// ---- the modem's end of "DATA40_CNTL" ---------------------------------------------------

class ModemCntl {
public:
    explicit ModemCntl(modem_glink::GlinkFar &far) : far_(far) {
        far_.set_open_listener([this](const std::string &n) {
            if (n == ZVTI_MODEM_CHANNEL) open();
        });
    }
    ~ModemCntl() { far_.set_open_listener(nullptr); }
    std::vector<Bytes> got() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    int opens() {
        std::lock_guard<std::mutex> g(mu_);
        return opens_;
    }
    bool connected() {
        const int ch = far_.find(ZVTI_MODEM_CHANNEL);
        return ch >= 0 && far_.connected(ch);
    }
    uint32_t image_sigs() { return far_.remote_signals(far_.find(ZVTI_MODEM_CHANNEL)); }
    // This side's ready-to-receive bit.
    void ready(bool on) { far_.set_signals(far_.find(ZVTI_MODEM_CHANNEL), kDtr | (on ? kRts : 0)); }
    // Stops (false) taking what the image sends: its intents run out.
    void reading(bool on) {
        std::lock_guard<std::mutex> g(mu_);
        reading_ = on;
    }
    void send(const Bytes &b) { far_.send(far_.find(ZVTI_MODEM_CHANNEL), b.data(), b.size()); }

private:
    void open() {
        modem_glink::ChannelHandlers h;
        h.on_state = [this](bool up) {
            if (up) far_.set_signals(far_.find(ZVTI_MODEM_CHANNEL), kDtr | kRts);
        };
        h.on_rx = [this](const uint8_t *d, size_t n) {
            std::lock_guard<std::mutex> g(mu_);
            got_.emplace_back(d, d + n);
        };
        modem_glink::ChannelOptions o;
        o.intents = {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192};
        {
            std::lock_guard<std::mutex> g(mu_);
            ++opens_;
        }
        far_.open(ZVTI_MODEM_CHANNEL, h, o);
    }

    modem_glink::GlinkFar &far_;
    std::mutex mu_;
    std::vector<Bytes> got_;
    int opens_ = 0;
    bool reading_ = true;
};

// ---- packets ----------------------------------------------------------------------------

// A framed packet: frame header, service header, TLVs.
inline Bytes packet(uint8_t service, uint8_t client, uint8_t control, uint16_t txn, uint16_t msg, const Bytes &tlvs) {
    const uint32_t total = ZVTI_HDR_LEN + uint32_t(tlvs.size());
    Bytes b = {0x01, uint8_t(total - 1), uint8_t((total - 1) >> 8), 0x00, service, client,
               control, uint8_t(txn), uint8_t(txn >> 8), uint8_t(msg), uint8_t(msg >> 8),
               uint8_t(tlvs.size()), uint8_t(tlvs.size() >> 8)};
    b.insert(b.end(), tlvs.begin(), tlvs.end());
    return b;
}
inline Bytes tlv(uint8_t type, const Bytes &value) {
    Bytes b = {type, uint8_t(value.size()), uint8_t(value.size() >> 8)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
inline Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes ep(uint32_t type, uint32_t iface) {
    Bytes b = u32(type);
    const Bytes i = u32(iface);
    b.insert(b.end(), i.begin(), i.end());
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- the chip ---------------------------------------------------------------------------

struct Env {
    zvmi_test::Env &zvmi;
    ModemCntl &modem;
    modem_svc::DataServices &data() { return zvmi.services.data(); }
};

inline zvti_stats stats() {
    zvti_stats s{};
    zvti_get_stats(&s);
    return s;
}

// The relay started with the port map's defaults (device 11 to service 5)
// and its port-mapper client up.
// before: what the modem does before the relay starts.
inline void run(const std::function<void(Env &)> &body, bool wait_for_dpm = true,
                const std::function<void(zvmi_test::Env &)> &before = nullptr) {
    g_usb = UsbPort{};
    zvmi_test::run([&](zvmi_test::Env &z) {
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), glink_sio_test::kTestPriority, &old);
        efs_pending_reset();
        ModemCntl modem(z.chip.glink);
        if (before) before(z);
        dsm_init();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_USB, register_usb);
        sio_init();
        rcinit_test::TestTable table;
        glink_sio_test::add_start_records(table);
        table.init("zvti", 2, zvti_task_init);
        table.task("zvti_task", 2, 48, zvti_task_entry, 8192);
        table.init("rdm_persistence", 7, rdm_persistence);
        table.init("rdm_opens", 7, rdm_opens);
        rcinit_test::start_in_kernel(table);
        ASSERT_TRUE(wait_until([] { return rdm_is_busy() == 0 && g_usb.open; }, 5000));
        if (wait_for_dpm) {
            ASSERT_TRUE(wait_until([] { return stats().dpm_ready != 0; }, 5000));
        }
        Env env{z, modem};
        body(env);
        glink_sio_testing_reset();
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_USB, nullptr);
        tx_thread_priority_change(tx_thread_identify(), old, &old);
    });
}

}  // namespace zvti_test
