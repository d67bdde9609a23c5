// The control channel to the modem's diagnostic service: messages {32-bit
// id, 32-bit length, data} gathered in a 4,096-byte send buffer, sends the
// socket refuses kept on a queue until it takes them again, and the
// modem's own control messages handed to the dispatcher.
#include <atomic>
#include <cstring>

#include "byteorder.h"
#include "diagcomm.h"
#include "diagcomm_modem.h"
#include "diagpkt.h"
#include "err.h"
#include "event.h"
#include "log.h"
#include "memheap.h"
#include "msg.h"
#include "queue.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace diagcomm_modem {
namespace {

constexpr uint32_t kSendBuf = 4096;
constexpr uint32_t kHeapSize = 16384;
constexpr uint32_t kRxMax = 8192;
constexpr uint32_t kCtrlFeatures = 8;
constexpr uint32_t kCtrlMode = 3;
constexpr uint32_t kModeRecord = 36;
constexpr uint8_t kOwnFeatures[2] = {0x77, 0x28};
constexpr uint8_t kFeaturePresets = 0x20;

struct Pending {
    q_link link;
    uint8_t *copy;
    uint32_t length;
};

struct Ctrl {
    osal_crit_sect_t lock;          // "MUTEX_DIAG_SEND_CTRL_CS"
    uint8_t buf[kSendBuf];
    uint32_t used;
    alignas(16) uint8_t heap_mem[kHeapSize];
    memheap heap;
    q_head pending;
    uint8_t rx[kRxMax];
    bool features_sent;
    bool full_masks;                // the next mask round sends every row
    std::atomic<uint32_t> mask_pending[2];   // mask kinds waiting, per stream
    bool connected;
    bool initialised;
};
Ctrl g_c;

void *heap_alloc(uint32_t n) { return memheap_alloc(&g_c.heap, n); }

// Sends the buffered bytes; a refused send is queued as a copy.
void flush_locked(bool *sent) {
    if (g_c.used == 0) return;
    SockPort &p = port(kControl);
    // Older refused sends go first.
    if (q_cnt(&g_c.pending) == 0 && io_udp_send(p, g_c.buf, g_c.used) == 0) {
        if (sent) *sent = true;
        g_c.used = 0;
        return;
    }
    auto *rec = static_cast<Pending *>(heap_alloc(sizeof(Pending)));
    if (rec == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "diag_ctrl_heap_malloc failed for item length %d", int(sizeof(Pending)));
        g_c.used = 0;
        return;
    }
    rec->copy = static_cast<uint8_t *>(heap_alloc(g_c.used));
    if (rec->copy == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "diag_ctrl_heap_malloc failed for buffer length: %d", int(g_c.used));
        memheap_free(&g_c.heap, rec);
        g_c.used = 0;
        return;
    }
    std::memcpy(rec->copy, g_c.buf, g_c.used);
    rec->length = g_c.used;
    q_link_init(rec, &rec->link);
    q_put(&g_c.pending, &rec->link);
    g_c.used = 0;
}

int append_cb(const uint8_t *msg, uint32_t length, void *) {
    return diag_ctrl_send(msg, length, false, nullptr) == length ? 1 : 0;
}

constexpr uint32_t kKinds = DIAG_FWD_MASK_MSG | DIAG_FWD_MASK_LOG | DIAG_FWD_MASK_EVENT | DIAG_FWD_MASK_MSG_PRESET |
                            DIAG_FWD_MASK_EVENT_PRESET;
constexpr uint32_t kAllKinds = DIAG_FWD_MASK_MSG | DIAG_FWD_MASK_LOG | DIAG_FWD_MASK_EVENT;

// The mask packets of the kinds waiting for stream, built and sent: logs,
// events and messages; the preset kinds only when with_presets (stream 1
// with a preset named).
void send_pending(uint32_t stream, bool with_presets) {
    if (!g_c.connected) return;
    const uint8_t f0 = peripheral_features0();
    // The packets' form follows what both sides announced.
    constexpr bool kOwnPresets = (kOwnFeatures[0] & kFeaturePresets) != 0;
    const int form = (f0 & kFeaturePresets) != 0 && kOwnPresets ? 1 : 0;
    if (!g_c.features_sent) {
        uint8_t m[14];
        le32_put(m, kCtrlFeatures);
        le32_put(m + 4, 6);
        le32_put(m + 8, 2);
        m[12] = kOwnFeatures[0];
        m[13] = kOwnFeatures[1];
        if (diag_ctrl_send(m, sizeof m, false, nullptr) == sizeof m) g_c.features_sent = true;
    }
    uint32_t kinds = g_c.mask_pending[stream].exchange(0);
    if (!with_presets) kinds &= ~(DIAG_FWD_MASK_MSG_PRESET | DIAG_FWD_MASK_EVENT_PRESET);
    if (kinds & DIAG_FWD_MASK_LOG) log_build_fwd_mask_packets(form, append_cb, nullptr);
    if (kinds & (DIAG_FWD_MASK_EVENT | DIAG_FWD_MASK_EVENT_PRESET)) event_build_fwd_mask_packets(form, append_cb, nullptr);
    if (kinds & (DIAG_FWD_MASK_MSG | DIAG_FWD_MASK_MSG_PRESET)) {
        msg_build_fwd_mask_packets(g_c.full_masks ? 1 : 0, form, append_cb, nullptr);
        g_c.full_masks = false;
    }
    diag_ctrl_send(nullptr, 0, true, nullptr);
}

}  // namespace

void ctrl_reset() {
    osal_init_crit_sect(&g_c.lock, "MUTEX_DIAG_SEND_CTRL_CS");
    g_c.used = 0;
    memheap_init(&g_c.heap, g_c.heap_mem, sizeof g_c.heap_mem, nullptr);
    q_init(&g_c.pending);
    g_c.features_sent = false;
    g_c.full_masks = true;
    g_c.connected = false;
    g_c.mask_pending[0] = 0;
    g_c.mask_pending[1] = 0;
}

void ctrl_port_opened() {
    // A new peer: every mask goes to it whole.
    g_c.mask_pending[1] |= kAllKinds;
    g_c.full_masks = true;
}

uint32_t diag_ctrl_send(const uint8_t *msg, uint32_t length, bool flush, bool *sent) {
    if (sent) *sent = false;
    SockPort &p = port(kControl);
    if (!p.connected.load() || !p.flow.load()) return 0;
    if (length > kSendBuf) ERR_FATAL_IN("diagcomm_ctrl.c", length, kSendBuf, 0);
    diag_crit_enter(&g_c.lock);
    if (msg != nullptr && length != 0) {
        if (g_c.used + length > kSendBuf) flush_locked(sent);
        std::memcpy(g_c.buf + g_c.used, msg, length);
        g_c.used += length;
    } else {
        length = 0;
    }
    if (flush) flush_locked(sent);
    diag_crit_exit(&g_c.lock);
    return length;
}

uint32_t ctrl_pending_count() { return uint32_t(q_cnt(&g_c.pending)); }

// Sends the refused sends in order; stops at the first refusal.
void diag_ctrl_resend() {
    diag_crit_enter(&g_c.lock);
    if (q_cnt(&g_c.pending) == 0) MSG_LOG(MSG_LVL_LOW, "q_get returned NULL");
    while (auto *rec = static_cast<Pending *>(q_check(&g_c.pending))) {
        if (io_udp_send(port(kControl), rec->copy, rec->length) != 0) break;
        q_get(&g_c.pending);
        memheap_free(&g_c.heap, rec->copy);
        memheap_free(&g_c.heap, rec);
    }
    diag_crit_exit(&g_c.lock);
}

bool peripheral_connected() { return g_c.connected; }

uint8_t peripheral_features0() {
    diagpkt_peripheral_info info{};
    diagpkt_get_peripheral_info(&info);
    return info.features[0];
}

void diag_ctrl_receive() {
    const uint32_t n = take_rx(port(kControl), g_c.rx, sizeof g_c.rx);
    if (n == 0) return;
    if (!g_c.connected) {
        // The modem's service talks: it is the peripheral now.
        g_c.connected = true;
        diagpkt_peripheral_info info{};
        diagpkt_get_peripheral_info(&info);
        info.connected = 1;
        info.compressing = mode() != 0;
        diagpkt_set_peripheral_info(&info);
        MSG_LOG(MSG_LVL_MED, "modem diagnostic service connected");
    }
    diagpkt_ctrl_msg(g_c.rx, n, 0);
    if (q_cnt(&g_c.pending)) diag_ctrl_resend();
    // A mode record is acknowledged with itself.
    for (uint32_t at = 0; at + 8 <= n;) {
        const uint32_t id = le32_get(g_c.rx + at), len = le32_get(g_c.rx + at + 4);
        if (len > n - at - 8) break;
        if (id == kCtrlMode && len == kModeRecord) diag_ctrl_send(g_c.rx + at, 8 + len, true, nullptr);
        at += 8 + len;
    }
}

void fwd_masks_send() {
    // The event, log and message masks, each for the one preset.
    g_c.mask_pending[1] |= kAllKinds;
    send_pending(1, true);
}

void peripheral_gone() {
    if (!g_c.connected) return;
    g_c.connected = false;
    g_c.features_sent = false;
    g_c.full_masks = true;
    diagpkt_peripheral_info info{};
    diagpkt_set_peripheral_info(&info);
}

}  // namespace diagcomm_modem

extern "C" int diag_fwd_mask_update(uint32_t kind, uint32_t stream, uint32_t preset, int send_now) {
    using namespace diagcomm_modem;
    // One kind bit, one of the two streams, one of the two presets.
    if ((kind & kKinds) != kind || kind == 0 || (kind & (kind - 1)) != 0 || stream > 1 || preset > 1) return 0;
    g_c.mask_pending[stream] |= kind;
    if (!send_now) {
        diag_set_internal_sigs(DIAG_INT_FWD_MASKS);
        return 1;
    }
    const SockPort &p = port(kControl);
    if (p.connected.load() && p.flow.load()) send_pending(stream, stream == 1 && preset != 0);
    return 1;
}
