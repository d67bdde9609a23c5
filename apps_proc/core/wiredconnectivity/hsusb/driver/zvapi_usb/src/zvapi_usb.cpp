// The application USB channel on SER3 and its module services. The channel
// state (open flag, current packet, receive queue, the module's callbacks)
// is kept under the channel's lock; calls into the serial layer and the
// module's callbacks are made without it, since the serial layer calls
// back into the channel (the DTR handler at registration, receptions from
// the adaptation task) with its own lock held.
#include "zvapi_usb.h"

#include "dsm.h"
#include "dsm_queue.h"
#include "hsu_log.h"
#include "queue.h"
#include "sio.h"
#include "txm_module.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvapi_usb_internal.h"

#define USB_API_LOG(name, fmt, ...) \
    hsu_log_detail::with_func(HSU_LOG_DATA, "%s, " fmt, (name)__VA_OPT__(, ) __VA_ARGS__)

namespace zvapi_usb {
namespace {

constexpr const char *kOpen = "zvapi_USB_Open";
constexpr const char *kRead = "zvapi_USB_Read";
constexpr const char *kWrite = "zvapi_USB_Write";
constexpr const char *kIoctl = "zvapi_USB_Ioctl";
constexpr const char *kRx = "zvapi_usb_rx_cb";
constexpr const char *kDtr = "zvapi_usb_dtr_cb";

constexpr uint32_t kTxLowMark = 8192;
constexpr uint32_t kTxHighMark = 15360;
constexpr uint32_t kTxDontExceed = 16384;
constexpr uint32_t kTxPacketLimit = 16;

enum class State : uint8_t { Closed, Opening, Open };

struct Notify {
    zvrt_callback_trampoline fn;
    uint32_t arg;
};

struct Channel {
    zvrt::LazyMutex lock;
    State state;
    // The module that opened the channel: only it reads, writes and sets
    // callbacks. When it stops, the stream stays open for the next module
    // to take (there is no close), its callbacks and packets gone.
    txm_module_instance *owner;
    bool orphaned;
    bool queues_ready;
    sio_stream_id stream;
    sio_open_record record;
    dsm_watermark tx_wm;
    q_head tx_q;
    q_head rx_q;
    dsm_item *current;
    Notify rx_notify;
    Notify dtr_notify;
    uint32_t dtr;
};
Channel g;

void tx_low(dsm_watermark *, void *) { USB_API_LOG(kWrite, "low_WM_hit"); }
void tx_high(dsm_watermark *, void *) { USB_API_LOG(kWrite, "hi_WM_hit"); }

// Open, and by the calling module.
bool open_locked() { return g.state == State::Open && !g.orphaned && g.owner == txm_module_current(); }

bool is_open() {
    zvrt::MutexGuard held(g.lock.get());
    return open_locked();
}

// The chain after the current one becomes current; the old one is returned.
dsm_item *advance_locked() {
    dsm_item *old = g.current;
    g.current = static_cast<dsm_item *>(q_get(&g.rx_q));
    return old;
}

// Every unread packet, as one list to free once the lock is released.
dsm_item *take_unread_locked() {
    dsm_item *drop = nullptr;
    while (dsm_item *c = advance_locked()) {
        c->link.next = reinterpret_cast<q_link *>(drop);
        drop = c;
    }
    return drop;
}

void free_list(dsm_item *drop) {
    while (drop != nullptr) {
        dsm_item *next = reinterpret_cast<dsm_item *>(drop->link.next);
        drop->link.next = nullptr;
        DSM_FREE_PACKET(&drop);
        drop = next;
    }
}

void call(const Notify &n) {
    if (n.fn != nullptr) n.fn(n.arg, 0, 0, 0, 0, 0, 0, 0);
}

// Received packets, from the adaptation task.
void on_receive(dsm_item **chain) {
    if (chain == nullptr || *chain == nullptr) {
        USB_API_LOG(kRx, "received NULL DSM");
        return;
    }
    dsm_item *c = *chain;
    *chain = nullptr;
    Notify n{};
    {
        zvrt::MutexGuard held(g.lock.get());
        n = g.rx_notify;
        if (n.fn != nullptr) {
            if (g.current == nullptr) g.current = c;
            else q_put(&g.rx_q, &c->link);
            c = nullptr;
        }
    }
    if (c != nullptr) {
        USB_API_LOG(kRx, "zvapi_app_cb_func not registered, dropping the DSM");
        DSM_FREE_PACKET(&c);
        return;
    }
    call(n);
}

// DTR changed on the port (also called once when the event is enabled).
void on_dtr() {
    sio_stream_id stream;
    {
        zvrt::MutexGuard held(g.lock.get());
        if (g.state != State::Open) return;
        stream = g.stream;
    }
    bool dtr = false;
    sio_ioctl_param p{};
    p.on_flag = &dtr;
    sio_ioctl(stream, SIO_IOCTL_DTE_READY_ASSERTED, &p);
    dsm_item *drop = nullptr;
    Notify n{};
    {
        zvrt::MutexGuard held(g.lock.get());
        g.dtr = dtr ? 1u : 0u;
        if (dtr) return;
        USB_API_LOG(kDtr, "disconnect event");
        drop = take_unread_locked();
        n = g.dtr_notify;
    }
    free_list(drop);
    call(n);
}

void on_module_stop(txm_module_instance *m);

int32_t open_channel() {
    txm_module_stop_hook_add(on_module_stop);
    {
        zvrt::MutexGuard held(g.lock.get());
        if (g.state == State::Open && g.orphaned) {
            // Left open by a module that stopped: this one takes it.
            g.owner = txm_module_current();
            g.orphaned = false;
            return ZVAPI_USB_OK;
        }
        if (g.state != State::Closed) {
            USB_API_LOG(kOpen, "ser3_channel_already_open");
            return ZVAPI_USB_ALREADY_OPEN;
        }
        g.state = State::Opening;
        g.owner = txm_module_current();
        g.orphaned = false;
        g.dtr = 0;
        if (!g.queues_ready) {
            q_init(&g.rx_q);
            g.queues_ready = true;
        }
    }
    dsm_queue_init(&g.tx_wm, kTxDontExceed, &g.tx_q);
    dsm_set_low_wm(&g.tx_wm, kTxLowMark);
    dsm_set_hi_wm(&g.tx_wm, kTxHighMark);
    dsm_set_pkt_limit(&g.tx_wm, kTxPacketLimit);
    g.tx_wm.on_low = tx_low;
    g.tx_wm.on_high = tx_high;
    g.record = sio_open_record{};
    g.record.port_id = ZVAPI_USB_PORT;
    g.record.rx_bitrate = SIO_RATE_FROM_PORT;
    g.record.tx_bitrate = SIO_RATE_FROM_PORT;
    g.record.rx_cb = on_receive;
    g.record.tx_queue = &g.tx_wm;
    const sio_stream_id stream = sio_open(&g.record);
    if (stream == SIO_NO_STREAM) {
        USB_API_LOG(kOpen, "ser open failed");
        zvrt::MutexGuard held(g.lock.get());
        g.state = State::Closed;
        return ZVAPI_USB_ERROR;
    }
    {
        zvrt::MutexGuard held(g.lock.get());
        g.stream = stream;
        g.state = State::Open;
    }
    sio_ioctl_param p{};
    p.event_cb = on_dtr;
    sio_ioctl(stream, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
    return ZVAPI_USB_OK;
}

// A packet into the module's buffer: the pointer's location and the buffer
// go through the memory checks; a buffer too small for the packet keeps it.
int32_t read_packet(uint32_t pointer_at, uint32_t size) {
    if (!is_open()) {
        USB_API_LOG(kRead, "User called read without opening the channel");
        return ZVAPI_USB_NOT_OPEN;
    }
    dsm_item *done = nullptr;
    int32_t result = ZVAPI_USB_OK;
    {
        zvrt::MutexGuard held(g.lock.get());
        if (!open_locked()) return ZVAPI_USB_NOT_OPEN;
        if (g.current == nullptr) {
            USB_API_LOG(kRead, "no_data");
            return ZVAPI_USB_NO_DATA;
        }
        const uint32_t length = dsm_length_packet(g.current);
        uint32_t buffer = 0;
        if (zvrt_copy_from_user(&buffer, sizeof buffer, pointer_at, sizeof buffer) != ZVRT_EOK) {
            USB_API_LOG(kRead, "unable to send data to user %d bytes", length);
            result = ZVAPI_USB_ERROR;
        } else if (length > size) {
            USB_API_LOG(kRead, "buffer too small, %d bytes for %d", size, length);
            return ZVAPI_USB_ERROR;
        } else if (length != 0) {
            // The whole range first, so that the items' copies cannot stop
            // half way.
            if (zvrt_user_range_host(buffer, length) == nullptr) result = ZVAPI_USB_ERROR;
            uint32_t at = 0;
            for (const dsm_item *it = g.current; result == ZVAPI_USB_OK && it != nullptr; it = it->pkt_ptr) {
                if (it->used != 0 &&
                    zvrt_copy_to_user(buffer + at, it->used, it->data_ptr, it->used) != ZVRT_EOK)
                    result = ZVAPI_USB_ERROR;
                at += it->used;
            }
            if (result != ZVAPI_USB_OK) USB_API_LOG(kRead, "unable to send data to user %d bytes", length);
        }
        done = advance_locked();
    }
    DSM_FREE_PACKET(&done);
    return result;
}

int32_t write_packet(uint32_t buffer, uint32_t length) {
    sio_stream_id stream;
    {
        zvrt::MutexGuard held(g.lock.get());
        if (!open_locked()) {
            USB_API_LOG(kWrite, "User called write without opening the channel");
            return ZVAPI_USB_NOT_OPEN;
        }
        stream = g.stream;
    }
    if (length > ZVAPI_USB_MAX_WRITE) return ZVAPI_USB_NO_BUFFER;
    dsm_item *item = DSM_NEW_BUFFER(&dsm_large_item_pool);
    if (item == nullptr) return ZVAPI_USB_NO_BUFFER;
    if (length != 0 && zvrt_copy_from_user(item->data_ptr, length, buffer, length) != ZVRT_EOK) {
        USB_API_LOG(kWrite, "unable to copy data from user %d bytes", length);
        DSM_FREE_BUFFER(item);
        return ZVAPI_USB_ERROR;
    }
    item->used = uint16_t(length);
    sio_transmit(stream, item);
    return ZVAPI_USB_OK;
}

int32_t set_callback(uint32_t command, uint32_t function, uint32_t argument) {
    if (!is_open()) {
        USB_API_LOG(kIoctl, "User called ioctl without opening the channel");
        return ZVAPI_USB_NOT_OPEN;
    }
    if (command != ZVAPI_USB_IOCTL_RX_CB && command != ZVAPI_USB_IOCTL_DTR_CB) return ZVAPI_USB_UNKNOWN_IOCTL;
    const bool rx = command == ZVAPI_USB_IOCTL_RX_CB;
    zvrt_callback_trampoline t = nullptr;
    // One object per notification: registering again updates it.
    const int32_t r = zvrt_zvapi_callback_configure(rx ? ZVAPI_USB_CALLBACK_RX : ZVAPI_USB_CALLBACK_DTR,
                                                    ZVAPI_USB_PORT, 0, 0, function, &t, 0);
    if (r != 0 || t == nullptr) return ZVAPI_USB_ERROR;
    zvrt::MutexGuard held(g.lock.get());
    if (!open_locked()) return ZVAPI_USB_NOT_OPEN;
    (rx ? g.rx_notify : g.dtr_notify) = Notify{t, argument};
    return ZVAPI_USB_OK;
}

// The channel's module stops: its callback objects are gone with it (a slot
// they freed may serve another module next), so nothing reaches it any more
// and its unread packets go. Runs under the manager's mutex: no call into
// the serial layer here.
void on_module_stop(txm_module_instance *m) {
    dsm_item *drop = nullptr;
    {
        zvrt::MutexGuard held(g.lock.get());
        if (g.state == State::Closed || g.owner != m) return;
        g.owner = nullptr;
        g.orphaned = true;
        g.rx_notify = Notify{};
        g.dtr_notify = Notify{};
        drop = take_unread_locked();
    }
    free_list(drop);
}

}  // namespace

void forget_channel() {
    // The old chip's packets, pools and lock are gone with it: nothing to
    // free, and the lock is made again by its next user.
    g = Channel{};
}

}  // namespace zvapi_usb

using namespace zvapi_usb;

extern "C" int32_t zvapi_usb_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t) {
    switch (id) {
    case ZVAPI_USB_OPEN: return open_channel();
    case ZVAPI_USB_READ: return read_packet(word0, word1 & 0xFFFFu);
    case ZVAPI_USB_WRITE: return write_packet(word0, word1 & 0xFFFFu);
    case ZVAPI_USB_IOCTL: return set_callback(word0 & 0xFFu, word1, a0);
    default: return ZVAPI_USB_ERROR;
    }
}
