// The host port: a serial stream opened on the port the device mapper
// assigns to the diagnostic service, its transmit items from the host and
// command pools, the re-framing of the output ring's frames for the host,
// and the receive queue the task's decoder reads.
#include <cstdio>
#include <atomic>
#include <cstring>

#include "crc_run.h"
#include "diag.h"
#include "diagbuf.h"
#include "diagcomm.h"
#include "diagpkt.h"
#include "dsm.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "err.h"
#include "event.h"
#include "hsu_bus_mode.h"
#include "msg.h"
#include "rdm.h"
#include "sio.h"
#include "diagcomm_internal.h"
#include "diagcomm_modem.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace {

constexpr uint8_t kFlag = 0x7E, kEsc = 0x7D, kEscXor = 0x20, kVersion = 1;
constexpr uint8_t kStreamMode = 3;      // the port takes its receive pool from the record
constexpr uint16_t kRateCode = 17;      // 115,200 bit/s
constexpr uint32_t kFrameReserve = 150;
constexpr int32_t kLevelLow = 10, kLevelBack = 6;
// Of the response pool: an item back after it ran dry.
constexpr int32_t kLevelCmdBack = 7;
constexpr uint16_t kLowItems = 3, kBackItems = 5;
constexpr uint32_t kDropPayload = 36;
constexpr uint32_t kOpenRetries = 5;
constexpr uint32_t kOpenRetryMs = 10000;
constexpr uint32_t kItemWaitMs = 250;
constexpr uint32_t kHostChainMax = 8192, kCmdChainMax = 30720;

// A chain of transmit items being filled by the ring's writer, seen by it
// through one diagbuf_tx_item over its last item.
struct Chain {
    dsm_item *head, *tail;
    uint32_t bytes;          // of the items before the last
    diagbuf_tx_item view;
};

// The host framing of the ring's non-HDLC frames {0x7E, 1, length, payload,
// 0x7E}, kept across sends: a frame's header may end one chain.
struct Framer {
    enum Stage : uint8_t { kFlagIn, kVersionIn, kLen0, kLen1, kBody, kEnd } stage;
    uint32_t length, left;
    uint16_t crc;
    bool nonhdlc;            // this frame passes unchanged
    // No transmit item came within the wait: the rest of this send is
    // dropped (counted) rather than waited for byte by byte, and the host's
    // next frame starts after a flag that ends the cut one.
    bool starved, cut;
    // The host-framed output being built.
    dsm_item *out_head, *out_tail;
};

struct State {
    bool initialised;
    alignas(32) uint8_t host_block[DSM_POOL_MEM_SIZE(DIAGCOMM_HOST_TX_ITEMS, DIAGCOMM_HOST_TX_ITEM_SIZE)];
    alignas(32) uint8_t cmd_block[DSM_POOL_MEM_SIZE(DIAGCOMM_CMD_TX_ITEMS, DIAGCOMM_CMD_TX_ITEM_SIZE)];
    alignas(32) uint8_t rx_block[DSM_POOL_MEM_SIZE(DIAGCOMM_HOST_RX_ITEMS, DIAGCOMM_HOST_RX_ITEM_SIZE)];
    dsm_pool host_pool, cmd_pool, rx_pool;
    dsm_pool *rx_pool_ref;                 // what the open record names
    dsm_watermark rx_q, tx_q;
    q_head rx_head, tx_head;
    // The host data port.
    std::atomic<uint16_t> assigned;        // port id from the device mapper
    uint16_t open_port;
    sio_stream_id stream;
    sio_open_record rec;
    bool connected;
    uint32_t open_failures;
    std::atomic<bool> flow;
    std::atomic<uint32_t> drops;
    uint32_t shortages;
    Chain chain[2];                        // 0 data, 1 command responses
    Framer fr;
    dsm_item *rx_packet;                   // the input being decoded
    bool rx_held;
    void (*sink)(dsm_item *chain);         // tests: host output goes here
    osal_crit_sect_t tx_lock;              // local and forwarded output to the stream
    std::atomic<void (*)(void)> flush_done;   // after the second flush
    sio_stream_id flush_stream;
};

State g;

dsm_pool &pool_of(int priority) { return priority ? g.cmd_pool : g.host_pool; }

void free_chain(dsm_item **head) {
    if (*head) DSM_FREE_PACKET(head);
    *head = nullptr;
}

// ---- back-pressure ------------------------------------------------------------

// Event 2618 with the service's drop statistics.
void report_drops() {
    diagbuf_stats_type s;
    diagbuf_get_stats(&s);
    const uint32_t words[9] = {s.log_alloc_fail, s.log_alloc_ok, s.msg_alloc_fail, s.msg_alloc_ok,
                               s.tx_items_taken, s.tx_items_filled, g.drops.load(), g.shortages,
                               diagcomm_modem::fwd_drops()};
    uint8_t payload[kDropPayload];
    std::memcpy(payload, words, sizeof payload);
    event_report_payload(DIAGCOMM_EVENT_DROP, sizeof payload, payload);
}

void host_low(dsm_pool *, int32_t, int32_t) {
    if (!g.flow.exchange(false)) return;
    uint32_t d = g.drops.load();
    if (d != 0xFFFFFFFFu) g.drops.store(d + 1);
    report_drops();
}

void host_back(dsm_pool *, int32_t, int32_t) {
    if (g.flow.exchange(true)) return;
    diag_signal_drain();
    diagcomm_modem::fwd_signal(diagcomm_modem::kFwdSigFwd | diagcomm_modem::kFwdSigCbuf);
}

void cmd_back(dsm_pool *, int32_t, int32_t) { diagpkt_signal_responses(); }

// ---- transmit -------------------------------------------------------------------

void sync_view(Chain &c) {
    if (c.tail) c.tail->used = uint16_t(c.view.used);
}

diagbuf_tx_item *diag_tx_last_item(int priority) {
    Chain &c = g.chain[priority ? 1 : 0];
    return c.tail ? &c.view : nullptr;
}

diagbuf_tx_item *diag_tx_alloc(int priority) {
    const int p = priority ? 1 : 0;
    Chain &c = g.chain[p];
    dsm_item *item = DSM_NEW_BUFFER(&pool_of(p));
    if (item == nullptr) {
        ++g.shortages;
        MSG_LOG(MSG_LVL_HIGH, p ? "Ran out of CMD SIO TX Item Pool DSM items" : "Ran out of SIO TX Item Pool DSM items");
        return nullptr;
    }
    if (p) item->priority = DSM_HIGHEST;
    if (c.tail) {
        sync_view(c);
        c.bytes += c.tail->used;
        // The writer chains a further item only to finish a frame.
        if (c.bytes > (p ? kCmdChainMax : kHostChainMax)) ERR_FATAL_IN("diagcomm_io.c", c.bytes, p, 0);
        c.tail->pkt_ptr = item;
    } else {
        c.head = item;
        c.bytes = 0;
    }
    c.tail = item;
    c.view = diagbuf_tx_item{item->data_ptr, item->size, 0};
    return &c.view;
}

void transmit_unlocked(dsm_item *chain) {
    if (chain == nullptr) return;
    if (g.sink) {
        g.sink(chain);
        return;
    }
    if (!g.connected) {
        free_chain(&chain);
        return;
    }
    sio_transmit(g.stream, chain);
}

void transmit(dsm_item *chain) {
    diag_crit_enter(&g.tx_lock);
    transmit_unlocked(chain);
    diag_crit_exit(&g.tx_lock);
}

// One byte of host output: a further item when the current one is full. An
// empty pool hands what is framed so far to the port, which frees items as
// it sends, and waits for one a while (the task's watchdog reports go on);
// a host that does not read costs one such wait per send, not one per byte.
bool put(uint8_t b) {
    Framer &f = g.fr;
    if (f.starved) {
        f.cut = true;
        return false;
    }
    if (f.out_tail == nullptr || f.out_tail->used >= f.out_tail->size) {
        dsm_item *item = DSM_NEW_BUFFER(&g.host_pool);
        for (uint32_t waited = 0; item == nullptr && waited < kItemWaitMs; ++waited) {
            transmit(f.out_head);
            f.out_head = f.out_tail = nullptr;
            diag_sleep(1);
            item = DSM_NEW_BUFFER(&g.host_pool);
        }
        if (item == nullptr) {
            ++g.shortages;
            f.starved = f.cut = true;
            return false;
        }
        if (f.out_tail) f.out_tail->pkt_ptr = item;
        else f.out_head = item;
        f.out_tail = item;
    }
    f.out_tail->data_ptr[f.out_tail->used++] = b;
    return true;
}

void put_escaped(uint8_t b) {
    if (b == kFlag || b == kEsc) {
        put(kEsc);
        put(uint8_t(b ^ kEscXor));
    } else {
        put(b);
    }
}

// A frame of payload length L starts: it begins a fresh item when the one
// being filled cannot take it with its framing.
void frame_start(uint32_t length) {
    Framer &f = g.fr;
    f.nonhdlc = diagbuf_nonhdlc_mode() != 0;
    f.crc = 0xFFFF;
    if (f.cut && !f.starved) {
        // The frame before lost its end: this flag closes it, so the host
        // drops only that one.
        f.cut = false;
        put(kFlag);
    }
    const uint32_t reserve = length + 3 < kFrameReserve ? length + 3 : kFrameReserve;
    if (f.out_tail && f.out_tail->used != 0 && length <= DIAGCOMM_HOST_TX_ITEM_SIZE &&
        f.out_tail->used + length + reserve >= DIAGCOMM_HOST_TX_ITEM_SIZE) {
        dsm_item *item = DSM_NEW_BUFFER(&g.host_pool);
        if (item) {
            f.out_tail->pkt_ptr = item;
            f.out_tail = item;
        }
    }
    if (f.nonhdlc) {
        put(kFlag);
        put(kVersion);
        put(uint8_t(length));
        put(uint8_t(length >> 8));
    }
}

void frame_byte(uint8_t b) {
    Framer &f = g.fr;
    if (f.nonhdlc) {
        put(b);
        return;
    }
    f.crc = crc16_reflected_run(f.crc, &b, 1);
    put_escaped(b);
}

void frame_end() {
    Framer &f = g.fr;
    if (f.nonhdlc) {
        put(kFlag);
        return;
    }
    const uint16_t fcs = uint16_t(~f.crc);
    put_escaped(uint8_t(fcs));
    put_escaped(uint8_t(fcs >> 8));
    put(kFlag);
}

// Walks the unescaped frames of the chain (a header, length or body may be
// split between items), framing each for the host; consumed items are
// freed.
void diag_tx_frame(dsm_item *chain) {
    Framer &f = g.fr;
    while (chain) {
        for (uint32_t i = 0; i < chain->used; ++i) {
            const uint8_t b = chain->data_ptr[i];
            switch (f.stage) {
            case Framer::kFlagIn:
                if (b == kFlag) f.stage = Framer::kVersionIn;
                break;
            case Framer::kVersionIn:
                f.stage = b == kVersion ? Framer::kLen0 : (b == kFlag ? Framer::kVersionIn : Framer::kFlagIn);
                break;
            case Framer::kLen0:
                f.length = b;
                f.stage = Framer::kLen1;
                break;
            case Framer::kLen1:
                f.length |= uint32_t(b) << 8;
                f.left = f.length;
                frame_start(f.length);
                f.stage = f.left ? Framer::kBody : Framer::kEnd;
                break;
            case Framer::kBody:
                frame_byte(b);
                if (--f.left == 0) f.stage = Framer::kEnd;
                break;
            case Framer::kEnd:
                // The closing flag; a frame that does not hold together
                // still closes, and the host's decoder sees its CRC fail.
                frame_end();
                f.stage = Framer::kFlagIn;
                break;
            }
        }
        chain = DSM_FREE_BUFFER(chain);
    }
}

void diag_tx_send(int priority) {
    const int p = priority ? 1 : 0;
    Chain &c = g.chain[p];
    sync_view(c);
    dsm_item *head = c.head;
    c = Chain{};
    if (head == nullptr) return;
    if (p) {
        // Responses are framed for the host already.
        transmit(head);
        return;
    }
    if (diagcomm_modem::mode() != 0) {
        // Compressed forwarding: this processor's output goes into the
        // blocks with the modem's.
        diagcomm_modem::fwd_local_output(head);
        return;
    }
    g.fr.starved = false;
    diag_tx_frame(head);
    dsm_item *out = g.fr.out_head;
    g.fr.out_head = g.fr.out_tail = nullptr;
    transmit(out);
}

int tx_ready() {
    // While compressed, the output also needs room on the forwarding path.
    return (g.connected || g.sink) && g.flow.load() && (diagcomm_modem::mode() == 0 || diagcomm_modem::fwd_flow())
               ? 1
               : 0;
}

// What the stream was given has left the line: nothing is on its way
// without an open stream. The UART's flush ends when its transmitter is
// empty or after about 31 ms of polling for that, less than a full transmit
// FIFO takes at 115,200 bit/s: a second flush waits for what may be left
// (on an empty transmitter it ends at its first poll).
void flushed_once() {
    void (*done)(void) = g.flush_done.exchange(nullptr);
    if (done == nullptr) return;
    if (g.connected) sio_flush_tx(g.flush_stream, done);
    else done();
}

void diag_port_flush(void (*done)(void)) {
    if (g.sink != nullptr || !g.connected) {
        done();
        return;
    }
    g.flush_done = done;
    g.flush_stream = g.stream;
    sio_flush_tx(g.stream, flushed_once);
}

// ---- receive --------------------------------------------------------------------

void rx_cb(dsm_item **chain) {
    if (chain == nullptr || *chain == nullptr) return;
    dsm_enqueue(&g.rx_q, chain, DSM_FILE, __LINE__);
    diag_signal_rx();
}

const uint8_t *diag_rx_get(uint32_t *count) {
    if (count == nullptr) ERR_FATAL_IN("diagcomm_io.c", 0, 0, 0);
    *count = 0;
    if (g.rx_held) return nullptr;
    if (g.rx_packet == nullptr) g.rx_packet = dsm_dequeue(&g.rx_q, DSM_FILE, __LINE__);
    if (g.rx_packet == nullptr) return nullptr;
    g.rx_held = true;
    *count = g.rx_packet->used;
    return g.rx_packet->data_ptr;
}

void diag_rx_release(const uint8_t *data) {
    if (data == nullptr) ERR_FATAL_IN("diagcomm_io.c", 0, 0, 0);
    if (!g.rx_held || g.rx_packet == nullptr) return;
    g.rx_packet = DSM_FREE_BUFFER(g.rx_packet);   // the packet's next item, if any
    g.rx_held = false;
}

uint32_t diag_rx_pending() {
    return (g.rx_packet && !g.rx_held ? 1u : 0u) + (dsm_is_wm_empty(&g.rx_q) ? 0u : 1u);
}

// ---- the port's life --------------------------------------------------------------

void diag_port_close() {
    if (!g.connected) return;
    sio_close(g.stream, nullptr);
    g.stream = SIO_NO_STREAM;
    g.connected = false;
    g.open_port = 0;
}

bool diag_port_open(uint16_t port) {
    if (port == 0) return false;
    g.rec = sio_open_record{};
    g.rec.stream_mode = kStreamMode;
    g.rec.rx_queue = nullptr;
    g.rec.tx_queue = &g.tx_q;
    g.rec.rx_bitrate = g.rec.tx_bitrate = kRateCode;
    g.rec.port_id = port;
    g.rec.tail_char_used = 1;
    g.rec.tail_char = kFlag;
    g.rec.rx_cb = rx_cb;
    g.rec.tx_flow = g.rec.rx_flow = 1;
    g.rx_pool_ref = &g.rx_pool;
    g.rec.open_param = &g.rx_pool_ref;
    const sio_stream_id s = sio_open(&g.rec);
    if (s == SIO_NO_STREAM) return false;
    g.stream = s;
    g.connected = true;
    g.open_port = port;
    // A UART line carries none of the modem-control signals: only a
    // function with them (USB) is told the terminal is ready.
    // The stream ioctls go straight to the serial layer (diag_port_ioctl).
    sio_ioctl_param none{};
    sio_ioctl(s, SIO_IOCTL_INBOUND_FLOW_ENABLE, &none);
    if (SIO_PORT_MAJOR(port) != SIO_MAJOR_UART) {
        sio_ioctl(s, SIO_IOCTL_CD_ASSERT, &none);
        sio_ioctl(s, SIO_IOCTL_DSR_ASSERT, &none);
        sio_ioctl(s, SIO_IOCTL_RI_DEASSERT, &none);
    }
    return true;
}

void task_work(uint32_t sigs) {
    if (sigs & DIAG_CTRL_SIG) diagcomm_modem::diag_ctrl_receive();
    if (sigs & DIAG_PORT_OPEN_SIG) {
        // The modem's ports first: its traffic waits for the host's.
        diagcomm_modem::modem_open();
        diag_port_close();
        const uint16_t port = g.assigned.load();
        if (diag_port_open(port)) {
            g.open_failures = 0;
            MSG_LOG(MSG_LVL_MED, "diagnostic host port 0x%x open", port);
            rdm_notify(RDM_DIAG_SRVC, RDM_ASSIGN_DONE);
        } else {
            MSG_LOG(MSG_LVL_ERROR, "diagnostic host port 0x%x did not open", port);
            rdm_notify(RDM_DIAG_SRVC, RDM_ASSIGN_FAILED);
            // A port that is not there yet may come: a few tries wait for
            // it, unless the mapper asks for another port meanwhile.
            if (++g.open_failures <= kOpenRetries) {
                osal_tcb_t *tcb = diag_task_tcb();
                osal_timer_t t;
                if (osal_def_timer(&t, tcb, DIAG_SLEEP_SIG) == OSAL_SUCCESS) {
                    osal_reset_sigs(tcb, DIAG_SLEEP_SIG);
                    osal_set_timer(&t, kOpenRetryMs);
                    osal_wait(tcb, DIAG_SLEEP_SIG | DIAG_PORT_OPEN_SIG | DIAG_PORT_CLOSE_SIG);
                    osal_reset_timer(&t);
                    osal_undef_timer(&t);
                    osal_reset_sigs(tcb, DIAG_SLEEP_SIG);
                }
            }
        }
    }
    if (sigs & DIAG_PORT_CLOSE_SIG) {
        g.open_failures = 0;
        if (g.connected) diagbuf_flush(400);
        diag_port_close();
        rdm_notify(RDM_DIAG_SRVC, RDM_ASSIGN_DONE);
    }
}

// The peripheral's share of the task's internal work.
void internal_work(uint32_t bit) {
    if (bit == DIAG_INT_FWD_MASKS || bit == DIAG_INT_FWD_WORK) diagcomm_modem::fwd_masks_send();
    else if (bit == DIAG_INT_FLOW) diagcomm_modem::diag_ctrl_send(nullptr, 0, true, nullptr);
}

const diag_host_port kPort = {diag_tx_last_item, diag_tx_alloc,   diag_tx_send,  tx_ready,
                              diag_rx_get,       diag_rx_release, diag_rx_pending, task_work,
                              internal_work,     diag_port_flush};

// The USB cable out: the host on the other end is gone, although the port
// (which keeps its transmit queue across a disconnect) keeps its line up.
// The task forgets that host: its masks, and with them its hold on the
// CPU's rail. A host sets its masks again when it comes back.
void bus_mode_changed(uint32_t mode, void *) {
    if (mode != HSU_BUS_MODE_DISCONNECTED || !g.initialised) return;
    if (SIO_PORT_MAJOR(g.assigned.load()) != SIO_MAJOR_USB_SERIAL) return;
    osal_set_sigs(diag_task_tcb(), DIAG_TX_EVENT_SIG);
}

// The device mapper's calls, on its own thread: the task does the work.
void rdm_open(uint16_t port) {
    g.assigned.store(port);
    osal_set_sigs(diag_task_tcb(), DIAG_PORT_OPEN_SIG);
}

void rdm_close() { osal_set_sigs(diag_task_tcb(), DIAG_PORT_CLOSE_SIG); }

void pools_init() {
    if (g.host_pool.cookie == DSM_POOL_COOKIE) dsm_retire_pool(&g.host_pool);
    if (g.cmd_pool.cookie == DSM_POOL_COOKIE) dsm_retire_pool(&g.cmd_pool);
    if (g.rx_pool.cookie == DSM_POOL_COOKIE) dsm_retire_pool(&g.rx_pool);
    g.host_pool = dsm_pool{};
    g.cmd_pool = dsm_pool{};
    g.rx_pool = dsm_pool{};
    DSM_INIT_POOL(&g.host_pool, g.host_block, sizeof g.host_block, DIAGCOMM_HOST_TX_ITEM_SIZE, 0, 1);
    DSM_INIT_POOL(&g.cmd_pool, g.cmd_block, sizeof g.cmd_block, DIAGCOMM_CMD_TX_ITEM_SIZE, 0, 2);
    DSM_INIT_POOL(&g.rx_pool, g.rx_block, sizeof g.rx_block, DIAGCOMM_HOST_RX_ITEM_SIZE, 0, 3);
    dsm_reg_mem_event_level(&g.host_pool, kLevelLow, kLowItems);
    dsm_reg_mem_event_cb(&g.host_pool, kLevelLow, DSM_MEM_OP_NEW, host_low);
    dsm_reg_mem_event_level(&g.host_pool, kLevelBack, kBackItems);
    dsm_reg_mem_event_cb(&g.host_pool, kLevelBack, DSM_MEM_OP_FREE, host_back);
    // Responses held back for want of items wait for this, not for the
    // next request (a host flooding requests while it read nothing left
    // every later answer queued until it asked again).
    dsm_reg_mem_event_level(&g.cmd_pool, kLevelCmdBack, 1);
    dsm_reg_mem_event_cb(&g.cmd_pool, kLevelCmdBack, DSM_MEM_OP_FREE, cmd_back);
    dsm_queue_init(&g.rx_q, DIAGCOMM_HOST_RX_ITEMS * DIAGCOMM_HOST_RX_ITEM_SIZE, &g.rx_head);
    // Everything both transmit pools hold may wait for the line.
    dsm_queue_init(&g.tx_q,
                   DIAGCOMM_HOST_TX_ITEMS * DIAGCOMM_HOST_TX_ITEM_SIZE +
                       DIAGCOMM_CMD_TX_ITEMS * DIAGCOMM_CMD_TX_ITEM_SIZE,
                   &g.tx_head);
}

}  // namespace

namespace diagcomm_internal {
void report_drop_event() { report_drops(); }
dsm_pool &host_pool() { return g.host_pool; }
dsm_pool &cmd_pool() { return g.cmd_pool; }
bool host_open() { return g.connected || g.sink != nullptr; }

bool transmit_frames(dsm_item *chain) {
    diag_crit_enter(&g.tx_lock);
    // Between two frames of the local output only.
    const bool between = g.fr.stage == Framer::kFlagIn && g.fr.out_head == nullptr;
    if (between) transmit_unlocked(chain);
    diag_crit_exit(&g.tx_lock);
    return between;
}

bool frame_into(dsm_pool &pool, const uint8_t *payload, uint32_t length, dsm_item **head, dsm_item **tail,
                bool priority) {
    const bool nonhdlc = diagbuf_nonhdlc_mode() != 0 && !priority;
    auto put1 = [&](uint8_t b) {
        if (*tail == nullptr || (*tail)->used >= (*tail)->size) {
            dsm_item *item = DSM_NEW_BUFFER(&pool);
            if (item == nullptr) return false;
            if (priority) item->priority = DSM_HIGHEST;
            if (*tail) (*tail)->pkt_ptr = item;
            else *head = item;
            *tail = item;
        }
        (*tail)->data_ptr[(*tail)->used++] = b;
        return true;
    };
    auto esc = [&](uint8_t b) {
        if (b == kFlag || b == kEsc) return put1(kEsc) && put1(uint8_t(b ^ kEscXor));
        return put1(b);
    };
    bool ok = true;
    if (nonhdlc) {
        ok = put1(kFlag) && put1(kVersion) && put1(uint8_t(length)) && put1(uint8_t(length >> 8));
        for (uint32_t i = 0; ok && i < length; ++i) ok = put1(payload[i]);
        ok = ok && put1(kFlag);
    } else {
        for (uint32_t i = 0; ok && i < length; ++i) ok = esc(payload[i]);
        const uint16_t fcs = uint16_t(~crc16_reflected_run(0xFFFF, payload, length));
        ok = ok && esc(uint8_t(fcs)) && esc(uint8_t(fcs >> 8)) && put1(kFlag);
    }
    if (!ok) {
        if (*head) DSM_FREE_PACKET(head);
        *head = *tail = nullptr;
    }
    return ok;
}

void host_input(const uint8_t *bytes, uint32_t length) {
    dsm_item *pkt = nullptr;
    if (DSM_PUSHDOWN_TAIL_LONG(&pkt, bytes, length, &g.rx_pool) != length) {
        DSM_FREE_PACKET(&pkt);
        return;
    }
    rx_cb(&pkt);
}

void flush_partial() {
    if (!diag_is_task()) diag_signal_drain();
}
const diag_host_port &host_port() { return kPort; }
void set_sink(void (*fn)(dsm_item *chain)) { g.sink = fn; }
void release() {
    diag_host_port_register(nullptr);
    diagcomm_modem::modem_release();
    for (Chain &c : g.chain) {
        free_chain(&c.head);
        c = Chain{};
    }
    free_chain(&g.fr.out_head);
    g.fr = Framer{};
    if (g.rx_packet) DSM_FREE_PACKET(&g.rx_packet);
    dsm_empty_queue(&g.rx_q, DSM_FILE, __LINE__);
    dsm_empty_queue(&g.tx_q, DSM_FILE, __LINE__);
    for (dsm_pool *p : {&g.host_pool, &g.cmd_pool, &g.rx_pool})
        if (p->cookie == DSM_POOL_COOKIE) dsm_retire_pool(p);
    g.sink = nullptr;
}
}  // namespace diagcomm_internal

extern "C" {

void diagcomm_init(void) {
    g.chain[0] = g.chain[1] = Chain{};
    g.fr = Framer{};
    g.rx_packet = nullptr;
    g.rx_held = false;
    g.connected = false;
    g.stream = SIO_NO_STREAM;
    g.open_port = 0;
    g.assigned = 0;
    g.open_failures = 0;
    g.flow = true;
    g.drops = 0;
    g.shortages = 0;
    osal_init_crit_sect(&g.tx_lock, "MUTEX_DIAG_HOST_TX");
    g.flush_done = nullptr;
    pools_init();
    diagcomm_modem::modem_init();
    diagcomm_modem::commands_register();
    diag_host_port_register(&kPort);
    rdm_register_open_func(RDM_DIAG_SRVC, rdm_open);
    rdm_register_close_func(RDM_DIAG_SRVC, rdm_close);
    for (rdm_device_id d : {RDM_UART1_DEV, RDM_UART2_DEV, RDM_UART3_DEV, RDM_USB_SER1_DEV})
        rdm_set_srv_compat(RDM_DIAG_SRVC, d);
    hsu_bus_mode_unregister(bus_mode_changed, nullptr);
    hsu_bus_mode_register(bus_mode_changed, nullptr);
    g.initialised = true;
}

void diagcomm_task(uint32_t arg) {
    diagcomm_init();
    diag_task(arg);
}

int diagcomm_host_flow(void) { return g.flow.load() ? 1 : 0; }
uint32_t diagcomm_host_drops(void) { return g.drops.load(); }
uint16_t diagcomm_host_port(void) { return g.connected ? g.open_port : 0; }

}  // extern "C"
