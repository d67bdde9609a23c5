// The host's log commands (115 the log configuration, 93 and 15 the older
// mask requests of equipment 1, 120 a log on demand, the per-processor
// queries of subsystem 18), the peripheral's control messages about logs
// and the mask packets sent to it.
#include <cstring>

#include "byteorder.h"
#include "diag.h"
#include "diagpkt.h"
#include "log_internal.h"

namespace log_internal {
namespace {

constexpr uint8_t kCmdConfig = 115;
constexpr uint8_t kCmdMask93 = 93;
constexpr uint8_t kCmdMask15 = 15;
constexpr uint8_t kCmdOnDemand = 120;
constexpr uint16_t kCmdWithId = 98;
constexpr uint16_t kSsidDiag = MSG_SSID_DIAG;
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr uint32_t kConfigHead = 12;   // {115, 0, 0, 0, 32-bit operation, 32-bit status}
constexpr uint8_t kEquip1 = 1;
// Control message ids: 9 and 14 carry the mask of one equipment, 14 with an extra preset byte, and
// 23 carries the highest items.
constexpr uint32_t kCtrlMask = 9, kCtrlMaskPreset = 14, kCtrlItems = 23;

void *bad_parm(void *req, uint16_t len) { return diagpkt_err_rsp(DIAG_BAD_PARM_F, req, len); }

// The run-time bitmap of an equipment, least significant bit first.
void put_mask(uint8_t e, uint8_t *out) {
    for (uint32_t i = 0; i < equip_bytes(e); ++i) out[i] = g.mask[g.offset[e] + i].load();
}

// Bits of a least-significant-first bitmap.
bool lsb_bit(const uint8_t *bits, uint32_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
// ... and of a most-significant-first one.
bool msb_bit(const uint8_t *bits, uint32_t i) { return (bits[i >> 3] >> (7 - (i & 7))) & 1; }

// Equipment e takes count items of a bitmap (the rest cleared), in the
// run-time mask and in the forwarding mask.
template <typename Bit>
void set_equipment(uint8_t e, const uint8_t *bits, uint32_t count, Bit bit) {
    // The run-time mask stops at this build's highest item, while the forwarding mask takes the
    // host's items up to LOG_FWD_ITEMS. The i < count test comes before bit, so the bitmap is not
    // read past its end.
    for (uint32_t i = 0; i <= g.highest[e]; ++i) set_item(e, i, i < count && bit(bits, i));
    const uint32_t fwd = count < LOG_FWD_ITEMS ? count : LOG_FWD_ITEMS;
    for (uint32_t i = 0; i < fwd; ++i) set_fwd_item(e, i, bit(bits, i));
    // fwd_items does not shrink: after a list of 100 items, one of 32 clears items 32 to 99 and
    // still forwards 100, so the receiver sees them turned off.
    for (uint32_t i = fwd; i < g.fwd_items[e]; ++i) set_fwd_item(e, i, false);
    mask_changed(g.offset[e], equip_bytes(e), true);
}

// ---- 115 -------------------------------------------------------------------

// The operations of 115 and of subsystem 18 command 98: both requests hold
// the equipment at 8, the item count at 12 and the bitmap at 16, both
// responses a 12-byte head (new_head allocates it with the extra bytes).
template <typename Head>
void *config_op(void *req, uint16_t len, uint32_t op, Head new_head) {
    const auto *r = static_cast<const uint8_t *>(req);
    // Read only if the request is long enough; the 0 used otherwise does no harm, since the cases
    // that use e check the length themselves.
    const uint32_t e = len >= 12 ? le32_get(r + 8) : 0;
    uint8_t *rsp = nullptr;
    auto alloc = [&](uint32_t extra) {
        rsp = new_head(extra);
        return rsp != nullptr;
    };
    switch (op) {
    case 0:
        if (len != 8) return bad_parm(req, len);
        log_set_mask_bit(LOG_ALL_CODES, 0, 0, MSG_STREAM_ID);
        log_set_fwd_mask_bit(LOG_ALL_CODES, 0, 0, MSG_STREAM_ID);
        // The two calls above change the masks without announcing it. A count of 0 copies nothing
        // more and just sends the notifications.
        mask_changed(0, 0, true);
        if (!alloc(0)) return nullptr;
        break;
    case 1:
        if (len != 8) return bad_parm(req, len);
        if (!alloc(4 * LOG_EQUIP_COUNT)) return nullptr;
        // Covers the 16 equipments, those without a run-time mask included, as 32-bit words from
        // byte 12.
        for (uint32_t i = 0; i < LOG_EQUIP_COUNT; ++i) le32_put(rsp + kConfigHead + 4 * i, g.highest[i]);
        break;
    case 2:
        if (len != 12 || e >= kEquipMasked) return bad_parm(req, len);
        if (!alloc(8 + equip_bytes(uint8_t(e)))) return nullptr;
        le32_put(rsp + 12, e);
        le32_put(rsp + 16, g.highest[e]);
        valid_items(uint8_t(e), rsp + 20);
        break;
    case 3: {
        if (len < 16 || e >= kEquipMasked) return bad_parm(req, len);
        // Capping count at 0xFFFF first keeps count + 7 from wrapping round to a small number that
        // would pass the length test. A count of 3211 needs 402 bitmap bytes, so a request of at
        // least 418.
        const uint32_t count = le32_get(r + 12);
        // The host's item count must be backed by its bitmap.
        if (count > 0xFFFF || len < 16 + (count + 7) / 8) return bad_parm(req, len);
        set_equipment(uint8_t(e), r + 16, count, lsb_bit);
        // The answer echoes the forwarding mask, not the request: kept may exceed the host's count
        // when earlier lists were longer. The masks have already changed by now, even if the
        // response cannot be allocated.
        const uint32_t kept = g.fwd_items[e];
        if (!alloc(8 + (kept + 7) / 8)) return nullptr;
        le32_put(rsp + 12, e);
        le32_put(rsp + 16, kept);
        std::memcpy(rsp + 20, g.fwd[e], (kept + 7) / 8);
        break;
    }
    case 4:
        if (len != 12 || e >= kEquipMasked) return bad_parm(req, len);
        if (!alloc(8 + equip_bytes(uint8_t(e)))) return nullptr;
        le32_put(rsp + 12, e);
        // A number of items here, where operation 2 gives the highest item: 3211 against 3210 for
        // equipment 1.
        le32_put(rsp + 16, g.highest[e] + 1u);
        put_mask(uint8_t(e), rsp + 20);
        break;
    default:
        return bad_parm(req, len);
    }
    return rsp;
}

void *config(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    // Eight bytes guarantee that the operation word at 4 can be read; config_op checks the rest
    // for each operation.
    if (len < 8) return bad_parm(req, len);
    const uint32_t op = le32_get(r + 4);
    return config_op(req, len, op, [&](uint32_t extra) {
        auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdConfig, kConfigHead + extra));
        if (rsp) {
            // Clears the three bytes after the command code and the status word, so a response
            // that gets this far reports status 0.
            std::memset(rsp + 1, 0, kConfigHead - 1);
            le32_put(rsp + 4, op);
        }
        return rsp;
    });
}

// ---- subsystem 18 command 98: {id type (1 stream, 2 preset), operation, id,
// 0, the operation's fields as in 115}; only id 1 exists ----------------------

void *config_with_id(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    // The length test comes first and covers bytes 4 to 7. The operation is a single byte here,
    // but the equipment still starts at 8, which lets config_op serve both commands.
    if (len < 8 || (r[4] != 1 && r[4] != 2) || r[6] != MSG_STREAM_ID) return bad_parm(req, len);
    const uint8_t id_type = r[4], op = r[5];
    return config_op(req, len, op, [&](uint32_t extra) {
        auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, kCmdWithId, kConfigHead + extra));
        if (rsp) {
            rsp[4] = id_type;
            rsp[5] = op;
            rsp[6] = MSG_STREAM_ID;
            rsp[7] = 0;
            le32_put(rsp + 8, 0);   // status
        }
        return rsp;
    });
}

// ---- 93: {16-bit count, bitmap, most significant bit first} ----------------

void *mask93(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len < 3) return bad_parm(req, len);
    const uint32_t count = le16_get(r + 1);
    // The length must match exactly: 10 items take 2 bitmap bytes, so 5 bytes in all, and a count
    // of 0 takes 3.
    if (len != (count + 7) / 8 + 3) return bad_parm(req, len);
    if (count != 0) {
        set_equipment(kEquip1, r + 3, count, msb_bit);
        return diagpkt_alloc(kCmdMask93, 1);
    }
    // Count 0 asks for the valid items of equipment 1.
    const uint32_t items = g.highest[kEquip1] + 1u, bytes = equip_bytes(kEquip1);
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdMask93, 3 + bytes));
    if (rsp == nullptr) return nullptr;
    le16_put(rsp + 1, uint16_t(items));
    // Sized for the whole mask, of which one equipment is a part, so equipment 1 fits.
    uint8_t lsb[LOG_MASK_BYTES];
    valid_items(kEquip1, lsb);
    std::memset(rsp + 3, 0, bytes);
    // valid_items fills least significant bit first and this command answers the other way round:
    // item 351 moves from bit 7 of byte 43 to bit 0 of the same byte.
    for (uint32_t i = 0; i < items; ++i)
        if (lsb_bit(lsb, i)) rsp[3 + (i >> 3)] |= uint8_t(0x80u >> (i & 7));
    return rsp;
}

// ---- 15: {32-bit mask of items 0..31 of equipment 1} ------------------------

void *mask15(void *req, uint16_t len) {
    if (len != 5) return bad_parm(req, len);
    // The 32-bit mask is read as a bitmap in byte order, item 0 being bit 0 of the first byte.
    // Items from 32 up are cleared, as set_equipment does beyond its count.
    set_equipment(kEquip1, static_cast<const uint8_t *>(req) + 1, 32, lsb_bit);
    return diagpkt_alloc(kCmdMask15, 1);
}

// ---- 120: {16-bit code} -------------------------------------------------------

void *on_demand(void *req, uint16_t len) {
    if (len != 3) return bad_parm(req, len);
    const uint16_t code = le16_get(static_cast<const uint8_t *>(req) + 1);
    log_on_demand_handler fn = nullptr;
    diag_crit_enter(&g.on_demand_cs);
    for (uint32_t i = 0; i < g.on_demand_count; ++i)
        if (g.on_demand[i].code == code) fn = g.on_demand[i].fn;
    diag_crit_exit(&g.on_demand_cs);
    // Called after the lock is released, so a handler may itself add or remove logs on demand
    // without re-entering the section. A code with no handler answers status 1.
    const uint8_t status = fn ? fn(code) : 1;
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdOnDemand, 4));
    if (rsp == nullptr) return nullptr;
    le16_put(rsp + 1, code);
    rsp[3] = status;
    return rsp;
}

// ---- subsystem 18: 523 and twins (highest items), 521 and twins (a mask) --------

void *processor_items(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len != kHdr) return bad_parm(req, len);
    // The command code comes from the request, so one handler answers its four twins under their
    // own codes. The 64 bytes are 16 equipments of 4 bytes.
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, le16_get(r + 2), kHdr + 1 + 64));
    if (rsp == nullptr) return nullptr;
    rsp[4] = 0;
    for (uint32_t i = 0; i < LOG_EQUIP_COUNT; ++i) le32_put(rsp + 5 + 4 * i, g.highest[i]);
    return rsp;
}

void *processor_mask(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    // A request too short to hold an equipment gets a number no equipment has, which the refusal
    // message then shows.
    const uint32_t e = len >= 8 ? le32_get(r + 4) : 0xFFFFFFFFu;
    // The exact length, 9 bytes, is tested first, so r[8] is read only when it exists.
    if (len != kHdr + 5 || e >= kEquipMasked || r[8] != 1) {
        MSG_LOG(MSG_LVL_HIGH, "log mask request of %u bytes for equipment %u refused", len, e);
        return bad_parm(req, len);
    }
    // The 6 bytes after the header are the equipment word and the two single bytes; the bitmap
    // follows at 10.
    auto *rsp = static_cast<uint8_t *>(
        diagpkt_subsys_alloc(kSsidDiag, le16_get(r + 2), kHdr + 6 + equip_bytes(uint8_t(e))));
    if (rsp == nullptr) return nullptr;
    le32_put(rsp + 4, e);
    rsp[8] = 1;
    rsp[9] = 0;
    put_mask(uint8_t(e), rsp + 10);
    return rsp;
}

using Entry = diagpkt_user_table_entry_type;
using Table = diagpkt_user_table_type;

const Entry kPlain[] = {{kCmdMask15, kCmdMask15, mask15, 0},
                        {kCmdMask93, kCmdMask93, mask93, 0},
                        {kCmdConfig, kCmdConfig, config, 0},
                        {kCmdOnDemand, kCmdOnDemand, on_demand, 0}};
const Entry kWithId[] = {{kCmdWithId, kCmdWithId, config_with_id, 0}};
const Entry kPerProcessor[] = {
    {521, 521, processor_mask, 0},   {523, 523, processor_items, 0},   {2055, 2055, processor_mask, 0},
    {2057, 2057, processor_items, 0}, {3592, 3592, processor_mask, 0}, {3594, 3594, processor_items, 0},
    {5139, 5139, processor_mask, 0}, {5141, 5141, processor_items, 0},
};

// The fourth field is the number of entries in the array that the row points to (4, 1 and 8) and
// must be changed together with it. The per-processor queries differ from the other two rows in
// being marked DIAGPKT_PROC_LOCAL.
Table g_tables[] = {
    {0, 255, DIAGPKT_NO_SUBSYS, 4, DIAGPKT_PROC_FWD, 0, DIAGPKT_NOT_MODULE, kPlain},
    {0, 255, kSsidDiag, 1, DIAGPKT_PROC_FWD, 0, DIAGPKT_NOT_MODULE, kWithId},
    {0, 255, kSsidDiag, 8, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kPerProcessor},
};

// A peripheral's mask of one equipment: {equipment, 32-bit highest item,
// 32-bit byte count, bitmap} with its status.
void peripheral_mask(uint8_t status, uint8_t e, const uint8_t *bits, uint32_t bytes) {
    // These two statuses apply to the whole mask, so e and the bitmap are ignored.
    if (status == kFwdAllOff || status == kFwdAllOn) {
        log_set_mask_bit(LOG_ALL_CODES, status == kFwdAllOn, 0, MSG_STREAM_ID);
        return;
    }
    // Items beyond the received bitmap are turned off: with 4 bytes, items 32 and up are cleared.
    // The forwarding mask is left alone.
    for (uint32_t i = 0; i <= g.highest[e]; ++i) set_item(e, i, i < bytes * 8 && lsb_bit(bits, i));
    // Not announced: that would raise the signal for forwarding masks, though this mask came in
    // from outside and g.fwd has not changed.
    mask_changed(g.offset[e], equip_bytes(e), false);
}

}  // namespace

void cmds_register() {
    for (Table &t : g_tables) diagpkt_tbl_reg(&t);
}

}  // namespace log_internal

using namespace log_internal;

extern "C" {

int log_ctrl_msg(uint32_t id, const uint8_t *d, uint32_t len) {
    if (id == kCtrlItems) {
        // {version 1, equipment count, then {equipment, 32-bit highest item}}
        if (d == nullptr || len < 2 || d[0] != 1 || len != 2u + 5u * d[1]) {
            MSG_LOG(MSG_LVL_ERROR, "log items message of %u bytes refused", len);
            return -1;
        }
        for (uint32_t i = 0; i < d[1]; ++i) {
            const uint8_t e = d[2 + 5 * i];
            const uint32_t highest = le32_get(d + 3 + 5 * i);
            if (e >= kEquipMasked) continue;
            const uint32_t items = highest + 1 < LOG_FWD_ITEMS ? highest + 1 : LOG_FWD_ITEMS;
            // The count is raised but not lowered here, so a smaller range leaves a longer
            // forwarding list as it is.
            if (items > g.fwd_items[e]) g.fwd_items[e] = uint16_t(items);
        }
        ++g.range_updates;
        return 0;
    }
    if (id != kCtrlMask && id != kCtrlMaskPreset) return -1;
    // {stream, [preset], status, equipment, 32-bit highest item, 32-bit byte
    // count, bitmap}
    const uint32_t head = id == kCtrlMask ? 11 : 12;
    // len < head is tested first, as len - head would otherwise wrap. The byte count in the last 4
    // bytes of the head must equal what follows it.
    if (d == nullptr || len < head || le32_get(d + head - 4) != len - head) {
        MSG_LOG(MSG_LVL_ERROR, "log mask message %u of %u bytes refused", id, len);
        return -1;
    }
    // Counting back from the end of the head finds the fields in both layouts: status and
    // equipment are at 1 and 2 without the preset byte, at 2 and 3 with it.
    const uint8_t stream = d[0], status = d[head - 10], e = d[head - 9];
    if (stream != MSG_STREAM_ID || status < kFwdAllOff || status > kFwdList || e >= kEquipMasked) {
        MSG_LOG(MSG_LVL_ERROR, "log mask message %u for stream %u, status %u, equipment %u refused", id,
                stream, status, e);
        return -1;
    }
    peripheral_mask(status, e, d + head, len - head);
    return 0;
}

int log_build_fwd_mask_packets(int with_preset, log_ctrl_append_fn append, void *ctx) {
    // Until a forwarding mask has been set there is nothing to send, which differs from an all-off
    // mask, for which a packet is sent.
    if (append == nullptr || g.fwd_status == kFwdUnset) return 0;
    uint8_t msg[8 + 12 + kFwdAreaBytes];
    auto head = [&](uint8_t status) {
        // The first 8 bytes are left free for the message id and length, which send fills in once
        // the size is known. The returned offset is where the next field goes.
        uint32_t n = 8;
        msg[n++] = MSG_STREAM_ID;
        if (with_preset) msg[n++] = 1;
        msg[n++] = status;
        return n;
    };
    auto send = [&](uint32_t n) {
        le32_put(msg, with_preset ? kCtrlMaskPreset : kCtrlMask);
        // The length leaves out the 8 bytes of id and length themselves.
        le32_put(msg + 4, n - 8);
        return append(msg, n, ctx) > 0 ? 1 : 0;
    };
    if (g.fwd_status != kFwdList) {
        uint32_t n = head(g.fwd_status);
        // Equipment, highest item and byte count are all 0. Without the preset the payload is 2 +
        // 9 = 11 bytes, exactly the head that log_ctrl_msg expects, with an empty bitmap.
        std::memset(msg + n, 0, 9);
        for (bool &c : g.fwd_changed) c = false;
        return send(n + 9);
    }
    int sent = 0;
    for (uint8_t e = 0; e < kEquipMasked; ++e) {
        if (!g.fwd_changed[e]) continue;
        const uint32_t items = g.fwd_items[e];
        const uint32_t bytes = (items + 7) / 8;
        uint32_t n = head(kFwdList);
        msg[n++] = e;
        // An equipment with no items sends highest item 0 and byte count 0, so the byte count
        // tells it from one whose highest item really is 0.
        le32_put(msg + n, items ? items - 1 : 0);
        le32_put(msg + n + 4, bytes);
        n += 8;
        std::memcpy(msg + n, g.fwd[e], bytes);
        n += bytes;
        g.fwd_changed[e] = false;
        // Adds 1 when append returns more than 0, so the result is the number of packets accepted,
        // not the number built.
        sent += send(n);
    }
    return sent;
}

}  // extern "C"
