// The UART serial port driver: start-up and registration, open and close,
// transmit and flush, power management and the device's events.
#include <iterator>

#include "err.h"
#include "siors232_internal.h"

namespace siors232 {

// Locks are taken in the order port_lock, rx_lock, tx_lock. Code that already holds a later one
// must not ask for an earlier one, or two threads can block each other. events.lock covers the
// event bookkeeping and is held just for short stretches.
state g;

namespace {

constexpr uint8_t kDsrPriority = 1;
// Once this many entries wait, hold() refuses more: a refused chain is freed and a refused flush
// is logged and gets no callback.
constexpr uint32_t kPendingEntries = 16;   // chains and flushes behind a flush

// The index is the rate code, so entries must keep their places. Code 17 gives 115200 and code 11
// gives 9600; a zero marks a code with no rate, such as 16.
constexpr uint32_t kRates[] = {
    0,       0,       0,       0,       0,       0,       300,     600,     1200,
    2400,    4800,    9600,    14400,   19200,   38400,   57600,   0,       115200,
    230400,  460800,  921600,  1000000, 1200000, 1209677, 1250000, 1293103, 1339286,
    1388889, 1442308, 1500000, 1562500, 1630435, 1704545, 1785714, 2000000, 2900000,
    3000000, 3200000, 3686400, 4000000,
};

// What waits behind a flush: a chain to send or a flush to finish, in the
// order they came.
struct pending_entry {
    // Decides the kind of entry: non-null is a chain this entry owns, null means the entry is a
    // flush and the other field holds its callback.
    dsm_item *chain;
    sio_done_cb flush;
};
struct tx_extra {
    pending_entry pending[kPendingEntries];
    uint32_t count;
    sio_done_cb armed;                       // ioctl 20's change, for the next transmission
    // Has one place for the flush in progress and one for each of the 16 that can wait behind it,
    // 17 in all.
    sio_done_cb done[kPendingEntries + 1];   // flush callbacks to call
    uint32_t done_count;
};
// Transmit state kept beside the port record and indexed by p.index. It is guarded by that port's
// tx_lock, and both start_port and a transmit open reset it.
tx_extra g_tx[kPorts];

// The initialiser is positional, so the order must follow the fields of sio_driver_ops.
const sio_driver_ops kOps = {
    siors232_mdd_open,     uart_sio_close,     siors232_mdd_ioctl,
    siors232_mdd_transmit, siors232_mdd_flush_tx, siors232_mdd_disable_device,
    nullptr,               nullptr,            nullptr,
    nullptr,               0,
};

tx_extra &extra(uart_port_record &p) { return g_tx[p.index]; }

uint32_t word(const void *ptr) { return uart_log_word(ptr); }

// ---- transmit (transmit lock held) ----------------------------------------------

bool nothing_left(uart_port_record &p) {
    // tx_item stays set until start_write runs again after the write completes, so this is still
    // false while the last bytes are with the device.
    return !p.write_in_progress && p.tx_item == nullptr && p.tx_left == 0 &&
           (p.tx_queue == nullptr || dsm_is_wm_empty(p.tx_queue));
}

// The next write to the device: what is left of the current item, else the
// next item of its chain, else the next chain of the queue. An empty item
// has nothing to write: it is freed and the next one taken.
void start_write(uart_port_record &p) {
    // One write at a time: a second caller leaves its data in the queue, and on_tx_complete comes
    // back here for it.
    if (p.write_in_progress || p.dal == nullptr) return;
    // The loop runs when the current item is used up. Items are freed here and not at the write,
    // because the device reads from their data until it reports completion.
    while (p.tx_left == 0) {
        if (p.tx_item != nullptr) p.tx_item = dsm_free_buffer(p.tx_item, DSM_FILE, __LINE__);
        if (p.tx_item == nullptr && p.tx_queue != nullptr) p.tx_item = dsm_dequeue(p.tx_queue, DSM_FILE, __LINE__);
        if (p.tx_item == nullptr) return;
        if (p.tx_item->used == 0) MDD_TRACE(p.index, word(p.tx_item));
        p.tx_ptr = p.tx_item->data_ptr;
        p.tx_left = p.tx_item->used;
    }
    uint32_t accepted = 0;
    // On failure tx_ptr and tx_left are unchanged and write_in_progress stays 0, so the next call
    // offers the same bytes again.
    if (DalUart_Write(p.dal, p.tx_ptr, p.tx_left, &accepted) != DAL_UART_OK) return;
    p.write_in_progress = 1;
    // The device may take less than it was offered. With 100 bytes and 64 accepted, tx_left
    // becomes 36, and the next completion writes those 36 from the advanced pointer before the
    // item is freed.
    p.tx_ptr += accepted;
    p.tx_left -= accepted;
}

// Takes over the chain: it goes into the transmit queue, or is freed when the port has none.
// Starting a write here is harmless while another is running, as start_write then returns at once.
void queue_chain(uart_port_record &p, dsm_item *chain) {
    if (p.tx_queue != nullptr) {
        dsm_enqueue(p.tx_queue, &chain, DSM_FILE, __LINE__);
    } else {
        dsm_free_packet(&chain, DSM_FILE, __LINE__);
    }
    start_write(p);
}

void stop_drain(uart_port_record &p) { timer_clr(&p.drain_timer, T_MSEC); }

// Starts a periodic poll in place of a wait. The device can have taken the last byte while it is
// still shifting bits out, so drain_tick asks it until the line is really finished or the polls
// run out.
void start_drain(uart_port_record &p) {
    p.tx_state = kTxDraining;
    p.drain_polls = 0;
    timer_set(&p.drain_timer, kDrainPollMs, kDrainPollMs, T_MSEC);
}

// Begins a flush with this callback: drains at once when nothing is on its
// way, else after the last byte has gone to the device.
void begin_flush(uart_port_record &p, sio_done_cb done) {
    p.flush_cb = done;
    if (nothing_left(p))
        start_drain(p);
    else
        p.tx_state = kTxFlushPending;
}

// A flush is done: its callback, then what waited behind it.
void flush_done(uart_port_record &p) {
    tx_extra &x = extra(p);
    stop_drain(p);
    p.tx_state = kTxIdle;
    if (p.flush_cb != nullptr && x.done_count < std::size(x.done)) x.done[x.done_count++] = p.flush_cb;
    p.flush_cb = nullptr;
    uint32_t i = 0;
    // The state must be idle for each step: once an entry has set a new flush going, what follows
    // it has to stay behind that flush.
    for (; i < x.count && p.tx_state == kTxIdle; ++i) {
        pending_entry e = x.pending[i];
        if (e.chain != nullptr) {
            if (x.armed != nullptr) {
                // The transmission the rate change waited for.
                p.flush_cb = x.armed;
                x.armed = nullptr;
                // Set before the chain is queued, so this chain is followed by a drain and then
                // the rate change. The loop ends here, and later entries wait until that is done.
                p.tx_state = kTxFlushPending;
            }
            queue_chain(p, e.chain);
        } else if (!nothing_left(p)) {
            begin_flush(p, e.flush);
        } else if (x.done_count < std::size(x.done)) {
            x.done[x.done_count++] = e.flush;
        }
    }
    // Moves the entries not yet handled to the front and keeps their order. With 4 entries and i
    // at 3, entry 3 goes to slot 0 and count becomes 1.
    for (uint32_t j = i; j < x.count; ++j) x.pending[j - i] = x.pending[j];
    x.count -= i;
    // No chain came to carry the rate change, so it goes back to waiting for the next
    // transmission, as rate_after_drain left it.
    if (p.tx_state == kTxIdle && x.armed != nullptr) {
        p.flush_cb = x.armed;
        x.armed = nullptr;
        p.tx_state = kTxFlushArmed;
    }
    dsr_enqueue(p.flush_dsr, nullptr);
}

// Returns false when the list is full. The chain then still belongs to the caller, who must free
// it.
bool hold(uart_port_record &p, dsm_item *chain, sio_done_cb flush) {
    tx_extra &x = extra(p);
    if (x.count == kPendingEntries) return false;
    x.pending[x.count++] = pending_entry{chain, flush};
    return true;
}

// Frees the waiting chains and forgets the waiting flushes and the armed rate change without
// calling them. Callbacks already in done[] are left for flush_routine.
void drop_pending(uart_port_record &p) {
    tx_extra &x = extra(p);
    for (uint32_t i = 0; i < x.count; ++i)
        if (x.pending[i].chain != nullptr) dsm_free_packet(&x.pending[i].chain, DSM_FILE, __LINE__);
    x.count = 0;
    x.armed = nullptr;
}

// Drops unsent data, including what the client's queue still holds, and then forgets the queue
// itself. tx_item must be freed as a packet, since further items of its chain may hang behind it.
void close_tx(uart_port_record &p) {
    drop_pending(p);
    if (p.tx_queue != nullptr) dsm_empty_queue(p.tx_queue, DSM_FILE, __LINE__);
    if (p.tx_item != nullptr) dsm_free_packet(&p.tx_item, DSM_FILE, __LINE__);
    p.tx_left = 0;
    p.tx_ptr = nullptr;
    p.write_in_progress = 0;
    p.tx_open = 0;
    p.tx_queue = nullptr;
}

void close_rx(uart_port_record &p) {
    // Autodetection begins afresh at the next open.
    if (p.stream_mode == SIORS232_MODE_AUTODETECT) p.auto_state = kAutoStart;
    p.rx_open = 0;
    p.rx_queue = nullptr;
    p.rx_cb = nullptr;
    p.line_cb = nullptr;
    p.packet_cb = nullptr;
    p.escape_cb = nullptr;
}

// ---- timers and deferred routines -----------------------------------------------

void drain_tick(timer_cb_data_type data) {
    uart_port_record &p = *reinterpret_cast<uart_port_record *>(data);
    zvrt::MutexGuard tx(&p.tx_lock);
    // A tick may have been waiting for the lock while the flush was cancelled or the port closed;
    // it must not finish a flush that is gone.
    if (p.tx_state != kTxDraining) return;
    // Bounds the wait for a device that does not report completion. Counting from 0, a limit of N
    // allows N + 1 failed checks, and the tick after those finishes the flush regardless.
    if (p.drain_polls <= kDrainPolls) {
        uint32_t complete = 0;
        if (DalUart_TxComplete(p.dal, &complete) != DAL_UART_OK || !complete) {
            ++p.drain_polls;
            return;
        }
    }
    flush_done(p);
}

void flush_routine(dsr_obj *, void *ctx, void *) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    tx_extra &x = extra(p);
    sio_done_cb calls[std::size(x.done)];
    uint32_t n;
    {
        zvrt::MutexGuard tx(&p.tx_lock);
        n = x.done_count;
        for (uint32_t i = 0; i < n; ++i) calls[i] = x.done[i];
        x.done_count = 0;
    }
    // Called without the tx lock, because the callbacks come back into the driver: the rate
    // callbacks run rate_now, which takes the port lock and then this same tx lock.
    for (uint32_t i = 0; i < n; ++i) calls[i]();
}

void inactivity_expired(timer_cb_data_type data) {
    uart_port_record &p = *reinterpret_cast<uart_port_record *>(data);
    // The timer callback just queues the routine, which may then wait for the port lock and switch
    // the power.
    dsr_enqueue(p.inactivity_dsr, nullptr);
}

void inactivity_routine(dsr_obj *, void *ctx, void *) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    zvrt::MutexGuard port(&p.port_lock);
    // New activity may have restarted the timer between its expiry and this routine; the port is
    // in use again and must stay up.
    if (!p.powered || timer_is_active(&p.inactivity_timer)) return;
    uint32_t active = 0;
    if (DalUart_RxActive(p.dal, &active) == DAL_UART_OK && active) {
        // The receiver is still busy, so power-down is put off by one more full period.
        timer_set(&p.inactivity_timer, p.inactivity_ms, 0, T_MSEC);
        return;
    }
    power_down(p, kDownInactive);
}

void call_line(uart_port_record &p, sio_line_cb cb, uint32_t event) {
    if (cb != nullptr) cb(event);
    (void)p;
}

void event_routine(dsr_obj *, void *ctx, void *) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    uint32_t words[kEventWords];
    uint32_t n;
    {
        zvrt::MutexGuard held(&p.events.lock);
        // Cleared before the queue is drained. An event pushed after the drain then finds the flag
        // clear and queues this routine again; clearing it afterwards could leave that event
        // unhandled.
        p.event_pending = 0;
        p.events.lost_reported = 0;
    }
    n = event_drain(p, words, kEventWords);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = words[i];
        MDD_TRACE(p.index, e);
        if (e & DAL_UART_EVENT_TX_COMPLETE) {
            zvrt::MutexGuard tx(&p.tx_lock);
            // TX_COMPLETE also comes between the parts of a longer transmission, so the drain
            // waits until the queue and the current item are used up too.
            if (p.tx_open && p.tx_state == kTxFlushPending && nothing_left(p)) start_drain(p);
        }
        if (e & DAL_UART_EVENT_RX_WAKEUP) {
            sio_line_cb cb = nullptr;
            {
                zvrt::MutexGuard port(&p.port_lock);
                if (!p.rx_open) continue;
                cb = p.line_cb;
                // The wakeup callback is used once: it is taken and cleared under the port lock,
                // then called after the lock is released so that it can call the driver.
                p.line_cb = nullptr;
                power_up(p);
            }
            call_line(p, cb, e);
        }
        if (e & DAL_UART_EVENT_BREAK_START) {
            if (!p.config.valid) {
                SIORS232_MSG("siors232: break on port %d without configuration", p.index);
                continue;
            }
            {
                zvrt::MutexGuard port(&p.port_lock);
                // A break powers the port down even during a write. The reason kDownBreak keeps
                // activity() from powering it up again; the end of the break does that.
                power_down(p, kDownBreak);
            }
            call_line(p, p.line_cb, e);
        }
        if (e & DAL_UART_EVENT_BREAK_END) {
            if (!p.config.valid) {
                SIORS232_MSG("siors232: line idle on port %d without configuration", p.index);
                continue;
            }
            {
                zvrt::MutexGuard port(&p.port_lock);
                power_up(p);
            }
            call_line(p, p.line_cb, e);
        }
    }
}

// ---- the device's callbacks (its deferred interrupt handling) ---------------------

void on_event(void *ctx, uint32_t event) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    const bool pushed = event_push(p, event);
    bool queue = false;
    uint32_t lost = 0;
    {
        zvrt::MutexGuard held(&p.events.lock);
        // The first event sets the flag and queues the routine. Those that follow before it runs
        // just add to the queue, and one run drains them together.
        if (!p.event_pending) p.event_pending = queue = 1;
        // One line per burst of losses, with the count so far.
        if (!pushed && p.events.lost_reported == 0) lost = p.events.lost_reported = p.events.lost;
    }
    if (lost != 0) SIORS232_MSG("siors232: event queue full, 0x%x lost (%u in all)", event, lost);
    if (queue) dsr_enqueue(p.event_dsr, nullptr);
}

void on_tx_complete(void *ctx) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    zvrt::MutexGuard tx(&p.tx_lock);
    // Clearing the flag lets start_write go on with the rest of the item or the next one. On a
    // closed transmit side nothing more is started.
    p.write_in_progress = 0;
    if (p.tx_open) start_write(p);
}

void rx_retry_expired(timer_cb_data_type data) {
    uart_port_record &p = *reinterpret_cast<uart_port_record *>(data);
    dsr_enqueue(p.rx_retry_dsr, nullptr);
}

// A receive side that found no item tries again. The port lock keeps the
// port from closing meanwhile (close destroys the receive lock).
void rx_retry_routine(dsr_obj *, void *ctx, void *) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    zvrt::MutexGuard port(&p.port_lock);
    if (!p.open) return;
    zvrt::MutexGuard rx(&p.rx_lock);
    // Both flags are tested again under the locks, since the port may have closed or found items
    // after the timer was set.
    if (p.rx_open && p.rx_starved) receive(p);
}

void on_rx_ready(void *ctx) {
    uart_port_record &p = *static_cast<uart_port_record *>(ctx);
    zvrt::MutexGuard rx(&p.rx_lock);
    if (p.rx_open) receive(p);
}

// ---- start-up --------------------------------------------------------------------

void start_port(int index) {
    uart_port_record &p = g.ports[index];
    p = uart_port_record{};
    g_tx[index] = tx_extra{};
    p.index = uint32_t(index);
    p.stream_type = kStreamBoth;
    p.rate_code = kDefaultRate;
    p.rx_flow = p.tx_flow = kDefaultFlow;
    p.tx_state = kTxClosed;
    p.ring_size = kRingSize;
    // The timers are set up before the configuration is checked, so they are defined even for a
    // port that turns out to be unusable.
    timer_def(&p.drain_timer, &g.group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(drain_tick),
              reinterpret_cast<timer_cb_data_type>(&p));
    timer_def(&p.inactivity_timer, &g.group, TIMER_FUNC1_CB_TYPE,
              reinterpret_cast<void *>(inactivity_expired), reinterpret_cast<timer_cb_data_type>(&p));
    timer_def(&p.rx_retry_timer, &g.group, TIMER_FUNC1_CB_TYPE,
              reinterpret_cast<void *>(rx_retry_expired), reinterpret_cast<timer_cb_data_type>(&p));
    p.config = get_config(index);
    if (!p.config.present || !p.config.valid) {
        SIORS232_MSG("siors232: port %d not configured", index);
        // port_lock_made stays false for such a port. Entry points test it before they touch the
        // lock, which does not exist here.
        return;
    }
    if (p.port_lock_made) ERR_FATAL(index, 0, 0);
    zvrt_mutex_init(&p.port_lock);
    p.port_lock_made = true;
    p.device = p.config.device;
    zvrt_mutex_init(&p.events.lock);
    // The routines must exist before the attach hands over the callbacks, because on_event queues
    // one of them.
    const bool made = dsr_create(&p.event_dsr, event_routine, &p, kDsrPriority, DSR_KIND_WORKLOOP) &&
                      dsr_create(&p.inactivity_dsr, inactivity_routine, &p, kDsrPriority,
                                 DSR_KIND_WORKLOOP) &&
                      dsr_create(&p.flush_dsr, flush_routine, &p, kDsrPriority, DSR_KIND_WORKLOOP) &&
                      dsr_create(&p.rx_retry_dsr, rx_retry_routine, &p, kDsrPriority,
                                 DSR_KIND_WORKLOOP);
    dal_uart_attach_record rec{};
    rec.device = p.device;
    rec.controller_type = DAL_UART_CONTROLLER_TYPE;
    rec.dma_mode = p.config.dma_mode;
    rec.ctx = &p;
    rec.cb.event = on_event;
    rec.cb.tx_complete = on_tx_complete;
    rec.cb.rx_ready = on_rx_ready;
    p.dal = made ? DalUart_Attach(&rec) : nullptr;
    if (p.dal == nullptr) {
        SIORS232_MSG("siors232: port %d has no device", index);
        // Without a device the port is put back to the state of an unconfigured one;
        // siors232_mdd_open refuses it on the null dal.
        zvrt_mutex_destroy(&p.port_lock);
        p.port_lock_made = false;
    }
}

// A sio_done_cb has no argument, so each port needs its own function. It reads the code when it
// runs, so the latest request counts: code 11 followed by 17 before the drain sets just 17.
void rate_cb_0() { rate_now(g.ports[0], g.ports[0].pending_rate_code); }
void rate_cb_1() { rate_now(g.ports[1], g.ports[1].pending_rate_code); }
constexpr sio_done_cb kRateCbs[kPorts] = {rate_cb_0, rate_cb_1};

bool usable(int index) { return index >= 0 && index < kPorts; }

}  // namespace

uart_port_record *port_of(sio_port_id port) {
    const int i = uart_compat_port_index(port);
    return usable(i) ? &g.ports[i] : nullptr;
}

// ---- power ------------------------------------------------------------------------

void activity(uart_port_record &p) {
    if (!p.port_lock_made) return;
    zvrt::MutexGuard port(&p.port_lock);
    if (!p.open) return;
    // A port that is down for a break stays down, whatever the client does.
    if (!p.powered && p.down_reason == kDownInactive) power_up(p);
    if (!p.powered) return;
    if (p.inactivity_ms != 0)
        timer_set(&p.inactivity_timer, p.inactivity_ms, 0, T_MSEC);
    else
        timer_clr(&p.inactivity_timer, T_MSEC);
}

// Needs the port lock held and neither the rx nor the tx lock, which it takes itself. On a port
// already up it just clears the reason and restarts the timer.
bool power_up(uart_port_record &p) {
    if (!p.open) return false;
    if (!p.powered) {
        if (DalUart_PowerSet(p.dal, DAL_UART_POWER_FULL) != DAL_UART_OK) return false;
        p.powered = 1;
        // The flow methods again. A receive method that asks nothing of the
        // device leaves the ready line as the device keeps it, as it did at
        // the open; the client's inbound flow control stands as it left it.
        zvrt::MutexGuard rx(&p.rx_lock);
        zvrt::MutexGuard tx(&p.tx_lock);
        if (p.rx_flow == SIORS232_FLOW_NONE) DalUart_SetRtsControl(p.dal, DAL_UART_RFR_OFF);
        if (p.rx_flow == SIORS232_FLOW_HARDWARE_AUTO) DalUart_SetRtsControl(p.dal, DAL_UART_RFR_AUTO);
        // Comes after the receive method's setting so that the client's own inbound flow control
        // has the last word.
        if (p.inbound_flow || p.inbound_off) DalUart_SetRtsControl(p.dal, inbound_control(p));
        DalUart_SetCtsControl(p.dal, p.tx_flow == SIORS232_FLOW_NONE ? 0 : 1);
    }
    p.down_reason = kDownNone;
    if (p.inactivity_ms != 0) timer_set(&p.inactivity_timer, p.inactivity_ms, 0, T_MSEC);
    return true;
}

// Needs the port lock held. Returns 0 once the power has changed and 1 when it was refused or
// failed, in which case the port stays powered.
uint32_t power_down(uart_port_record &p, uint8_t reason) {
    if (!p.open || !p.powered) return 1;
    // A write in progress would be cut off, so other reasons have to give way to it; a break does
    // not.
    if (p.write_in_progress && reason != kDownBreak) return 1;
    timer_clr(&p.inactivity_timer, T_MSEC);
    p.down_reason = reason;
    const uint32_t to =
        reason != kDownBreak && p.config.wake_on_rx ? DAL_UART_POWER_SLEEP : DAL_UART_POWER_OFF;
    if (DalUart_PowerSet(p.dal, to) != DAL_UART_OK) return 1;
    p.powered = 0;
    MDD_TRACE(p.index, reason, to);
    return 0;
}

// ---- flow control ------------------------------------------------------------------

void apply_flow(uart_port_record &p, uint8_t tx_method, uint8_t rx_method) {
    zvrt::MutexGuard rx(&p.rx_lock);
    zvrt::MutexGuard tx(&p.tx_lock);
    if (p.rx_open) {
        const uint8_t m = rx_method != SIORS232_FLOW_KEEP ? rx_method : p.rx_flow;
        p.rx_flow = m;
        if (m == SIORS232_FLOW_NONE)
            DalUart_SetRtsControl(p.dal, DAL_UART_RFR_OFF);
        else if (m == SIORS232_FLOW_HARDWARE_AUTO)
            DalUart_SetRtsControl(p.dal, DAL_UART_RFR_AUTO);
        else if (m < 9)
            IOCTL_TRACE(p.index, m);   // a method the UART does not drive
        if (p.pool == nullptr) ERR_FATAL(p.index, m, 0);
    } else {
        IOCTL_TRACE(p.index, rx_method);
    }
    if (p.tx_open) {
        const uint8_t m = tx_method != SIORS232_FLOW_KEEP ? tx_method : p.tx_flow;
        if (m != p.tx_flow) p.flow_changed = 0;
        p.tx_flow = m;
        if (m == SIORS232_FLOW_NONE)
            DalUart_SetCtsControl(p.dal, 0);
        else if (m == SIORS232_FLOW_HARDWARE || m == SIORS232_FLOW_HARDWARE_AUTO || m == 0)
            DalUart_SetCtsControl(p.dal, 1);
        else if (m < 9)
            IOCTL_TRACE(p.index, m);
    } else {
        IOCTL_TRACE(p.index, tx_method);
    }
}

// ---- flushes and rates --------------------------------------------------------------

void flush_tx(uart_port_record &p, sio_done_cb done) {
    // Before the port lock is taken, as activity() takes it too. It wakes a port that slept from
    // inactivity, which would otherwise be refused below.
    activity(p);
    bool call_now = false;
    {
        if (!p.port_lock_made) return;
        zvrt::MutexGuard port(&p.port_lock);
        if (!p.open || !p.powered || !p.tx_open) {
            SIORS232_MSG("siors232: flush on port %d that cannot send", p.index);
            return;
        }
        zvrt::MutexGuard tx(&p.tx_lock);
        switch (p.tx_state) {
        case kTxIdle: begin_flush(p, done); break;
        case kTxClosed: call_now = true; break;
        case kTxFlushArmed: {
            // The rate change keeps waiting for the next transmission; this
            // flush needs only what is on its way to drain.
            tx_extra &x = extra(p);
            // Saved before begin_flush overwrites flush_cb; flush_done arms it again or ties it to
            // the next waiting chain.
            x.armed = p.flush_cb;
            begin_flush(p, done);
            break;
        }
        default:
            // Behind the flush in progress, in order.
            if (!hold(p, nullptr, done)) SIORS232_MSG("siors232: too many flushes on port %d", p.index);
            break;
        }
    }
    // Called after the locks are released, so the callback may use the port.
    if (call_now && done != nullptr) done();
}

// Ends the flush without calling its callback, and drops the armed rate change as well. Callbacks
// of flushes already finished are still called.
void cancel_flush(uart_port_record &p) {
    zvrt::MutexGuard tx(&p.tx_lock);
    if (p.tx_state == kTxDraining) stop_drain(p);
    // Idle before the held chains are queued below, so that they go out as an ordinary
    // transmission.
    if (p.tx_state >= kTxFlushPending) p.tx_state = kTxIdle;
    p.flush_cb = nullptr;
    // Chains that waited behind the flush are sent; its followers dropped.
    tx_extra &x = extra(p);
    x.armed = nullptr;
    for (uint32_t i = 0; i < x.count; ++i)
        if (x.pending[i].chain != nullptr) queue_chain(p, x.pending[i].chain);
    x.count = 0;
}

void rate_now(uart_port_record &p, uint16_t code) {
    if (code >= 0x7FFF) return;
    zvrt::MutexGuard port(&p.port_lock);
    if (!p.open) return;
    if (code == p.rate_code) {
        IOCTL_TRACE(p.index, code);
        return;
    }
    {
        zvrt::MutexGuard tx(&p.tx_lock);
        // The rate must not change under data that a flush is waiting for. When flush_done leaves
        // the port idle, the callback run by flush_routine gets past this test.
        if (p.tx_open && p.tx_state != kTxIdle) {
            SIORS232_MSG("siors232: rate change on port %d while a flush is on", p.index);
            return;
        }
    }
    // rate_code follows the device only on success, so after a failure the same code can be tried
    // again.
    if (DalUart_SetRate(p.dal, siors232_rate_of_code(code)) == DAL_UART_OK) p.rate_code = code;
}

void rate_after_drain(uart_port_record &p, uint16_t code) {
    zvrt::MutexGuard port(&p.port_lock);
    if (!p.open) return;
    p.pending_rate_code = code;
    if (p.stream_type != kStreamTx && p.stream_type != kStreamBoth) return;
    zvrt::MutexGuard tx(&p.tx_lock);
    switch (p.tx_state) {
    case kTxIdle:
        // The change now waits for a transmission: siors232_mdd_transmit turns this state into a
        // pending flush, so that chain leaves at the old rate and the new one is set after its
        // drain.
        p.flush_cb = kRateCbs[p.index];
        p.tx_state = kTxFlushArmed;
        break;
    case kTxFlushArmed: break;   // armed already; the new code applies
    case kTxClosed: break;
    default: extra(p).armed = kRateCbs[p.index]; break;   // after the flush in progress
    }
}

uint32_t purge_tx(uart_port_record &p) {
    // Tested before the lock is taken, because tx_lock exists just while the port is open. Each
    // refusal has its own code: 7 closed, 8 without power, 5 not open for transmit.
    if (!p.open) return 7;
    if (!p.powered) return 8;
    zvrt::MutexGuard tx(&p.tx_lock);
    if (!p.tx_open) return 5;
    // Drops what the device holds; the driver's current item and queue are left as they are.
    DalUart_PurgeTx(p.dal);
    return 0;
}

void change_mode(uart_port_record &p, sio_stream_id stream, const sio_open_record &rec) {
    if ((p.stream_type != kStreamRx && p.stream_type != kStreamBoth) || stream != p.stream_id) return;
    if (rec.rx_bitrate != rec.tx_bitrate) return;
    if (rec.stream_mode == p.stream_mode) return;
    // Held to the end, so that receive() sees either the old queue, callback, mode and pool or the
    // new ones, and no mixture.
    zvrt::MutexGuard rx(&p.rx_lock);
    {
        zvrt::MutexGuard tx(&p.tx_lock);
        if (p.tx_open && rec.tx_queue != p.tx_queue) {
            if (p.tx_queue != nullptr && !dsm_is_wm_empty(p.tx_queue)) {
                SIORS232_MSG("siors232: port %d transmit queue replaced with data", p.index);
                dsm_empty_queue(p.tx_queue, DSM_FILE, __LINE__);
            }
            if (p.tx_item != nullptr) dsm_free_packet(&p.tx_item, DSM_FILE, __LINE__);
            // Makes start_write take its next item from the new queue.
            p.tx_left = 0;
            p.tx_queue = rec.tx_queue;
        }
    }
    p.tail_mode = rec.tail_char_used;
    p.tail_char = rec.tail_char;
    p.escape_cb = nullptr;
    p.packet_cb = nullptr;
    if (rec.rx_queue != p.rx_queue) {
        if (p.rx_queue != nullptr && !dsm_is_wm_empty(p.rx_queue)) {
            SIORS232_MSG("siors232: port %d receive queue replaced with data", p.index);
            dsm_empty_queue(p.rx_queue, DSM_FILE, __LINE__);
        }
        p.rx_queue = rec.rx_queue;
    }
    p.rx_cb = rec.rx_cb;
    p.stream_mode = rec.stream_mode;
    p.pool = choose_pool(rec);
    if (p.pool == nullptr) ERR_FATAL(p.index, rec.stream_mode, 0);
}

// Runs fn under the port lock on powered hardware: a port down for a break
// comes up for it and goes down again; other down ports skip it.
void run_locked_on_hardware(uart_port_record &p, void (*fn)(uart_port_record &, sio_ioctl_param *),
                            sio_ioctl_param *param) {
    // fn runs with this lock held and must not take it again.
    zvrt::MutexGuard port(&p.port_lock);
    if (!p.open) return;
    if (p.powered) {
        fn(p, param);
        return;
    }
    if (p.down_reason != kDownBreak) return;
    if (!power_up(p)) return;
    fn(p, param);
    // power_up cleared the reason, so it has to be given again for the port to count as down for a
    // break.
    power_down(p, kDownBreak);
}

}  // namespace siors232

using namespace siors232;

extern "C" {

uint32_t siors232_rate_of_code(uint32_t code) {
    // Codes from 40 up lie outside the table and give 0, like the gaps within it.
    return code < std::size(kRates) ? kRates[code] : 0;
}

uint32_t siors232_register_ports(sio_register_port_fn register_port) {
    dal_prop_handle props{};
    if (dal_sys_get_property_handle_str("uart_build_props", &props) != 0) {
        SIORS232_MSG("siors232: no uart_build_props");
        ERR_FATAL(0, 0, 0);
    }
    // The group has to be ready before start_port, which defines each port's timers in it.
    g.group = timer_group{};
    timer_group_set_deferrable(&g.group, 0);
    for (sio_port_id &s : g.stream_port) s = 0;
    for (int i = 0; i < kPorts; ++i) start_port(i);
    for (sio_port_id port : {SIORS232_PORT_UART1, SIORS232_PORT_UART2, SIORS232_PORT_UART3,
                             SIORS232_PORT_CXM}) {
        // Port ids without a UART index are registered as well, with the two flags the other way
        // round.
        const bool on = uart_compat_port_index(port) >= 0;
        const sio_port_registration reg = {0, port, uint8_t(on ? 0 : 1), uint8_t(on ? 1 : 0), 0,
                                           &kOps};
        if (register_port(&reg) == 0) ERR_FATAL(port, 0, 0);
    }
    return 1;
}

int32_t siors232_mdd_open(sio_open_record *record) {
    if (record == nullptr) return SIORS232_OPEN_REFUSED;
    uart_port_record *pp = port_of(record->port_id);
    if (pp == nullptr || !pp->config.valid || pp->dal == nullptr || pp->open) {
        MDD_TRACE(record->port_id);
        return SIORS232_OPEN_REFUSED;
    }
    uart_port_record &p = *pp;
    sio_open_record &rec = *record;
    zvrt::MutexGuard port(&p.port_lock);
    if (rec.rx_bitrate != rec.tx_bitrate) MDD_TRACE(rec.rx_bitrate, rec.tx_bitrate);
    // These two locks live from open to close. A failed open must destroy them again, as it does
    // below.
    zvrt_mutex_init(&p.rx_lock);
    zvrt_mutex_init(&p.tx_lock);
    const uint8_t type = rec.stream_type;
    bool ok = true;
    // Both directions are set up before the device is opened, since its callbacks look at rx_open
    // and tx_open and use the queues.
    if (type == kStreamRx || type == kStreamBoth) {
        p.ring_write = p.ring_read = p.ring_count = 0;
        p.ring_size = kRingSize;
        p.tail_mode = rec.tail_char_used;
        p.tail_char = rec.tail_char;
        p.rx_queue = rec.rx_queue;
        p.rx_cb = rec.rx_cb;
        p.rx_flow = rec.rx_flow != 0 ? rec.rx_flow : kDefaultFlow;
        p.stream_mode = rec.stream_mode;
        p.escape_cb = nullptr;
        p.packet_cb = nullptr;
        p.inbound_flow = 0;
        p.inbound_off = 0;
        p.overruns = 0;
        p.rx_starved = 0;
        p.pool = choose_pool(rec);
        ok = p.pool != nullptr;
        p.rx_open = ok;
    }
    if (ok && (type == kStreamTx || type == kStreamBoth)) {
        p.tx_queue = rec.tx_queue;
        // A method of 0 in the record means the client left the choice to the driver.
        p.tx_flow = rec.tx_flow != 0 ? rec.tx_flow : kDefaultFlow;
        p.tx_item = nullptr;
        p.tx_left = 0;
        p.write_in_progress = 0;
        p.flush_cb = nullptr;
        g_tx[p.index] = tx_extra{};
        p.tx_state = kTxIdle;
        p.tx_open = 1;
    }
    // A stream for both directions takes the receive rate, even when the record's two rates
    // differ.
    const uint16_t code = type == kStreamTx ? rec.tx_bitrate : rec.rx_bitrate;
    // rate_code outlives a close, so this is the rate last in use, or the default if none was set.
    const uint16_t use = code == SIO_RATE_FROM_PORT ? p.rate_code : code;
    const dal_uart_open_config cfg = {
        siors232_rate_of_code(use),
        {DAL_UART_PARITY_NONE, DAL_UART_8_BITS, DAL_UART_STOP_1},
        DAL_UART_RFR_AUTO,
        1,
    };
    if (ok) ok = DalUart_Open(p.dal, &cfg) == DAL_UART_OK;
    if (!ok) {
        // Undoes both directions whatever was opened; on a side that was not set up there is
        // nothing to free.
        close_tx(p);
        close_rx(p);
        p.tx_state = kTxClosed;
        zvrt_mutex_destroy(&p.rx_lock);
        zvrt_mutex_destroy(&p.tx_lock);
        return SIORS232_OPEN_FAILED;
    }
    p.powered = 1;
    p.down_reason = kDownNone;
    // siors232_mdd_close finds the port through this table, because it goes by the stream and not
    // by the port it is given.
    if (rec.stream_id >= 0 && rec.stream_id < SIO_STREAM_COUNT) g.stream_port[rec.stream_id] = rec.port_id;
    p.stream_type = type;
    p.stream_id = rec.stream_id;
    p.rate_code = use;
    p.open = 1;
    MDD_TRACE(rec.port_id, uint32_t(rec.stream_id), use);
    return SIO_OPEN_OK;
}

// The UART ports' close entry: the stream alone names the port, and the
// driver's stream close (siors232_mdd_close_stream) does the work.
void uart_sio_close(sio_stream_id stream, sio_port_id port, sio_done_cb done) {
    siors232_mdd_close(stream, port, done);
}

void siors232_mdd_close(sio_stream_id stream, sio_port_id, sio_done_cb done) {
    if (stream < 0 || stream >= SIO_STREAM_COUNT) {
        SIORS232_MSG("siors232: close of stream %d", stream);
        return;
    }
    const int index = uart_compat_port_index(g.stream_port[stream]);
    if (!usable(index)) {
        SIORS232_MSG("siors232: close of stream %d on no port", stream);
        return;
    }
    uart_port_record &p = g.ports[index];
    if (!p.open || !p.port_lock_made) {
        // Closing a closed port counts as done, so the caller still gets its callback.
        if (done != nullptr) done();
        return;
    }
    {
        zvrt::MutexGuard port(&p.port_lock);
        {
            zvrt::MutexGuard tx(&p.tx_lock);
            if (p.tx_state >= kTxFlushPending) MDD_TRACE(p.index, p.tx_state);
            stop_drain(p);
            // Both sides are marked closed under their locks, which are then released before
            // DalUart_Close. A device callback waiting for one can still get it, see the closed
            // side and return.
            p.tx_state = kTxClosed;
            p.flush_cb = nullptr;
            p.tx_open = 0;
        }
        {
            zvrt::MutexGuard rx(&p.rx_lock);
            p.rx_open = 0;
        }
        p.open = 0;
        DalUart_Close(p.dal);
        p.powered = 0;
        // Queues and items are released after the device is closed, as it may read from the
        // current item until then.
        close_tx(p);
        close_rx(p);
        timer_clr(&p.inactivity_timer, T_MSEC);
        timer_clr(&p.rx_retry_timer, T_MSEC);
        p.rx_starved = 0;
        g.stream_port[stream] = 0;
        zvrt_mutex_destroy(&p.rx_lock);
        zvrt_mutex_destroy(&p.tx_lock);
    }
    // Called with the port lock released, so the callback may open the port again.
    if (done != nullptr) done();
}

void siors232_mdd_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) {
    uart_port_record *pp = port_of(port);
    if (pp == nullptr || !pp->port_lock_made) {
        SIORS232_MSG("siors232: transmit on port 0x%x", port);
        return;   // the caller keeps the chain
    }
    uart_port_record &p = *pp;
    activity(p);
    zvrt::MutexGuard hold_port(&p.port_lock);
    if (!p.open || !p.powered || !p.tx_open) {
        // From here on the chain belongs to the driver, so each path queues it, holds it or frees
        // it.
        dsm_free_packet(&chain, DSM_FILE, __LINE__);
        return;
    }
    zvrt::MutexGuard tx(&p.tx_lock);
    switch (p.tx_state) {
    case kTxClosed:
        MDD_TRACE(p.index, p.tx_state);
        dsm_free_packet(&chain, DSM_FILE, __LINE__);
        return;
    case kTxFlushPending:
    case kTxDraining:
        // Sent once the flush in progress is done.
        if (!hold(p, chain, nullptr)) {
            SIORS232_MSG("siors232: port %d holds too much behind a flush", p.index);
            dsm_free_packet(&chain, DSM_FILE, __LINE__);
        }
        return;
    // This is the transmission the armed rate change waited for. flush_cb already holds the rate
    // callback, so the new state alone makes a drain and the change follow the chain.
    case kTxFlushArmed: p.tx_state = kTxFlushPending; break;
    case kTxIdle: break;
    default: ERR_FATAL(p.index, p.tx_state, 0);
    }
    queue_chain(p, chain);
}

void siors232_mdd_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
    uart_port_record *p = port_of(port);
    if (p == nullptr) {
        SIORS232_MSG("siors232: flush on port 0x%x", port);
        return;
    }
    flush_tx(*p, done);
}

// Shuts the device but leaves the port open for its client. While it is unpowered, transmits are
// freed and flushes refused; a later close does the remaining clean-up.
void siors232_mdd_disable_device(sio_port_id port) {
    uart_port_record *pp = port_of(port);
    if (pp == nullptr || !pp->port_lock_made) return;
    zvrt::MutexGuard hold_port(&pp->port_lock);
    if (pp->open && pp->powered) {
        DalUart_Close(pp->dal);
        pp->powered = 0;
    }
}

}  // extern "C"
