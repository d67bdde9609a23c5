// The service's own commands: version packets, download mode, counters and
// state, transmit settings, stream selection, the delayed-response test and
// the table report. Every subsystem request starts with {75, subsystem,
// 16-bit command} and every response with the request's header.
#include <cstring>

#include "busywait.h"
#include "byteorder.h"
#include "chipinfo.h"
#include "dal.h"
#include "devcfg.h"
#include "diag_internal.h"
#include "event.h"
#include "scm.h"

namespace diag_internal {
namespace {

// Answers the host's requests about the service itself: versions, counters, state, settings,
// streams and delayed-response tests. The tables near the end map command ranges to handlers, and
// builtin_tables_register hands them to the packet layer. A handler gets the request and its
// length and returns a response it has not committed, or an error response; those that send for
// themselves commit and return nullptr. header_response repeats the request's subsystem and
// command, so one handler can serve several codes and tell them apart by bytes 2 and 3.
constexpr uint16_t kSsidTest = 50;
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr uint32_t kHdrV2 = sizeof(diagpkt_subsys_hdr_v2_type);
constexpr uint32_t kVersionLen = 55;
constexpr uint8_t kMobileModel = 255;
// Small enough that adding it to kMoreToCome cannot carry out of 16 bits: 0x8000 + 4095 is 0x8FFF.
constexpr uint16_t kMaxDelayedCount = 4095;
constexpr uint16_t kMoreToCome = 0x8000;
constexpr uint32_t kDloadFlushMs = 400;

// Forwarding-path values that the transports keep.
struct Settings {
    uint8_t fwd_values[2];
};
// Both values are zero until the first fwd_settings request, and at least 5 from then on.
Settings g_set;

// Reads bytes 1 to 3 without a length check, so the request must hold at least four bytes. A
// request {75, 18, 43, 0} gives a response for subsystem 18, command 43. The body, if length
// leaves room for one, starts at byte 4 and is the caller's to fill.
void *header_response(const void *req, uint32_t length) {
    const auto *r = static_cast<const uint8_t *>(req);
    return diagpkt_subsys_alloc(r[1], le16_get(r + 2), length);
}

void *bad_length(void *req, uint16_t len) { return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, len); }
void *bad_parm(void *req, uint16_t len) { return diagpkt_err_rsp(DIAG_BAD_PARM_F, req, len); }

// ---- subsystem 18 ----------------------------------------------------------

void *drain_now(void *req, uint16_t len) {
    if (len != kHdr) return bad_length(req, len);
    // A missing port or a port without tx_ready counts as ready; only a port that says it is not
    // ready holds the drain back.
    if (!g.port || !g.port->tx_ready || g.port->tx_ready()) diag_signal_drain();
    return header_response(req, kHdr);
}

void *commit_threshold(void *req, uint16_t len) {
    if (len != kHdr + 4) return bad_length(req, len);
    // The value works as a switch and not as a size: 7 selects DIAGBUF_COMMIT_THRESHOLD just as 1
    // does, and 0 sets the threshold to 0.
    diagbuf_set_commit_threshold(le32_get(static_cast<uint8_t *>(req) + 4) ? DIAGBUF_COMMIT_THRESHOLD : 0);
    return header_response(req, kHdr);
}

void *hdlc_toggle(void *req, uint16_t len) {
    if (len != kHdr + 4) return bad_length(req, len);
    // The byte means off: 0 turns HDLC on, and other values turn it off. Four body bytes are
    // required though only the first is read.
    const uint8_t off = static_cast<uint8_t *>(req)[4];
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 1));
    if (rsp) rsp[4] = off;
    // The response still leaves in the form in force when it was asked.
    diagbuf_set_hdlc_on(off == 0);
    return rsp;
}

void *nonhdlc_switch(void *req, uint16_t len) {
    if (len != kHdr + 1) return bad_length(req, len);
    const uint8_t on = static_cast<uint8_t *>(req)[4];
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 2));
    // Checked before anything is armed, so a switch the host gets no answer for does not take
    // place.
    if (rsp == nullptr) return nullptr;
    rsp[4] = on;
    rsp[5] = 0;
    // Only the value 1 arms the switch; other values are just echoed.
    if (on == 1) {
        diagbuf_arm_nonhdlc_switch();
        osal_reset_timer(&g.nonhdlc_timer);
    }
    return rsp;
}

void *buffer_size(void *req, uint16_t) {
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 4));
    // A fixed answer of 16384, not read from the ring.
    if (rsp) le32_put(rsp + 4, 0x4000);
    return rsp;
}

void *echo_with_time(void *req, uint16_t len) {
    if (len < kHdr) return bad_length(req, len);
    // The size is 4 header bytes, 8 of time, len - 4 echoed bytes and a closing zero, which makes
    // len + 9. A request of 6 bytes gives 15: the echo lies at 12 and 13, the zero at 14.
    auto *rsp = static_cast<uint8_t *>(header_response(req, uint32_t(len) + 9));
    if (rsp == nullptr) return nullptr;
    le64_put(rsp + 4, msg_timestamp());
    std::memcpy(rsp + 12, static_cast<uint8_t *>(req) + kHdr, len - kHdr);
    rsp[len + 8] = 0;
    return rsp;
}

void *counters(void *req, uint16_t len) {
    if (len != kHdr) return bad_length(req, len);
    const uint16_t cmd = le16_get(static_cast<uint8_t *>(req) + 2);
    diagbuf_stats_type s;
    diagpkt_stats_type p;
    uint32_t ev_alloc = 0, ev_lost = 0;
    // Resets come before the counters are read, so 43, 45, 47 and 70 answer with the value after
    // the reset, while their neighbours 44, 46, 48 and 71 read the same counter untouched.
    switch (cmd) {
    case 43: diagbuf_reset_kind_stats(DIAGBUF_KIND_LOG); break;
    case 45: event_reset_counts(); break;
    case 47: diagbuf_reset_kind_stats(DIAGBUF_KIND_MSG); break;
    case 70: diagpkt_reset_stats(); break;
    default: break;
    }
    diagbuf_get_stats(&s);
    diagpkt_get_stats(&p);
    event_get_counts(&ev_alloc, &ev_lost);
    uint32_t value = 0;
    switch (cmd) {
    case 43: case 44: value = s.log_alloc_fail; break;
    case 45: case 46: value = ev_lost; break;
    case 47: case 48: value = s.msg_alloc_fail; break;
    case 49: value = s.log_alloc_ok; break;
    case 50: value = ev_alloc; break;
    case 51: value = s.msg_alloc_ok; break;
    case 70: case 71: value = p.delayed_fail; break;
    case 72: value = p.delayed_alloc; break;
    default: break;
    }
    // The loss rate in percent, in one byte instead of four. With 5 failures and 15 successes it
    // is 500 / 20 = 25; with no allocations at all it is 0.
    if (cmd == 535) {
        const uint64_t failed = uint64_t(s.log_alloc_fail) + s.msg_alloc_fail;
        const uint64_t all = failed + s.log_alloc_ok + s.msg_alloc_ok;
        const uint64_t rate = all ? failed * 100 / all : 0;
        auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 1));
        if (rsp) rsp[4] = uint8_t(rate > 255 ? 255 : rate);
        return rsp;
    }
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 4));
    if (rsp) le32_put(rsp + 4, value);
    return rsp;
}

void *forward_counters(void *req, uint16_t len) {
    if (len != kHdr) return bad_length(req, len);
    const uint16_t cmd = le16_get(static_cast<uint8_t *>(req) + 2);
    // As in counters, the reset comes first, so 515 reports what has been counted since.
    if (cmd == 515) diagbuf_reset_tx_stats();
    uint32_t a = 0, b = 0;   // the forwarding path's own counters: its transports'
    // Commands 512 and 513 skip this and answer with two zeros.
    if (cmd == 514 || cmd == 515) {
        diagbuf_stats_type s;
        diagbuf_get_stats(&s);
        a = s.tx_items_taken;
        b = s.tx_items_filled;
    }
    // One byte and two words after the header make 13 bytes. The words start at the odd offsets 5
    // and 9, so they are written with le32_put and not through a word pointer.
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 9));
    if (rsp == nullptr) return nullptr;
    rsp[4] = 1;
    le32_put(rsp + 5, a);
    le32_put(rsp + 9, b);
    return rsp;
}

void *service_state(void *req, uint16_t len) {
    if (len != kHdr) return bad_length(req, len);
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 12));
    if (rsp == nullptr) return nullptr;
    le32_put(rsp + 4, diag_activity_votes());
    le32_put(rsp + 8, diag_connection());
    le32_put(rsp + 12, uint32_t(diag_is_busy()));
    return rsp;
}

void *set_stream(void *req, uint16_t len) {
    // A wrong length is answered with the bad-parameter code here and in get_stream, unlike in the
    // other handlers.
    if (len != kHdr + 1) return bad_parm(req, len);
    const uint8_t stream = static_cast<uint8_t *>(req)[4];
    // Done before the response is built, since the response carries the result.
    const int result = diag_set_stream(stream);
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 2));
    if (rsp == nullptr) return nullptr;
    rsp[4] = stream;
    rsp[5] = uint8_t(result);
    return rsp;
}

void *get_stream(void *req, uint16_t len) {
    if (len != kHdr) return bad_parm(req, len);
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 1));
    if (rsp) rsp[4] = diag_get_stream();
    return rsp;
}

void *fwd_settings(void *req, uint16_t len) {
    if (len != kHdr + 2) return bad_length(req, len);
    const auto *r = static_cast<uint8_t *>(req);
    // Values below 5 are raised to 5, so a request with 3 and 20 stores 5 and 20. The response
    // returns the stored pair, which shows the host what was changed.
    for (int i = 0; i < 2; ++i) g_set.fwd_values[i] = r[4 + i] < 5 ? 5 : r[4 + i];
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 2));
    if (rsp) std::memcpy(rsp + 4, g_set.fwd_values, 2);
    return rsp;
}

// ---- version 2: delayed responses -----------------------------------------

// An immediate response (count 0x8000: more follow), then count delayed
// responses under its id, the last with the plain count.
void *delayed_test(void *req, uint16_t len) {
    if (len < kHdrV2 + 2) return bad_length(req, len);
    const uint16_t count = le16_get(static_cast<uint8_t *>(req) + kHdrV2);
    // Zero is refused because the series needs a last response to carry the plain count.
    if (count == 0 || count > kMaxDelayedCount) return bad_parm(req, len);
    auto *now = static_cast<diagpkt_subsys_hdr_v2_type *>(
        diagpkt_subsys_alloc_v2(kSsidDiag, 533, kHdrV2));
    if (now == nullptr) return nullptr;
    now->rsp_cnt = kMoreToCome;
    // Read before the commit, which gives the packet away; the delayed responses need the id to be
    // matched to this one.
    const uint16_t id = now->delayed_rsp_id;
    diagpkt_commit(now);
    for (uint16_t i = 1; i <= count; ++i) {
        auto *later = static_cast<diagpkt_subsys_hdr_v2_type *>(
            diagpkt_subsys_alloc_v2_delay(kSsidDiag, 533, id, kHdrV2));
        if (later == nullptr) break;
        // For a count of 3 the host sees 0x8000 at once, then 0x8001, 0x8002 and finally 3.
        later->rsp_cnt = i < count ? uint16_t(kMoreToCome + i) : count;
        diagpkt_delay_commit(later);
    }
    // Everything has been committed above, so the caller gets nothing to send.
    return nullptr;
}

void *table_report(void *req, uint16_t len) {
    if (len != kHdrV2 + 1) return bad_length(req, len);
    const uint8_t selector = static_cast<uint8_t *>(req)[kHdrV2];
    auto *now = static_cast<uint8_t *>(diagpkt_subsys_alloc_v2(kSsidDiag, 518, kHdrV2 + 5));
    if (now == nullptr) return nullptr;
    // The id is taken while the packet is still held, because the report needs it after the
    // commit.
    const uint16_t id = diagpkt_subsys_get_delayed_rsp_id(now);
    const uint32_t tables = diagpkt_count_tables(selector);
    now[kHdrV2] = selector;
    le32_put(now + kHdrV2 + 1, tables);
    // The report follows under the same id.
    if (tables != 0) diagpkt_subsys_set_rsp_cnt(now, kMoreToCome);
    diagpkt_commit(now);
    // Starts only after the commit, so the immediate response with the table count is queued ahead
    // of the report. With no matching tables that response stands alone, without the more-to-come
    // mark.
    if (tables != 0) diagpkt_report_tables(selector, id);
    return nullptr;
}

// ---- subsystem 50 ----------------------------------------------------------

void *test_time(void *req, uint16_t) {
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 8));
    if (rsp) le64_put(rsp + 4, msg_timestamp());
    return rsp;
}

void *test_wrap_mode(void *req, uint16_t) {
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 4));
    if (rsp == nullptr) return nullptr;
    le16_put(rsp + 4, diagpkt_delayed_wrap_mode());
    le16_put(rsp + 6, 0);
    return rsp;
}

void *test_wrap_on(void *req, uint16_t) {
    // The mode is switched on before the count is read, and it stays on after the response.
    diagpkt_set_delayed_wrap_mode(1);
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 4));
    if (rsp) le32_put(rsp + 4, diagpkt_delayed_wrap_count());
    return rsp;
}

void *test_zeros(void *req, uint16_t) {
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 12));
    if (rsp) std::memset(rsp + 4, 0, 12);
    return rsp;
}

// The zero defaults are what the handlers send when the chip driver cannot be attached; they do
// not fail for it.
struct ChipValues {
    uint32_t version = 0;       // 16-bit: major in the high byte, minor in the low
    uint32_t full_version = 0;  // as the driver gives it: major << 16 | minor
    uint32_t family = 0;
    uint32_t id = 0;
};

ChipValues chip_values() {
    ChipValues v;
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != 0 || h == nullptr) return v;
    chipinfo_get_chip_version(h, &v.full_version);
    // Keeps the low byte of each half: 0x00020001 becomes 0x0201.
    v.version = ((v.full_version >> 16) & 0xFF) << 8 | (v.full_version & 0xFF);
    chipinfo_get_chip_family(h, &v.family);
    chipinfo_get_chip_id(h, &v.id);
    dal_device_detach(h);
    return v;
}

void *test_chip(void *req, uint16_t len) {
    if (len != kHdr) return bad_length(req, len);
    const ChipValues c = chip_values();
    auto *rsp = static_cast<uint8_t *>(header_response(req, kHdr + 12));
    if (rsp == nullptr) return nullptr;
    rsp[4] = 2;
    rsp[5] = rsp[6] = rsp[7] = 0;
    le32_put(rsp + 8, c.full_version);
    le32_put(rsp + 12, c.id);
    return rsp;
}

// ---- plain commands --------------------------------------------------------

void copy_text(uint8_t *dst, const char *src, size_t n) {
    const size_t len = strnlen(src, n);
    std::memcpy(dst, src, len);
    std::memset(dst + len, 0, n - len);
}

void *version(void *req, uint16_t len) {
    if (len != 1) return bad_length(req, len);
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(0, kVersionLen));
    if (rsp == nullptr) return nullptr;
    const ChipValues c = chip_values();
    // __DATE__ has 11 characters and __TIME__ has 8, so these fields are filled to the end without
    // a terminator. The text runs from byte 1 to byte 46, and each offset is the one before plus
    // its width.
    copy_text(rsp + 1, __DATE__, 11);
    copy_text(rsp + 12, __TIME__, 8);
    copy_text(rsp + 20, __DATE__, 11);   // released as built
    copy_text(rsp + 31, __TIME__, 8);
    copy_text(rsp + 39, ZV_IMAGE_VERSION, 8);
    rsp[47] = 0;
    rsp[48] = 0;
    rsp[49] = kMobileModel;
    le16_put(rsp + 50, 0);
    rsp[52] = 0;
    // High byte first, unlike the le16 fields: version 0x0201 puts 2 here and 1 in the next byte.
    rsp[53] = uint8_t(c.version >> 8);
    rsp[54] = uint8_t(c.version);
    return rsp;
}

// Chip id 25 gives 4070; an id that is not listed gives 0, which ext_build_id sends as it is.
uint32_t mobile_model(uint32_t chip_id) {
    static constexpr uint32_t kModels[][2] = {{18, 4061}, {22, 4064}, {25, 4070}, {26, 4079},
                                              {30, 4081}, {32, 4083}, {34, 4072}};
    for (const auto &m : kModels)
        if (m[0] == chip_id) return m[1];
    return 0;
}

void *ext_build_id(void *req, uint16_t len) {
    if (len != 1) return bad_length(req, len);
    const ChipValues c = chip_values();
    auto *rsp = static_cast<uint8_t *>(diagpkt_alloc(124, 14));
    if (rsp == nullptr) return nullptr;
    rsp[1] = 1;
    rsp[2] = rsp[3] = 0;
    le32_put(rsp + 4, ((c.version & 0xFFFF) << 4) | (c.family & 0xFF));
    le32_put(rsp + 8, mobile_model(c.id));
    rsp[12] = 0;   // empty build id
    rsp[13] = 0;   // empty model name
    return rsp;
}

void *download_mode(void *req, uint16_t len) {
    if (len != 1) return bad_length(req, len);
    void *rsp = diagpkt_alloc(58, 1);
    if (rsp == nullptr) return nullptr;
    // Committed here and not by the caller, because the function does not get back to it.
    diagpkt_commit(rsp);
    // The answer and everything logged before leave first.
    diagbuf_flush(kDloadFlushMs);
    // About one second of busy waiting. The flush ends when the port has taken the data, so this
    // leaves the line time to send it.
    for (int i = 0; i < 1000; ++i) busywait_us(1000);
    // Must not come back, since no value is returned after it.
    dload_enter_and_reset();
}

// ---- the tables ------------------------------------------------------------

using Entry = diagpkt_user_table_entry_type;
using Table = diagpkt_user_table_type;

const Entry kSubsysFwd[] = {{93, 93, drain_now, 0}, {94, 94, commit_threshold, 0}, {95, 95, hdlc_toggle, 0}};
// Both ends of a range belong to it, so {43, 51} sends nine codes to counters. A code added to a
// range also needs a case in its handler: counters would answer 0 for one it does not know.
const Entry kSubsysLocal[] = {
    {6, 6, stress_test, 0},
    {40, 40, echo_with_time, 0},
    {43, 51, counters, 0},
    {70, 72, counters, 0},
    {512, 513, forward_counters, 0},
    {514, 515, forward_counters, 0},
    {516, 516, service_state, 0},
    {524, 524, set_stream, 0},
    {525, 525, get_stream, 0},
    {534, 534, fwd_settings, 0},
    {535, 535, counters, 0},
    {536, 536, nonhdlc_switch, 0},
};
const Entry kSubsysBufferSize[] = {{85, 85, buffer_size, 0}};
const Entry kTableReport[] = {{518, 518, table_report, 0}};
const Entry kDelayedTest[] = {{533, 533, delayed_test, 0}};
const Entry kPlain[] = {{0, 0, version, 0}, {124, 124, ext_build_id, 0}, {58, 58, download_mode, 0}};
const Entry kTestChip[] = {{6, 6, test_chip, 0}};
const Entry kTest[] = {{0, 0, test_time, 0}, {1, 1, test_wrap_mode, 0}, {2, 2, test_wrap_on, 0},
                       {3, 3, test_zeros, 0}};

// N is deduced from the array, so the entry count follows when an entry is added.
template <size_t N>
constexpr Table table(uint16_t delay, uint16_t cmd, uint16_t subsys, uint16_t proc,
                      const Entry (&e)[N]) {
    return {delay, cmd, subsys, uint16_t(N), proc, 0, DIAGPKT_NOT_MODULE, e};
}

// The packet layer is given pointers to these tables, so they have static storage and are not
// const. The two with a first argument of 1 belong to the handlers that send delayed responses.
Table g_tables[] = {
    table(0, 255, kSsidDiag, DIAGPKT_PROC_FWD, kSubsysFwd),
    table(0, 255, kSsidDiag, DIAGPKT_PROC_LOCAL, kSubsysLocal),
    table(0, 255, kSsidDiag, DIAGPKT_PROC_LOCAL, kSubsysBufferSize),
    table(1, DIAGPKT_SUBSYS_CMD_V2, kSsidDiag, DIAGPKT_PROC_UNSET, kTableReport),
    table(1, DIAGPKT_SUBSYS_CMD_V2, kSsidDiag, DIAGPKT_PROC_LOCAL, kDelayedTest),
    table(0, 255, DIAGPKT_NO_SUBSYS, DIAGPKT_PROC_LOCAL, kPlain),
    table(0, 255, kSsidTest, DIAGPKT_PROC_LOCAL, kTestChip),
    table(0, 255, kSsidTest, DIAGPKT_PROC_LOCAL, kTest),
};

}  // namespace

void builtin_tables_register() {
    for (Table &t : g_tables) {
        // Only the kTableReport table has its processor unset, and it takes the local registration
        // instead.
        if (t.proc_id == DIAGPKT_PROC_UNSET) diagpkt_tbl_reg_local(&t);
        else diagpkt_tbl_reg(&t);
    }
}

}  // namespace diag_internal

using namespace diag_internal;

extern "C" {

// Gives a command a code of its own per image, by putting the image id above the low byte. If the
// id cannot be read, the entry is left wholly as it was, handler included.
void tms_diag_make_entry(diagpkt_user_table_entry_type *entry, uint16_t command,
                         diagpkt_cmd_handler handler) {
    if (entry == nullptr) return;
    dal_prop_handle h{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle_str(DIAG_SETTINGS_DEVICE, &h) != 0 ||
        dal_sys_get_property_value(&h, "image_id", 0, &v) != 0 || v.kind != DAL_PROP_TYPE_NUMBER) {
        MSG_LOG(MSG_LVL_ERROR, "no image id: command %u keeps its codes", command);
        return;
    }
    // Image id 2 and command 5 give 2 * 256 + 5 = 517. Commands must stay below 256, or they run
    // into the id's part.
    const uint16_t code = uint16_t(v.val.number * 256u + command);
    entry->cmd_code_lo = code;
    entry->cmd_code_hi = code;
    entry->func_ptr = handler;
}

void *tms_diag_send_ack(const void *request, uint16_t length) {
    // The least length that header_response can read.
    if (request == nullptr || length < kHdr) return nullptr;
    return header_response(request, kHdr);
}

int diagdiag_stub(void) { return 0; }

}  // extern "C"
