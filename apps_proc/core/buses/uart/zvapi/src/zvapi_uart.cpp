// The application UART interface: ports on UART controllers of their own,
// request queues, and the driver's notifications.
#include "zvapi_uart.h"

#include <initializer_list>

#include "DalUart.h"
#include "devcfg.h"
#include "memheap.h"
#include "msg.h"
#include "uart_log.h"
#include "zvapi_uart_internal.h"
#include "zvrt_guard.h"

// Runs UART ports for kernel callers and modules on top of the DalUart driver. An open claims the
// port id, reads its device from the configuration, attaches and opens the driver, and publishes
// the port in g only at the end. Requests then wait in a transmit and a receive queue per port,
// and the driver's two notifications move them on and call the owner back. The global lock guards
// the port tables and callback ids; within a port, its own lock is taken before a queue's lock.
// Closing takes the port out of the table first and frees its id last.
MSG_SSID_REGISTER(MSG_SSID_DFLT);
#define ZVAPI_UART_MSG(fmt, ...) MSG_LOG(MSG_LVL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
// A macro rather than a function, so that __LINE__ is that of the call being traced.
#define ZVAPI_TRACE(port) uart_log_1(UART_LOG_ZVAPI, __LINE__, (port))

namespace zvapi_uart {

// Static storage starts zeroed, so at first no port or callback id is in use. in_use marks a port
// from the start of its open to the end of its close, ports only while it can be used.
state g;

namespace {

// Port ids from 6 up to ZVAPI_UART_PORTS pass the range check in open_port but have no property
// names, so read_config turns them down.
constexpr uint32_t kConfigured = 6;
constexpr const char *kDeviceProps[kConfigured] = {
    "UART_FIRST_ZVAPI_ID", "UART_SECOND_ZVAPI_ID", "UART_THIRD_ZVAPI_ID",
    "UART_FOURTH_ZVAPI_ID", "UART_FIFTH_ZVAPI_ID", "UART_SIXTH_ZVAPI_ID",
};
constexpr const char *kTypeProps[kConfigured] = {
    "UART_FIRST_ZVAPI_ID_TYPE", "UART_SECOND_ZVAPI_ID_TYPE", "UART_THIRD_ZVAPI_ID_TYPE",
    "UART_FOURTH_ZVAPI_ID_TYPE", "UART_FIFTH_ZVAPI_ID_TYPE", "UART_SIXTH_ZVAPI_ID_TYPE",
};

// Both numbers must exist and be non-zero. A failure on the type leaves the device already
// written, so the outputs count only when this returns true.
bool read_config(uint32_t port, uint32_t *device, uint32_t *type) {
    if (port >= kConfigured) return false;
    dal_prop_handle h{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle_str("zvapi_uart_props", &h) != 0) return false;
    if (dal_sys_get_property_value(&h, kDeviceProps[port], 0, &v) != 0 ||
        v.kind != DAL_PROP_TYPE_NUMBER || v.val.number == 0)
        return false;
    *device = v.val.number;
    if (dal_sys_get_property_value(&h, kTypeProps[port], 0, &v) != 0 ||
        v.kind != DAL_PROP_TYPE_NUMBER || v.val.number == 0)
        return false;
    *type = v.val.number;
    return true;
}

// Mode m as the driver's code 1 << m (0 for m of 32 or more: refused).
uint32_t code(uint32_t m) { return m < 32 ? 1u << m : 0; }

void free_list(request *r) {
    while (r != nullptr) {
        // The link is read before the node that holds it is freed.
        request *next = r->next;
        sys_free(r);
        r = next;
    }
}

// The caller holds the queue's lock. Taking the last request also clears the tail; otherwise
// append would link the next one to a request that has left the queue.
request *take_first(queue &q) {
    request *r = q.head;
    if (r != nullptr) {
        q.head = r->next;
        if (q.head == nullptr) q.tail = nullptr;
        r->next = nullptr;
    }
    return r;
}

// Needs the queue's lock and a request whose next is null, as new_request and take_first leave it,
// since r becomes the end of the list.
void append(queue &q, request *r) {
    if (q.tail != nullptr)
        q.tail->next = r;
    else
        q.head = r;
    q.tail = r;
}

// Both notification paths call this with the queue's lock held, so the callback runs under it. A
// module's data is narrowed to 32 bits, which loses nothing because module requests arrive with
// 32-bit words.
void deliver(zvapi_uart_port &p, queue &q, zvapi_uart_cb kernel_cb, uint32_t bytes, uintptr_t data) {
    if (p.config.module_callbacks) {
        if (q.module_cb != nullptr) q.module_cb(bytes, uint32_t(data), 0, 0, 0, 0, 0, 0);
    } else if (kernel_cb != nullptr) {
        kernel_cb(bytes, reinterpret_cast<void *>(data));
    }
}

// Starts the current request's next piece (transmit queue lock held):
// false when the driver refuses it.
bool start_piece(zvapi_uart_port &p) {
    request &r = *p.tx.current;
    uint32_t accepted = 0;
    // The driver may take less than was offered. With 100 bytes left and 64 accepted, buf moves on
    // by 64 and left becomes 36, which on_tx_complete offers next.
    if (DalUart_Write(p.dal, r.buf, r.left, &accepted) != DAL_UART_OK) return false;
    r.buf += accepted;
    r.left -= accepted;
    p.tx_busy = 1;
    return true;
}

// The current request is done with `sent` bytes; the next waiting one
// starts (transmit queue lock held).
void finish_current(zvapi_uart_port &p, uint32_t sent) {
    // The request leaves current before its callback and is freed after it, since the callback
    // needs its data.
    request *done = p.tx.current;
    p.tx.current = nullptr;
    deliver(p, p.tx, p.config.tx_cb, sent, done->data);
    sys_free(done);
    // Goes on until the driver accepts a request or the queue is empty. tx_busy is cleared only in
    // the latter case, so queue_transmit keeps appending while anything is under way.
    while (request *next = take_first(p.tx)) {
        p.tx.current = next;
        if (start_piece(p)) return;
        // Refused at its start: it completes having sent nothing.
        p.tx.current = nullptr;
        deliver(p, p.tx, p.config.tx_cb, 0, next->data);
        sys_free(next);
    }
    p.tx_busy = 0;
}

// The driver's notice that a piece has gone out; ctx is the port given at attach. A request longer
// than one piece comes through here once per piece.
void on_tx_complete(void *ctx) {
    zvapi_uart_port &p = *static_cast<zvapi_uart_port *>(ctx);
    zvrt::MutexGuard tx(&p.tx.lock);
    if (p.tx.current == nullptr) {
        p.tx_busy = 0;
        return;
    }
    request &r = *p.tx.current;
    if (r.left != 0 && start_piece(p)) return;
    // All sent, or the driver refused the rest: the request completes with
    // what left.
    finish_current(p, r.length - r.left);
}

// Gives each waiting request one read and completes it with the n bytes obtained, even if that is
// less than its length. It goes on to the next request until none waits or the driver reports its
// receiver empty.
void on_rx_ready(void *ctx) {
    zvapi_uart_port &p = *static_cast<zvapi_uart_port *>(ctx);
    zvrt::MutexGuard rx(&p.rx.lock);
    for (;;) {
        request *r = take_first(p.rx);
        if (r == nullptr) return;
        uint32_t n = 0, overruns = 0;
        if (DalUart_Read(p.dal, r->buf, r->length, &n, &overruns) != DAL_UART_OK) {
            sys_free(r);
            continue;
        }
        deliver(p, p.rx, p.config.rx_cb, n, r->data);
        sys_free(r);
        uint32_t status = 0;
        if (DalUart_GetStatus(p.dal, &status) == DAL_UART_OK && (status & DAL_UART_STATUS_RX_EMPTY)) return;
    }
}

// Undoes an open at whatever stage it stopped: null, a missing driver handle, callback ids of 0
// and empty lists are all accepted. The driver is closed before the requests and locks its
// notifications use are destroyed. The port's entries in g.in_use and g.ports are left to the
// caller.
void release(zvapi_uart_port *p) {
    if (p == nullptr) return;
    if (p->dal != nullptr) {
        DalUart_Close(p->dal);
        DalUart_DeInit(p->dal);
    }
    {
        zvrt::MutexGuard held(g.lock.get());
        // Ids start at 92, so 0 can mean none; id 93 gives back slot 1.
        for (uint32_t id : {p->tx.cb_id, p->rx.cb_id})
            if (id != 0) g.cb_in_use[id - ZVAPI_UART_CALLBACK_FIRST] = 0;
    }
    if (p->tx.current != nullptr) sys_free(p->tx.current);
    free_list(p->tx.head);
    free_list(p->rx.head);
    zvrt_mutex_destroy(&p->lock);
    zvrt_mutex_destroy(&p->tx.lock);
    zvrt_mutex_destroy(&p->rx.lock);
    sys_free(p);
}

// A module callback object on the first free id (global lock held).
bool module_callback(queue &q, uint32_t function, uint32_t dispatcher) {
    // A module's port takes two of the eight ids, one per direction, so at most four such ports
    // can be open at once.
    for (uint32_t i = 0; i < ZVAPI_UART_CALLBACK_IDS; ++i) {
        if (g.cb_in_use[i]) continue;
        zvrt_callback_trampoline t = nullptr;
        const uint32_t id = ZVAPI_UART_CALLBACK_FIRST + i;
        if (zvrt_zvapi_callback_configure(id, kCallbackTag, 0, dispatcher, function, &t, 0) != 0 ||
            t == nullptr)
            return false;
        // Marked only once the object exists. Storing the id in the queue lets release give it
        // back, even when the port's other callback then fails.
        g.cb_in_use[i] = 1;
        q.cb_id = id;
        q.module_cb = t;
        return true;
    }
    return false;
}

bool valid(zvapi_uart_handle h) {
    if (h == nullptr) return false;
    zvrt::MutexGuard held(g.lock.get());
    return h->port < ZVAPI_UART_PORTS && g.ports[h->port] == h;
}

}  // namespace

int32_t open_port(zvapi_uart_handle *out, uint32_t port, const port_config &cfg) {
    ZVAPI_TRACE(port);
    if (out == nullptr || port >= ZVAPI_UART_PORTS) return ZVAPI_UART_ERROR;
    {
        zvrt::MutexGuard held(g.lock.get());
        // The claim is made under the lock before any slow work, so of two opens racing for one
        // port the second fails here.
        if (g.in_use[port]) {
            ZVAPI_UART_MSG("zvapi_uart: port %d is open", port);
            return ZVAPI_UART_ERROR;
        }
        g.in_use[port] = 1;
    }
    // Common way out after the claim. The port is released before in_use is cleared, so a new open
    // cannot start while the old controller is still being shut down.
    auto fail = [port](zvapi_uart_port *p) {
        release(p);
        zvrt::MutexGuard held(g.lock.get());
        g.in_use[port] = 0;
        ZVAPI_UART_MSG("zvapi_uart: open of port %d failed", port);
        return ZVAPI_UART_ERROR;
    };
    // Zeroed memory is what lets release tell which parts were never set up.
    auto *p = static_cast<zvapi_uart_port *>(sys_calloc(1, sizeof(zvapi_uart_port)));
    if (p == nullptr) return fail(nullptr);
    // The locks come before the first step that can fail with p, because release destroys all
    // three.
    zvrt_mutex_init(&p->lock);
    zvrt_mutex_init(&p->tx.lock);
    zvrt_mutex_init(&p->rx.lock);
    p->port = uint8_t(port);
    // The handle is the caller's alone until the open returns it.
    uint32_t device = 0, type = 0;
    if (!read_config(port, &device, &type)) return fail(p);
    // Both callbacks are needed.
    if (cfg.module_callbacks ? (cfg.module_tx == 0 || cfg.module_rx == 0)
                             : (cfg.tx_cb == nullptr || cfg.rx_cb == nullptr))
        return fail(p);
    dal_uart_attach_record rec{};
    rec.device = device;
    rec.controller_type = DAL_UART_CONTROLLER_TYPE;
    // Types 2 and 3 select DMA; other non-zero types run without it.
    rec.dma_mode = type == 2 || type == 3;
    rec.ctx = p;
    rec.cb.tx_complete = on_tx_complete;
    rec.cb.rx_ready = on_rx_ready;
    p->dal = DalUart_Attach(&rec);
    if (p->dal == nullptr) return fail(p);
    // The modes become one-bit codes: parity mode 2 is 4, and bits per character mode 3, which is
    // 8 bits, is 8.
    const dal_uart_open_config open = {
        cfg.baud_rate,
        {code(cfg.parity_mode), code(cfg.bits_per_char_mode), code(cfg.stop_bits_mode)},
        DAL_UART_RFR_AUTO,
        1,
    };
    if (DalUart_Open(p->dal, &open) != DAL_UART_OK) return fail(p);
    p->config = cfg;
    p->open = 1;
    p->powered = 1;
    if (cfg.loopback != 0) DalUart_LoopbackSet(p->dal, 1);
    if (cfg.module_callbacks) {
        bool made;
        {
            zvrt::MutexGuard held(g.lock.get());
            // If the second callback cannot be made, the first has its id recorded already and
            // release frees it.
            made = module_callback(p->tx, cfg.module_tx, cfg.tx_dispatcher) &&
                   module_callback(p->rx, cfg.module_rx, cfg.rx_dispatcher);
        }
        if (!made) return fail(p);
    }
    {
        zvrt::MutexGuard held(g.lock.get());
        // From here valid() accepts the handle; until now a failed open could be undone without
        // other callers reaching the port.
        g.ports[port] = p;
        // A module's handle names the open by its generation too.
        if (++g.generation > kGenerationMask) g.generation = 1;
        // The generation stays within 24 bits because a module's handle is generation << 8 | port:
        // generation 5 on port 1 gives 0x501. After the highest value it restarts at 1, not 0.
        p->generation = g.generation;
    }
    *out = p;
    return ZVAPI_UART_OK;
}

}  // namespace zvapi_uart

using namespace zvapi_uart;

extern "C" {

int32_t zvapi_UART_Open(zvapi_uart_handle *handle, uint32_t port, const zvapi_UART_Open_Config *config) {
    if (handle == nullptr || config == nullptr) return ZVAPI_UART_ERROR;
    // Zeroed, so module_callbacks stays 0 and open_port checks and uses the two kernel callbacks.
    port_config cfg{};
    cfg.baud_rate = config->baud_rate;
    cfg.parity_mode = config->parity_mode;
    cfg.stop_bits_mode = config->stop_bits_mode;
    cfg.bits_per_char_mode = config->bits_per_char_mode;
    cfg.loopback = config->loopback;
    cfg.tx_cb = config->tx_cb;
    cfg.rx_cb = config->rx_cb;
    return open_port(handle, port, cfg);
}

int32_t zvapi_UART_Close(zvapi_uart_handle handle) {
    if (!valid(handle)) return ZVAPI_UART_ERROR;
    ZVAPI_TRACE(handle->port);
    const uint32_t port = handle->port;
    {
        zvrt::MutexGuard held(g.lock.get());
        // Unpublished first, so later calls with this handle fail in valid() before the port is
        // torn down.
        g.ports[port] = nullptr;
    }
    handle->open = 0;
    // Waiting and current requests go without callbacks.
    release(handle);
    zvrt::MutexGuard held(g.lock.get());
    // Only now may the port be opened again, its driver handle and memory being gone.
    g.in_use[port] = 0;
    return ZVAPI_UART_OK;
}

int32_t zvapi_UART_Receive(zvapi_uart_handle handle, uint8_t *buf, uint32_t length, void *data) {
    return queue_receive(handle, buf, length, reinterpret_cast<uintptr_t>(data));
}

int32_t zvapi_UART_Transmit(zvapi_uart_handle handle, const uint8_t *buf, uint32_t length,
                            void *data) {
    return queue_transmit(handle, buf, length, reinterpret_cast<uintptr_t>(data));
}

int32_t zvapi_UART_Power_On(zvapi_uart_handle handle) {
    if (!valid(handle)) return ZVAPI_UART_ERROR;
    ZVAPI_TRACE(handle->port);
    // The port lock keeps powered in step with the hardware: new_request reads it under the same
    // lock, so no request slips in halfway through a change.
    zvrt::MutexGuard held(&handle->lock);
    const uint32_t r = DalUart_PowerSet(handle->dal, DAL_UART_POWER_FULL);
    if (r != DAL_UART_OK) {
        uart_log_2(UART_LOG_ZVAPI, __LINE__, handle->port, r);
        return ZVAPI_UART_ERROR;
    }
    handle->powered = 1;
    return ZVAPI_UART_OK;
}

int32_t zvapi_UART_Power_Off(zvapi_uart_handle handle) {
    if (!valid(handle)) return ZVAPI_UART_ERROR;
    ZVAPI_TRACE(handle->port);
    zvrt::MutexGuard held(&handle->lock);
    {
        // The queue lock covers just the test. The port lock, still held, keeps queue_transmit
        // from starting anything between here and the power change.
        zvrt::MutexGuard tx(&handle->tx.lock);
        if (handle->tx_busy) return ZVAPI_UART_ERROR;
    }
    const uint32_t r = DalUart_PowerSet(handle->dal, DAL_UART_POWER_OFF);
    if (r != DAL_UART_OK) {
        uart_log_2(UART_LOG_ZVAPI, __LINE__, handle->port, r);
        return ZVAPI_UART_ERROR;
    }
    handle->powered = 0;
    return ZVAPI_UART_OK;
}

int32_t zvapi_UART_Ioctl(zvapi_uart_handle handle, uint8_t command, void *param) {
    if (!valid(handle) || param == nullptr) return ZVAPI_UART_ERROR;
    ZVAPI_TRACE(handle->port);
    // All three locks, in the order port, transmit, receive, so neither a new request nor a
    // notification handler runs during the change.
    zvrt::MutexGuard held(&handle->lock);
    zvrt::MutexGuard tx(&handle->tx.lock);
    zvrt::MutexGuard rx(&handle->rx.lock);
    switch (command) {
    case ZVAPI_UART_IOCTL_FLOW: {
        // The command decides how much param must point to: one byte here, four for the baud rate.
        const uint8_t on = *static_cast<const uint8_t *>(param);
        if (on > 1) return ZVAPI_UART_ERROR;
        DalUart_SetCtsControl(handle->dal, on);
        DalUart_SetRtsControl(handle->dal, on ? DAL_UART_RFR_AUTO : DAL_UART_RFR_OFF);
        return ZVAPI_UART_OK;
    }
    case ZVAPI_UART_IOCTL_BAUD: {
        const uint32_t rate = *static_cast<const uint32_t *>(param);
        // A rate change during a transmission would alter the bytes still going out, so it is
        // refused. The stored rate changes only after the driver has accepted the new one.
        if (handle->tx_busy || DalUart_SetRate(handle->dal, rate) != DAL_UART_OK) return ZVAPI_UART_ERROR;
        handle->config.baud_rate = rate;
        return ZVAPI_UART_OK;
    }
    default:
        return ZVAPI_UART_ERROR;
    }
}

}  // extern "C"

namespace zvapi_uart {

namespace {

// A request for a buffer of an open, powered port (port lock held); null when
// it cannot be had.
request *new_request(zvapi_uart_handle handle, uint8_t *buf, uint32_t length, uintptr_t data) {
    if (buf == nullptr || length == 0 || !handle->open || !handle->powered) return nullptr;
    auto *r = static_cast<request *>(sys_calloc(1, sizeof(request)));
    // left starts equal to length, so length - left is the count sent so far. Only the pointer is
    // kept, so the buffer must stay valid until the callback or the close.
    if (r != nullptr) *r = request{buf, length, length, data, nullptr};
    return r;
}

}  // namespace

// Nothing is read here: the request waits for on_rx_ready, even if bytes have already arrived.
int32_t queue_receive(zvapi_uart_handle handle, uint8_t *buf, uint32_t length, uintptr_t data) {
    if (!valid(handle)) return ZVAPI_UART_ERROR;
    ZVAPI_TRACE(handle->port);
    zvrt::MutexGuard held(&handle->lock);
    request *r = new_request(handle, buf, length, data);
    if (r == nullptr) return ZVAPI_UART_ERROR;
    zvrt::MutexGuard rx(&handle->rx.lock);
    append(handle->rx, r);
    return ZVAPI_UART_OK;
}

int32_t queue_transmit(zvapi_uart_handle handle, const uint8_t *buf, uint32_t length, uintptr_t data) {
    if (!valid(handle)) return ZVAPI_UART_ERROR;
    ZVAPI_TRACE(handle->port);
    zvrt::MutexGuard held(&handle->lock);
    // The request type is shared with receive, hence the cast; the transmit path only hands the
    // buffer to DalUart_Write.
    request *r = new_request(handle, const_cast<uint8_t *>(buf), length, data);
    if (r == nullptr) return ZVAPI_UART_ERROR;
    zvrt::MutexGuard tx(&handle->tx.lock);
    // Test and append share one hold of the lock, so finish_current cannot go idle in between and
    // leave the request stranded.
    if (handle->tx_busy) {
        append(handle->tx, r);
        return ZVAPI_UART_OK;
    }
    handle->tx.current = r;
    // A refusal here is reported by the return value and no callback follows. A request that was
    // queued and is refused later has already returned success, so it gets a callback with 0 bytes
    // instead.
    if (!start_piece(*handle)) {
        handle->tx.current = nullptr;
        sys_free(r);
        return ZVAPI_UART_ERROR;
    }
    return ZVAPI_UART_OK;
}

}  // namespace zvapi_uart
