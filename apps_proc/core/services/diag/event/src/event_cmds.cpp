// The host's event commands (96 the switch, 129 and 130 the mask, their
// forms with a stream or preset id, the per-processor mask query), the
// peripheral's control messages about events and the mask packet sent to
// it.
#include <cstring>

#include "byteorder.h"
#include "diag.h"
#include "diagpkt.h"
#include "event_internal.h"
#include "zvrt_guard.h"

namespace event_internal {
namespace {

// Answers the host's requests to read or change the event masks, and takes and builds the mask
// messages exchanged with a peripheral. cmds_register hands the tables to the packet dispatcher,
// which then reaches the handlers by command code. Everything works on the shared state g, whose
// masks are copied under the interrupt lock. A host's change ends in masks_changed; a peripheral's
// message changes the run-time mask, the last id or the reporting switch and leaves the forwarding
// mask alone.
constexpr uint8_t kCmdSwitch = 96;
constexpr uint8_t kCmdMaskGet = 129;
constexpr uint8_t kCmdMaskSet = 130;
constexpr uint16_t kSsidDiag = MSG_SSID_DIAG;
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr uint8_t kIdStream = 1, kIdPreset = 2;
constexpr uint32_t kCtrlMask = 10, kCtrlMaskPreset = 15, kCtrlLastId = 22;

void *bad_parm(void *req, uint16_t len) { return diagpkt_err_rsp(DIAG_BAD_PARM_F, req, len); }

// Ids start at 0, so the count is one more than the last id: 3,234 gives 3,235 bits in 405 bytes.
// event_ctrl_msg caps last_id, which keeps copies of this size inside g.mask.
uint16_t mask_bits() { return uint16_t(g.last_id + 1u); }
uint32_t mask_bytes() { return (mask_bits() + 7u) / 8u; }

// Copies bits [0, n) of src into dst, leaving the rest.
void copy_bits(uint8_t *dst, const uint8_t *src, uint32_t n) {
    std::memcpy(dst, src, n / 8);
    if (n & 7) {
        // For n = 10 one whole byte is copied and keep is 0xFC: bits 0 and 1 of the second byte
        // come from src, bits 2 to 7 stay.
        const uint8_t keep = uint8_t(0xFFu << (n & 7));
        dst[n / 8] = uint8_t((dst[n / 8] & keep) | (src[n / 8] & ~keep));
    }
}

// A mask of n bits from the host: the run-time mask takes up to its own
// size, the forwarding mask up to 4,000 bits.
void set_mask(const uint8_t *bits, uint32_t n) {
    {
        // One lock spans both masks and the forwarding fields, so a reader under the lock never
        // sees a new mask with an old status or size.
        zvrt::IntLock lock;
        copy_bits(g.mask, bits, n < kMaskBits ? n : kMaskBits);
        const uint32_t f = n < kFwdBits ? n : kFwdBits;
        copy_bits(g.fwd_mask, bits, f);
        g.fwd_status = kFwdList;
        // The forwarded size only grows: after a 4,000-bit mask, an 8-bit one changes the first
        // byte and 500 bytes are still sent.
        if (f > g.fwd_bits) g.fwd_bits = uint16_t(f);
        g.fwd_bytes = uint16_t((g.fwd_bits + 7) / 8);
    }
    // Called once the block above has released the lock.
    masks_changed();
}

void set_all(uint8_t on) {
    event_set_all_masks(on);
    masks_changed();
}

// ---- 96, 129, 130 -------------------------------------------------------------

void *switch_cmd(void *req, uint16_t len) {
    if (len < 2) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len);
    // Any nonzero byte means on. The change is made before the reply is allocated, so it stands
    // even when there is no reply.
    set_all(static_cast<uint8_t *>(req)[1] ? 1 : 0);
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdSwitch, 3));
    if (rsp) le16_put(rsp + 1, 0);
    return rsp;
}

// {code, 0, 16-bit 0, 16-bit bits, the mask}
void *mask_rsp(uint8_t code) {
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(code, 6 + mask_bytes()));
    if (rsp == nullptr) return nullptr;
    rsp[1] = 0;
    le16_put(rsp + 2, 0);
    le16_put(rsp + 4, mask_bits());
    zvrt::IntLock lock;
    std::memcpy(rsp + 6, g.mask, mask_bytes());
    return rsp;
}

void *mask_get(void *req, uint16_t len) {
    // The request is the command code alone; extra bytes are refused.
    if (len != 1) return bad_parm(req, len);
    return mask_rsp(kCmdMaskGet);
}

void *mask_set(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len < 6) return bad_parm(req, len);
    const uint32_t n = le16_get(r + 4);
    // The host's bit count must be backed by its bytes.
    if (n == 0 || len < 6 + (n + 7) / 8) return bad_parm(req, len);
    set_mask(r + 6, n);
    // The reply carries the whole mask as it now stands, so bits beyond the n sent show their
    // earlier values.
    return mask_rsp(kCmdMaskSet);
}

// ---- subsystem 18 command 96: {id type, sub, id, 0, ...} --------------------

void *with_id(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len < kHdr + 3) return bad_parm(req, len);
    // Sub-command 1 reads the mask, 2 sets it and 3 switches all events. The first two share the
    // reply at the end; 3 returns its own short one.
    const uint8_t type = r[4], sub = r[5], id = r[6];
    if ((type != kIdStream && type != kIdPreset) || id != 1) return bad_parm(req, len);
    switch (sub) {
    case 1:
        break;
    case 2: {
        // The bit count sits at offset 8 and the mask at 10, so a set needs at least 11 bytes; 9
        // bits need 12.
        if (len <= 10) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len);
        const uint32_t n = le16_get(r + 8);
        if (n == 0 || len < 10 + (n + 7) / 8) return bad_parm(req, len);
        set_mask(r + 10, n);
        break;
    }
    case 3: {
        if (len < 9) return bad_parm(req, len);
        set_all(r[8] ? 1 : 0);
        auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, 96, 9));
        // Echoes the type, sub-command, id, the byte after them and the switch byte.
        if (rsp) std::memcpy(rsp + kHdr, r + kHdr, 5);
        return rsp;
    }
    default:
        return bad_parm(req, len);
    }
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, 96, 10 + mask_bytes()));
    if (rsp == nullptr) return nullptr;
    rsp[4] = type;
    rsp[5] = sub;
    rsp[6] = id;
    rsp[7] = 0;
    le16_put(rsp + 8, mask_bits());
    zvrt::IntLock lock;
    std::memcpy(rsp + 10, g.mask, mask_bytes());
    return rsp;
}

// ---- subsystem 18 command 519 and its twins: {header, id 1} -----------------

void *processor_mask(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len != kHdr + 1 || r[4] != 1) {
        MSG_LOG(MSG_LVL_HIGH, "event mask request of %u bytes refused", len);
        return bad_parm(req, len);
    }
    auto *rsp = static_cast<uint8_t *>(
        diagpkt_subsys_alloc(kSsidDiag, le16_get(r + 2), kHdr + 4 + EVENT_MASK_BYTES));
    if (rsp == nullptr) return nullptr;
    rsp[4] = 1;
    rsp[5] = 0;
    // Unlike mask_rsp, this sends the full-size mask whatever last_id is.
    le16_put(rsp + 6, uint16_t(kMaskBits));
    zvrt::IntLock lock;
    std::memcpy(rsp + 8, g.mask, EVENT_MASK_BYTES);
    return rsp;
}

using Entry = diagpkt_user_table_entry_type;
using Table = diagpkt_user_table_type;

const Entry kPlain[] = {{kCmdSwitch, kCmdSwitch, switch_cmd, 0},
                        {kCmdMaskGet, kCmdMaskGet, mask_get, 0},
                        {kCmdMaskSet, kCmdMaskSet, mask_set, 0}};
const Entry kWithId[] = {{96, 96, with_id, 0}};
const Entry kPerProcessor[] = {{519, 519, processor_mask, 0},
                               {2053, 2053, processor_mask, 0},
                               {3590, 3590, processor_mask, 0},
                               {5137, 5137, processor_mask, 0}};

// The fourth field is the number of entries in the array named last; change both together.
Table g_tables[] = {
    {0, 255, DIAGPKT_NO_SUBSYS, 3, DIAGPKT_PROC_FWD, 0, DIAGPKT_NOT_MODULE, kPlain},
    {0, 255, kSsidDiag, 1, DIAGPKT_PROC_FWD, 0, DIAGPKT_NOT_MODULE, kWithId},
    {0, 255, kSsidDiag, 4, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kPerProcessor},
};

}  // namespace

void cmds_register() {
    for (Table &t : g_tables) diagpkt_tbl_reg(&t);
}

void masks_changed() {
    diag_mask_notify(DIAG_MASK_EVENT);
    diag_set_internal_sigs(DIAG_INT_FWD_MASKS);
}

}  // namespace event_internal

using namespace event_internal;

extern "C" {

// Returns 0 when the message is taken and -1 when it is refused. Each check comes before the first
// write, so a refused message leaves g as it was.
int event_ctrl_msg(uint32_t id, const uint8_t *d, uint32_t len) {
    if (id == kCtrlLastId) {
        if (d == nullptr || len < 2) {
            MSG_LOG(MSG_LVL_ERROR, "last event id message of %u bytes refused", len);
            return -1;
        }
        // The mask holds ids up to EVENT_ID_MAX: a higher last id is cut.
        const uint32_t last = le16_get(d);
        zvrt::IntLock lock;
        g.last_id = uint16_t(last < EVENT_ID_MAX ? last : EVENT_ID_MAX);
        return 0;
    }
    if (id != kCtrlMask && id != kCtrlMaskPreset) return -1;
    // {stream, [preset], status, a byte, 32-bit byte count, mask}
    const uint32_t head = id == kCtrlMask ? 7 : 8;
    // The byte count is the last field of the head, and len < head is tested first so that len -
    // head cannot wrap. With id 10, a 2-byte mask makes len 9.
    if (d == nullptr || len < head || le32_get(d + head - 4) != len - head || d[0] != 1) {
        MSG_LOG(MSG_LVL_ERROR, "event mask message %u of %u bytes refused", id, len);
        return -1;
    }
    // The status is at offset 1, or at 2 when a preset byte precedes it.
    const uint8_t status = d[head - 6];
    const uint32_t count = len - head;
    if (status < kFwdAllOff || status > kFwdList) {
        MSG_LOG(MSG_LVL_ERROR, "event mask message %u with status %u refused", id, status);
        return -1;
    }
    {
        zvrt::IntLock lock;
        // A list shorter than the mask leaves the remaining bytes unchanged, and a longer one is
        // cut. For all on or all off the message's own mask bytes are ignored.
        if (status == kFwdList)
            std::memcpy(g.mask, d + head, count < EVENT_MASK_BYTES ? count : EVENT_MASK_BYTES);
        else
            std::memset(g.mask, status == kFwdAllOn ? 0xFF : 0, sizeof g.mask);
    }
    event_set_reporting(status != kFwdAllOff, 1);
    return 0;
}

int event_build_fwd_mask_packets(int with_preset, event_ctrl_append_fn append, void *ctx) {
    if (append == nullptr) return 0;
    uint8_t msg[8 + 9 + EVENT_FWD_MASK_BYTES];
    // The first 8 bytes are left for the id and length, written once n is known.
    uint32_t n = 8;
    uint8_t status;
    uint16_t bytes;
    {
        zvrt::IntLock lock;
        status = g.fwd_status;
        // Mask bytes are sent only for a list; otherwise the status says it all and the count is
        // 0.
        bytes = status == kFwdList ? g.fwd_bytes : 0;
        msg[n++] = 1;                       // stream
        if (with_preset) msg[n++] = 1;      // preset
        msg[n++] = status;
        msg[n++] = g.reporting;
        le32_put(msg + n, bytes);
        n += 4;
        std::memcpy(msg + n, g.fwd_mask, bytes);
        n += bytes;
    }
    le32_put(msg, with_preset ? kCtrlMaskPreset : kCtrlMask);
    // The length leaves out these 8 bytes: a preset message with 500 mask bytes has n = 516 and
    // length 508.
    le32_put(msg + 4, n - 8);
    // msg is on the stack, so append must use or copy it before returning.
    return append(msg, n, ctx) > 0 ? 1 : 0;
}

}  // extern "C"
