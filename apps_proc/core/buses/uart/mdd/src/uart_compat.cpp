// The UART ports' configuration and the receive side's stream functions:
// reading the device into packet items, the stream-mode scans, delivery.
#include "siors232_internal.h"

#include <iterator>

namespace siors232 {

namespace {

struct port_props {
    sio_port_id port;
    const char *feature;
    const char *device;
    const char *driver_type;
    const char *wake_on_rx;
};
constexpr port_props kProps[] = {
    {SIORS232_PORT_UART1, "FEATURE_FIRST_UART", "UART_FIRST_DALDEVICEID", "UART_FIRST_DRIVER_TYPE",
     "UART_FIRST_PD_WAKE_ON_RX"},
    {SIORS232_PORT_UART2, "FEATURE_SECOND_UART", "UART_SECOND_DALDEVICEID",
     "UART_SECOND_DRIVER_TYPE", "UART_SECOND_PD_WAKE_ON_RX"},
    {SIORS232_PORT_UART3, "FEATURE_THIRD_UART", nullptr, nullptr, nullptr},
    {SIORS232_PORT_CXM, "FEATURE_CXM_UART", nullptr, nullptr, nullptr},
};

constexpr uint8_t kDeliveredKind = 26;

uint32_t build_prop(const char *name) {
    dal_prop_handle h{};
    dal_prop_value v{};
    if (name == nullptr || dal_sys_get_property_handle_str("uart_build_props", &h) != 0 ||
        dal_sys_get_property_value(&h, name, 0, &v) != 0 || v.kind != DAL_PROP_TYPE_NUMBER)
        return 0;
    return v.val.number;
}

// The autodetect scan of one item: an AT command passes, a "~" marks a
// packet, anything else is not for this stream. Returns true when the
// packet-detected callback is to be called.
bool autodetect(uart_port_record &p, dsm_item *item) {
    bool packet = false;
    for (uint32_t i = 0; i < item->used; ++i) {
        const uint8_t c = item->data_ptr[i];
        switch (p.auto_state) {
        case kAutoStart:
            if (c == '\r' || c == '\n') break;
            if (c == 'A' || c == 'a') {
                p.auto_state = kAutoA;
            } else if (c == '~') {
                item->used = 0;
                p.auto_state = kAutoStart;
                packet = true;
                return packet;
            } else {
                p.auto_state = kAutoOther;
                item->used = 0;
                p.auto_count = 0;
                return packet;
            }
            break;
        case kAutoA:
            if (c == 'T' || c == 't' || c == '/')
                p.auto_state = kAutoAt;
            else if (c != 'A' && c != 'a') {
                p.auto_state = kAutoOther;
                item->used = 0;
                p.auto_count = 0;
                return packet;
            }
            break;
        case kAutoAt:
            // An AT or A/ command has begun: the rest passes unseen.
            p.auto_state = kAutoCommand;
            return packet;
        case kAutoCommand:
            return packet;
        default:
            item->used = 0;
            p.auto_count = 0;
            return packet;
        }
    }
    return packet;
}

// Hands an item to the client (receive lock held): the receive callback,
// else the receive queue, else nowhere.
void deliver(uart_port_record &p, dsm_item *item) {
    bool packet = false;
    if (p.stream_mode == SIORS232_MODE_AUTODETECT) {
        if (p.auto_state == kAutoCommand) {
            // passes
        } else if (p.auto_state == kAutoOther) {
            item->used = 0;
            p.auto_count = 0;
        } else {
            packet = autodetect(p, item);
        }
    }
    if (p.stream_mode <= SIORS232_MODE_RAW) item->kind = kDeliveredKind;
    if (item->used == 0) {
        dsm_free_packet(&item, DSM_FILE, __LINE__);
    } else if (p.rx_cb != nullptr) {
        p.rx_cb(&item);
        if (item != nullptr) dsm_free_packet(&item, DSM_FILE, __LINE__);
    } else if (p.rx_queue != nullptr) {
        dsm_enqueue(p.rx_queue, &item, DSM_FILE, __LINE__);
    } else {
        dsm_free_packet(&item, DSM_FILE, __LINE__);
    }
    if (packet && p.packet_cb != nullptr) p.packet_cb(0, 0);
}

// No item to be had. With flow control the device keeps what it holds, and
// the retry timer tries again. Without, what the device holds is read and
// dropped (counted as overruns), so that the line goes on rather than
// stalling.
void no_item(uart_port_record &p) {
    if (rx_holds(p)) {
        p.rx_starved = 1;
        timer_set(&p.rx_retry_timer, kRxRetryMs, 0, T_MSEC);
        return;
    }
    uint32_t n = 0, overruns = 0;
    p.overruns += p.ring_count;
    do {
        p.ring_write = p.ring_read = p.ring_count = 0;
        if (DalUart_Read(p.dal, p.ring, kRingSize, &n, &overruns) != DAL_UART_OK) return;
        p.overruns += overruns + n;
    } while (n == kRingSize);
}

void receive_items(uart_port_record &p) {
    for (;;) {
        dsm_item *item = dsm_new_buffer(p.pool, DSM_FILE, __LINE__);
        if (item == nullptr) {
            no_item(p);
            return;
        }
        uint32_t n = 0, overruns = 0;
        if (DalUart_Read(p.dal, item->data_ptr, item->size, &n, &overruns) != DAL_UART_OK) n = 0;
        p.overruns += overruns;
        item->used = uint16_t(n);
        const bool full = n == item->size;
        deliver(p, item);
        if (!full) return;
    }
}

// Tail-character mode: the ring gathers the device's bytes; an item ends at
// the tail character or when full.
void receive_tail(uart_port_record &p) {
    for (;;) {
        bool filled = true;
        for (int pass = 0; pass < 2 && p.ring_count < kRingSize; ++pass) {
            const uint32_t space = p.ring_write >= p.ring_read && p.ring_count < kRingSize
                                       ? kRingSize - p.ring_write
                                       : p.ring_read - p.ring_write;
            uint32_t n = 0, overruns = 0;
            if (space == 0 ||
                DalUart_Read(p.dal, p.ring + p.ring_write, space, &n, &overruns) != DAL_UART_OK)
                n = 0;
            p.overruns += overruns;
            p.ring_write = (p.ring_write + n) % kRingSize;
            p.ring_count += n;
            if (n < space) {
                filled = false;
                break;
            }
        }
        const bool ring_full = p.ring_count == kRingSize;
        dsm_item *item = nullptr;
        while (p.ring_count != 0) {
            if (item == nullptr) {
                item = dsm_new_buffer(p.pool, DSM_FILE, __LINE__);
                if (item == nullptr) {
                    // With flow control the ring keeps its bytes for the
                    // next pass.
                    no_item(p);
                    return;
                }
            }
            const uint8_t c = p.ring[p.ring_read];
            item->data_ptr[item->used++] = c;
            p.ring_read = (p.ring_read + 1) % kRingSize;
            --p.ring_count;
            if (item->used == item->size || c == p.tail_char) {
                deliver(p, item);
                item = nullptr;
            }
        }
        if (item != nullptr) {
            if (ring_full) {
                deliver(p, item);
            } else {
                // The partial item's bytes go back to the ring for the next
                // pass, where the rest of its frame will join them.
                const uint32_t back = item->used;
                p.ring_read = (p.ring_read + kRingSize - back) % kRingSize;
                p.ring_count += back;
                dsm_free_buffer(item, DSM_FILE, __LINE__);
            }
        }
        if (!filled) return;
    }
}

}  // namespace

int uart_compat_port_index(sio_port_id port) {
    for (int i = 0; i < int(std::size(kProps)); ++i) {
        if (kProps[i].port == port) return build_prop(kProps[i].feature) != 0 ? i : -1;
    }
    return -1;
}

compat_config get_config(int index) {
    compat_config c{};
    if (index < 0 || index >= kPorts) {
        SIORS232_MSG("uart_compat_get_config: bad index %d", index);
        return c;
    }
    const port_props &p = kProps[index];
    c.present = build_prop(p.feature) == 1 ? 1 : 0;
    if (!c.present) return c;
    c.device = build_prop(p.device);
    const uint32_t type = build_prop(p.driver_type);
    c.dma_mode = type == 2 || type == 3;
    c.wake_on_rx = build_prop(p.wake_on_rx) != 0;
    c.valid = c.device != 0 && type != 0;
    COMPAT_TRACE(uint32_t(index), c.valid, c.device);
    return c;
}

dsm_pool *choose_pool(const sio_open_record &rec) {
    // A pool named by the record (its first open parameter) with an id wins.
    if (rec.open_param != nullptr) {
        dsm_pool *named = *static_cast<dsm_pool *const *>(rec.open_param);
        if (named != nullptr && named->pool_id != 0) return named;
    }
    switch (rec.stream_mode) {
    case 2: return &dsm_large_item_pool;
    case 3: return nullptr;   // the diagnostic service names its pool in the record
    default: return &dsm_small_item_pool;
    }
}

void receive(uart_port_record &p) {
    if (!p.rx_open || p.dal == nullptr) return;
    p.rx_starved = 0;
    if (p.tail_mode)
        receive_tail(p);
    else
        receive_items(p);
}

bool event_push(uart_port_record &p, uint32_t word) {
    zvrt::MutexGuard held(&p.events.lock);
    // A transmit completion says only "look at the transmit side": one
    // queued is as good as many.
    if (word & DAL_UART_EVENT_TX_COMPLETE) {
        for (uint32_t i = 0, at = p.events.read; i < p.events.count; ++i, at = (at + 1) % kEventWords)
            if (p.events.words[at] & DAL_UART_EVENT_TX_COMPLETE) {
                word &= ~uint32_t(DAL_UART_EVENT_TX_COMPLETE);
                break;
            }
        if (word == 0) return true;
    }
    if (p.events.count == kEventWords) {
        ++p.events.lost;
        return false;
    }
    p.events.words[p.events.write] = word;
    p.events.write = (p.events.write + 1) % kEventWords;
    ++p.events.count;
    return true;
}

uint32_t event_drain(uart_port_record &p, uint32_t *out, uint32_t capacity) {
    zvrt::MutexGuard held(&p.events.lock);
    uint32_t n = 0;
    while (p.events.count != 0 && n < capacity) {
        out[n++] = p.events.words[p.events.read];
        p.events.read = (p.events.read + 1) % kEventWords;
        --p.events.count;
    }
    // The ring is emptied either way.
    p.events.count = 0;
    p.events.read = p.events.write = 0;
    return n;
}

}  // namespace siors232
