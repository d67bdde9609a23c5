// STAND-IN until the USB serial functions carry port 0x21D ("USB SER6"):
// the port is served here, its chains carried to and from the host endpoint
// "usb-ser6" (the pty tty/usb-ser6 the launcher keeps across boots), whose
// DTR follows whether a host program has the pty open. A serial function's
// DTR on USB follows its enable; the endpoint's opens stand for it.
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "hsu_al_ser.h"
#include "sim_serial_endpoint.h"
#include "zv_rtos.h"

namespace {

constexpr uint16_t kPort = 0x21D;
constexpr uint32_t kPriority = 60;

struct Event {
    bool line;          // a DTR change, else bytes
    bool dtr;
    std::vector<uint8_t> bytes;
};

struct Ser6 {
    std::mutex mu;                 // the host side's events
    std::deque<Event> events;
    bool thread_up = false;
    TX_SEMAPHORE pending;
    TX_THREAD thread;
    alignas(8) uint8_t stack[4096];
    // The stream (the port's thread and the client's calls).
    sio_stream_id stream = SIO_NO_STREAM;
    dsm_watermark *rx_wm = nullptr;
    sio_rx_cb rx_cb = nullptr;
    sio_event_cb dtr_cb = nullptr;
    bool dtr = false;
    SimSerialEndpoint *endpoint = nullptr;
};
Ser6 g;

void post(Event e) {
    {
        std::lock_guard<std::mutex> held(g.mu);
        g.events.push_back(std::move(e));
    }
    tx_semaphore_put(&g.pending);
}

void host_receive(void *, const uint8_t *data, size_t length) { post(Event{false, false, {data, data + length}}); }
void host_line(void *, bool dtr) { post(Event{true, dtr, {}}); }

void port_thread(uint32_t) {
    for (;;) {
        tx_semaphore_get(&g.pending, TX_WAIT_FOREVER);
        Event e;
        {
            std::lock_guard<std::mutex> held(g.mu);
            if (g.events.empty()) continue;
            e = std::move(g.events.front());
            g.events.pop_front();
        }
        if (g.stream == SIO_NO_STREAM) continue;
        if (e.line) {
            g.dtr = e.dtr;
            if (g.dtr_cb != nullptr) g.dtr_cb();
            continue;
        }
        dsm_item *chain = nullptr;
        if (DSM_PUSHDOWN_TAIL_LONG(&chain, e.bytes.data(), uint32_t(e.bytes.size()), &dsm_large_item_pool) !=
            e.bytes.size()) {
            DSM_FREE_PACKET(&chain);   // out of items: the bytes are lost, as on a full line
            continue;
        }
        if (g.rx_cb != nullptr) g.rx_cb(&chain);
        else if (g.rx_wm != nullptr) DSM_ENQUEUE(g.rx_wm, &chain);
        if (chain != nullptr) DSM_FREE_PACKET(&chain);
    }
}

int32_t ser6_open(sio_open_record *r) {
    if (r == nullptr || g.stream != SIO_NO_STREAM) return HSU_AL_SER_OPEN_FAILED;
    SimSerialEndpoint *ep = SimSerialEndpoint::find("usb-ser6");
    if (ep == nullptr) return HSU_AL_SER_OPEN_NOT_STARTED;
    if (!g.thread_up) {
        tx_semaphore_create(&g.pending, "usb_ser6", 0);
        tx_thread_create(&g.thread, "usb_ser6", port_thread, 0, g.stack, sizeof g.stack, kPriority, kPriority,
                         TX_NO_TIME_SLICE, TX_AUTO_START);
        g.thread_up = true;
    }
    g.stream = r->stream_id;
    g.rx_wm = r->rx_queue;
    g.rx_cb = r->rx_cb;
    g.dtr_cb = nullptr;
    g.endpoint = ep;
    g.dtr = ep->dtr();
    ep->set_receiver(host_receive, host_line, nullptr);
    return HSU_AL_SER_OPEN_OK;
}

void ser6_close(sio_stream_id, sio_port_id, sio_done_cb done) {
    if (g.endpoint != nullptr) g.endpoint->set_receiver(nullptr, nullptr, nullptr);
    g.stream = SIO_NO_STREAM;
    g.rx_wm = nullptr;
    g.rx_cb = nullptr;
    g.dtr_cb = nullptr;
    if (done != nullptr) done();
}

void ser6_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    switch (cmd) {
    case SIO_IOCTL_ENABLE_DTR_EVENT: g.dtr_cb = param ? param->event_cb : nullptr; break;
    case SIO_IOCTL_DISABLE_DTR_EVENT: g.dtr_cb = nullptr; break;
    case SIO_IOCTL_DTE_READY_ASSERTED:
        if (param != nullptr && param->on_flag != nullptr) *param->on_flag = g.dtr;
        break;
    default: break;
    }
}

void ser6_transmit(sio_stream_id, sio_port_id, dsm_item *chain) {
    uint8_t buf[512];
    while (chain != nullptr) {
        const uint32_t n = DSM_PULLUP(&chain, buf, sizeof buf);
        if (n == 0) break;
        // A host with the pty closed or not reading loses what does not fit.
        if (g.endpoint != nullptr) g.endpoint->write(buf, n);
    }
    DSM_FREE_PACKET(&chain);
}

void ser6_flush(sio_stream_id, sio_port_id, sio_done_cb done) {
    if (done != nullptr) done();
}

}  // namespace

extern "C" uint32_t hsu_al_ser_ser6_register_port(sio_register_port_fn register_port) {
    static const sio_driver_ops kOps = {ser6_open, ser6_close, ser6_ioctl, ser6_transmit, ser6_flush,
                                        nullptr,   nullptr,    nullptr,    nullptr,       nullptr,
                                        0};
    const sio_port_registration reg = {0, kPort, 0, 1, 0, &kOps};
    return register_port(&reg);
}
