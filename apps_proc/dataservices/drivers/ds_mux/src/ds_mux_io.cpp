// The multiplexer's ends: the physical port (ds_mux_phys, the bridged host
// stream), the receive path from host chunks to frames, the framing of the
// logical ports' data by convergence layer, fragment reassembly and the data
// logs.
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "ds_mux_internal.h"
#include "log.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace ds_mux_internal {

namespace {

// The three marks are byte counts in rising order, low 175000, high 350000 and do-not-exceed
// 400000, which leaves 50000 bytes between the high mark and the hard limit.
constexpr uint32_t kPhysRxDne = 400000, kPhysRxLow = 175000, kPhysRxHigh = 350000;

// Runs in the context of whoever enqueues, so it just sets the signal; rx_sig_hdlr does the
// decoding in the task.
void phys_rx_non_empty(dsm_watermark *, void *) { set_sig(kSigRx); }

bool read_dtr() {
    if (g.phys == nullptr || g.phys->stream == SIO_NO_STREAM) return false;
    // The driver answers through this pointer, so the line counts as low unless the ioctl writes
    // something else.
    bool on = false;
    sio_ioctl_param p{};
    p.on_flag = &on;
    sio_ioctl(g.phys->stream, g.phys->uart ? SIO_IOCTL_UART_GET_DTR : SIO_IOCTL_DTE_READY_ASSERTED, &p);
    return on;
}

// The serial driver's thread: the task reads the line.
void host_dtr_event() {
    // Only the kind is filled in and the other bytes are zero; the level is read later by
    // apply_host_dtr, so several queued events all end in the current state of the line.
    const uint8_t payload[8] = {kHostDtrChanged};
    send_cmd(payload);
}
void host_line_event(uint32_t) { host_dtr_event(); }

void apply_host_dtr() {
    if (g.phys == nullptr) return;
    g.phys->dtr = read_dtr() ? 1 : 0;
    // "Enable" lets a DLCI transmit by taking the bits out of its mask, and "disable" sets them.
    // DTR belongs to the whole host port, so DLCI 0 and the data DLCIs change together.
    for (uint8_t d = 0; d < kDlciCount; ++d)
        g.phys->dtr ? enable_flow_mask(d, kFlowHost | kFlowDtr) : disable_flow_mask(d, kFlowHost | kFlowDtr);
}

// A frame for the host: straight out when its DLCI may send and nothing of
// it waits, else behind what waits.
void queue_or_send(uint8_t dlci, dsm_item **frame) {
    const DlciConn *c = conn(dlci);
    LogicalPort *p = port_of_dlci(dlci);
    // A frame may not go straight out while older ones wait in tx_q, or the host would receive
    // them out of order.
    const bool waiting = p != nullptr && p->tx_q != nullptr && !dsm_is_wm_empty(p->tx_q);
    if (c != nullptr && c->flow_mask == 0 && !waiting && phys_has_room()) {
        phys_transmit(frame);
        return;
    }
    // Without a port queue there is nowhere to hold the frame, so it is counted and freed here;
    // the caller's packet is consumed on each path.
    if (p == nullptr || p->tx_q == nullptr) {
        ++g.stats.tx_failed;
        DSM_FREE_PACKET(frame);
        return;
    }
    DSM_ENQUEUE(p->tx_q, frame);
    // DLCI 1 maps to signal 6, DLCI 2 to 7 and DLCI 3 to 8; tx_sig_hdlr reverses this sum and
    // checks flow and room again.
    set_sig(kSigTxFirst + dlci - 1);
}

// The frames cut from one packet, back to back: they travel as one packet
// (a few pool items, not three per frame) and leave together.
struct FrameRun {
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;

    // Appends one complete frame to the run. The lead octet, when given, belongs to the
    // information field, so it counts in the length and callers must leave room for it within N1.
    void add(uint8_t dlci, const DlciConn &c, const uint8_t *lead, const uint8_t *data, uint32_t n) {
        const uint32_t len = n + (lead != nullptr ? 1 : 0);
        uint8_t head[4];
        uint32_t h = 0;
        // The low bit marks the address as a single octet: DLCI 2 gives 0x09.
        head[h++] = uint8_t((dlci << 2) | 1);   // data frames: C/R 0, P/F 0
        head[h++] = ds_mux_util_control_code(c.frame_type == 1 ? DS_MUX_FRAME_UI : DS_MUX_FRAME_UIH);
        // One length octet holds up to 127, with its low bit set; longer fields use two, low seven
        // bits first. 127 gives 0xFF, while 300 gives 0x58 0x02, since 300 = 2 * 128 + 44 and 44
        // << 1 is 0x58.
        if (len <= 127) {
            head[h++] = uint8_t((len << 1) | 1);
        } else {
            head[h++] = uint8_t((len << 1) & 0xFE);
            head[h++] = uint8_t(len >> 7);
        }
        // For UIH the check sequence covers only the header. For UI it runs on over the
        // information, in wire order, so the lead octet must go in before the data.
        uint8_t fcs = ds_mux_util_fcs(0xFF, head, h);
        if (c.frame_type == 1) {
            if (lead != nullptr) fcs = ds_mux_util_fcs(fcs, lead, 1);
            fcs = ds_mux_util_fcs(fcs, data, n);
        }
        bytes.push_back(DS_MUX_FLAG);
        bytes.insert(bytes.end(), head, head + h);
        if (lead != nullptr) bytes.push_back(*lead);
        bytes.insert(bytes.end(), data, data + n);
        bytes.push_back(uint8_t(~fcs));
        // Each frame carries its own closing flag, so two flags stand between neighbours in a run.
        bytes.push_back(DS_MUX_FLAG);
        ++frames;
    }
    // True means the run was handed to queue_or_send, which may still hold it back or drop it;
    // frames_tx counts the frames at this point, not when they reach the host.
    bool send(uint8_t dlci) {
        if (bytes.empty()) return true;
        dsm_item *pkt = nullptr;
        const auto n = uint32_t(bytes.size());
        // A short count means the pool ran out part way; the partial packet is freed, because a
        // cut run would end in a broken frame.
        if (DSM_PUSHDOWN_TAIL_LONG(&pkt, bytes.data(), n, &dsm_large_item_pool) != n) {
            if (pkt != nullptr) DSM_FREE_PACKET(&pkt);
            return false;
        }
        g.stats.frames_tx += frames;
        queue_or_send(dlci, &pkt);
        return true;
    }
};

uint8_t v24_octet(const LogicalPort &p) {
    // EA and RTR are set in every octet. With local RTC and DV on and FC off the result is 0x01 |
    // 0x04 | 0x08 | 0x80 = 0x8D.
    return uint8_t(kV24Ea | (p.local_fc ? kV24Fc : 0) | (p.local_rtc ? kV24Rtc : 0) | kV24Rtr |
                   (p.local_dv ? kV24Dv : 0));
}

// Layer 4: the fragments of one packet.
void rx_fragment(DlciConn &c, ds_mux_frame *f) {
    uint8_t h = 0;
    // Strips the place octet that the sender put in front. On this early return the frame still
    // owns whatever is left, and rx_data_frame frees it.
    if (f->information == nullptr || DSM_PULLUP(&f->information, &h, 1) != 1) return;
    dsm_item *rest = f->information;
    // Ownership moves to rest, so that freeing the frame afterwards does not free data that was
    // delivered or kept in c.frag.
    f->information = nullptr;
    auto drop_unfinished = [&] {
        if (c.frag != nullptr) DSM_FREE_PACKET(&c.frag);
    };
    switch (h) {
    // A whole packet or a new first fragment means the end of the previous packet was lost, so
    // what was gathered of it is thrown away.
    case 0xC1:
        drop_unfinished();
        logical_deliver(c.dlci, &rest);
        return;
    case 0x41:
        drop_unfinished();
        c.frag = rest;
        return;
    case 0x01:
    case 0x81: {
        // A middle or last fragment with no first one before it cannot be placed; it leaves the
        // switch and is counted and freed at the bottom.
        if (c.frag == nullptr) break;
        if (rest != nullptr) DSM_APPEND(&c.frag, &rest);
        // A packet that could never fit its port's queue is not gathered.
        const LogicalPort *p = port_of_dlci(c.dlci);
        // With no port or no receive queue the bound is 0, so any gathered data is dropped. After
        // a drop c.frag is null, and the packet's remaining fragments are discarded until a new
        // 0x41 or 0xC1 arrives.
        const uint32_t bound = p != nullptr && p->rx_q != nullptr ? p->rx_q->dont_exceed : 0;
        if (dsm_length_packet(c.frag) > bound) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_process_rx_frag_data_frames: packet past %d dropped", bound);
            ++g.stats.logical_rx_dropped;
            drop_unfinished();
            return;
        }
        if (h == 0x81) {
            // The connection lets go of the packet before delivery, so the reassembly state never
            // refers to data that has been passed on.
            dsm_item *whole = c.frag;
            c.frag = nullptr;
            logical_deliver(c.dlci, &whole);
        }
        return;
    }
    default: break;
    }
    // Reached by fragments without a start and by place octets other than the four known ones.
    ++g.stats.frames_dropped;
    if (rest != nullptr) DSM_FREE_PACKET(&rest);
}

// Looks through every item of the chain, as a chunk may span several; a chain without bytes counts
// as only flags.
bool only_flags(const dsm_item *chain) {
    for (const dsm_item *i = chain; i != nullptr; i = i->pkt_ptr)
        for (uint32_t k = 0; k < i->used; ++k)
            if (i->data_ptr[k] != DS_MUX_FLAG) return false;
    return true;
}
bool has_flag(const dsm_item *chain) {
    for (const dsm_item *i = chain; i != nullptr; i = i->pkt_ptr)
        if (memchr(i->data_ptr, DS_MUX_FLAG, i->used) != nullptr) return true;
    return false;
}

}  // namespace

bool phys_create() {
    auto *p = static_cast<Phys *>(sys_malloc(sizeof(Phys)));
    if (p == nullptr) return false;
    // sys_malloc returns raw memory, so the record is constructed in place; phys_release has to
    // run the destructor itself before sys_free.
    new (p) Phys{};
    p->stream = SIO_NO_STREAM;
    dsm_queue_init(&p->rx_wm, kPhysRxDne, &p->rx_q);
    dsm_set_low_wm(&p->rx_wm, kPhysRxLow);
    dsm_set_hi_wm(&p->rx_wm, kPhysRxHigh);
    p->rx_wm.on_non_empty = phys_rx_non_empty;
    // The queue, its marks and its callback are set before the pointer is published, and the
    // signal is enabled last, so rx_sig_hdlr finds a complete record.
    g.phys = p;
    ds_mux_set_sig_handler(kSigRx, rx_sig_hdlr, nullptr);
    ds_mux_enable_sig(kSigRx);
    return true;
}

// The host stream's DTR callback stays with the stream: whoever owns it
// next registers its own.
void phys_release() {
    Phys *p = g.phys;
    if (p == nullptr) return;
    // Tear-down runs in reverse: the signal is disabled and any pending one cleared, then g.phys
    // becomes null, and only then are the queue and the memory released. Freeing earlier would
    // leave g.phys pointing at dead memory.
    ds_mux_disable_sig(kSigRx);
    if (g.signal != nullptr) zvrt_signal_clear(g.signal, 1u << kSigRx);
    {
        zvrt::MutexGuard held(&g.mutex);
        g.phys = nullptr;
    }
    DSM_QUEUE_DESTROY(&p->rx_wm);
    p->~Phys();
    sys_free(p);
}

bool phys_claim(sio_stream_id stream, dsm_watermark *tx_q) {
    Phys *p = g.phys;
    if (p == nullptr || stream == SIO_NO_STREAM) return false;
    // The stream and its kind must be stored before read_dtr runs below, because it takes both
    // from g.phys.
    p->stream = stream;
    p->tx_q = tx_q;
    p->tx_held = false;
    p->uart = SIO_PORT_MAJOR(sio_stream_port(stream)) == SIO_MAJOR_UART;
    sio_ioctl_param prm{};
    // A UART reports through a callback with a line argument, other ports through one without;
    // both end in the same host DTR command.
    if (p->uart) {
        prm.line_cb = host_line_event;
        sio_ioctl(stream, SIO_IOCTL_UART_DTR_EVENT, &prm);
    } else {
        prm.event_cb = host_dtr_event;
        sio_ioctl(stream, SIO_IOCTL_ENABLE_DTR_EVENT, &prm);
    }
    // Takes the starting level, since the callbacks registered above concern later events.
    p->dtr = read_dtr() ? 1 : 0;
    // ds_mux_update_phy_port_open_status
    const ds_mux_client_event_info client = *g.client;
    // DLCI 0 carries the control messages, so the multiplexer cannot run without its connection.
    // The client hears of the failure before ds_muxi_deinit takes the state down.
    if (alloc_conn(0) == nullptr) {
        if (client.cb != nullptr) client.cb(DS_MUX_EVT_ACTIVATION_FAILED, 0, client.data);
        ds_muxi_deinit();
        return false;
    }
    // The state is active and the logical ports are activated before the client is told, so its
    // callback meets a running multiplexer.
    g.mux_state = DS_MUX_STATE_ACTIVE;
    logical_activate();
    if (client.cb != nullptr) client.cb(DS_MUX_EVT_ACTIVE, 0, client.data);
    return true;
}

bool phys_has_room() {
    const Phys *p = g.phys;
    if (p == nullptr || p->tx_q == nullptr) return true;
    // Room until the queue has gone over its high mark: from there its low
    // mark (the owner's ds_mux_phys_tx_ready) lets the held frames go.
    const dsm_watermark &q = *p->tx_q;
    // When the owner has set an item limit, the queue's own over-high flag decides; otherwise the
    // bytes do, and a queue exactly at its high mark still has room.
    return q.high_items != 0 ? q.over_high == 0 : q.current_bytes <= q.high_mark;
}

// Consumes the chain on every path, sent or dropped; callers must not use it afterwards.
void phys_transmit(dsm_item **chain) {
    Phys *p = g.phys;
    if (p == nullptr || p->stream == SIO_NO_STREAM) {
        DSM_FREE_PACKET(chain);
        return;
    }
    // The stored level may lag behind the line while a DTR command is still queued, so a low value
    // is checked against the driver before the data is dropped.
    if (!p->dtr && !read_dtr()) {
        ++g.stats.frames_dropped;
        DSM_FREE_PACKET(chain);
        return;
    }
    // Logged before the transmit, which gives the chain to the driver. The 0xFF is not written, as
    // log_data records a DLCI for the logical codes alone.
    log_data(kLogPhysTx, 0xFF, *chain);
    sio_transmit(p->stream, *chain);
    *chain = nullptr;
}

// Goes directly to the host port, past flow masks and port queues, so control frames still leave
// while the data DLCIs are held. The information packet is consumed whether or not this succeeds.
bool send_frame(uint8_t dlci, uint8_t frame_type, bool is_command, bool pf, dsm_item **info) {
    dsm_item *none = nullptr;
    if (info == nullptr) info = &none;   // a frame without information
    ds_mux_frame_hdr h;
    ds_mux_util_prepare_frame_hdr(dlci, frame_type, is_command, pf, g.initiator, &h);
    h.length = uint16_t(*info == nullptr ? 0 : dsm_length_packet(*info));
    // Encoding works in place: info comes back as the complete frame, so the length has to be
    // measured before this call.
    if (ds_mux_util_encode_frame(&h, info) != DS_MUX_UTIL_OK) {
        ++g.stats.tx_failed;
        if (*info != nullptr) DSM_FREE_PACKET(info);
        return false;
    }
    ++g.stats.frames_tx;
    phys_transmit(info);
    return true;
}

void transmit_msg_cmd(const CtrlCmd &cmd) {
    // The bytes are copied into a fresh packet, which leaves the command intact for a resend.
    dsm_item *pkt = DSM_BYTES_TO_PACKET(cmd.bytes, cmd.len);
    if (pkt == nullptr || !send_frame(0, DS_MUX_FRAME_UIH, true, false, &pkt))
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_io_transmit_msg_cmd unable to transmit the packet");
}

// Convergence layer 2: frames of at most N1 - 1 data octets, each led by
// the port's V.24 signal octet.
bool ds_mux_io_transmit_cl_two_data(uint8_t dlci, const DlciConn &c, const LogicalPort &p,
                                    const std::vector<uint8_t> &bytes, FrameRun *run) {
    const uint32_t n1 = c.N1, n = uint32_t(bytes.size());
    // The signal octet takes one place of N1, so N1 of 1 leaves no room for data and would make
    // the loop step 0. With N1 = 128, 300 octets become frames of 127, 127 and 46.
    if (n1 < 2) return false;
    const uint8_t lead = v24_octet(p);
    for (uint32_t at = 0; at < n; at += n1 - 1) run->add(dlci, c, &lead, &bytes[at], std::min(n1 - 1, n - at));
    return true;
}

// Convergence layer 4: fragments of at most N1 - 1 octets, each led by
// its place (0xC1 only, 0x41 first, 0x01 middle, 0x81 last).
bool ds_mux_io_transmit_cl_four_data(uint8_t dlci, const DlciConn &c, const std::vector<uint8_t> &bytes,
                                     FrameRun *run) {
    const uint32_t n1 = c.N1, n = uint32_t(bytes.size());
    if (n1 < 2) return false;
    const uint32_t piece = n1 - 1;
    for (uint32_t at = 0; at < n; at += piece) {
        // With N1 = 101, 250 octets are cut into 100, 100 and 50, led by 0x41, 0x01 and 0x81. A
        // packet of exactly 100 is first and last at once and gets 0xC1.
        const bool first = at == 0, last = at + piece >= n;
        const uint8_t lead = first && last ? 0xC1 : first ? 0x41 : last ? 0x81 : 0x01;
        run->add(dlci, c, &lead, &bytes[at], std::min(piece, n - at));
    }
    return true;
}

void transmit_data(uint8_t dlci, dsm_item **packet) {
    const DlciConn *c = conn(dlci);
    LogicalPort *p = port_of_dlci(dlci);
    const uint32_t n = *packet == nullptr ? 0 : dsm_length_packet(*packet);
    // Data is accepted only for a connected DLCI with a port; the packet is freed here as on every
    // other path, so the caller never gets it back.
    if (c == nullptr || c->state != kConnConnected || p == nullptr || n == 0) {
        if (*packet != nullptr) DSM_FREE_PACKET(packet);
        return;
    }
    // Copies the item chain into one flat buffer, so that the frames can be cut at any offset
    // without regard to item borders.
    std::vector<uint8_t> bytes(n);
    DSM_PULLUP(packet, bytes.data(), n);
    if (*packet != nullptr) DSM_FREE_PACKET(packet);
    const uint32_t n1 = c->N1;
    bool ok = true;
    FrameRun run;
    switch (c->cl) {
    case 1:
        for (uint32_t at = 0; at < n; at += n1) run.add(dlci, *c, nullptr, &bytes[at], std::min(n1, n - at));
        break;
    case 2: ok = ds_mux_io_transmit_cl_two_data(dlci, *c, *p, bytes, &run); break;
    case 3:
        // Layer 3 has no lead octet to mark pieces, so a packet must fit in one frame; a longer
        // one is refused rather than split.
        if (n > n1) {
            MSG_LOG(MSG_LVL_ERROR,
                    "ds_mux_io_transmit_cl_three_data(): packet length is exceeding, pkt len %d frame size %d ", n, n1);
            ok = false;
            break;
        }
        run.add(dlci, *c, nullptr, bytes.data(), n);
        break;
    case 4: ok = ds_mux_io_transmit_cl_four_data(dlci, *c, bytes, &run); break;
    default: ok = false; break;
    }
    // A run is sent only if all of its frames were built, so the host never gets the first part of
    // a packet that failed.
    ok = ok && run.send(dlci);
    if (!ok) {
        ++g.stats.tx_failed;
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_io_transmit_data(): Unable to transmit the packet");
    }
}

void rx_data_frame(ds_mux_frame *f) {
    DlciConn *c = conn(f->dlci);
    // Frames for a DLCI that is not connected are counted and dropped. The function owns the frame
    // and frees it on each way out.
    if (c == nullptr || c->state != kConnConnected) {
        ++g.stats.frames_dropped;
        ds_mux_util_free_frame(f);
        return;
    }
    if (c->cl == 4) {
        rx_fragment(*c, f);
    } else {
        if (c->cl == 2) {
            uint8_t v24 = 0;
            // Layer 2 puts the V.24 octet first in every frame; it is taken off and applied before
            // the data is delivered. A frame holding just that octet changes the signals and
            // delivers nothing.
            if (f->information == nullptr || DSM_PULLUP(&f->information, &v24, 1) != 1) {
                MSG_LOG(MSG_LVL_ERROR, "ds_mux_logical_process_rx_data_frames unable to pull up signal octet");
                ds_mux_util_free_frame(f);
                return;
            }
            logical_remote_signals(f->dlci, v24);
        }
        if (f->information != nullptr) logical_deliver(f->dlci, &f->information);
    }
    ds_mux_util_free_frame(f);
}

void tx_sig_hdlr(uint32_t sig, void *) {
    // Reverses the signal numbering: signal 7 gives 7 - 6 + 1 = DLCI 2.
    const auto dlci = uint8_t(sig - kSigTxFirst + 1);
    LogicalPort *p = port_of_dlci(dlci);
    for (;;) {
        // The connection and its flow mask are looked up for each frame, so a stop that arrives
        // during the drain takes effect before the next one.
        const DlciConn *c = conn(dlci);
        if (c == nullptr || c->flow_mask != 0 || p == nullptr || p->tx_q == nullptr) return;
        // Room is tested before the dequeue, so a frame that cannot go yet keeps its place at the
        // head of the queue.
        if (!phys_has_room()) {
            // The host port's queue is full: its low mark lets these go.
            if (g.phys != nullptr) g.phys->tx_held = true;
            return;
        }
        dsm_item *frame = DSM_DEQUEUE(p->tx_q);
        if (frame == nullptr) return;
        phys_transmit(&frame);
    }
}

// Validates and dispatches every frame decoded so far; false when one
// failed and the rest of the receive work is given up.
bool ds_mux_io_process_rx_frames() {
    // g.io is tested on each pass because process_frame can close the multiplexer down, and the
    // decoder with it.
    while (g.io != nullptr) {
        ds_mux_frame *f = ds_mux_util_next_frame(g.io);
        if (f == nullptr) break;
        const int pr = process_frame(f);
        if (pr != 0) {
            MSG_LOG(MSG_LVL_MED, "ds_mux_io_rx_sig_hdlr():  Rx frame processing   result %d ", pr);
            return false;
        }
    }
    return true;
}

void rx_sig_hdlr(uint32_t sig, void *) {
    if (g.phys == nullptr || g.io == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_io_rx_sig_hdlr(): DS MUX IO is not initialized, sig %d ", sig);
        return;
    }
    // Handling a frame may tear down the port or the decoder, so both pointers are checked again
    // before each chunk.
    while (g.phys != nullptr && g.io != nullptr) {
        dsm_item *chain = DSM_DEQUEUE(&g.phys->rx_wm);
        if (chain == nullptr) return;
        log_data(kLogPhysRx, 0xFF, chain);
        int r = 0;
        switch (g.mux_state) {
        case DS_MUX_STATE_ACTIVE: r = ds_mux_util_decode_input(&chain, g.io); break;
        case DS_MUX_STATE_POWER_SAVE:
            // Flags from the host wake the multiplexer; they are echoed.
            if (has_flag(chain)) {
                g.mux_state = DS_MUX_STATE_WAKING;
                phys_transmit(&chain);
            } else {
                DSM_FREE_PACKET(&chain);
            }
            continue;
        case DS_MUX_STATE_WAKING:
            // The host may go on sending flags until it sees the echo, so chunks of flags alone
            // are answered and leave the state as it is.
            if (only_flags(chain)) {
                phys_transmit(&chain);
                continue;
            }
            r = ds_mux_util_decode_input(&chain, g.io);
            // The first chunk that decodes ends the wake-up: the power-save bit is lifted on every
            // DLCI so held data can flow. A failed decode leaves the state at waking.
            if (r == 0) {
                g.mux_state = DS_MUX_STATE_ACTIVE;
                for (uint8_t d = 0; d < kDlciCount; ++d) enable_flow_mask(d, kFlowPowerSave);
            } else {
                MSG_LOG(MSG_LVL_ERROR, "ds_mux_util_decode_input(): DS MUX is expecting valid frame ");
            }
            break;
        default: DSM_FREE_PACKET(&chain); continue;
        }
        if (r != 0)
            MSG_LOG(MSG_LVL_MED, "ds_mux_io_rx_sig_hdlr(): Aborting Rx processing fordsm ptr 0x%x result %d ", 0, r);
        // Runs even after a decode error, so that frames completed before the bad input are still
        // handled. False ends the drain, as the multiplexer has closed down.
        if (!ds_mux_io_process_rx_frames()) return;
    }
}

void log_data(uint16_t code, uint8_t dlci, const dsm_item *packet) {
    const bool logical = code == kLogLogicalRx || code == kLogLogicalTx;
    // Logical records have a 7-byte prefix with the DLCI at offset 2, physical ones a single zero
    // byte. At most 100 data bytes follow, so a 250-byte logical packet takes LOG_HDR_SIZE + 107.
    const uint32_t at = logical ? 7 : 1;
    const uint32_t n = std::min<uint32_t>(packet == nullptr ? 0 : dsm_length_packet(packet), kLogDataMax);
    auto *rec = static_cast<uint8_t *>(log_alloc(code, LOG_HDR_SIZE + at + n));
    if (rec == nullptr) return;
    uint8_t *p = rec + LOG_HDR_SIZE;
    memset(p, 0, at);
    if (logical) {
        p[2] = dlci;
        p[3] = 5;
    }
    // Copies without consuming, so the caller can still send or deliver the packet.
    dsm_extract(packet, 0, p + at, uint16_t(n));
    log_commit(rec);
}

void apply_host_dtr_cmd() { apply_host_dtr(); }

}  // namespace ds_mux_internal

extern "C" void ds_mux_phys_rx(dsm_item **chain) {
    using namespace ds_mux_internal;
    if (chain == nullptr || *chain == nullptr) return;
    if (g.phys == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_update_phys_rx_wmk, Phys RX WMK Ptr is NULL");
        DSM_FREE_PACKET(chain);
        return;
    }
    // Takes the chain over from the caller; when the queue goes from empty to non-empty, its
    // callback raises the receive signal.
    DSM_ENQUEUE(&g.phys->rx_wm, chain);
    *chain = nullptr;
}

extern "C" void ds_mux_phys_tx_ready(void) {
    using namespace ds_mux_internal;
    if (g.phys == nullptr) return;
    g.phys->tx_held = false;
    // Starts at 1 because frames wait only in the logical ports' queues. Setting a signal just
    // prompts tx_sig_hdlr, which stops again if the flow mask or the host queue forbids sending.
    for (uint8_t d = 1; d < kDlciCount; ++d) {
        const LogicalPort *p = port_of_dlci(d);
        if (p != nullptr && p->tx_q != nullptr && !dsm_is_wm_empty(p->tx_q)) set_sig(kSigTxFirst + d - 1);
    }
}
