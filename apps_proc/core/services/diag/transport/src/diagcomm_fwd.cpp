// Forwarding of the modem's diagnostic traffic to the host: the task
// "diag_fwd_task" takes the modem's datagrams into packets of the
// forwarding pool, queues them and frames them for the host (mode 0) or
// feeds them to the compressed buffer (modes 1 and 2); it also frames the
// modem's command responses. The forwarding configuration (subsystem 18
// command 517) switches the mode.
#include <cstring>

#include "byteorder.h"
#include "diagcomm.h"
#include "diagcomm_internal.h"
#include "diagcomm_modem.h"
#include "diagpkt.h"
#include "dog.h"
#include "dsm_pool.h"
#include "err.h"
#include "event.h"
#include "msg.h"
#include "rcinit.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace diagcomm_modem {
namespace {

constexpr uint16_t kFwdPriority = 227, kCompressPriority = 228;
constexpr uint32_t kFwdStack = 16384, kCompressStack = 2048;
constexpr uint32_t kDogMs = 60000;
constexpr uint32_t kFlushMs = 200;
constexpr uint32_t kRxCopyMax = 16384;
constexpr uint32_t kCmdRspMax = 16384;
constexpr uint32_t kItemsPerDrain = 5;
constexpr uint32_t kBlocksPerWake = 10;
constexpr int32_t kLevelLow = 10, kLevelBack = 6;
constexpr uint16_t kLowItems = 3, kBackItems = 5;
constexpr uint16_t kCmdFwdConfig = 517;
constexpr uint8_t kFeatureCmdChannel = 0x40;
constexpr uint32_t kLocalMax = 32768;   // a host chain and the frame start held before it
constexpr uint8_t kFlag = 0x7E, kVersion = 1;

struct Fwd {
    alignas(32) uint8_t pool_block[DSM_POOL_MEM_SIZE(kFwdItems, kFwdItemSize)];
    dsm_pool pool;
    dsm_watermark rx_q;
    q_head rx_head;
    osal_tcb_t tcb, ctcb;
    osal_timer_t flush_timer, dog_timer;
    dog_report_type dog;
    bool started;
    std::atomic<bool> flow;
    std::atomic<uint32_t> drops;
    std::atomic<uint8_t> mode;
    uint32_t high_mark, low_mark;   // compressed-ring bytes
    bool flush_requested;
    bool round_running;
    uint32_t round_target;
    uint8_t copy[kRxCopyMax];
    uint8_t rsp[kCmdRspMax];
    uint32_t rsp_drops;
    dsm_item *held;                 // taken from the queue, not yet consumed
    // This processor's output in modes 1 and 2: whole frames go to the
    // queue; the start of a frame that a later chain completes waits here.
    osal_crit_sect_t local_lock;
    uint8_t local[kLocalMax];
    uint32_t local_len;
    bool initialised;
};
Fwd g_f;

void fwd_low(dsm_pool *, int32_t, int32_t) {
    if (!g_f.flow.exchange(false)) return;
    fwd_count_drop();
}

void fwd_back(dsm_pool *, int32_t, int32_t) {
    if (g_f.flow.exchange(true)) return;
    fwd_signal(kFwdSigData);
    // The output ring waits for this pool while it is compressed.
    if (mode() != 0) diag_signal_drain();
}

// Bytes of this processor's output into a packet of the forwarding pool,
// queued behind the modem's.
void queue_local(const uint8_t *b, uint32_t n) {
    dsm_item *pkt = nullptr;
    if (DSM_PUSHDOWN_TAIL_LONG(&pkt, b, n, &g_f.pool) != n) {
        DSM_FREE_PACKET(&pkt);
        fwd_count_drop();
        return;
    }
    dsm_enqueue(&g_f.rx_q, &pkt, DSM_FILE, __LINE__);
}

// The modem's datagram into a packet of the forwarding pool, queued.
void take_data() {
    if (!g_f.flow.load()) return;
    SockPort &p = port(kData);
    const uint32_t n = take_rx(p, g_f.copy, sizeof g_f.copy);
    if (n == 0) return;
    dsm_item *pkt = nullptr;
    if (DSM_PUSHDOWN_TAIL_LONG(&pkt, g_f.copy, n, &g_f.pool) != n) {
        // The pool ran dry while copying: the datagram is lost and counted.
        DSM_FREE_PACKET(&pkt);
        fwd_count_drop();
        return;
    }
    dsm_enqueue(&g_f.rx_q, &pkt, DSM_FILE, __LINE__);
    fwd_signal(mode() == 0 ? kFwdSigFwd : 0);
    if (mode() != 0) osal_set_sigs(&g_f.ctcb, 0x1);
}

// Mode 0: every whole frame {0x7E, 1, length, payload, 0x7E} of a packet,
// framed for the host. A packet that does not hold together is dropped
// with a report.
bool frame_packet(const uint8_t *b, uint32_t n) {
    dsm_item *head = nullptr, *tail = nullptr;
    for (uint32_t at = 0; at < n;) {
        if (n - at < 5 || b[at] != 0x7E || b[at + 1] != 1) {
            MSG_LOG(MSG_LVL_ERROR, "modem data of %u bytes does not hold frames at %u", n, at);
            break;
        }
        const uint32_t len = le16_get(b + at + 2);
        if (len > n - at - 5 || b[at + 4 + len] != 0x7E) {
            MSG_LOG(MSG_LVL_ERROR, "modem data of %u bytes does not hold frames at %u", n, at);
            break;
        }
        if (!diagcomm_internal::frame_into(diagcomm_internal::host_pool(), b + at + 4, len, &head, &tail, false))
            return false;
        at += 5 + len;
    }
    if (head && !diagcomm_internal::transmit_frames(head)) {
        DSM_FREE_PACKET(&head);
        return false;
    }
    return true;
}

void send_command_responses() {
    const uint32_t n = take_rx(port(kCommand), g_f.rsp, sizeof g_f.rsp);
    if (n == 0) return;
    diagpkt_peripheral_info info{};
    diagpkt_get_peripheral_info(&info);
    if (!(info.features[0] & kFeatureCmdChannel) || !diagcomm_internal::host_open()) return;
    dsm_item *head = nullptr, *tail = nullptr;
    if (!diagcomm_internal::frame_into(diagcomm_internal::cmd_pool(), g_f.rsp, n, &head, &tail, true) ||
        !diagcomm_internal::transmit_frames(head)) {
        DSM_FREE_PACKET(&head);
        ++g_f.rsp_drops;
    }
}

void cbuf_drain_round() {
    const uint8_t m = mode();
    if (m != 0 && cbuf_used() < 16) osal_set_sigs(&g_f.ctcb, 0x1);
    if (!g_f.round_running) {
        const uint32_t used = cbuf_used();
        if ((m == 1 && used >= g_f.high_mark) || (g_f.flush_requested && used > g_f.low_mark) ||
            (m == 0 && used != 0))
            g_f.round_running = true;
        g_f.flush_requested = false;
    }
    if (!g_f.round_running) return;
    const uint32_t target = m == 0 ? 0 : g_f.low_mark;
    auto host_ready = [] { return diagcomm_internal::host_open() && diagcomm_host_flow(); };
    bool stuck = false;
    for (uint32_t i = 0; i < kBlocksPerWake && cbuf_used() > target && host_ready(); ++i)
        if (diag_cbuf_send_next() == 0) {
            stuck = true;
            break;
        }
    if (cbuf_used() > target) {
        // The round goes on: at once, when the host's flow returns, or
        // after a pause when the block could not go (the local output is
        // in the middle of a frame, or the block is still being written).
        if (stuck) osal_set_timer(&g_f.flush_timer, kFlushMs);
        else if (host_ready()) fwd_signal(kFwdSigCbuf);
        return;
    }
    g_f.round_running = false;
    if (m == 0 && cbuf_used() == 0) fwd_signal(kFwdSigFwd);
}

void fwd_task(uint32_t) {
    g_f.dog = dog_register_client(rcinit_name_hash("diag_fwd_task"), kDogMs);
    osal_def_timer(&g_f.dog_timer, &g_f.tcb, kFwdSigDog);
    osal_def_timer(&g_f.flush_timer, &g_f.tcb, kFwdSigFlush);
    osal_set_timer(&g_f.dog_timer, dog_get_report_period(g_f.dog));
    constexpr uint32_t kWait = kFwdSigDog | kFwdSigData | kFwdSigFwd | kFwdSigFlush | kFwdSigCmd | kFwdSigCbuf;
    for (;;) {
        const uint32_t sigs = osal_wait(&g_f.tcb, kWait);
        if (sigs & kFwdSigDog) {
            osal_reset_sigs(&g_f.tcb, kFwdSigDog);
            dog_report(g_f.dog);
            osal_set_timer(&g_f.dog_timer, dog_get_report_period(g_f.dog));
        }
        if (sigs & kFwdSigCmd) {
            osal_reset_sigs(&g_f.tcb, kFwdSigCmd);
            send_command_responses();
        } else if (sigs & kFwdSigData) {
            osal_reset_sigs(&g_f.tcb, kFwdSigData);
            take_data();
        }
        if (sigs & kFwdSigFlush) {
            osal_reset_sigs(&g_f.tcb, kFwdSigFlush);
            diagcomm_internal::flush_partial();
            // What waited for the local output or the host goes again.
            if (fwd_queue_packets()) fwd_signal(kFwdSigFwd);
            if (g_f.round_running) fwd_signal(kFwdSigCbuf);
        }
        if (sigs & kFwdSigCbuf) {
            osal_reset_sigs(&g_f.tcb, kFwdSigCbuf);
            cbuf_drain_round();
        }
        if (sigs & kFwdSigFwd) {
            osal_reset_sigs(&g_f.tcb, kFwdSigFwd);
            if (mode() == 0 && cbuf_used() != 0) {
                osal_set_sigs(&g_f.ctcb, 0x1);
                fwd_signal(kFwdSigCbuf);
            } else if (mode() == 0 && fwd_queue_packets() && diagcomm_internal::host_open() &&
                       diagcomm_host_flow()) {
                if (diag_fwd_drain() != 0 && fwd_queue_packets() && diagcomm_host_flow()) fwd_signal(kFwdSigFwd);
                else if (fwd_queue_packets()) osal_set_timer(&g_f.flush_timer, kFlushMs);
            }
        }
    }
}

// ---- the forwarding configuration: subsystem 18 command 517 -------------------

void apply_mode(uint8_t m) {
    const bool rt = m == 0;
    diagbuf_set_tx_throttle(rt ? 0x4000 : 0x8000, rt ? 10 : 5);
    diagbuf_set_commit_threshold(rt ? 8192 : 0x8000);
    diag_set_drain_timer_period(rt ? 200 : 0);
    event_set_stale_time(rt ? 1000 : 0);
    if (rt) event_set_limits(128, 50, 512);
    else event_set_limits(1000, 1024, 8042);
    g_f.mode = m;
    diagpkt_peripheral_info info{};
    diagpkt_get_peripheral_info(&info);
    info.compressing = m != 0;
    diagpkt_set_peripheral_info(&info);
    // The modem's own real-time setting follows.
    uint8_t msg[44] = {};
    const uint32_t words[11] = {3, 36, 1, rt ? 1u : 0u, rt ? 1u : 0u, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 11; ++i) le32_put(msg + 4 * i, words[i]);
    diag_ctrl_send(msg, sizeof msg, true, nullptr);
}

void *fwd_config(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    auto bad = [&] { return diagpkt_err_rsp(DIAG_BAD_PARM_F, req, len); };
    if (len < 5) return bad();
    const uint8_t sub = r[4];
    auto rsp8 = [&](uint8_t v) -> void * {
        auto *p = static_cast<uint8_t *>(diagpkt_subsys_alloc(18, kCmdFwdConfig, 6));
        if (p) {
            p[4] = sub;
            p[5] = v;
        }
        return p;
    };
    auto pct = [](uint32_t bytes) { return uint8_t(uint64_t(bytes) * 100 / kRingSize); };
    switch (sub) {
    case 0: {
        if (len < 6) return bad();
        const uint8_t m = r[5];
        if (m > 2) {
            MSG_LOG(MSG_LVL_HIGH, "forwarding mode %u refused", m);
            return rsp8(mode());
        }
        if (m != mode()) {
            cbuf_reset();
            if (m == 0 && cbuf_used() != 0) fwd_signal(kFwdSigCbuf);
            apply_mode(m);
            if (m != 0) osal_set_sigs(&g_f.ctcb, 0x1);
        }
        return rsp8(mode());
    }
    case 1:
        return rsp8(mode());
    case 2:
        if (len >= 6 && r[5] < 95 && uint32_t(r[5]) * kRingSize / 100 > g_f.low_mark)
            g_f.high_mark = uint32_t(r[5]) * kRingSize / 100;
        return rsp8(pct(g_f.high_mark));
    case 3:
        return rsp8(pct(g_f.high_mark));
    case 4:
        if (len >= 6 && uint32_t(r[5]) * kRingSize / 100 < g_f.high_mark) g_f.low_mark = uint32_t(r[5]) * kRingSize / 100;
        return rsp8(pct(g_f.low_mark));
    case 5:
        return rsp8(pct(g_f.low_mark));
    case 6:
        g_f.flush_requested = true;
        cbuf_stage(nullptr, 0, true);
        fwd_signal(kFwdSigCbuf);
        return nullptr;
    case 7: {
        auto *p = static_cast<uint8_t *>(diagpkt_subsys_alloc(18, kCmdFwdConfig, 9));
        if (p) {
            p[4] = sub;
            le32_put(p + 5, cbuf_total());
        }
        return p;
    }
    case 8: {
        auto *p = static_cast<uint8_t *>(diagpkt_subsys_alloc(18, kCmdFwdConfig, 10));
        if (p) {
            p[4] = sub;
            p[5] = uint8_t(cbuf_fill_percent());
            le32_put(p + 6, cbuf_pending());
        }
        return p;
    }
    case 9:
        g_f.drops = 0;
        return nullptr;
    default:
        return bad();
    }
}

const diagpkt_user_table_entry_type kEntries[] = {{kCmdFwdConfig, kCmdFwdConfig, fwd_config, 0}};
diagpkt_user_table_type g_table = {0, 255, 18, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kEntries};

}  // namespace

void fwd_local_output(dsm_item *chain) {
    diag_crit_enter(&g_f.local_lock);
    for (dsm_item *i = chain; i; i = DSM_FREE_BUFFER(i)) {
        if (g_f.local_len + i->used > kLocalMax) {
            // Only a frame start that never ends grows this far.
            MSG_LOG(MSG_LVL_ERROR, "local output of %u bytes holds no frame end", g_f.local_len);
            fwd_count_drop();
            g_f.local_len = 0;
        }
        std::memcpy(g_f.local + g_f.local_len, i->data_ptr, i->used);
        g_f.local_len += i->used;
    }
    // Whole frames {0x7E, 1, length, payload, 0x7E}, in packets that fit
    // the compressed buffer's staging room where the frames allow: a block
    // then never ends inside a frame.
    const uint8_t *b = g_f.local;
    const uint32_t n = g_f.local_len;
    uint32_t at = 0, cut = 0;
    while (n - at >= 4) {
        const uint32_t end = at + 5 + le16_get(b + at + 2);
        const bool start = b[at] == kFlag && b[at + 1] == kVersion;
        if (start && end > n) break;   // completed by a later chain
        if (!start || b[end - 1] != kFlag) {
            // Not a frame: what went before goes, the bytes up to the next
            // flag are dropped.
            if (at > cut) queue_local(b + cut, at - cut);
            do ++at;
            while (at < n && b[at] != kFlag);
            cut = at;
            fwd_count_drop();
            continue;
        }
        if (end - cut > kStageSize && at > cut) {
            queue_local(b + cut, at - cut);
            cut = at;
        }
        at = end;
    }
    if (at > cut) queue_local(b + cut, at - cut);
    std::memmove(g_f.local, g_f.local + at, n - at);
    g_f.local_len = n - at;
    diag_crit_exit(&g_f.local_lock);
    if (g_f.started) osal_set_sigs(&g_f.ctcb, 0x1);
    fwd_signal(kFwdSigCbuf);
}

bool fwd_flow() { return g_f.flow.load(); }

osal_tcb_t *fwd_tcb() { return &g_f.tcb; }
osal_tcb_t *compress_tcb() { return &g_f.ctcb; }
dsm_pool &fwd_pool() { return g_f.pool; }
uint8_t mode() { return g_f.mode.load(); }
uint32_t fwd_drops() { return g_f.drops.load(); }
void fwd_count_drop() {
    uint32_t d = g_f.drops.load();
    while (d != 0xFFFFFFFFu && !g_f.drops.compare_exchange_weak(d, d + 1)) {
    }
}
uint32_t fwd_queue_packets() { return (g_f.held ? 1u : 0u) + (dsm_is_wm_empty(&g_f.rx_q) ? 0u : 1u); }

void fwd_signal(uint32_t sigs) {
    if (sigs && g_f.started) osal_set_sigs(&g_f.tcb, sigs);
}

void modem_init() {
    if (g_f.pool.cookie == DSM_POOL_COOKIE) dsm_retire_pool(&g_f.pool);
    g_f.pool = dsm_pool{};
    DSM_INIT_POOL(&g_f.pool, g_f.pool_block, sizeof g_f.pool_block, kFwdItemSize, 0, 4);
    dsm_reg_mem_event_level(&g_f.pool, kLevelLow, kLowItems);
    dsm_reg_mem_event_cb(&g_f.pool, kLevelLow, DSM_MEM_OP_NEW, fwd_low);
    dsm_reg_mem_event_level(&g_f.pool, kLevelBack, kBackItems);
    dsm_reg_mem_event_cb(&g_f.pool, kLevelBack, DSM_MEM_OP_FREE, fwd_back);
    dsm_queue_init(&g_f.rx_q, kFwdItems * kFwdItemSize, &g_f.rx_head);
    g_f.started = false;
    g_f.flow = true;
    g_f.drops = 0;
    g_f.mode = 0;
    g_f.high_mark = kRingSize * 95 / 100;
    g_f.low_mark = 0;
    g_f.flush_requested = false;
    g_f.round_running = false;
    g_f.rsp_drops = 0;
    g_f.held = nullptr;
    osal_init_crit_sect(&g_f.local_lock, "MUTEX_DIAG_LOCAL_FWD");
    g_f.local_len = 0;
    io_udp_reset();
    ctrl_reset();
    cbuf_reset();
    diagpkt_set_forward(diagcomm_send);
}

void commands_register() { diagpkt_tbl_reg(&g_table); }

void threads_start() {
    if (g_f.started) return;
    osal_thread_attr_t a{"diag_fwd_task", kFwdPriority, kFwdStack, fwd_task, 0};
    if (osal_create_thread(&g_f.tcb, &a) != OSAL_SUCCESS) {
        MSG_LOG(MSG_LVL_ERROR, "diag_fwd_task not started");
        return;
    }
    osal_thread_attr_t c{"diag_compress_task", kCompressPriority, kCompressStack, compress_task, 0};
    if (osal_create_thread(&g_f.ctcb, &c) != OSAL_SUCCESS) MSG_LOG(MSG_LVL_ERROR, "diag_compress_task not started");
    g_f.started = true;
}

// The modem's ports that this side serves, opened with the host port.
void modem_open() {
    threads_start();
    for (Channel c : {kControl, kData}) {
        SockPort &p = port(c);
        if (p.connected.load()) continue;
        p.io_kind = kIoSocket;
        if (io_udp_open(p) != 0) MSG_LOG(MSG_LVL_ERROR, "modem diagnostic port %u did not open", c);
        else if (c == kControl) ctrl_port_opened();
    }
}

void modem_release() {
    for (Channel c : {kControl, kData, kCommand}) io_udp_close(port(c));
    if (g_f.held) DSM_FREE_PACKET(&g_f.held);
    dsm_empty_queue(&g_f.rx_q, DSM_FILE, __LINE__);
    if (g_f.pool.cookie == DSM_POOL_COOKIE) dsm_retire_pool(&g_f.pool);
}

dsm_item *next_packet() {
    if (g_f.held == nullptr) g_f.held = dsm_dequeue(&g_f.rx_q, DSM_FILE, __LINE__);
    return g_f.held;
}

uint32_t diag_fwd_drain() {
    uint32_t taken = 0;
    if (mode() == 0) {
        dsm_item *pkt = next_packet();
        if (pkt == nullptr) return 0;
        const uint32_t n = dsm_length_packet(pkt);
        uint32_t at = 0;
        for (dsm_item *i = pkt; i; i = i->pkt_ptr, ++taken) {
            std::memcpy(g_f.copy + at, i->data_ptr, i->used);
            at += i->used;
        }
        // The host cannot take it now: it stays first in line.
        if (!frame_packet(g_f.copy, n)) return 0;
        g_f.held = nullptr;
        DSM_FREE_PACKET(&pkt);
        return taken;
    }
    // Modes 1 and 2: the items of each packet into the compressed buffer,
    // a new block first when the packet does not fit the staging room.
    while (taken < kItemsPerDrain) {
        dsm_item *pkt = next_packet();
        if (pkt == nullptr) break;
        if (cbuf_pending() + dsm_length_packet(pkt) > kStageSize && cbuf_stage(nullptr, 0, true) == 0 &&
            cbuf_pending() != 0)
            break;   // the ring is full: the packet waits
        g_f.held = nullptr;
        for (dsm_item *i = pkt; i; i = DSM_FREE_BUFFER(i)) {
            cbuf_stage(i->data_ptr, i->used, false);
            ++taken;
        }
    }
    return taken;
}

void diagcomm_send(const void *request, uint16_t length) {
    SockPort &p = port(kCommand);
    if (!p.connected.load()) io_udp_open(p);
    if (!diagcomm_internal::host_open() || !p.connected.load() || !p.flow.load()) return;
    if (io_udp_send(p, request, length) != 0) MSG_LOG(MSG_LVL_HIGH, "request for the modem not sent");
}

}  // namespace diagcomm_modem
