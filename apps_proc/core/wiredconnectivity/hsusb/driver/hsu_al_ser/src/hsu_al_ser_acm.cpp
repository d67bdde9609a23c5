// ACM instances (the modem ports): line coding, the host's control lines,
// serial-state notifications, the escape detector of raw-data mode, the
// stream-mode change and the ACM ioctls.
#include "err.h"
#include "hsu_al_ser_i.h"
#include "hsu_os_abstract.h"
#include "hsu_platform.h"

namespace hsu_al_ser {
namespace {

// Adds modem behaviour to the shared base_ transfer code: line states in both directions, escape
// detection and mode changes. The function driver enters through the callbacks set in acm_fill,
// the port dispatch through the acm_ functions, and both work on the same Inst. Lines raised by
// ioctl collect in ss_wanted and go to the host one notification at a time; the host's DTR and RTS
// arrive in line_state, where ioctls, the DTR callback and the transmit check use them.
constexpr uint16_t kCarrier = 0x1, kDsr = 0x2, kRing = 0x8;
constexpr uint16_t kDtr = 0x1, kRts = 0x2;
// Idle waits for a quiet period; armed means that period has passed and plus signs are being
// counted.
constexpr uint8_t kEscArmed = 0, kEscIdle = 1;
constexpr uint8_t kKeyEscape = 43;
constexpr uint8_t kPlus = 0x2B;
constexpr uint32_t kModeFlushWaits = 1000;

Inst &of(void *app) { return *static_cast<Inst *>(app); }

// One notification is under way at a time. A change made meanwhile only updates ss_wanted, and
// serial_state_done then sends the latest value, so the host may never see the ones between.
void notify_serial_state(Inst &s) {
    if (!s.enabled || s.ctx == nullptr) return;
    SER_LOG("al_ser_acm_notify_serial_state_if_enabled, serial_state_bitmap 0x%08X", s.a.ss_wanted);
    if (s.a.ss_in_progress) return;
    s.a.ss_in_progress = 1;
    // Cleared before the send, so that after a failure the bitmap differs from the acknowledged
    // one and send_pending_state tries again at resume or when the host sets DTR.
    s.a.ss_acked = 0;
    const int rc = acm_notify_serial_state(s.ctx, s.a.ss_wanted);
    if (rc == CORE_ESUSPENDED) {
        // Sent again at resume.
        s.a.ss_in_progress = 0;
        return;
    }
    if (rc != 0) {
        SER_LOG("serial state not sent, rc %d", rc);
        s.a.ss_in_progress = 0;
        return;
    }
    s.a.ss_sending = s.a.ss_wanted;
}

void send_pending_state(Inst &s) {
    if (s.a.ss_wanted != 0 && s.a.ss_wanted != s.a.ss_acked) notify_serial_state(s);
}

void update_serial_state(Inst &s, uint16_t bit, bool set) {
    const uint16_t before = s.a.ss_wanted;
    s.a.ss_wanted = set ? uint16_t(before | bit) : uint16_t(before & ~bit);
    // With DSR (0x2) set, asserting carrier (0x1) gives 0x3 and notifies the host; asserting it
    // again leaves 0x3 and sends nothing.
    if (s.a.ss_wanted == before) return;
    SER_LOG("al_ser_acm_update_serial_state_param, serial_state_bitmap 0x%08X", s.a.ss_wanted);
    notify_serial_state(s);
}

void serial_state_done(int status, void *app) {
    Inst &s = of(app);
    SER_LOG("al_ser_acm_notify_serial_state_cb, last_serial_state_send_to_host 0x%08X", s.a.ss_sending);
    s.a.ss_in_progress = 0;
    // A cancelled notification counts as never sent, so a non-zero bitmap goes out again at the
    // next resume or DTR. Nothing is resent from here.
    if (status == kCancelled) {
        s.a.ss_acked = s.a.ss_sending = 0;
        return;
    }
    s.a.ss_acked = s.a.ss_sending;
    if (s.a.ss_wanted != s.a.ss_acked) {
        SER_LOG("update_latest_pending_state");
        notify_serial_state(s);
    }
}

void set_dtr_state(Inst &s, uint16_t value) {
    const uint16_t before = s.a.line_state;
    // Stored before the callback runs, so that a callback asking for DTR by ioctl reads the new
    // value.
    s.a.line_state = value;
    if (value & kDtr) send_pending_state(s);
    // Only a change of DTR calls back: going from 0x1 to 0x3 changes RTS alone and is silent,
    // while going from 0x3 to 0x2 drops DTR and is reported.
    if ((before ^ value) & kDtr) {
        SER_LOG("changed DTR, invoking callback, prev DTR=%d new DTR=%d", before & kDtr, value & kDtr);
        if (s.a.dtr_cb != nullptr) base_notify_dtr(s);
    }
}

int set_control_line_state(uint16_t value, void *app) {
    set_dtr_state(of(app), value);
    return 0;
}

int set_line_coding(const cdc_line_coding *coding, void *app) {
    of(app).a.coding = *coding;
    return 0;
}

int get_line_coding(cdc_line_coding *coding, void *app) {
    *coding = of(app).a.coding;
    return 0;
}

// Expiry means no data was seen for kEscapeMs. In idle that arms the detector, and the timer then
// rests until data comes. In armed it closes the sequence: exactly three plus signs call the
// callback, and either way the detector returns to idle and times a new quiet period.
void escape_expired(void *data) {
    Inst &s = *static_cast<Inst *>(data);
    auto &e = s.a.escape;
    if (e.state == kEscIdle) {
        e.state = kEscArmed;
        return;
    }
    if (e.count == 3 && e.cb != nullptr) e.cb();
    e.state = kEscIdle;
    e.count = 0;
    if (s.a.escape_active) hsu_timer_start(e.timer, kEscapeMs, HSU_TIMER_UNIT_MS);
}

void enabled(void *app) {
    Inst &s = of(app);
    // Also when enabled already: a bus reset while configured cancels what
    // was in flight, and the read is set up again here.
    base_enabled(s);
    // The host learns the lines afresh on every configuration.
    s.a.ss_acked = 0;
    if (s.a.ss_wanted != 0) notify_serial_state(s);
    s.a.bus_mode = 1;   // resumed
}

void disabled(void *app) {
    Inst &s = of(app);
    if (!s.enabled) return;
    base_disabled(s);
    base_cancel_retry(s);
    base_cancel_dun(s);
    s.a.ss_in_progress = 0;
    // Losing the configuration counts as the host dropping its lines, so a client waiting on DTR
    // hears of it if DTR was set.
    set_dtr_state(s, 0);
}

int resumed(void *app, cdc_ctx *) {
    Inst &s = of(app);
    send_pending_state(s);
    base_resumed(s);
    return 0;
}

void uninit(void *app) {
    Inst &s = of(app);
    // A null context stops further serial-state notifications. The instance goes back last,
    // through instance_gone, which also cancels its timers.
    s.ctx = nullptr;
    s.enabled = 0;
    s.stats = Stats{};
    instance_gone(s);
}

int encap_command(const uint8_t *, uint32_t, void *) { return -95; }

// Encapsulated commands are refused above, so a completed response has no command it could belong
// to and is fatal.
void encap_response_complete(int, uint32_t, void *app) { ERR_FATAL(of(app).port, 0, 0); }

// The flush callback takes no argument, so it can report only through a variable outside the
// instance.
bool g_mode_flush_done;
void mode_flush_done() { g_mode_flush_done = true; }

// Switches the open port to the record's mode, queues and flow settings. Leaving mode 0 first
// empties the old receive queue and flushes pending writes, so that data of the old mode does not
// mix with the new. A null record changes nothing.
void change_mode(Inst &s, sio_open_record *r) {
    if (r == nullptr) return;
    const uint8_t old = s.mode;
    s.mode = r->stream_mode;
    if (old == 0 && s.mode != 0) {
        if (s.rx_wm != nullptr) DSM_EMPTY_QUEUE(s.rx_wm);
        if (s.pending != nullptr || (s.tx_wm != nullptr && !dsm_is_wm_empty(s.tx_wm))) {
            g_mode_flush_done = false;
            base_flush(s, mode_flush_done);
            // Sleeps with the giant lock released so that the flush can complete. After 1000
            // sleeps of 1 ms the mode changes even if it has not.
            for (uint32_t i = 0; i < kModeFlushWaits && !g_mode_flush_done; ++i) hsu_os_giant_release_and_sleep(1);
        }
    }
    s.flow[0] = r->tx_flow;
    s.flow[1] = r->rx_flow;
    s.rx_cb = r->rx_cb;
    // A receive callback takes precedence over a queue. For transmit, a record without a queue
    // keeps the present one.
    s.rx_wm = r->rx_cb != nullptr ? nullptr : r->rx_queue;
    if (r->tx_queue != nullptr) s.tx_wm = r->tx_queue;
    auto &e = s.a.escape;
    if (s.mode != HSU_AL_SER_MODE_RAW) {
        if (s.a.escape_active && e.timer != 0) hsu_timer_cancel(e.timer);
        s.a.escape_active = false;
        return;
    }
    // Created once and kept across mode changes and closes; instance_gone clears the handle.
    if (e.timer == 0) e.timer = hsu_timer_create(kKeyEscape, HSU_TIMER_FLAG_AL_TASK, escape_expired, &s);
    e.state = kEscIdle;
    e.count = 0;
    // Any earlier callback is dropped, so a client must register its own after entering raw mode.
    e.cb = nullptr;
    s.a.escape_active = true;
    hsu_timer_start(e.timer, kEscapeMs, HSU_TIMER_UNIT_MS);
}

}  // namespace

// Every piece of data restarts the quiet period. When armed, "+" and then "++" count 1 and 3, and
// silence after them completes the escape. "++" followed by "++" would make 4, and any other byte
// breaks the run; both return to idle, where a new quiet period is needed before counting.
void acm_escape_sees(Inst &s, const uint8_t *data, uint32_t n) {
    auto &e = s.a.escape;
    if (e.timer == 0) return;
    hsu_timer_cancel(e.timer);
    if (e.state != kEscIdle) {
        bool plus = true;
        for (uint32_t i = 0; i < n; ++i) plus = plus && data[i] == kPlus;
        if (!plus || e.count + n > 3) {
            e.state = kEscIdle;
            e.count = 0;
        } else {
            e.count = uint8_t(e.count + n);
        }
    }
    hsu_timer_start(e.timer, kEscapeMs, HSU_TIMER_UNIT_MS);
}

void acm_fill(Inst &s, cdc_init_info *info, cdc_app_callbacks *cb) {
    // The bytes go through the function driver's own transfer buffers: the
    // packet items of this build lie outside the controller's reach.
    info->flags = CDC_INIT_SINGLE_IFACE | CDC_INIT_VENDOR_SPECIFIC | CDC_INIT_NO_FUNC_DESC;
    info->force_zlp = 1;
    info->subclass = s.slot == 1 ? 254 : 255;
    info->protocol = 255;
    info->acm_capabilities = 50;
    cb->enabled = enabled;
    cb->disabled = disabled;
    cb->uninit = uninit;
    cb->encap_command = encap_command;
    cb->encap_response_complete = encap_response_complete;
    cb->read_multi_complete = read_multi_complete;
    cb->write_multi_complete = write_multi_complete;
    cb->resumed = resumed;
    cb->acm.set_line_coding = set_line_coding;
    cb->acm.get_line_coding = get_line_coding;
    cb->acm.set_control_line_state = set_control_line_state;
    cb->acm.serial_state_done = serial_state_done;
    // What get_line_coding reports until the host sets a coding of its own.
    s.a.coding = cdc_line_coding{0, 0, 0, 5};
}

bool acm_open(Inst &s, const OpenParams &p) {
    if (!base_open(s, p)) return false;
    if (s.mode == HSU_AL_SER_MODE_RAW) {
        // Set back to 0 so that change_mode sees a move from mode 0 to raw and does the emptying
        // and flushing that goes with it.
        s.mode = 0;
        sio_open_record r = *p.record;
        change_mode(s, &r);
    }
    return true;
}

void acm_close(Inst &s, bool abort_writes) {
    auto &e = s.a.escape;
    // Stopped before the base close, so that the detector cannot report an escape on a closed
    // port.
    if (s.a.escape_active && e.timer != 0) hsu_timer_cancel(e.timer);
    s.a.escape_active = false;
    e.cb = nullptr;
    base_close(s, abort_writes);
}

void acm_transmit(Inst &s, dsm_item *chain) {
    // On the production board the modem port speaks only to a host that
    // holds DTR.
    const uint8_t kind = hsu_platform_kind();
    // Data sent without DTR on these platform kinds is counted as dropped and freed; the caller is
    // not told. Other kinds send regardless of DTR.
    if ((kind == 0 || kind == 2) && !(s.a.line_state & kDtr)) {
        SER_LOG("hsu_drop_dun_packet, stream_id %u", uint32_t(s.stream));
        ++s.stats.tx_dropped;
        DSM_FREE_PACKET(&chain);
        return;
    }
    base_transmit(s, chain);
}

void acm_flush(Inst &s, sio_done_cb cb) {
    if (s.ctx == nullptr) {
        SER_LOG("hsu_al_ser_acm_flush_tx, invoke_flush_cb");
        s.flush_cb = cb;
        base_flush(s, cb);
        return;
    }
    base_flush(s, cb);
}

// Returns true when the command was handled. False makes hsu_al_ser_ioctl stop the system, so even
// a command without effect here must return true.
bool acm_ioctl(Inst &s, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    switch (cmd) {
    case SIO_IOCTL_CD_ASSERT: update_serial_state(s, kCarrier, true); return true;
    case SIO_IOCTL_CD_DEASSERT: update_serial_state(s, kCarrier, false); return true;
    case SIO_IOCTL_RI_ASSERT: update_serial_state(s, kRing, true); return true;
    case SIO_IOCTL_RI_DEASSERT: update_serial_state(s, kRing, false); return true;
    case SIO_IOCTL_DSR_ASSERT: update_serial_state(s, kDsr, true); return true;
    case SIO_IOCTL_DSR_DEASSERT: update_serial_state(s, kDsr, false); return true;
    case SIO_IOCTL_ENABLE_DTR_EVENT: s.a.dtr_cb = param != nullptr ? param->event_cb : nullptr; return true;
    case SIO_IOCTL_DISABLE_DTR_EVENT: s.a.dtr_cb = nullptr; return true;
    case SIO_IOCTL_INBOUND_FLOW_ENABLE:
        if (!s.inbound_flow) {
            s.inbound_flow = 1;
            // Data held back while the flow was off is replayed before a new read is set up, which
            // keeps the bytes in order. Enabling a flow that is already on does nothing.
            if (s.deferred_count != 0) base_replay_deferred(s);
            else if (!s.read_pending && s.enabled) base_setup_read(s);
        }
        return true;
    case SIO_IOCTL_INBOUND_FLOW_DISABLE: s.inbound_flow = 0; return true;
    case SIO_IOCTL_DTE_READY_ASSERTED:
        if (param != nullptr && param->on_flag != nullptr) *param->on_flag = (s.a.line_state & kDtr) != 0;
        return true;
    case SIO_IOCTL_GET_CURRENT_RTS:
        if (param != nullptr && param->on_flag != nullptr) *param->on_flag = (s.a.line_state & kRts) != 0;
        return true;
    case 16: return true;
    case HSU_AL_SER_IOCTL_ESCAPE_CB:
        // Outside raw mode there is no detector to report to, and the false result is fatal in the
        // caller.
        if (!s.a.escape_active) return false;
        s.a.escape.cb = param != nullptr ? param->event_cb : nullptr;
        return true;
    case SIO_IOCTL_CHANGE_MODE: change_mode(s, param != nullptr ? param->open_record : nullptr); return true;
    case HSU_AL_SER_IOCTL_GET_RX_SIZE:
        if (param != nullptr && param->rate != nullptr) *param->rate = s.read_size;
        return true;
    case HSU_AL_SER_IOCTL_SET_RX_SIZE: {
        const uint32_t item = s.pool != nullptr ? s.pool->item_size : 0;
        if (item == 0 || param == nullptr) ERR_FATAL(s.port, item, 0);
        // Rounds down to whole pool items, with one item as the minimum, and accepts only a result
        // of one item. With items of 2048 bytes, 100 and 3000 both give 2048, while 5000 gives
        // 4096 and is fatal. An item size of zero is caught above, before it could divide.
        uint32_t v = param->value - param->value % item;
        if (v == 0) v = item;
        if (v != item) ERR_FATAL(s.port, param->value, item);
        s.read_size = v;
        return true;
    }
    case HSU_AL_SER_IOCTL_GET_VALUE:
        if (param != nullptr && param->rate != nullptr) *param->rate = s.a.value;
        return true;
    case HSU_AL_SER_IOCTL_SET_VALUE:
        if (param != nullptr) s.a.value = param->value;
        return true;
    default: return false;
    }
}

}  // namespace hsu_al_ser
