// SMD serial ports: the serial I/O layer's driver for the modem's data and
// control channels, the modem signals and the escape detector ("+++"
// between two 900 ms silences).
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "smd_sio_internal.h"

namespace smd_sio {

namespace {

constexpr const char *kFile = "smd_sio.c";
// The tables have four rows for the three entries of kMajors; a row number from row_of must stay
// below kRows.
constexpr uint32_t kPorts = 52, kRows = 4;
constexpr uint32_t kNoEdge = 20;
constexpr uint32_t kEscapeMs = 900;
constexpr uint8_t kEscapeKind = 26;
constexpr uint32_t kControlFifo = 1024;

struct major_row {
    uint32_t major;
    uint32_t edge;
};
// Major 6 is marked absent by its edge and not registered.
constexpr major_row kMajors[] = {{4, SMD_APPS_MODEM}, {6, kNoEdge}, {7, SMD_APPS_MODEM}};
constexpr uint32_t kMajorRows = sizeof kMajors / sizeof kMajors[0];

// Escape detector states: data within the guard time, the guard time
// passed, one, two, three "+" after it, spare.
enum : uint8_t { kEscData = 0, kEscGuard = 1, kEscOne = 2, kEscTwo = 3, kEscThree = 4, kEscSpare = 5 };

// State of one open data or control channel, allocated by new_state and found through g_data or
// g_control. The two sides of a port have separate states with different lifetimes: a data state
// lasts until data_closed runs, a control state goes as soon as its close is asked for.
struct port_state {
    smd_port_id_type cid;
    uint8_t control;
    uint32_t edge;
    sio_open_record record;
    sio_port_id port;
    uint8_t escape_state;
    timer_client escape_timer;
    // Set for data ports alone; control ports have no escape timer to arm or remove.
    uint8_t timer_defined;
    sio_event_cb escape_cb;
    sio_event_cb mode_cb;
    uint8_t data_flowing;
    // Flush and close each come with a plain callback and one that takes an argument. The
    // completion calls whichever of the two is set.
    sio_done_cb flush_cb;
    sio_event_data_cb flush_ext;
    void *flush_data;
    sio_done_cb close_cb;
    sio_event_data_cb close_ext;
    void *close_data;
    sio_event_cb dtr_event_cb;
    sio_event_data_cb dtr_cb;
    void *dtr_data;
};

// Indexed by minor number less one, then by the row in kMajors. A null entry is a port that is not
// open.
port_state *g_data[kPorts][kRows];
port_state *g_control[kPorts][kRows];

struct names {
    char data[16];
    char control[16];
};

// The channel names of a port number (smd_port): 1 "DS", 2 to 5 "DIAG", ...
names channel_names(uint32_t minor) {
    names n{};
    static const char *const fixed[] = {nullptr, "DS", "DIAG", "DIAG", "DIAG", "DIAG", "RPCCALL",
                                        "RPCRPY", "BT", "CONTROL", "MCPY_RVD"};
    if (minor >= 1 && minor <= 10) {
        snprintf(n.data, sizeof n.data, "%s", fixed[minor]);
        snprintf(n.control, sizeof n.control, "%s_CNTL", fixed[minor]);
    } else if (minor >= 11 && minor <= 50) {
        // Minor 11 is "DATA1" and minor 50 is "DATA40"; smd_port_id_from_name does the reverse and
        // must use the same offset of 10.
        snprintf(n.data, sizeof n.data, "DATA%u", minor - 10);
        snprintf(n.control, sizeof n.control, "DATA%u_CNTL", minor - 10);
    } else if (minor == 51) {
        snprintf(n.data, sizeof n.data, "GPSNMEA");
        snprintf(n.control, sizeof n.control, "GPSNMEA_CNTL");
    } else if (minor == 52) {
        snprintf(n.data, sizeof n.data, "DIAG_2");
        // The suffix comes before the number here, unlike the other control names, so it cannot be
        // built by appending "_CNTL".
        snprintf(n.control, sizeof n.control, "DIAG_CNTL_2");
    } else {
        ERR_FATAL_IN(kFile, minor, 0, 0);
    }
    return n;
}

// The table row of a valid port, or -1.
int row_of(sio_port_id port) {
    const uint32_t major = SIO_PORT_MAJOR(port), minor = SIO_PORT_MINOR(port);
    // This range check also guards the table index, which is the minor number less one.
    if (minor < 1 || minor > kPorts) return -1;
    for (uint32_t r = 0; r < kMajorRows; ++r)
        if (kMajors[r].major == major) return kMajors[r].edge == kNoEdge ? -1 : int(r);
    return -1;
}

// Returns a reference to the table entry so that callers can fill or clear it. A bad port number
// is fatal, so functions that must survive one ask row_of first.
port_state *&slot(sio_port_id port, bool control) {
    const int row = row_of(port);
    if (row < 0) ERR_FATAL_IN(kFile, port, control, 0);
    return (control ? g_control : g_data)[SIO_PORT_MINOR(port) - 1][row];
}

// For operations that need an open port. The last value of the fatal report tells the cases apart:
// 0 for a bad port number, 1 for a port that is not open.
port_state *find(sio_port_id port, bool control) {
    port_state *s = slot(port, control);
    if (s == nullptr) ERR_FATAL_IN(kFile, port, control, 1);
    return s;
}

// Ports whose receive chains may come from the client's pool; they run in
// "SMD_LOW".
bool pool_port(sio_port_id port) { return port == 0x402 || port == 0x434 || port == 0x602 || port == 0x702; }

const smd_sio_open_param *ext(const sio_open_record *r) {
    return static_cast<const smd_sio_open_param *>(r->open_param);
}

// A client's pool is honoured only on the ports pool_port lists; elsewhere it is ignored without a
// message.
dsm_pool *pool_for(sio_port_id port, const sio_open_record *r) {
    if (pool_port(port) && ext(r) != nullptr && ext(r)->pool != nullptr) return ext(r)->pool;
    return &dsm_small_item_pool;
}

// ---- the escape detector ---------------------------------------------------------------

void escape_timer_cb(timer_cb_data_type data) {
    auto *s = reinterpret_cast<port_state *>(data);
    sio_event_cb call = nullptr;
    smd_port_lock();
    switch (s->escape_state) {
    case kEscData:
    case kEscOne:
    case kEscTwo: s->escape_state = kEscGuard; break;
    case kEscThree:
        call = s->escape_cb;
        s->escape_state = kEscData;
        // No packet need follow the escape, so the timer is started here too. Without it the
        // detector would stay in the data state through a silence, and a second "+++" would not be
        // recognised.
        timer_set(&s->escape_timer, kEscapeMs, 0, T_MSEC);
        break;
    case kEscSpare: s->escape_state = kEscData; break;
    default: break;
    }
    smd_port_unlock();
    // The callback was picked up under the lock but is called after it, so client code does not
    // run with the lock held.
    if (call != nullptr) call();
}

// Advances the detector by one received packet; the caller holds the port lock. From the guard
// state, "+++" in one packet goes from 1 to 4, and "++" followed by "+" goes to 3 and then 4. A
// different character falls back to data.
void escape_packet(port_state *s, dsm_item *packet) {
    const uint32_t n = dsm_length_packet(packet);
    uint8_t &st = s->escape_state;
    // A packet longer than the number of "+" still missing cannot be part of the sequence. This
    // also keeps the count below from passing kEscThree: 1 plus 3 and 2 plus 2 both end at 4.
    if ((st == kEscGuard && n > 3) || (st == kEscOne && n > 2)) {
        st = kEscData;
    } else if (st == kEscGuard || st == kEscOne) {
        for (const dsm_item *it = packet; it != nullptr && st != kEscData; it = it->pkt_ptr)
            for (uint32_t i = 0; i < it->used && st != kEscData; ++i) st = it->data_ptr[i] == '+' ? uint8_t(st + 1) : uint8_t(kEscData);
    } else if (st == kEscTwo) {
        st = n == 1 && packet->used == 1 && packet->data_ptr[0] == '+' ? kEscThree : kEscData;
    } else if (st == kEscThree || st == kEscSpare) {
        // Data after the third "+" cancels the escape.
        st = kEscData;
    }
    // The packet is marked and still goes to the client, "+" characters included; the detector
    // removes nothing from the data.
    packet->kind = kEscapeKind;
    if (s->timer_defined) timer_set(&s->escape_timer, kEscapeMs, 0, T_MSEC);
}

// ---- receiving and the modem signals ------------------------------------------------------

void rx_handler(smd_port_id_type, dsm_item *packet, void *data) {
    auto *s = static_cast<port_state *>(data);
    smd_port_lock();
    if (!s->control && s->record.stream_mode == 1) escape_packet(s, packet);
    const sio_rx_cb cb = s->record.rx_cb;
    dsm_watermark *queue = s->record.rx_queue;
    if (cb == nullptr && queue != nullptr) {
        // Enqueued under the lock because change_mode empties and replaces the queue under the
        // same lock; a packet must not land on a queue that has just been given up.
        DSM_ENQUEUE(queue, &packet);
        smd_port_unlock();
        return;
    }
    smd_port_unlock();
    if (cb != nullptr) cb(&packet);
    else DSM_FREE_PACKET(&packet);
}

// Installed only when the control port was opened with a callback; otherwise the watermark port
// fills the client's queue directly. The callback is read again for each packet because
// change_mode may have replaced or cleared it.
void control_rx(smd_port_id_type, dsm_item *packet, void *data) {
    auto *s = static_cast<port_state *>(data);
    smd_port_lock();
    const sio_rx_cb cb = s->record.rx_cb;
    smd_port_unlock();
    if (cb != nullptr) cb(&packet);
    else DSM_FREE_PACKET(&packet);
}

// Asks for the present level instead of relying on the event, then calls both client callbacks
// whichever way the signal went. They are not told the level.
void dtr_handler(void *data) {
    auto *s = static_cast<port_state *>(data);
    uint8_t dtr = 0;
    smd_ioctl_param_type p{};
    p.on_flag = &dtr;
    smd_memcpy_ioctl(s->cid, SMD_IOCTL_GET_DTR, &p);
    smd_port_lock();
    // With DTR down the detector goes to the guard state, so a "+++" that comes next counts
    // without an earlier silence.
    if (dtr == 0) s->escape_state = kEscGuard;
    const sio_event_cb ev = s->dtr_event_cb;
    const sio_event_data_cb cb = s->dtr_cb;
    void *cb_data = s->dtr_data;
    smd_port_unlock();
    if (ev != nullptr) ev();
    if (cb != nullptr) cb(cb_data);
}

void wm_control(smd_port_id_type cid, uint32_t code, uint32_t value = 0) {
    smd_ioctl_param_type p{};
    p.value = value;
    smd_wm_ioctl(cid, code, &p);
}

void install_dtr(port_state *s) {
    smd_ioctl_param_type p{};
    p.event_data.cb = dtr_handler;
    p.event_data.data = s;
    smd_wm_ioctl(s->cid, SMD_IOCTL_ENABLE_DTR_EVENT_EXT, &p);
}

// Returns null when memory runs out. The port must have passed row_of, since slot treats a bad one
// as fatal. The record is copied, so later mode changes alter the state's copy and not the
// caller's.
port_state *new_state(sio_port_id port, bool control, const sio_open_record *record) {
    port_state *&sl = slot(port, control);
    if (sl == nullptr) {
        sl = static_cast<port_state *>(sys_malloc(sizeof(port_state)));
        if (sl == nullptr) return nullptr;
    }
    memset(sl, 0, sizeof *sl);
    sl->control = control ? 1 : 0;
    sl->edge = kMajors[row_of(port)].edge;
    sl->record = *record;
    sl->port = port;
    return sl;
}

// ---- operations ---------------------------------------------------------------------------

int32_t smd_sio_open(sio_open_record *record) {
    const sio_port_id port = record->port_id;
    if (row_of(port) < 0) return 1;
    port_state *s = new_state(port, false, record);
    if (s == nullptr) return 2;
    // These are minor 1, "DS", and minor 21, "DATA11"; the other data ports keep packet
    // boundaries.
    const bool stream = port == 0x401 || port == 0x415;
    smd_open_param_type o = {SMD_OPEN_FLAG_FIFO_SIZE | SMD_OPEN_FLAG_PRIORITY | SMD_OPEN_FLAG_XFRFLOW,
                             ext(record) != nullptr && ext(record)->fifo_size != 0 ? ext(record)->fifo_size
                                                                                  : SMD_FIFO_DEFAULT,
                             pool_port(port) ? uint32_t(SMD_PRIORITY_LOW) : uint32_t(SMD_PRIORITY_DEFAULT),
                             stream ? uint32_t(SMD_STREAMING_TYPE) : uint32_t(SMD_PKTXFR_TYPE)};
    // Starting in the guard state lets a "+++" count as the very first data on the port.
    s->escape_state = kEscGuard;
    // Defined before the channel opens, because rx_handler arms this timer and may run as soon as
    // packets can arrive.
    timer_def(&s->escape_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(escape_timer_cb),
              reinterpret_cast<timer_cb_data_type>(s));
    s->timer_defined = 1;
    const names n = channel_names(SIO_PORT_MINOR(port));
    // The receive queue is passed as null on purpose: packets must come through rx_handler for the
    // escape detector to see them, and change_mode can then swap the queue in the record alone.
    s->cid = smd_wm_open_3(n.data, s->edge, record->tx_queue, nullptr, rx_handler, s, 0, pool_for(port, record), &o);
    install_dtr(s);
    return SIO_OPEN_OK;
}

// Differs from the data side in its smaller default FIFO, in always using packet mode, and in
// having no escape timer. Return values are the same.
int32_t smd_sio_control_open(sio_open_record *record) {
    const sio_port_id port = record->port_id;
    if (row_of(port) < 0) return 1;
    port_state *s = new_state(port, true, record);
    if (s == nullptr) return 2;
    smd_open_param_type o = {SMD_OPEN_FLAG_FIFO_SIZE | SMD_OPEN_FLAG_PRIORITY | SMD_OPEN_FLAG_XFRFLOW,
                             ext(record) != nullptr && ext(record)->fifo_size != 0 ? ext(record)->fifo_size
                                                                                  : kControlFifo,
                             pool_port(port) ? uint32_t(SMD_PRIORITY_LOW) : uint32_t(SMD_PRIORITY_DEFAULT),
                             SMD_PKTXFR_TYPE};
    const names n = channel_names(SIO_PORT_MINOR(port));
    s->cid = smd_wm_open_3(n.control, s->edge, record->tx_queue, record->rx_queue,
                           record->rx_cb != nullptr ? control_rx : nullptr, s, 0, pool_for(port, record), &o);
    // The control side brings up the modem signals itself: carrier detect and data set ready on,
    // ring indicator off. Opening a data port does not touch them.
    wm_control(s->cid, SMD_IOCTL_INBOUND_FLOW_ENABLE);
    wm_control(s->cid, SMD_IOCTL_CD_ASSERT);
    wm_control(s->cid, SMD_IOCTL_DSR_ASSERT);
    wm_control(s->cid, SMD_IOCTL_RI_DEASSERT);
    install_dtr(s);
    return SIO_OPEN_OK;
}

// Runs when the data channel has finished closing, and ends the state's life. The timer goes first
// because its callback uses the state. The client's callbacks are copied out before the free and
// called last, when the slot is empty and the port can be opened again.
void data_closed(void *data) {
    auto *s = static_cast<port_state *>(data);
    if (s->timer_defined) {
        timer_clr(&s->escape_timer, T_MSEC);
        timer_undef(&s->escape_timer);
    }
    const sio_done_cb cb = s->close_cb;
    const sio_event_data_cb ext_cb = s->close_ext;
    void *ext_data = s->close_data;
    port_state *&sl = slot(s->port, false);
    if (sl == s) sl = nullptr;
    sys_free(s);
    if (cb != nullptr) cb();
    if (ext_cb != nullptr) ext_cb(ext_data);
}

// Leaves the state in its slot: packets and events may still refer to it until data_closed frees
// it.
void close_data_port(sio_port_id port, sio_done_cb done, sio_event_data_cb ext_cb, void *data) {
    port_state *s = find(port, false);
    s->close_cb = done;
    s->close_ext = ext_cb;
    s->close_data = data;
    smd_wm_close(s->cid, data_closed, s, true);
}

void smd_sio_close(sio_stream_id, sio_port_id port, sio_done_cb done) { close_data_port(port, done, nullptr, nullptr); }

// The argument is the client's function itself, cast to a pointer, because the control state has
// been freed by the time this runs.
void control_closed(void *data) {
    auto done = reinterpret_cast<sio_done_cb>(data);
    if (done != nullptr) done();
}

// The control side's state goes at once: the port can be opened again
// while the channel finishes closing.
void smd_sio_control_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
    port_state *s = find(port, true);
    // The channel number is copied out first, as the state that holds it is freed before the close
    // call.
    const smd_port_id_type cid = s->cid;
    slot(port, true) = nullptr;
    sys_free(s);
    smd_wm_close(cid, control_closed, reinterpret_cast<void *>(done), false);
}

// Takes over the chain whatever happens: it is queued, or freed when it is empty or the port has
// no transmit queue. The caller must not use it afterwards.
void transmit(port_state *s, dsm_item *chain) {
    if (chain == nullptr) return;
    // The packet framing has no zero-length packet; packet_sink refuses a header that announces
    // one.
    if (dsm_length_packet(chain) == 0) {
        DSM_FREE_PACKET(&chain);
        return;
    }
    smd_port_lock();
    dsm_watermark *queue = s->record.tx_queue;
    if (queue == nullptr) {
        smd_port_unlock();
        DSM_FREE_PACKET(&chain);
        return;
    }
    DSM_ENQUEUE(queue, &chain);
    smd_port_unlock();
    // Comes after the enqueue, so that client_source finds the packet when the notice makes it
    // look.
    smd_wm_notify_write(s->cid);
}

void smd_sio_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) { transmit(find(port, false), chain); }
void op_control_transmit(sio_stream_id, sio_port_id port, dsm_item *chain) { transmit(find(port, true), chain); }

void flushed(void *data) {
    auto *s = static_cast<port_state *>(data);
    const sio_done_cb cb = s->flush_cb;
    const sio_event_data_cb ext_cb = s->flush_ext;
    void *ext_data = s->flush_data;
    // Cleared before the calls, so a callback can start another flush without having its new
    // callback wiped out on return.
    s->flush_cb = nullptr;
    s->flush_ext = nullptr;
    if (cb != nullptr) cb();
    if (ext_cb != nullptr) ext_cb(ext_data);
}

// At least one callback is required, and a missing one is fatal. The state has room for one flush,
// so a caller should wait for its callback before asking for the next.
void flush(port_state *s, sio_done_cb done, sio_event_data_cb ext_cb, void *data) {
    if (done == nullptr && ext_cb == nullptr) ERR_FATAL_IN(kFile, s->port, 0, 0);
    s->flush_cb = done;
    s->flush_ext = ext_cb;
    s->flush_data = data;
    smd_ioctl_param_type p{};
    p.event_data.cb = flushed;
    p.event_data.data = s;
    smd_wm_ioctl(s->cid, SMD_WM_IOCTL_FLUSH, &p);
}

void smd_sio_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
    flush(find(port, false), done, nullptr, nullptr);
}
void op_disable(sio_port_id) {}

void change_mode(port_state *s, sio_open_record *r) {
    if (r == nullptr) ERR_FATAL_IN(kFile, s->port, 23, 0);
    // An unchanged stream mode ends the call here, and the queues and callbacks in the new record
    // are then not taken over.
    if (r->stream_mode == s->record.stream_mode) return;
    s->record.stream_mode = r->stream_mode;
    // The watermark port reads from its own queue pointer while transmit writes to the one in the
    // record, so both have to move to the new queue.
    if (r->tx_queue != s->record.tx_queue) {
        smd_ioctl_param_type p{};
        p.event_data.data = r->tx_queue;
        smd_wm_ioctl(s->cid, SMD_WM_IOCTL_CHANGE_TX_QUEUE, &p);
    }
    smd_port_lock();
    s->record.tx_queue = r->tx_queue;
    s->escape_cb = nullptr;
    s->mode_cb = nullptr;
    // Packets left on a replaced queue are dropped with a message. If the same queue is passed
    // again, its packets stay.
    if (s->record.rx_queue != nullptr && s->record.rx_queue != r->rx_queue && !dsm_is_wm_empty(s->record.rx_queue)) {
        MSG_LOG(MSG_LVL_ERROR, "SMD: port 0x%x receive queue replaced with packets on it", s->port);
        DSM_EMPTY_QUEUE(s->record.rx_queue);
    }
    s->record.rx_queue = r->rx_queue;
    s->record.rx_cb = r->rx_cb;
    smd_port_unlock();
}

// A serial code as the watermark port knows it, or -1.
int32_t translate(sio_ioctl_cmd cmd) {
    if (cmd <= 34) return int32_t(cmd);
    // The serial numbering runs two ahead in this range: 37 becomes 35 and 42 becomes 40. Codes 34
    // and below are the same on both sides.
    if (cmd >= 37 && cmd <= 42) return int32_t(cmd) - 2;
    if (cmd == SMD_SIO_IOCTL_SET_TX_DISABLED) return SMD_WM_IOCTL_SET_TX_DISABLED;
    if (cmd == SMD_SIO_IOCTL_GET_TX_DISABLED) return SMD_WM_IOCTL_GET_TX_DISABLED;
    return -1;
}

// Repacks a serial parameter into the watermark port's form, case by case, and copies flag answers
// back. A parameter that a listed case needs but does not get is fatal.
void pass_on(port_state *s, uint32_t code, sio_ioctl_param *param) {
    smd_ioctl_param_type p{};
    uint8_t flag = 0;
    auto need = [&](bool ok) {
        if (!ok) ERR_FATAL_IN(kFile, s->port, code, 0);
    };
    switch (code) {
    case SMD_IOCTL_GET_CD:
    case SMD_IOCTL_GET_RI:
    case SMD_IOCTL_GET_DTR:
    case SMD_IOCTL_GET_CTS:
    case SMD_WM_IOCTL_GET_TX_DISABLED: {
        need(param != nullptr && param->on_flag != nullptr);
        uint32_t v = 0;
        p.on_flag = &flag;
        // This query answers through a 32-bit value and the others through the flag byte; both
        // reach the client as 0 or 1.
        if (code == SMD_WM_IOCTL_GET_TX_DISABLED) p.value_out = &v;
        smd_wm_ioctl(s->cid, code, &p);
        *param->on_flag = code == SMD_WM_IOCTL_GET_TX_DISABLED ? v != 0 : flag != 0;
        return;
    }
    case SMD_WM_IOCTL_SET_TX_DISABLED:
        need(param != nullptr && param->on_flag != nullptr);
        p.value = *param->on_flag ? 1 : 0;
        break;
    case SMD_IOCTL_SET_FLOW_CTL:
        need(param != nullptr);
        p.flow.tx_flow = param->flow_ctl.tx_flow;
        p.flow.rx_flow = param->flow_ctl.rx_flow;
        break;
    case SMD_IOCTL_ENABLE_CD_EVENT_EXT:
    case SMD_IOCTL_ENABLE_RI_EVENT_EXT:
        need(param != nullptr);
        p.event_data.cb = param->event_data.cb;
        p.event_data.data = param->event_data.data;
        break;
    case SMD_WM_IOCTL_GET_MAX_PACKET:
    case SMD_IOCTL_GET_MAX_XFER:
    case SMD_WM_IOCTL_GET_OPTION:
    case SMD_WM_IOCTL_GET_XFRFLOW:
    case SMD_IOCTL_GET_DRAIN_KIND:
        need(param != nullptr && param->rate != nullptr);
        // The rate pointer carries the answer of all these queries, whatever the value means, and
        // the port writes straight to it.
        p.value_out = param->rate;
        break;
    default:
        // The remaining codes may come without a parameter; the value passed on is then 0.
        if (param != nullptr) p.value = param->value;
        break;
    }
    smd_wm_ioctl(s->cid, code, &p);
}

// Serves data and control ports alike. Requests about state kept here are settled in the switch;
// the rest go through translate and pass_on, and a code without a counterpart is logged and
// dropped.
void ioctl(port_state *s, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    switch (cmd) {
    case SIO_IOCTL_ENABLE_DTR_EVENT:
        if (param == nullptr || param->event_cb == nullptr) ERR_FATAL_IN(kFile, s->port, cmd, 0);
        smd_port_lock();
        s->dtr_event_cb = param->event_cb;
        smd_port_unlock();
        // Called once at registration, outside the lock, so the client can look at the signal now
        // without waiting for a change.
        param->event_cb();
        return;
    case SIO_IOCTL_DISABLE_DTR_EVENT:
        smd_port_lock();
        s->dtr_event_cb = nullptr;
        smd_port_unlock();
        return;
    case SMD_SIO_IOCTL_ESCAPE_OFF: s->record.stream_mode = 0; return;
    case SMD_SIO_IOCTL_ESCAPE_CB:
        if (param == nullptr || param->event_cb == nullptr) ERR_FATAL_IN(kFile, s->port, cmd, 0);
        // A wrong mode is just logged. The callback is stored all the same, but the detector sees
        // packets only in stream mode 1.
        if (s->record.stream_mode != 1) MSG_LOG(MSG_LVL_ERROR, "SMD: port 0x%x escape callback in mode %d", s->port, s->record.stream_mode);
        smd_port_lock();
        s->escape_cb = param->event_cb;
        smd_port_unlock();
        return;
    case SMD_SIO_IOCTL_MODE_CB:
        if (param == nullptr || param->event_cb == nullptr) ERR_FATAL_IN(kFile, s->port, cmd, 0);
        if (s->record.stream_mode != 0) MSG_LOG(MSG_LVL_ERROR, "SMD: port 0x%x mode callback in mode %d", s->port, s->record.stream_mode);
        s->mode_cb = param->event_cb;
        return;
    // Accepted without effect or message, unlike the unsupported codes below, which are logged.
    case 19:
    case 46:
    case 47: return;
    case SIO_IOCTL_CHANGE_BAUD_RATE:
    case SIO_IOCTL_CHANGE_BAUD_NOW:
    case 24: MSG_LOG(MSG_LVL_ERROR, "SMD: port 0x%x ioctl %d unsupported", s->port, cmd); return;
    case SIO_IOCTL_FLUSH_TX:
        // A missing parameter or callback ends up as a null callback, which flush treats as fatal.
        flush(s, param != nullptr ? param->done_cb : nullptr, nullptr, nullptr);
        return;
    case SIO_IOCTL_CHANGE_MODE: change_mode(s, param != nullptr ? param->open_record : nullptr); return;
    case SIO_IOCTL_ENABLE_DTR_EVENT_EXT:
        if (param == nullptr || param->event_data.cb == nullptr) ERR_FATAL_IN(kFile, s->port, cmd, 0);
        smd_port_lock();
        s->dtr_cb = param->event_data.cb;
        s->dtr_data = param->event_data.data;
        smd_port_unlock();
        param->event_data.cb(param->event_data.data);
        return;
    case SIO_IOCTL_DISABLE_DTR_EVENT_EXT:
        smd_port_lock();
        s->dtr_cb = nullptr;
        smd_port_unlock();
        return;
    default: break;
    }
    const int32_t code = translate(cmd);
    if (code < 0) {
        MSG_LOG(MSG_LVL_ERROR, "SMD: port 0x%x ioctl %d unsupported", s->port, cmd);
        return;
    }
    pass_on(s, uint32_t(code), param);
}

void smd_sio_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    ioctl(find(port, false), cmd, p);
}
void op_control_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
    ioctl(find(port, true), cmd, p);
}

void close_ext(sio_stream_id stream, sio_port_id port, sio_event_data_cb done, void *data) {
    smd_sio_close_ex(stream, port, done, data);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// table visible to other files.
extern const sio_driver_ops kOps;
// The entries are matched by position: the data operations and the disable call first, then the
// four control operations.
const sio_driver_ops kOps = {smd_sio_open,         smd_sio_close,          smd_sio_ioctl,    smd_sio_transmit,
                             smd_sio_flush_tx,     op_disable,             smd_sio_control_open,
                             smd_sio_control_close, op_control_ioctl,      op_control_transmit, 0};

// Asks row_of first, because slot would stop the system on a bad port where this function reports
// 0xFFFF.
uint32_t port_channel(sio_port_id port, bool control) {
    if (row_of(port) < 0) return 0xFFFF;
    const port_state *s = slot(port, control);
    return s != nullptr ? s->cid : 0xFFFF;
}

int port_escape_state(sio_port_id port) {
    if (row_of(port) < 0) return -1;
    smd_port_lock();
    const port_state *s = slot(port, false);
    const int st = s != nullptr ? s->escape_state : -1;
    smd_port_unlock();
    return st;
}

// Forgets the states without freeing them or closing their channels, so no port should be open
// when it is called.
void reset_for_tests() {
    memset(g_data, 0, sizeof g_data);
    memset(g_control, 0, sizeof g_control);
}

}  // namespace smd_sio

using namespace smd_sio;

extern "C" {

// Clears the port tables, so it has to run before the first open. Major 4 gets ports 0x401 to
// 0x434, one per minor number, while major 7 gets the single port 0x702. A refused registration is
// fatal.
void smd_sio_register(void) {
    reset_for_tests();
    sio_port_registration reg = {0, 0, 0, 1, 0, &kOps};
    for (const major_row &r : kMajors) {
        if (r.edge == kNoEdge) continue;
        if (r.major == 4) {
            for (uint32_t minor = 1; minor <= kPorts; ++minor) {
                reg.port_id = SIO_PORT_ID(4, minor);
                if (sio_register_port(&reg) == 0) ERR_FATAL_IN(kFile, reg.port_id, 0, 0);
            }
        } else {
            reg.port_id = r.major == 6 ? 0x602 : 0x702;
            if (sio_register_port(&reg) == 0) ERR_FATAL_IN(kFile, reg.port_id, 0, 0);
        }
    }
    sio_register_close_ext(close_ext);
}

void smd_sio_close_ex(sio_stream_id, sio_port_id port, sio_event_data_cb cb, void *data) {
    close_data_port(port, nullptr, cb, data);
}

void smd_sio_flush_tx_ex(sio_stream_id, sio_port_id port, sio_event_data_cb cb, void *data) {
    flush(find(port, false), nullptr, cb, data);
}

// Accepts "DATA1" to "DATA40", with or without "_CNTL", and returns 0 for other names. Both forms
// give the same port: "DATA5" and "DATA5_CNTL" are minor 15, 0x40F.
sio_port_id smd_port_id_from_name(const char *name) {
    // The longest valid name, "DATA40_CNTL", has 11 characters.
    if (name == nullptr || strlen(name) >= 12 || strncmp(name, "DATA", 4) != 0) return 0;
    const char *p = name + 4;
    uint32_t n = 0, digits = 0;
    // Stopping after three digits keeps the number far from overflow; "DATA100" is read as 100 and
    // refused by the range check.
    while (*p >= '0' && *p <= '9' && digits < 3) {
        n = n * 10 + uint32_t(*p++ - '0');
        ++digits;
    }
    if (digits == 0 || n < 1 || n > 40 || (*p != '\0' && strcmp(p, "_CNTL") != 0)) return 0;
    return sio_port_id(0x400 | (n + 10));
}

}  // extern "C"
