// Connections and the control channel: one record per DLCI, the answers to
// the host's SABM, DISC, DM and UA, the control messages on DLCI 0, this
// side's MSC commands with their retransmission, flow masks, close-down.
#include <stdio.h>
#include <string.h>

#include <new>

#include "ds_mux_internal.h"
#include "log.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace ds_mux_internal {

namespace {

// Turns decoded host frames into connection records, answers and state changes. process_frame
// sorts frames by type: SABM and PN create records through alloc_conn, DISC and DM remove them
// through disconnect_dlci, and process_msgs cuts the frames of DLCI 0 into control messages. This
// side's own commands go one at a time per DLCI: prepare_and_send_msc sends or queues, try_send
// starts T2, and next_command moves on after an answer or the last retry. A result of 1 from the
// frame functions means that the multiplexer was closed down and its connections, decoder and
// parameters are gone.
const char *const kChannelNames[kDlciCount] = {"DLCI0 CHANNEL ", "ZVMI INTERNAL ", "MSGR ", "DPM DATA PATH "};
const char *const kEventNames[] = {
    "PORT OPEN REQ",    "PORT CLOSE REQ", "CONN REQ SEND",  "CONN REQ RECV", "CONNECTED",     "PN REQ SEND",
    "PN REQ RECV",      "MSC REQ SENT",   "MSC REQ RECV",   "PWR SAVEREQ SENT", "PWR SAVE STATE",
    "WAKEUP REQUEST",   "WAKEUP RESPOND", "WOKEUP STATE",   "FLOW ENABLE",   "FLOW DISABLE",  "PWR SAVE RSP",
};
// Indices into kEventNames, so inserting a name there shifts them.
enum : uint8_t { kEvConnReqRecv = 3, kEvConnected = 4, kEvPnReqRecv = 6, kEvMscReqRecv = 8 };

// The timer runs in the timer task: it only marks the DLCI and wakes ours.
void t2_expired(timer_cb_data_type data) {
    const auto dlci = uint8_t(data);
    {
        // The lookup needs the mutex because disconnect_dlci empties the slot under it before
        // freeing the record: a late expiry finds null, not freed memory.
        zvrt::MutexGuard held(&g.mutex);
        if (dlci < kDlciCount && g.conns[dlci] != nullptr) g.conns[dlci]->t2_expired = true;
    }
    set_sig(kSigTimers);
}

void arm_t2(DlciConn &c) {
    // The default T2 of 30 gives 300 ms. With no repeat interval, each transmission has to arm it
    // anew.
    timer_set(&c.t2, uint32_t(c.T2) * 10u, 0, T_MSEC);
}

// Sends the outstanding command when DLCI 0 may transmit; T2 runs from then.
bool try_send(DlciConn &c) {
    // On false the command stays outstanding without T2 running. enable_flow_mask tries it again
    // once DLCI 0 may send, so waiting uses up no retries.
    if (c.outstanding == nullptr) return false;
    const DlciConn *c0 = conn(0);
    if (c0 == nullptr || c0->flow_mask != 0) {
        MSG_LOG(MSG_LVL_MED, "ds_mux_io_transmit_msg_cmd DLCI 0 is flow controlled");
        return false;
    }
    transmit_msg_cmd(*c.outstanding);
    arm_t2(c);
    return true;
}

// The outstanding command is done with: the next pending one goes.
void next_command(DlciConn &c) {
    // Timer and flag are cleared before the next command goes, or a late expiry of the finished
    // one would count against its successor.
    timer_clr(&c.t2, T_MSEC);
    {
        zvrt::MutexGuard held(&g.mutex);
        c.t2_expired = false;
    }
    sys_free(c.outstanding);
    c.outstanding = static_cast<CtrlCmd *>(q_get(&c.pending));
    c.retries = 0;
    if (c.outstanding != nullptr) {
        // retries includes the first transmission, hence 1.
        c.retries = 1;
        try_send(c);
    }
}

uint8_t msg_type_of(uint8_t octet) {
    // Drops the C/R bit so that a command and its response give the same type: 0xE3 and 0xE1 are
    // both MSC. 0 stands for an unknown type.
    const uint8_t code = octet & uint8_t(~0x02);
    for (uint8_t t = kMsgPn; t <= kMsgSnc; ++t)
        if (kMsgOctet[t] == code) return t;
    return 0;
}

void respond(const ds_mux_frame &f, const uint8_t *bytes, uint32_t n) {
    // Answers are not queued: while DLCI 0 is held, the answer is dropped and counted.
    const DlciConn *c0 = conn(0);
    if (c0 == nullptr || c0->flow_mask != 0) {
        ++g.stats.frames_dropped;
        return;
    }
    dsm_item *pkt = DSM_BYTES_TO_PACKET(bytes, n);
    if (pkt == nullptr) {
        ++g.stats.tx_failed;
        return;
    }
    send_frame(0, f.frame_type, false, f.pf != 0, &pkt);
}

void handle_response(uint8_t type, const uint8_t *v, uint32_t vlen) {
    // The length must suit the type before the DLCI is read. PN has it in the low six bits, MSC
    // above two flag bits, where 0x07 means DLCI 1.
    uint8_t dlci;
    if (type == kMsgPn && vlen == 8)
        dlci = v[0] & 0x3F;
    else if (type == kMsgMsc && (vlen == 2 || vlen == 3))
        dlci = uint8_t(v[0] >> 2);
    else
        return;   // PSC, CLD, Test, FCon and FCoff answers need nothing
    DlciConn *c = conn(dlci);
    // An answer with no outstanding command of its type, such as a duplicate after the last
    // command, is ignored.
    if (c == nullptr || c->outstanding == nullptr || c->outstanding->type != type) return;
    next_command(*c);
}

void update_dlci_params(DlciConn &c, const uint8_t *v) {
    c.frame_type = v[1] & 0x0F;
    // The field counts from 0 and cl from 1, so a field of 0 gives 1, the value alloc_conn
    // presets.
    c.cl = uint8_t((v[1] >> 4) + 1);
    c.priority = v[2] & 0x3F;
    c.T1 = v[3];
    // Low octet first: 0x00 then 0x02 gives 512. PN carries neither T2 nor T3, which keep the
    // values from alloc_conn.
    c.N1 = uint16_t(v[4] | (v[5] << 8));
    c.N2 = v[6];
    c.k = v[7] & 0x07;
    MSG_LOG(MSG_LVL_MED, "ds_mux_update_dlci_params frame type %d cl type %d priority %d T1 %d N1 %d N2 %d ",
            c.frame_type, c.cl, c.priority, c.T1, c.N1, c.N2);
}

// A PN command: true when it is to be answered.
bool process_pn(const uint8_t *v, uint32_t vlen) {
    // PN comes before SABM: the record made here is the one SABM later finds, with these values.
    // The answer repeats the command's octets, so true accepts the proposal unchanged, while false
    // sends nothing.
    if (vlen != 8) return false;
    const uint8_t dlci = v[0] & 0x3F;
    // No logical port stands behind any other DLCI: no record for it.
    if (dlci < 1 || dlci >= kDlciCount) return false;
    const uint8_t ft = v[1] & 0x0F, cl = uint8_t(v[1] >> 4);
    // N1 0 could frame nothing.
    if (ft > 1 || cl > 3 || (v[4] | (v[5] << 8)) == 0) return false;
    DlciConn *c = alloc_conn(dlci);
    if (c == nullptr || c->state == kConnConnected) return false;
    update_dlci_params(*c, v);
    // Without this the decoder would go on dropping frames at the old bound.
    decoder_n1_update(dlci);
    char text[32];
    snprintf(text, sizeof text, "Result %d ", 0);
    conn_log(dlci, kEvPnReqRecv, text);
    return true;
}

bool process_msc(const uint8_t *v, uint32_t vlen) {
    // A third octet is accepted but not read.
    if (vlen != 2 && vlen != 3) return false;
    const uint8_t dlci = uint8_t(v[0] >> 2);
    const DlciConn *c = conn(dlci);
    if (dlci < 1 || dlci >= kDlciCount || c == nullptr || c->state != kConnConnected) return false;
    logical_remote_signals(dlci, v[1]);
    char text[48];
    snprintf(text, sizeof text, "Result %d Signal byte %d", 0, v[1]);
    conn_log(dlci, kEvMscReqRecv, text);
    return true;
}

// A frame whose first control message is a close-down command.
bool is_close_down(const ds_mux_frame &f) {
    // Only the type and length octets are looked at. The type must have C/R set, so a response to
    // CLD does not match.
    uint8_t head[2] = {};
    if (f.length < 2 || f.information == nullptr || dsm_extract_long(f.information, 0, head, 2) != 2) return false;
    return head[0] == (kMsgOctet[kMsgCld] | 0x02) && (head[1] & 0x01);
}

// The control messages of one frame, message after message.
int process_msgs(const ds_mux_frame &f) {
    const uint32_t n = f.length;
    if (n == 0 || f.information == nullptr) return 0;
    auto *buf = static_cast<uint8_t *>(sys_malloc(n));
    if (buf == nullptr) return 0;
    dsm_extract_long(f.information, 0, buf, n);
    int result = 0;
    uint32_t at = 0;
    while (at < n) {
        const uint8_t type_octet = buf[at];
        const uint8_t type = msg_type_of(type_octet);
        // Type and length must be single octets with EA 1, which limits a value to 127 octets.
        // After a bad message the start of the next is unknown, so the rest of the frame is
        // dropped.
        if (!(type_octet & 0x01) || type == 0 || at + 1 >= n || !(buf[at + 1] & 0x01)) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_process_rx_msgs_frames: bad message 0x%x at %d", type_octet, at);
            break;
        }
        const uint8_t len_octet = buf[at + 1];
        const uint32_t vlen = len_octet >> 1;
        const uint8_t *v = buf + at + 2;
        // Type and length take two octets: at offset 0 a length octet of 0x05 means a value of 2,
        // so the frame needs at least 4 octets.
        if (at + 2 + vlen > n) {
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_process_rx_msgs_frames: length %d runs past the frame", vlen);
            break;
        }
        // Moved on before the message is served, so that every continue below reaches the next
        // message.
        at += 2 + vlen;
        if (!(type_octet & 0x02)) {
            handle_response(type, v, vlen);
            continue;
        }
        bool answer = false;
        switch (type) {
        case kMsgPn: answer = process_pn(v, vlen); break;
        case kMsgMsc: answer = process_msc(v, vlen); break;
        case kMsgPsc:
        case kMsgCld:
        case kMsgFcon:
        case kMsgFcoff:
        case kMsgTest: answer = true; break;
        default: break;   // NSC, RPN, RLS and SNC are not served
        }
        // Ends the frame, not just this message, unlike the line below. It relies on the served
        // types being numbered below kMsgNsc.
        if (type >= kMsgNsc) break;
        if (!answer) continue;
        // The response: the type with C/R cleared, the command's length and
        // its value (for Test the rest of the frame).
        const uint32_t vcopy = type == kMsgTest ? n - (uint32_t(v - buf)) : vlen;
        // Without a buffer the answer is missing, but the command still takes effect below.
        auto *r = static_cast<uint8_t *>(sys_malloc(2 + vcopy));
        if (r != nullptr) {
            r[0] = kMsgOctet[type];
            r[1] = len_octet;
            memcpy(r + 2, v, vcopy);
            respond(f, r, 2 + vcopy);
            sys_free(r);
        }
        // The answer must be out before these effects: PSC holds DLCI 0 too, which would make
        // respond drop it, and CLD frees the connection it goes out on.
        if (type == kMsgPsc) {
            for (uint8_t d = 0; d < kDlciCount; ++d) disable_flow_mask(d, kFlowPowerSave);
            g.mux_state = DS_MUX_STATE_POWER_SAVE;
        } else if (type == kMsgFcon || type == kMsgFcoff) {
            // Starts at DLCI 1: the control channel stays open, so a later FCon can still be
            // answered.
            for (uint8_t d = 1; d < kDlciCount; ++d)
                type == kMsgFcon ? enable_flow_mask(d, kFlowAggregate) : disable_flow_mask(d, kFlowAggregate);
        } else if (type == kMsgCld) {
            close_down_mux();
            result = 1;
            break;
        } else if (type == kMsgTest) {
            MSG_LOG(MSG_LVL_MED, "ds_mux_process_rx_msgs_frames test command processing is done \n");
            break;
        }
    }
    sys_free(buf);
    return result;
}

void process_sabm(const ds_mux_frame &f) {
    // A SABM without P/F, for a port before DLCI 0 is open, or for a connected DLCI gets no
    // answer, not even DM.
    if (!f.pf) return;
    conn_log(f.dlci, kEvConnReqRecv, "");
    if (f.dlci != 0) {
        const DlciConn *c0 = conn(0);
        if (c0 == nullptr || c0->state != kConnConnected) {
            MSG_LOG(MSG_LVL_ERROR, "Received SABM for DLCI %d before SABM for DLCI 0", f.dlci);
            return;
        }
    }
    DlciConn *c = alloc_conn(f.dlci);
    if (c == nullptr || c->state == kConnConnected) return;
    if (f.dlci == 0) g.initiator = 0;
    c->state = kConnConnected;
    send_frame(f.dlci, DS_MUX_FRAME_UA, false, true, nullptr);
    if (f.dlci != 0) {
        // DLCI 1 uses kSigTxFirst and DLCI 3 the signal two above it. The handler gets no data, so
        // the signal number alone tells it the DLCI.
        ds_mux_set_sig_handler(kSigTxFirst + f.dlci - 1, tx_sig_hdlr, nullptr);
        ds_mux_enable_sig(kSigTxFirst + f.dlci - 1);
        ds_mux_logical_notify_conneted_dlci(f.dlci);
    }
    conn_log(f.dlci, kEvConnected, "Result 0");
}

int process_disc(const ds_mux_frame &f) {
    // A record made by PN alone is enough for a UA; DM is for a DLCI without a record.
    if (conn(f.dlci) == nullptr) {
        send_frame(f.dlci, DS_MUX_FRAME_DM, false, f.pf != 0, nullptr);
        return 0;
    }
    MSG_LOG(MSG_LVL_MED, "ds_mux_process_disc_cmd_frames Sending UA dlci id %d", f.dlci);
    // The UA goes first, while the connection still exists.
    send_frame(f.dlci, DS_MUX_FRAME_UA, false, f.pf != 0, nullptr);
    disconnect_dlci(f.dlci);
    if (f.dlci != 0) return 0;
    MSG_LOG(MSG_LVL_HIGH,
            " ds_mux_process_disc_cmd_frames: Received DISC for DLCI%d, treating it as CLD command ", f.dlci);
    close_down_mux();
    return 1;
}

}  // namespace

// Takes N1 from the connection, else from the stored parameters, else the default of 31. The same
// call therefore serves after a record is made, changed or removed, and for an index past the
// table.
void decoder_n1_update(uint8_t dlci) {
    if (g.io == nullptr) return;
    const DlciConn *c = conn(dlci);
    const uint16_t n1 = c != nullptr ? c->N1 : g.params != nullptr ? g.params->frame_size_N1 : DS_MUX_DEFAULT_N1;
    ds_mux_util_set_n1(g.io, dlci, n1);
}

// Gives null for a number past the table as well as for an empty slot, so a DLCI straight from a
// message can be passed.
DlciConn *conn(uint8_t dlci) { return dlci < kDlciCount ? g.conns[dlci] : nullptr; }

DlciConn *alloc_conn(uint8_t dlci) {
    if (dlci >= kDlciCount) return nullptr;
    // An existing record is returned untouched, so a SABM after PN keeps the negotiated values.
    if (g.conns[dlci] != nullptr) return g.conns[dlci];
    auto *c = static_cast<DlciConn *>(sys_malloc(sizeof(DlciConn)));
    if (c == nullptr) return nullptr;
    // sys_malloc runs no constructor; disconnect_dlci calls the destructor to match.
    new (c) DlciConn{};
    c->dlci = dlci;
    const zvti_bridge_cmux_params *p = g.params;
    // Subset 2 has no data frame of its own: its data goes as UIH.
    c->frame_type = p != nullptr && p->subset == 1 ? 1 : 0;
    c->N1 = p != nullptr ? p->frame_size_N1 : DS_MUX_DEFAULT_N1;
    c->T1 = uint8_t(p != nullptr ? p->response_timer_T1 : DS_MUX_DEFAULT_T1);
    c->N2 = p != nullptr ? p->re_transmissions_N2 : DS_MUX_DEFAULT_N2;
    c->k = p != nullptr ? p->window_size_k : DS_MUX_DEFAULT_K;
    c->T2 = p != nullptr ? p->response_timer_T2 : DS_MUX_DEFAULT_T2;
    c->T3 = p != nullptr ? p->wake_up_timer_T3 : DS_MUX_DEFAULT_T3;
    c->cl = 1;
    c->priority = 63;
    q_init(&c->pending);
    c->t2_defined = timer_def(&c->t2, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(t2_expired),
                              timer_cb_data_type(dlci)) == TE_SUCCESS;
    // A host whose DTR is low holds every DLCI.
    if (g.phys != nullptr && !g.phys->dtr) c->flow_mask |= kFlowHost | kFlowDtr;
    {
        // The record enters the table only when it is filled in, since t2_expired looks it up from
        // the timer task.
        zvrt::MutexGuard held(&g.mutex);
        g.conns[dlci] = c;
    }
    decoder_n1_update(dlci);
    return c;
}

// Takes ownership of f: it is freed here on every path but one, data frames, which pass to
// rx_data_frame.
int process_frame(ds_mux_frame *f) {
    ++g.stats.frames_rx;
    if (f->dlci >= kDlciCount || f->frame_type == DS_MUX_FRAME_INVALID || f->length >= 32768) {
        MSG_LOG(MSG_LVL_ERROR, "ds_mux_io_validate_frame(): Invalid frame dlci id %d frame type %d len %d",
                f->dlci, f->frame_type, f->length);
        ++g.stats.frames_dropped;
        ds_mux_util_free_frame(f);
        return 0;
    }
    int result = 0;
    switch (f->frame_type) {
    case DS_MUX_FRAME_SABM: process_sabm(*f); break;
    case DS_MUX_FRAME_DISC: result = process_disc(*f); break;
    // On DLCI 0 this removes only that record; unlike DISC it does not close the multiplexer down.
    case DS_MUX_FRAME_DM: disconnect_dlci(f->dlci); break;
    case DS_MUX_FRAME_UA:
        if (f->pf && conn(f->dlci) != nullptr && conn(f->dlci)->outstanding != nullptr)
            next_command(*conn(f->dlci));
        break;
    case DS_MUX_FRAME_UIH:
    case DS_MUX_FRAME_UI:
        if (f->dlci != 0) {
            rx_data_frame(f);
            return 0;
        }
        // The control channel serves a host that opened it. A close-down is
        // taken from any host, though: one that gave up waiting for the
        // switch's OK, and so never opened the channel, sends it to get the
        // port back to AT commands.
        if (conn(0) != nullptr && conn(0)->state == kConnConnected) {
            result = process_msgs(*f);
        } else if (is_close_down(*f)) {
            MSG_LOG(MSG_LVL_HIGH, " ds_mux: close-down before the control channel opened");
            close_down_mux();
            result = 1;
        } else {
            ++g.stats.frames_dropped;
        }
        break;
    default: break;
    }
    ds_mux_util_free_frame(f);
    return result;
}

void prepare_and_send_msc(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, uint8_t ic, uint8_t rtr) {
    DlciConn *c = conn(dlci);
    // Signals for a DLCI that is not connected are dropped, not kept for later.
    if (c == nullptr || c->state != kConnConnected) {
        MSG_LOG(MSG_LVL_MED, "ds_mux_prepare_and_send_msc_message DLCI CONN ptr is %x",
                uint32_t(uintptr_t(c)));
        return;
    }
    auto *cmd = static_cast<CtrlCmd *>(sys_malloc(sizeof(CtrlCmd)));
    if (cmd == nullptr) return;
    new (cmd) CtrlCmd{};
    q_link_init(cmd, &cmd->link);
    cmd->type = kMsgMsc;
    cmd->len = 4;
    // 0xE3 is the MSC type with C/R set and 0x05 a length of 2 with EA (2 << 1 | 1). The DLCI
    // octet for DLCI 2 is 0x0B, and the V.24 signals follow.
    cmd->bytes[0] = 0xE3;
    cmd->bytes[1] = 0x05;
    cmd->bytes[2] = uint8_t((dlci << 2) | 0x3);
    cmd->bytes[3] = uint8_t(kV24Ea | (fc ? kV24Fc : 0) | (rtc ? kV24Rtc : 0) | (rtr ? kV24Rtr : 0) |
                            (ic ? kV24Ic : 0) | (dv ? kV24Dv : 0));
    // One command per DLCI is in flight, so handle_response can match an answer by DLCI and type
    // alone.
    if (c->outstanding != nullptr) {
        q_put(&c->pending, &cmd->link);
        return;
    }
    c->outstanding = cmd;
    c->retries = 1;
    try_send(*c);
}

// Each bit is a reason to hold the DLCI, which may send only when the mask is 0. Disabling
// therefore sets bits and enabling clears them.
void disable_flow_mask(uint8_t dlci, uint32_t bits) {
    zvrt::MutexGuard held(&g.mutex);
    if (DlciConn *c = conn(dlci)) c->flow_mask |= bits;
}

void enable_flow_mask(uint8_t dlci, uint32_t bits) {
    bool resumed = false;
    {
        zvrt::MutexGuard held(&g.mutex);
        DlciConn *c = conn(dlci);
        if (c == nullptr) return;
        // True only when this call removes the last reason. With kFlowHost and kFlowDtr set,
        // clearing kFlowDtr alone resumes nothing, and neither does a mask that was already 0.
        resumed = c->flow_mask != 0 && (c->flow_mask & ~bits) == 0;
        c->flow_mask &= ~bits;
    }
    if (!resumed) return;
    if (dlci != 0) {
        MSG_LOG(MSG_LVL_MED, "ds_mux_dlci_n_flow_enabled %d ", dlci);
        const LogicalPort *p = port_of_dlci(dlci);
        if (p != nullptr && p->tx_q != nullptr && !dsm_is_wm_empty(p->tx_q)) set_sig(kSigTxFirst + dlci - 1);
        return;
    }
    MSG_LOG(MSG_LVL_MED, "ds_mux_dlci_0_flow_enabled ");
    for (uint8_t d = 1; d < kDlciCount; ++d) {
        DlciConn *c = conn(d);
        if (c == nullptr) continue;
        // Commands held while DLCI 0 was stopped go now. One that was sent but not yet answered
        // goes again and restarts T2, without counting as a retry.
        if (c->outstanding == nullptr && (c->outstanding = static_cast<CtrlCmd *>(q_get(&c->pending))))
            c->retries = 1;
        try_send(*c);
    }
}

void disconnect_dlci(uint8_t dlci) {
    DlciConn *c = conn(dlci);
    if (c == nullptr) return;
    if (dlci != 0) {
        // The port is told while the record still exists. Its transmit signal is then disabled and
        // cleared, so that a pending bit does not wake the task for a DLCI that is gone.
        ds_mux_logical_notify_disconneted_dlci(dlci);
        ds_mux_disable_sig(kSigTxFirst + dlci - 1);
        if (g.signal != nullptr) zvrt_signal_clear(g.signal, 1u << (kSigTxFirst + dlci - 1));
    }
    {
        // From here on t2_expired cannot reach the record, so the timer and memory below can go.
        zvrt::MutexGuard held(&g.mutex);
        g.conns[dlci] = nullptr;
    }
    // Must follow the emptying of the slot: with no record the bound falls back to the parameters'
    // N1.
    decoder_n1_update(dlci);
    if (c->t2_defined) {
        timer_clr(&c->t2, T_MSEC);
        timer_undef(&c->t2);
    }
    sys_free(c->outstanding);
    while (void *p = q_get(&c->pending)) sys_free(p);
    if (c->frag != nullptr) DSM_FREE_PACKET(&c->frag);
    c->~DlciConn();
    sys_free(c);
}

void close_down_mux() {
    MSG_LOG(MSG_LVL_HIGH, " ds_mux_close_down_mux Closing down MUX functionality");
    // Runs through 3, 2, 1, 0, so the control channel goes last.
    for (uint8_t d = kDlciCount; d-- > 0;) disconnect_dlci(d);
    const ds_mux_client_event_info client = g.client != nullptr ? *g.client : ds_mux_client_event_info{};
    // Comes before ds_muxi_deinit: the client can still read the parameters, but a
    // ds_mux_passive_init from inside the callback is refused because the state is not idle yet.
    if (client.cb != nullptr) client.cb(DS_MUX_EVT_CLOSED_DOWN, 0, client.data);
    ds_muxi_deinit();
    MSG_LOG(MSG_LVL_HIGH, " ds_mux_close_down_mux MUX Closed down ");
}

void timers_sig_hdlr(uint32_t, void *) {
    // One signal serves the timers of all DLCIs, so every record's flag is looked at.
    for (uint8_t d = 0; d < kDlciCount; ++d) {
        DlciConn *c = conn(d);
        if (c == nullptr) continue;
        bool expired;
        {
            zvrt::MutexGuard held(&g.mutex);
            expired = c->t2_expired;
            c->t2_expired = false;
        }
        if (!expired || c->outstanding == nullptr || c->state != kConnConnected) continue;
        // With N2 3, retries goes 1, 2, 3, 4: three repeats, then the fourth expiry gives up,
        // about 1.2 s after the first send at the default T2.
        if (c->retries > c->N2) {
            // The host never answered: the command is given up, the next goes.
            MSG_LOG(MSG_LVL_ERROR, "ds_mux_t2_timer_cb unable to recv msg ack from host %d", d);
            next_command(*c);
            continue;
        }
        // A repeat that DLCI 0's flow mask refuses is not counted, and T2 stays stopped until
        // enable_flow_mask sends the command.
        if (try_send(*c)) {
            ++c->retries;
            ++g.stats.msc_retransmissions;
        }
    }
}

void conn_log(uint8_t dlci, uint8_t event, const char *text) {
    constexpr uint32_t kBody = 99;
    auto *rec = static_cast<uint8_t *>(log_alloc(kLogConn, LOG_HDR_SIZE + kBody));
    if (rec == nullptr) return;
    uint8_t *p = rec + LOG_HDR_SIZE;
    // The fields end at 34 + 64 = 98, so the last of the 99 octets stays 0 and ends a full-length
    // text.
    memset(p, 0, kBody);
    p[0] = 1;
    p[1] = dlci;
    strncpy(reinterpret_cast<char *>(p + 2), dlci < kDlciCount ? kChannelNames[dlci] : "", 16);
    // A name of exactly 16 characters, such as "PWR SAVEREQ SENT", fills its field and leaves no
    // terminator, so a reader has to go by the width.
    strncpy(reinterpret_cast<char *>(p + 18), event < sizeof kEventNames / sizeof *kEventNames ? kEventNames[event] : "", 16);
    strncpy(reinterpret_cast<char *>(p + 34), text, 64);
    log_commit(rec);
}

}  // namespace ds_mux_internal
