// Bridge 0's host port multiplexed: the switch in and out, and the three
// logical channels, each logical port 0x901 + i joined to the modem's
// "DATA1" + i with data both ways, mirrored lines and watermark flow
// control, as a host port is joined to its modem channel.
#include <new>

#include "err.h"
#include "memheap.h"
#include "zvrt_guard.h"
#include "zvti_bridge_internal.h"

namespace zvti_bridge_internal {

namespace {

// Channel i opens port kLogicalFirst + i, so channels 0 to 2 give 0x901 to 0x903. The value
// repeats kPortMuxFirst in the header, and the two have to change together.
constexpr sio_port_id kLogicalFirst = 0x901;

// ---- callbacks (their threads): one function per channel --------------------------

template <int I>
void modem_rx(dsm_item **chain) {
    // Clearing the caller's pointer takes the whole chain over: from here the command record
    // carries it, and the serial layer has nothing left to free.
    dsm_item *p = *chain;
    *chain = nullptr;
    post(kCmdMuxFromModem, I, 0, p);
}
template <int I>
void modem_queue_low(dsm_watermark *, void *) {
    post(kCmdMuxModemQueueLow, I, kQueueTowardModem);
}
template <int I>
void modem_queue_high(dsm_watermark *, void *) {
    post(kCmdMuxModemQueueHigh, I, kQueueTowardModem);
}
// The multiplexer's framed output toward the host backs up into this queue
// while the host port is full or the host holds the DLCI: the modem's
// channel is held off before the queue would drop.
template <int I>
void ltx_low(dsm_watermark *, void *) {
    MSG_LOG(MSG_LVL_LOW, "zvti_bridge_ds_mux_logical_low_tx_wm_%d ", I);
    post(kCmdMuxModemQueueLow, I, kQueueLogicalTx);
}
template <int I>
void ltx_high(dsm_watermark *, void *) {
    MSG_LOG(MSG_LVL_LOW, "zvti_bridge_ds_mux_logical_high_tx_wm_%d ", I);
    post(kCmdMuxModemQueueHigh, I, kQueueLogicalTx);
}
template <int I>
void lrx_low(dsm_watermark *, void *) {
    MSG_LOG(MSG_LVL_LOW, "zvti_bridge_ds_mux_logical_low_rx_wm_%d ", I);
}
template <int I>
void lrx_high(dsm_watermark *, void *) {
    MSG_LOG(MSG_LVL_LOW, "zvti_bridge_ds_mux_logical_high_rx_wm_%d ", I);
}
// What the host sent on the DLCI goes on to the modem's channel at once
// (zvti_bridge_ds_mux_logical_rx_wm_non_empty_func_0 to _2).
template <int I>
void lrx_non_empty(dsm_watermark *q, void *) {
    // Runs in the thread that filled the queue, not in the bridge's task. A channel whose DATA
    // port did not open has no stream here, and its data is freed so that it does not pile up in
    // the queue.
    const sio_stream_id to = g.mux != nullptr ? g.mux[I].modem_stream : SIO_NO_STREAM;
    // The queue is emptied completely, since the callback reports the change from empty to
    // non-empty and not each item added.
    while (dsm_item *p = DSM_DEQUEUE(q)) {
        if (to == SIO_NO_STREAM)
            DSM_FREE_PACKET(&p);
        else
            sio_transmit(to, p);
    }
}
template <int I>
void modem_line(void *data) {
    // The context pointer is no address: it holds the command id given at registration. One
    // function per channel thus serves DTR, CD and RI; DTR on channel 1 arrives as 17 and is
    // posted as command 17 with value 1.
    post(uint8_t(uintptr_t(data)), I);
}
template <int I>
void logical_line(void *data) {
    post(uint8_t(uintptr_t(data)), I);
}
// zvti_bridge_ds_mux_logical_sio_close_cb_0 to _2.
template <int I>
void logical_closed() {
    post(kCmdMuxLogicalClosed, I);
}

// The receive and close callbacks carry no context, so the channel number has to be part of the
// function itself. This table lets the run-time index i pick the functions compiled for that
// channel.
struct ChannelCallbacks {
    sio_rx_cb modem_rx;
    dsm_wm_cb modem_low, modem_high, ltx_low, ltx_high, lrx_low, lrx_high, lrx_non_empty;
    sio_event_data_cb modem_line, logical_line;
    sio_done_cb logical_closed;
};
template <int I>
constexpr ChannelCallbacks callbacks() {
    // The order must follow the members of ChannelCallbacks. Seven of them share the type
    // dsm_wm_cb, so two swapped entries would still compile and would, for example, hold a stream
    // off at the low mark.
    return {modem_rx<I>,   modem_queue_low<I>, modem_queue_high<I>, ltx_low<I>,      ltx_high<I>,
            lrx_low<I>,    lrx_high<I>,        lrx_non_empty<I>,    modem_line<I>,   logical_line<I>,
            logical_closed<I>};
}
constexpr ChannelCallbacks kCallbacks[kMuxChannels] = {callbacks<0>(), callbacks<1>(), callbacks<2>()};

// ---- helpers of the task -----------------------------------------------------------

void queue_init(dsm_watermark &wm, q_head &head, dsm_wm_cb low, dsm_wm_cb high) {
    // A queue still alive from an earlier session is destroyed first, which frees what it held;
    // initialising over it would lose those items.
    if (wm.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&wm);
    dsm_queue_init(&wm, g.dne, &head);
    dsm_set_low_wm(&wm, ZVTI_BRIDGE_LOW_WM);
    dsm_set_hi_wm(&wm, ZVTI_BRIDGE_HIGH_WM);
    wm.on_low = low;
    wm.on_high = high;
}

// Opens the modem side of channel i. Data from the modem comes through the receive callback, data
// toward it through modem_wm. On failure modem_stream keeps SIO_NO_STREAM, which the ioctl helper
// ignores and the line reads take as off.
void zvti_bridge_ds_mux_smd_sio_open(int i) {
    mux_channel &m = g.mux[i];
    queue_init(m.modem_wm, m.modem_q, kCallbacks[i].modem_low, kCallbacks[i].modem_high);
    // Marks by item count work beside the byte marks, so many small packets also trigger the
    // hold-off while the byte count is still low.
    dsm_set_item_wm(&m.modem_wm, ZVTI_BRIDGE_LOW_ITEMS, ZVTI_BRIDGE_HIGH_ITEMS);
    sio_open_record rec{};
    rec.stream_mode = kModeOther;
    rec.tx_queue = &m.modem_wm;
    rec.rx_bitrate = rec.tx_bitrate = SIO_RATE_FROM_PORT;
    rec.port_id = sio_port_id(kPortData1 + i);
    rec.rx_cb = kCallbacks[i].modem_rx;
    const sio_stream_id s = sio_open(&rec);
    if (s == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_ds_mux_smd_sio_open: DATA%d did not open", i + 1);
        DSM_QUEUE_DESTROY(&m.modem_wm);
        return;
    }
    {
        zvrt::MutexGuard held(&g.mutex);
        m.modem_stream = s;
    }
    ioctl(s, SIO_IOCTL_DSR_ASSERT);
}

// Opens the multiplexer's side of channel i and joins its lines to the modem stream. The modem
// side has to be opened before, because its line events are registered here too. A port that is
// already open is left as it is.
void zvti_bridge_ds_mux_logical_sio_open(int i) {
    mux_channel &m = g.mux[i];
    if (m.logical_stream != SIO_NO_STREAM) return;
    const ChannelCallbacks &cb = kCallbacks[i];
    queue_init(m.ltx_wm, m.ltx_q, cb.ltx_low, cb.ltx_high);
    dsm_set_item_wm(&m.ltx_wm, ZVTI_BRIDGE_LOW_ITEMS, ZVTI_BRIDGE_HIGH_ITEMS);
    queue_init(m.lrx_wm, m.lrx_q, cb.lrx_low, cb.lrx_high);
    // Set before sio_open: the host's data may arrive as soon as the port is open, and this
    // callback is what moves it on. The queue gets no item marks, as its low and high callbacks
    // only log.
    m.lrx_wm.on_non_empty = cb.lrx_non_empty;
    sio_open_record rec{};
    rec.stream_mode = kModeOther;
    rec.rx_queue = &m.lrx_wm;
    rec.tx_queue = &m.ltx_wm;
    rec.rx_bitrate = rec.tx_bitrate = SIO_RATE_FROM_PORT;
    rec.port_id = sio_port_id(kLogicalFirst + i);
    const sio_stream_id s = sio_open(&rec);
    if (s == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_ds_mux_logical_sio_open: port 0x%x did not open", kLogicalFirst + i);
        DSM_QUEUE_DESTROY(&m.ltx_wm);
        DSM_QUEUE_DESTROY(&m.lrx_wm);
        return;
    }
    {
        zvrt::MutexGuard held(&g.mutex);
        m.logical_stream = s;
    }
    const struct {
        sio_ioctl_cmd cmd;
        uint8_t from_modem, from_logical;
    } lines[] = {{SIO_IOCTL_ENABLE_DTR_EVENT_EXT, kCmdMuxModemDtr, kCmdMuxLogicalDtr},
                 {SIO_IOCTL_ENABLE_CD_EVENT_EXT, kCmdMuxModemCd, kCmdMuxLogicalCd},
                 {SIO_IOCTL_ENABLE_RI_EVENT_EXT, kCmdMuxModemRi, kCmdMuxLogicalRi}};
    for (const auto &l : lines) {
        sio_ioctl_param p{};
        p.event_data.cb = cb.modem_line;
        // The command id travels as the context value, so each line event comes back as its own
        // command: a CD change is 18 from the modem and 21 from the logical port.
        p.event_data.data = reinterpret_cast<void *>(uintptr_t(l.from_modem));
        ioctl(m.modem_stream, l.cmd, &p);
        p.event_data.cb = cb.logical_line;
        p.event_data.data = reinterpret_cast<void *>(uintptr_t(l.from_logical));
        ioctl(m.logical_stream, l.cmd, &p);
    }
    // An earlier session may have ended with the modem stream held off by a full transmit queue.
    // The new queue starts empty and would reach no low mark to release it, so both directions are
    // opened explicitly.
    ioctl(m.modem_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE);
    ioctl(m.logical_stream, SIO_IOCTL_INBOUND_FLOW_ENABLE);
}

void zvti_bridge_ds_mux_logical_sio_close(int i) {
    mux_channel &m = g.mux[i];
    const sio_stream_id s = m.logical_stream;
    if (s == SIO_NO_STREAM) return;
    {
        // The stream is marked closed before the close starts, so commands still queued for this
        // channel find SIO_NO_STREAM and leave the closing port alone. The queues live on until
        // the close completion comes back as command 23.
        zvrt::MutexGuard held(&g.mutex);
        m.logical_stream = SIO_NO_STREAM;
    }
    sio_close(s, kCallbacks[i].logical_closed);
}

// Drives the DSR line of this end, which is how the bridge passes on the other side's DTR; a
// stream that is not open is skipped.
void zvti_bridge_change_dtr(sio_stream_id stream, bool on) {
    ioctl(stream, on ? SIO_IOCTL_DSR_ASSERT : SIO_IOCTL_DSR_DEASSERT);
}

// Order matters: the "DS" channel is told that its host is gone, the channels are opened, mux_mode
// is set, and the held host data goes last. Until that release mux_hold keeps new host data queued
// behind the older bytes, so the multiplexer gets them in the order sent.
void zvti_bridge_ds_mux_enter_mux_mode() {
    zvti_bridge_change_dtr(g.bridges[0].modem_stream, false);
    if (g.mux == nullptr) {
        auto *m = static_cast<mux_channel *>(sys_malloc(sizeof(mux_channel) * kMuxChannels));
        if (m == nullptr) {
            MSG_LOG(MSG_LVL_FATAL, "Unable to allocate memory for zvti_bridge_ds_mux_smd_ch_open, Assert");
            ERR_FATAL(0, 0, 0);
        }
        for (int i = 0; i < kMuxChannels; ++i) {
            new (&m[i]) mux_channel{};
            // Value-initialising leaves the streams at 0, which would pass for an open stream; the
            // open check of the logical ports relies on SIO_NO_STREAM here.
            m[i].modem_stream = m[i].logical_stream = SIO_NO_STREAM;
        }
        // Set before the loop, since the open function reaches its channel through g.mux.
        g.mux = m;
        for (int i = 0; i < kMuxChannels; ++i) zvti_bridge_ds_mux_smd_sio_open(i);
    } else {
        // The modem channels stay open between sessions with their ready line down, so a later
        // switch only raises it again.
        for (int i = 0; i < kMuxChannels; ++i) zvti_bridge_change_dtr(g.mux[i].modem_stream, true);
    }
    // zvti_bridge_ds_mux_logical_ch_open: the three logical ports open here.
    for (int i = 0; i < kMuxChannels; ++i) zvti_bridge_ds_mux_logical_sio_open(i);
    g.mux_mode = 1;
    zvti_bridge_release_held_host(true);
}

// Undoes the switch without giving up the channel records: the DATA streams stay open but not
// ready, the logical ports close, and "DS" becomes the modem channel of bridge 0 again.
void zvti_bridge_ds_mux_leave_mux_mode() {
    if (g.mux != nullptr) {
        for (int i = 0; i < kMuxChannels; ++i) zvti_bridge_change_dtr(g.mux[i].modem_stream, false);
        for (int i = 0; i < kMuxChannels; ++i) zvti_bridge_ds_mux_logical_sio_close(i);
    }
    zvti_bridge_change_dtr(g.bridges[0].modem_stream, true);
    g.mux_mode = 0;
    // The multiplexer held the host stream's DTR callback: the bridge's own
    // mirroring comes back, and with it the host's present DTR.
    zvti_bridge_register_host_dtr(0);
    // The ready line raised above is only provisional: this command reads the host's actual DTR
    // and lowers the line again if the host has it down.
    post(kCmdHostDtr, 0);
}

}  // namespace

void zvti_bridge_ds_mux_event_cb(int32_t event, int32_t, void *) {
    switch (event) {
    case DS_MUX_EVT_ACTIVE: zvti_bridge_ds_mux_enter_mux_mode(); break;
    case DS_MUX_EVT_CLOSED_DOWN: zvti_bridge_ds_mux_leave_mux_mode(); break;
    default: MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_ds_mux_event_cb unhandled evt %d", event); break;
    }
}

// Tries the values on a scratch record that is then dropped, so a refused command changes nothing
// in the bridge. The operating mode is checked whatever the mask says; the others only when their
// bit is set and the value is not 0.
bool zvti_bridge_validate_cmux_params(const zvti_bridge_cmux_params &params) {
    for (const bridge_rec &b : g.bridges) {
        // The range is 0x40B to 0x40D, the ports the logical channels need. Bridge 1 uses 0x40B
        // for the second USB port, so multiplexing is refused while that bridge is open; bridge 0
        // on 0x401 does not count.
        if (b.modem_port >= kPortData1 && b.modem_port < kPortData1 + kMuxChannels &&
            b.modem_stream != SIO_NO_STREAM) {
            MSG_LOG(MSG_LVL_ERROR,
                    "zvti_bridge_validate_atfwd_cmux_params: SMD port  intended for CMUX already in use %d",
                    b.modem_port);
            return false;
        }
    }
    // Checked through the multiplexer's setters, as the AT command's values are.
    zvti_bridge_cmux_params p{};
    bool ok = ds_mux_set_oprt_mode(params.operating_mode, &p) == DS_MUX_SUCCESS;
    const struct {
        uint16_t bit;
        uint32_t value;
        ds_mux_result (*set)(uint32_t, zvti_bridge_cmux_params *);
    } rest[] = {
        {DS_MUX_PARAM_SUBSET, params.subset, [](uint32_t v, zvti_bridge_cmux_params *q) { return ds_mux_set_subset(uint8_t(v), q); }},
        {DS_MUX_PARAM_PORT_SPEED, params.port_speed, [](uint32_t v, zvti_bridge_cmux_params *q) { return ds_mux_set_port_speed(uint8_t(v), q); }},
        {DS_MUX_PARAM_N1, params.frame_size_N1, ds_mux_set_N1},
        {DS_MUX_PARAM_T1, params.response_timer_T1, ds_mux_set_T1},
        {DS_MUX_PARAM_N2, params.re_transmissions_N2, ds_mux_set_N2},
        {DS_MUX_PARAM_T2, params.response_timer_T2, ds_mux_set_T2},
        {DS_MUX_PARAM_T3, params.wake_up_timer_T3, ds_mux_set_T3},
        {DS_MUX_PARAM_K, params.window_size_k, ds_mux_set_K},
    };
    // A value of 0 counts as absent.
    for (const auto &r : rest)
        if ((params.mask & r.bit) && r.value != 0 && r.set(r.value, &p) != DS_MUX_SUCCESS) ok = false;
    return ok;
}

void zvti_bridge_cmux_prepare(const zvti_bridge_cmux_params &params) {
    zvti_bridge_cmux_params p{};
    (void)ds_mux_set_oprt_mode(params.operating_mode, &p);
    const uint16_t mask = params.mask;
    if ((mask & DS_MUX_PARAM_SUBSET) && params.subset != 0) (void)ds_mux_set_subset(params.subset, &p);
    if ((mask & DS_MUX_PARAM_PORT_SPEED) && params.port_speed != 0) (void)ds_mux_set_port_speed(params.port_speed, &p);
    if ((mask & DS_MUX_PARAM_N1) && params.frame_size_N1 != 0) (void)ds_mux_set_N1(params.frame_size_N1, &p);
    if ((mask & DS_MUX_PARAM_T1) && params.response_timer_T1 != 0) (void)ds_mux_set_T1(params.response_timer_T1, &p);
    if ((mask & DS_MUX_PARAM_N2) && params.re_transmissions_N2 != 0) (void)ds_mux_set_N2(params.re_transmissions_N2, &p);
    if ((mask & DS_MUX_PARAM_T2) && params.response_timer_T2 != 0) (void)ds_mux_set_T2(params.response_timer_T2, &p);
    if ((mask & DS_MUX_PARAM_T3) && params.wake_up_timer_T3 != 0) (void)ds_mux_set_T3(params.wake_up_timer_T3, &p);
    if ((mask & DS_MUX_PARAM_K) && params.window_size_k != 0) (void)ds_mux_set_K(params.window_size_k, &p);
    if (ds_mux_passive_init(&p) != DS_MUX_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge: the multiplexer is not idle; +CMUX parameters not taken");
        return;
    }
    // The port is the multiplexer's from here: the host's next bytes are
    // its first frame, however soon they come.
    if (g.mux_held_wm.cookie != DSM_WM_COOKIE) dsm_queue_init(&g.mux_held_wm, 0xFFFFFFFFu, &g.mux_held_q);
    g.mux_hold = 1;
}

void zvti_bridge_release_held_host(bool to_mux) {
    if (!g.mux_hold) return;
    // Cleared before the loop: zvti_bridge_sio_forward puts host data back into this same queue
    // while the flag is set, and the loop would then never end.
    g.mux_hold = 0;
    while (dsm_item *p = DSM_DEQUEUE(&g.mux_held_wm)) {
        if (to_mux)
            ds_mux_phys_rx(&p);
        else
            zvti_bridge_sio_forward(0, kCmdFromHost, p);
    }
}

void zvti_bridge_post_process_cmux_cmd() {
    {
        // Set by the daemon's post-processing callback on its own task.
        zvrt::MutexGuard held(&g.mutex);
        // The flag makes the switch happen once per accepted command: a second command 25 finds it
        // cleared and returns.
        if (!g.cmux_pending || g.mux_mode) return;
        g.cmux_pending = 0;
    }
    MSG_LOG(MSG_LVL_HIGH, "zvti_bridge_post_process_cmux_cmd; start CMUX active init \n ");
    const ds_mux_client_event_info info = {zvti_bridge_ds_mux_event_cb, nullptr};
    // The multiplexer gets bridge 0's own host stream and queue. Its frames therefore leave
    // through host_wm, and that queue's low mark is what tells it to go on sending.
    if (ds_mux_active_init(g.bridges[0].host_stream, &g.bridges[0].host_wm, &info) != DS_MUX_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "zvti_bridge_post_process_cmux_cmd: the multiplexer did not start");
        zvti_bridge_release_held_host(false);
    }
}

void run_mux_command(cmd_rec &c) {
    const int i = int(c.value);
    if (c.id == kCmdAtCommand) {
        // The kind decides what c.data points to: kind 4 carries a zvti_bridge_cmux_params, the
        // others a fwd_at_cmd.
        if (c.value == kAtCmuxDirect && c.data != nullptr) {
            const auto &p = *static_cast<const zvti_bridge_cmux_params *>(c.data);
            const bool ok = zvti_bridge_validate_cmux_params(p) && ds_mux_get_state() == DS_MUX_STATE_IDLE;
            g.last_cmux_result = ok ? 0 : -1;
            if (ok) {
                zvti_bridge_cmux_prepare(p);
                {
                    zvrt::MutexGuard held(&g.mutex);
                    g.cmux_pending = 1;
                }
                // Queued rather than called, so the direct switch takes the same path as one that
                // came by AT command, with the hold and the pending flag already set.
                post(kCmdCmuxPostProcess, 0);
            }
        } else {
            zvti_bridge_process_at_cmds(uint8_t(c.value), static_cast<const fwd_at_cmd *>(c.data));
        }
        return;
    }
    if (c.id == kCmdIprPostProcess) {
        zvti_bridge_post_process_at_cmd();
        return;
    }
    if (c.id == kCmdCmuxPostProcess) {
        zvti_bridge_post_process_cmux_cmd();
        return;
    }
    // For the remaining commands value is a channel number. Before the first switch there are no
    // channel records to index, and a number outside 0 to 2 is refused.
    if (g.mux == nullptr || i < 0 || i >= kMuxChannels) {
        MSG_LOG(MSG_LVL_MED, "zvti_bridge: command %d not served", c.id);
        return;
    }
    mux_channel &m = g.mux[i];
    switch (c.id) {
    case kCmdMuxFromModem:
        if (m.logical_stream == SIO_NO_STREAM) {
            MSG_LOG(MSG_LVL_MED, "zvti_bridge_ds_mux_sio_forward: stream_id == SIO_NO_STREAM\n ");
            return;
        }
        sio_transmit(m.logical_stream, c.packet);
        // The packet now belongs to the stream; the record must not point to it any more.
        c.packet = nullptr;
        return;
    case kCmdMuxModemQueueLow:
    case kCmdMuxModemQueueHigh: {
        // The queue toward the modem holds off the logical port (the host
        // hears FC; zvti_bridge_enable_logical on its low mark); the logical
        // transmit queue holds off the modem.
        const sio_stream_id s = c.value2 == kQueueLogicalTx ? m.modem_stream : m.logical_stream;
        // Example: command 16 with value 1 and value2 1 stops the input from DATA2, and command 15
        // with the same values starts it again.
        ioctl(s, c.id == kCmdMuxModemQueueLow ? SIO_IOCTL_INBOUND_FLOW_ENABLE : SIO_IOCTL_INBOUND_FLOW_DISABLE);
        return;
    }
    case kCmdMuxModemDtr:
        // The line is read now and not taken from the event, so after several quick changes each
        // queued command sets the latest state. A modem stream that is not open reads as off.
        ioctl(m.logical_stream, read_line(m.modem_stream, SIO_IOCTL_DTE_READY_ASSERTED) ? SIO_IOCTL_DSR_ASSERT
                                                                                       : SIO_IOCTL_DSR_DEASSERT);
        return;
    case kCmdMuxModemCd:
        ioctl(m.logical_stream, read_line(m.modem_stream, SIO_IOCTL_GET_CURRENT_CD) ? SIO_IOCTL_CD_ASSERT
                                                                                    : SIO_IOCTL_CD_DEASSERT);
        return;
    case kCmdMuxModemRi:
        ioctl(m.logical_stream, read_line(m.modem_stream, SIO_IOCTL_GET_CURRENT_RI) ? SIO_IOCTL_RI_ASSERT
                                                                                    : SIO_IOCTL_RI_DEASSERT);
        return;
    case kCmdMuxLogicalDtr:
        // A late event of a closed port would read as off and lower the modem's line; it is
        // ignored instead.
        if (m.logical_stream == SIO_NO_STREAM) return;
        zvti_bridge_change_dtr(m.modem_stream, read_line(m.logical_stream, SIO_IOCTL_DTE_READY_ASSERTED));
        return;
    case kCmdMuxLogicalCd:
        if (m.logical_stream == SIO_NO_STREAM) return;
        ioctl(m.modem_stream, read_line(m.logical_stream, SIO_IOCTL_GET_CURRENT_CD) ? SIO_IOCTL_CD_ASSERT
                                                                                    : SIO_IOCTL_CD_DEASSERT);
        return;
    case kCmdMuxLogicalRi:
        if (m.logical_stream == SIO_NO_STREAM) return;
        ioctl(m.modem_stream, read_line(m.logical_stream, SIO_IOCTL_GET_CURRENT_RI) ? SIO_IOCTL_RI_ASSERT
                                                                                    : SIO_IOCTL_RI_DEASSERT);
        return;
    case kCmdMuxLogicalClosed:
        // zvti_bridge_ds_mux_sio_close: reopened meanwhile, the queues stay.
        if (m.logical_stream != SIO_NO_STREAM) return;
        if (m.ltx_wm.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&m.ltx_wm);
        if (m.lrx_wm.cookie == DSM_WM_COOKIE) DSM_QUEUE_DESTROY(&m.lrx_wm);
        return;
    default: return;
    }
}

}  // namespace zvti_bridge_internal

using namespace zvti_bridge_internal;

// Callable from any thread: the parameters are copied, so the caller's record may go as soon as
// this returns. The checks run later in the task, and their outcome shows in the result that
// zvti_bridge_get_mux_info reports.
extern "C" void zvti_bridge_cmux_start(const zvti_bridge_cmux_params *params) {
    if (params == nullptr) return;
    auto *copy = static_cast<zvti_bridge_cmux_params *>(sys_malloc(sizeof(zvti_bridge_cmux_params)));
    if (copy == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "at_fwd_mux_params buffer allocation failed");
        return;
    }
    *copy = *params;
    post(kCmdAtCommand, kAtCmuxDirect, 0, nullptr, false, copy);
}

extern "C" void zvti_bridge_get_mux_info(zvti_bridge_mux_info *out) {
    if (out == nullptr) return;
    // The drop counters are raised together under this mutex, so the packet and byte counts read
    // here match each other.
    zvrt::MutexGuard held(&g.mutex);
    *out = {g.mux_mode, g.last_cmux_result, g.ds_dropped_packets, g.ds_dropped_bytes};
}
