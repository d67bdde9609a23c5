// The host's message-mask commands: the legacy request 31, the extended
// message configuration 125, its form with a stream or preset id
// (subsystem 18 command 97), and the per-processor queries 520 and 522.
#include <cstring>

#include "byteorder.h"
#include "diag_internal.h"

namespace diag_internal {
namespace {

// Parses the host's message-mask requests, reads or changes the masks through the msg_ functions,
// and builds the responses. Each handler checks the length before it reads the fields, then the id
// range before it allocates. The helpers write ranges and masks straight into the response, so the
// sizes computed at allocation must match what they write. Where a handler changes the masks,
// masks_changed follows to refresh the enable flags, the vote and the announcement. The tables at
// the end connect command codes to handlers, and msg_tables_register hands them to the dispatcher.
constexpr uint8_t kCmdLegacy = 31;
constexpr uint8_t kCmdExtMsgConfig = 125;
constexpr uint32_t kLegacyLen = 87;
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr uint8_t kIdStream = 1;
constexpr uint8_t kIdPreset = 2;
// Masks of one response: what fits below the largest response.
constexpr uint32_t kMaxIds = (DIAGPKT_MAX_RSP - 16) / 4;

void *bad_parm(void *req, uint16_t len) { return diagpkt_err_rsp(DIAG_BAD_PARM_F, req, len); }

// After the run-time masks changed: the announcement, the vote, and no
// more legacy form.
void masks_changed() {
    // The flags are refreshed first because the vote on the next line is taken from them. The
    // legacy mode is not touched here; the handlers set it themselves.
    msg_update_enable_flags();
    diag_activity_vote(DIAG_VOTE_MSG, msg_enable_flags() == 0);
    diag_mask_notify(DIAG_MASK_MSG);
}

// Guards the fixed array in put_masks and the response size. An inverted range is refused first,
// so the difference cannot be negative: 100 to 103 gives 3, which stands for four ids, hence the
// strict comparison.
bool range_ok(uint16_t first, uint16_t last) { return last >= first && uint32_t(last - first) < kMaxIds; }

// {count, then per range 16-bit first, 16-bit last} of the build table.
uint32_t ranges_size() { return 4 + 4 * msg_build_range_count(); }
void put_ranges(uint8_t *p) {
    const uint32_t n = msg_build_range_count();
    le32_put(p, n);
    for (uint32_t i = 0; i < n; ++i) {
        // Preset to zero, so neither value is indeterminate if the lookup leaves them alone.
        uint16_t first = 0, last = 0;
        msg_build_range_get(i, &first, &last);
        le16_put(p + 4 + 4 * i, first);
        le16_put(p + 6 + 4 * i, last);
    }
}

// Masks of [first, last] into p; 1 when every id was found.
uint8_t put_masks(uint8_t *p, int which, uint16_t first, uint16_t last) {
    // Lives on the stack of the calling task and is nearly as large as the largest response.
    // Callers must have passed range_ok, or n could exceed it.
    uint32_t masks[kMaxIds];
    const uint32_t n = uint32_t(last - first) + 1;
    const int all = msg_get_masks(which, first, last, masks, n, MSG_STREAM_ID);
    // Written value by value rather than copied, since p need not be aligned: processor_masks
    // passes an offset of 11.
    for (uint32_t i = 0; i < n; ++i) le32_put(p + 4 * i, masks[i]);
    return uint8_t(all ? 1 : 0);
}

// Each id's mask from the request; 1 when every id was set.
uint8_t set_masks(const uint8_t *masks, uint16_t first, uint16_t last) {
    uint8_t all = 1;
    // The counter is wider than the ids on purpose: with last at 0xFFFF a 16-bit counter would
    // wrap to 0 and the loop would never end. An id that cannot be set clears the result, but the
    // remaining ids are still tried.
    for (uint32_t id = first; id <= last; ++id)
        if (!msg_set_rt_mask(uint16_t(id), le32_get(masks + 4 * (id - first)), MSG_STREAM_ID, 1)) all = 0;
    // Called once after the loop, and also when some ids failed, since others may have changed.
    masks_changed();
    return all;
}

void set_all(uint32_t mask) {
    msg_set_all_rt_masks(mask, 0, MSG_STREAM_ID);
    masks_changed();
}

// ---- 31 ----------------------------------------------------------------

void *legacy(void *req, uint16_t len) {
    // The request is the command byte and a 16-bit level, which therefore starts at the odd offset
    // 1.
    if (len != 3) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len);
    static constexpr uint32_t kLevelMasks[] = {0x1F, 0x1E, 0x1C, 0x18, 0x10};
    const uint16_t level = le16_get(static_cast<uint8_t *>(req) + 1);
    msg_set_legacy_mode(1);
    // Each step up in level drops one more low bit: level 0 gives 0x1F, level 3 gives 0x18. Level
    // 5 and above index past the table, so they give 0, which turns all the masks off.
    set_all(level < 5 ? kLevelMasks[level] : 0);
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdLegacy, kLegacyLen));
    if (rsp == nullptr) return nullptr;
    // Byte 0 is spared because the command code went to diagpkt_alloc and is not written here.
    // After the two counters at offsets 3 and 7, bytes 11 to 86 stay zero.
    std::memset(rsp + 1, 0, kLegacyLen - 1);
    msg_stats_type s;
    msg_get_stats(&s);
    le32_put(rsp + 3, s.drop_126_total);
    le32_put(rsp + 7, s.total_126);
    return rsp;
}

// ---- 125 ---------------------------------------------------------------

void *ext_config(void *req, uint16_t len) {
    // Byte 1 selects the form. A form that succeeds breaks out of the switch to the common end,
    // which leaves the legacy mode; refusals and failed allocations return directly and keep the
    // mode as it was.
    const auto *r = static_cast<const uint8_t *>(req);
    if (len < 2) return bad_parm(req, len);
    uint8_t *rsp = nullptr;
    switch (r[1]) {
    case 1:
        if (len != 2) return bad_parm(req, len);
        rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdExtMsgConfig, 4 + ranges_size()));
        if (rsp == nullptr) return nullptr;
        rsp[1] = 1;
        rsp[2] = 1;
        rsp[3] = 0;
        put_ranges(rsp + 4);
        break;
    case 2:
    case 3: {
        if (len != 6) return bad_parm(req, len);
        const uint16_t first = le16_get(r + 2), last = le16_get(r + 4);
        if (!range_ok(first, last)) return bad_parm(req, len);
        // Ids 10 to 12 are three masks, so the response takes 8 + 4 * 3 = 20 bytes.
        rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdExtMsgConfig, 8 + 4 * (last - first + 1u)));
        if (rsp == nullptr) return nullptr;
        // Echoes the form and both ids, bytes 1 to 5; byte 6 then tells whether all the ids were
        // found.
        std::memcpy(rsp + 1, r + 1, 5);
        rsp[6] = put_masks(rsp + 8, r[1] == 2 ? MSG_MASKS_BUILD : MSG_MASKS_RT, first, last);
        rsp[7] = 0;
        break;
    }
    case 4: {
        if (len < 8) return bad_parm(req, len);
        const uint16_t first = le16_get(r + 2), last = le16_get(r + 4);
        // The length must match the range exactly, because set_masks reads one 32-bit mask per id
        // without a length of its own. Ids 5 to 6 need 8 + 4 * 2 = 16 bytes.
        if (!range_ok(first, last) || len != 8 + 4 * (last - first + 1u)) return bad_parm(req, len);
        // Allocated before the masks are set, so a failed allocation leaves them unchanged.
        rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdExtMsgConfig, len));
        if (rsp == nullptr) return nullptr;
        // The masks sent back are those of the request, not read back after setting; byte 6,
        // overwritten next, tells whether all were accepted.
        std::memcpy(rsp, r, len);
        rsp[6] = set_masks(r + 8, first, last);
        break;
    }
    case 5: {
        if (len != 8) return bad_parm(req, len);
        // Bytes 2 and 3 of the request are not looked at.
        const uint32_t mask = le32_get(r + 4);
        set_all(mask);
        rsp = static_cast<uint8_t *>(diagpkt_alloc(kCmdExtMsgConfig, 8));
        if (rsp == nullptr) return nullptr;
        rsp[1] = 5;
        rsp[2] = 1;
        rsp[3] = 0;
        le32_put(rsp + 4, mask);
        break;
    }
    default:
        return bad_parm(req, len);
    }
    msg_set_legacy_mode(0);
    return rsp;
}

// ---- subsystem 18 command 97 ------------------------------------------------

void *ext_config_with_id(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    if (len < kHdr + 2) return bad_parm(req, len);
    // Both types lead to the same masks: the type is checked and echoed, and does not select
    // anything. Forms 3 to 5 also carry an id in byte 6, which must be 1.
    const uint8_t type = r[4], sub = r[5];
    if (type != kIdStream && type != kIdPreset) return bad_parm(req, len);
    uint8_t *rsp = nullptr;
    // Fills the two bytes that all the forms echo, and returns false when there is no memory, so
    // each form can leave before touching rsp.
    auto alloc = [&](uint32_t n) {
        rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, 97, n));
        if (rsp) {
            rsp[4] = type;
            rsp[5] = sub;
        }
        return rsp != nullptr;
    };
    switch (sub) {
    case 1:
        if (len != 6) return bad_parm(req, len);
        if (!alloc(8 + ranges_size())) return nullptr;
        rsp[6] = 1;
        rsp[7] = 0;
        put_ranges(rsp + 8);
        break;
    case 2: {
        if (len != 10) return bad_parm(req, len);
        const uint16_t first = le16_get(r + 6), last = le16_get(r + 8);
        if (!range_ok(first, last)) return bad_parm(req, len);
        if (!alloc(12 + 4 * (last - first + 1u))) return nullptr;
        // Without an id byte the range sits at offset 6 and the result at 10; in form 3 the id and
        // result come first and the range moves to 8. The masks start at 12 in both.
        le16_put(rsp + 6, first);
        le16_put(rsp + 8, last);
        rsp[10] = put_masks(rsp + 12, MSG_MASKS_BUILD, first, last);
        rsp[11] = 0;
        break;
    }
    case 3: {
        if (len != 12 || r[6] != 1) return bad_parm(req, len);
        const uint16_t first = le16_get(r + 8), last = le16_get(r + 10);
        if (!range_ok(first, last)) return bad_parm(req, len);
        if (!alloc(12 + 4 * (last - first + 1u))) return nullptr;
        rsp[6] = 1;
        le16_put(rsp + 8, first);
        le16_put(rsp + 10, last);
        rsp[7] = put_masks(rsp + 12, MSG_MASKS_RT, first, last);
        break;
    }
    case 4: {
        if (len < 12 || r[6] != 1) return bad_parm(req, len);
        const uint16_t first = le16_get(r + 8), last = le16_get(r + 10);
        if (!range_ok(first, last) || len != 12 + 4 * (last - first + 1u)) return bad_parm(req, len);
        // As in command 125, the allocation comes before the change, so no mask is set without a
        // response to report it.
        if (!alloc(len)) return nullptr;
        std::memcpy(rsp, r, len);
        rsp[7] = set_masks(r + 12, first, last);
        break;
    }
    case 5: {
        if (len != 12 || r[6] != 1) return bad_parm(req, len);
        const uint32_t mask = le32_get(r + 8);
        set_all(mask);
        if (!alloc(12)) return nullptr;
        rsp[6] = 1;
        rsp[7] = 1;
        le32_put(rsp + 8, mask);
        break;
    }
    default:
        return bad_parm(req, len);
    }
    msg_set_legacy_mode(0);
    return rsp;
}

// ---- subsystem 18 commands 520 and 522 ------------------------------------

void *static_ranges(void *req, uint16_t len) {
    if (len != kHdr) return bad_parm(req, len);
    const auto *r = static_cast<const uint8_t *>(req);
    // One handler serves several command codes, so the response takes its code from the request.
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, le16_get(r + 2),
                                                            kHdr + 8 + 4 * MSG_SSID_RANGE_COUNT));
    if (rsp == nullptr) return nullptr;
    le32_put(rsp + 4, 0);
    le32_put(rsp + 8, MSG_SSID_RANGE_COUNT);
    // These come from the fixed msg_ssid_ranges array, not from the build table that put_ranges
    // walks.
    for (uint32_t i = 0; i < MSG_SSID_RANGE_COUNT; ++i) {
        le16_put(rsp + 12 + 4 * i, msg_ssid_ranges[i].first);
        le16_put(rsp + 14 + 4 * i, msg_ssid_ranges[i].last);
    }
    return rsp;
}

void *processor_masks(void *req, uint16_t len) {
    const auto *r = static_cast<const uint8_t *>(req);
    // Read before the length is checked, so shorter requests get zeros instead of a read past
    // their end. Byte 8 is tested after the exact length has been established.
    const uint16_t first = len >= 8 ? le16_get(r + 4) : 0, last = len >= 8 ? le16_get(r + 6) : 0;
    if (len != kHdr + 5 || r[8] != 1 || !range_ok(first, last)) {
        MSG_LOG(MSG_LVL_HIGH, "masks request of %u bytes refused", len);
        return bad_parm(req, len);
    }
    auto *rsp = static_cast<uint8_t *>(
        diagpkt_subsys_alloc(kSsidDiag, le16_get(r + 2), kHdr + 7 + 4 * (last - first + 1u)));
    if (rsp == nullptr) return nullptr;
    le16_put(rsp + 4, first);
    le16_put(rsp + 6, last);
    rsp[8] = 1;
    // The result is at offset 9 and a zero at 10, so the masks begin at 11, matching the kHdr + 7
    // of the allocation.
    rsp[9] = put_masks(rsp + 11, MSG_MASKS_RT, first, last);
    rsp[10] = 0;
    return rsp;
}

using Entry = diagpkt_user_table_entry_type;
using Table = diagpkt_user_table_type;

const Entry kPlain[] = {{kCmdLegacy, kCmdLegacy, legacy, 0}, {kCmdExtMsgConfig, kCmdExtMsgConfig, ext_config, 0}};
const Entry kWithId[] = {{97, 97, ext_config_with_id, 0}};
const Entry kPerProcessor[] = {
    {520, 520, processor_masks, 0},   {522, 522, static_ranges, 0},   {2054, 2054, processor_masks, 0},
    {2056, 2056, static_ranges, 0},   {3591, 3591, processor_masks, 0}, {3593, 3593, static_ranges, 0},
    {5138, 5138, processor_masks, 0}, {5140, 5140, static_ranges, 0},
};

// The fourth value of each row is the length of its entry array, written by hand: adding an entry
// means raising it too.
Table g_tables[] = {
    {0, 255, DIAGPKT_NO_SUBSYS, 2, DIAGPKT_PROC_FWD, 0, DIAGPKT_NOT_MODULE, kPlain},
    {0, 255, kSsidDiag, 1, DIAGPKT_PROC_FWD, 0, DIAGPKT_NOT_MODULE, kWithId},
    {0, 255, kSsidDiag, 8, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kPerProcessor},
};

}  // namespace

void msg_tables_register() {
    // Passes the address of a static table, which stays valid after this function returns.
    for (Table &t : g_tables) diagpkt_tbl_reg(&t);
}

}  // namespace diag_internal
