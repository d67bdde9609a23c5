// The trace hardware's diagnostic commands: subsystem 90, codes 256..260,
// 304..327 and 510..511; and the trace component's test dispatch.
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "debug_agent.h"
#include "diagpkt.h"
#include "tracer.h"
#include "zvdss_control.h"
#include "zvdss_drivers.h"

namespace {

constexpr uint8_t kSubsys = 90;
constexpr uint32_t kReadMax = 4000;
// Whole packet of a trace read: 12 bytes of header, sub-command, status and count, then up to 4000
// data bytes, which leaves the last 8 at zero.
constexpr uint32_t kReadResponse = 4020;

// length counts the bytes after the 4-byte subsystem header, so a payload starts at offset 4. The
// result may be null; callers then send nothing.
uint8_t *respond(const void *req, uint32_t length) {
    return static_cast<uint8_t *>(diagpkt_subsys_alloc(kSubsys, diagpkt_subsys_get_cmd_code(req), 4 + length));
}

// Commits the answer itself and returns null, whereas error packets from diagpkt_err_rsp are
// handed back to the caller. The status is cut to 8 bits, so -1 goes out as 0xFF.
void *status_byte(const void *req, int status) {
    uint8_t *r = respond(req, 1);
    if (r != nullptr) {
        r[4] = uint8_t(status);
        diagpkt_commit(r);
    }
    return nullptr;
}

// Answer of the commands that carry a sub-command: its number at offset 4 and a 16-bit status at
// 6, where -1 goes out as 0xFFFF.
void *sub_status(const void *req, uint16_t sub, int status) {
    uint8_t *r = respond(req, 4);
    if (r != nullptr) {
        le16_put(r + 4, sub);
        le16_put(r + 6, uint16_t(status));
        diagpkt_commit(r);
    }
    return nullptr;
}

// A CTI name of 64 bytes at offset 4, its last byte forced to 0.
void cti_name(const uint8_t *req, char name[ZVDSS_CTI_NAME_LEN]) {
    memcpy(name, req + 4, ZVDSS_CTI_NAME_LEN);
    name[ZVDSS_CTI_NAME_LEN - 1] = '\0';
}

// ---- table A -----------------------------------------------------------------------

void *zvdss_diag_handler_a(void *request, uint16_t length) {
    const auto *req = static_cast<const uint8_t *>(request);
    if (length < 4) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    // The low byte of the code picks the command: 256 gives 0, the state query, and 260 gives 4.
    const uint8_t low = uint8_t(diagpkt_subsys_get_cmd_code(req));
    if (low > 4) return diagpkt_err_rsp(DIAG_BAD_CMD_F, request, length);
    if (low == 0) {
        uint8_t sink = 0, stm = 0, hwevent = 0;
        // If the sink cannot be read, the other two are not asked for and the answer carries three
        // zeros; it has no status field.
        if (zvdss_sink_get(&sink) == ZVDSS_SUCCESS) {
            zvdss_stm_get(&stm);
            zvdss_hwevent_get(&hwevent);
        }
        uint8_t *r = respond(req, 3);
        if (r == nullptr) return nullptr;
        r[4] = sink;
        r[5] = stm;
        r[6] = hwevent;
        diagpkt_commit(r);
        return nullptr;
    }
    // The set commands need one argument byte, at offset 4, which the query above does without.
    if (length < 5) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    switch (low) {
    case 1: return status_byte(req, zvdss_sink_set(req[4]));
    case 2: return status_byte(req, zvdss_etm_set(req[4]));
    case 3: return status_byte(req, zvdss_stm_set(req[4]));
    default: return status_byte(req, zvdss_hwevent_set(req[4]));
    }
}

// ---- table B: code 304 -------------------------------------------------------------

void *tmc_command(const uint8_t *req, uint16_t length) {
    if (length < 6) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    const uint16_t sub = le16_get(req + 4);
    // Smallest request length for each sub-command, with slot 0 as filler. Sub-command 2 reads a
    // 32-bit size at 12 and so needs 16 bytes; 4 and 5 read theirs at 8 and need 12.
    static constexpr uint16_t kMin[] = {0, 9, 16, 9, 12, 12};
    if (sub == 0 || sub > 5) return diagpkt_err_rsp(1, req, length);
    if (length < kMin[sub]) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    // The control mutex for the whole command.
    const int held = zvdss_control_lock();
    // The failed lock has already released the mutex, so there is no unlock on this path.
    if (held != ZVDSS_SUCCESS) return diagpkt_err_rsp(uint8_t(held), req, length);
    int status = ZVDSS_SUCCESS;
    switch (sub) {
    case 1: status = zvdss_tmc_flush_locked(); break;
    case 2: {
        uint32_t want = le32_get(req + 12);
        // A larger request is shortened, not refused; the count in the answer tells how much was
        // read.
        if (want > kReadMax) want = kReadMax;
        // respond adds the 4-byte header again, hence the subtraction.
        uint8_t *r = respond(req, kReadResponse - 4);
        if (r == nullptr) break;
        memset(r + 4, 0, kReadResponse - 4);
        uint32_t count = 0;
        status = zvdss_tmc_read_locked(r + 12, want, &count);
        le16_put(r + 4, sub);
        le16_put(r + 6, uint16_t(status));
        le32_put(r + 8, count);
        // This path has its own answer and returns early, so it must release the mutex itself; the
        // others reach the unlock below the switch.
        zvdss_control_unlock();
        diagpkt_commit(r);
        return nullptr;
    }
    case 3: status = zvdss_sink_restart_locked(); break;
    case 4: status = zvdss_usb_block_size_set_locked(le32_get(req + 8)); break;
    case 5: status = zvdss_usb_bandwidth_set_locked(le32_get(req + 8)); break;
    }
    zvdss_control_unlock();
    return sub_status(req, sub, status);
}

// ---- table B: codes 326 and 327 ---------------------------------------------------

// {sub-command, status, value}: a read answers its 32-bit value.
void *sub_value(const void *req, uint16_t sub, int status, uint32_t value) {
    uint8_t *r = respond(req, 8);
    if (r != nullptr) {
        le16_put(r + 4, sub);
        le16_put(r + 6, uint16_t(status));
        le32_put(r + 8, value);
        diagpkt_commit(r);
    }
    return nullptr;
}

// The monitor at byte 8: sub-commands 1..9.
void *tpdm_command(const uint8_t *req, uint16_t length) {
    if (length < 6) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    const uint16_t sub = le16_get(req + 4);
    // Smallest lengths by sub-command, matching the last byte each one reads: number 2 uses byte
    // 10 and needs 11, number 5 uses byte 11 and needs 12, and those with a 32-bit value at 12
    // need 16.
    static constexpr uint16_t kMin[] = {0, 10, 11, 10, 16, 12, 10, 16, 10, 16};
    if (sub == 0 || sub > 9) return diagpkt_err_rsp(1, req, length);
    if (length < kMin[sub]) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    const char *name = zvdss_tpdm_name(req[8]);
    // An unknown monitor is answered with status 0xFFFF, without going to the control layer.
    if (name == nullptr) return sub_status(req, sub, -1);
    const uint8_t kind = req[9];
    // Shorter requests are valid for the sub-commands that take no value, so the bytes at 12 are
    // read only when they are there.
    const uint32_t value = length >= 16 ? le32_get(req + 12) : 0;
    int status = -1;
    uint32_t out = 0;
    int r = ZVDSS_SUCCESS;
    switch (sub) {
    case 1: r = zvdss_tpdm_port_set(name, kind, &status); break;
    case 2: r = zvdss_tpdm_dataset_set(name, kind, req[10], &status); break;
    case 3: r = zvdss_tpdm_reg_read(name, kind, le16_get(req + 6), &out, &status); break;
    case 4: r = zvdss_tpdm_reg_write(name, kind, le16_get(req + 6), value, &status); break;
    case 5: r = zvdss_tpdm_bits_set(name, kind, req[10], req[11], &status); break;
    case 6: r = zvdss_tpdm_flag_get(name, kind, &out, &status); break;
    case 7: r = zvdss_tpdm_flag_set(name, kind, value, &status); break;
    case 8: r = zvdss_tpdm_param_get(name, kind, &out, &status); break;
    case 9: r = zvdss_tpdm_param_set(name, kind, value, &status); break;
    }
    // Two levels of failure: a control layer that is not ready gives an error packet, while a
    // driver's refusal travels in the status field of a normal answer.
    if (r != ZVDSS_SUCCESS) return diagpkt_err_rsp(uint8_t(r), req, length);
    if (sub == 3 || sub == 6 || sub == 8) return sub_value(req, sub, status, out);
    return sub_status(req, sub, status);
}

// The aggregator at byte 8: sub-command 1 sets a parameter.
void *tpda_command(const uint8_t *req, uint16_t length) {
    if (length < 6) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    const uint16_t sub = le16_get(req + 4);
    if (sub != 1) return diagpkt_err_rsp(1, req, length);
    if (length < 16) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    const char *name = zvdss_tpda_name(req[8]);
    if (name == nullptr) return sub_status(req, sub, -1);
    int status = -1;
    const int r = zvdss_tpda_param_set(name, req[9], le32_get(req + 12), &status);
    if (r != ZVDSS_SUCCESS) return diagpkt_err_rsp(uint8_t(r), req, length);
    return sub_status(req, sub, status);
}

// ---- table B: code 511 -------------------------------------------------------------

tracer_client_handle g_test_client;

void *test_command(const uint8_t *req, uint16_t length) {
    if (length < 5) return diagpkt_err_rsp(DIAG_BAD_LEN_F, req, length);
    const uint8_t sub = req[4];
    switch (sub) {
    case 1: {
        if (length < 6) return sub_status(req, sub, 7);
        int status = 0;
        // The client is registered by the first test and kept for later ones. A failed
        // registration sets the status, which also keeps the loop below from running.
        if (g_test_client == nullptr && tracer_client_register(&g_test_client, 1, 1) != 0) status = 1;
        // Byte 5 is the number of messages. The first failed write ends the loop, and 0 only makes
        // sure the client is registered.
        for (uint32_t i = 0; status == 0 && i < req[5]; ++i)
            if (tracer_data_write(g_test_client, 3, 0, "ZVDSS tracer test data %d", int(i)) != 0) status = 1;
        return sub_status(req, sub, status);
    }
    case 2: {
        if (length < 7) return sub_status(req, sub, 7);
        const uint8_t port = req[5];
        int r;
        // Port 255 turns off the funnel ports as a whole and ignores byte 6, though that byte must
        // still be present.
        if (port == 255)
            r = zvdss_funnel_disable_all();
        else
            r = req[6] ? zvdss_funnel_port_enable(zvdss_funnel_port_name(port))
                       : zvdss_funnel_port_disable(zvdss_funnel_port_name(port));
        return sub_status(req, sub, r == ZVDSS_SUCCESS ? 0 : 1);
    }
    case 3: {
        if (length < 21) return sub_status(req, sub, 7);
        const int r = zvdss_test_dispatch(req[5], req[6], le16_get(req + 7), le32_get(req + 9));
        // Translates the dispatch result for the wire: 2 becomes 7, 3 stays 3 and other failures
        // become 1. A kind of 2 is thus answered with 7 and an unknown kind with 3.
        return sub_status(req, sub, r == 0 ? 0 : r == 2 ? 7 : r == 3 ? 3 : 1);
    }
    default: return sub_status(req, sub, 1);
    }
}

// ---- table B -----------------------------------------------------------------------

void *zvdss_diag_handler_b(void *request, uint16_t length) {
    const auto *req = static_cast<const uint8_t *>(request);
    if (length < 4) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    const uint16_t code = diagpkt_subsys_get_cmd_code(req);
    const uint8_t low = uint8_t(code);
    char name[ZVDSS_CTI_NAME_LEN];
    auto need = [&](uint16_t n) { return length >= n; };
    switch (code) {
    case 304: return tmc_command(req, length);
    case 305:
        if (!need(12)) break;
        return status_byte(req, zvdss_hwevent_set_reg(le32_get(req + 4), le32_get(req + 8)));
    case 306:
        if (!need(8)) break;
        return status_byte(req, zvdss_hwevent_detect_mask(le32_get(req + 4)));
    case 307:
        if (!need(8)) break;
        return status_byte(req, zvdss_hwevent_trigger_mask(le32_get(req + 4)));
    case 308:
    case 309:
        // 4 header bytes, 64 for the name and one each for trigger, channel and kind make 71.
        if (!need(71)) break;
        cti_name(req, name);
        return status_byte(req, code == 308 ? zvdss_cti_map(name, req[68], req[69], req[70])
                                            : zvdss_cti_unmap(name, req[68], req[69], req[70]));
    case 310:
        if (!need(68)) break;
        cti_name(req, name);
        return status_byte(req, zvdss_cti_reset(name));
    case 311: {
        if (!need(69)) break;
        cti_name(req, name);
        uint32_t count = 0, words[32] = {};
        const int status = zvdss_cti_query(name, req[68], &count, words);
        // 130 is one byte each for status and count, plus 32 words of 4 bytes.
        uint8_t *r = respond(req, 130);
        if (r == nullptr) return nullptr;
        r[4] = uint8_t(status);
        r[5] = uint8_t(count);
        // The full 32 words are sent whatever the count; those the query did not fill are zero.
        // They are copied as they lie in memory, in the order zvdss_cti_query left them.
        for (uint32_t i = 0; i < 32; ++i) memcpy(r + 6 + 4 * i, &words[i], 4);
        diagpkt_commit(r);
        return nullptr;
    }
    case 312:
        if (!need(5)) break;
        return status_byte(req, zvdss_gpio_config(req[4]));
    case 313:
        if (!need(70)) break;
        cti_name(req, name);
        // Byte 68 is the channel and 69 the kind; a trigger number is not sent, unlike for map and
        // unmap.
        return status_byte(req, zvdss_cti_trigger(name, req[68], req[69]));
    case 326: return tpdm_command(req, length);
    case 327: return tpda_command(req, length);
    case 510: {
        if (!need(8)) break;
        // Sub-command 1 runs the debug agent on the source at 5 (it waits for
        // a run already under way); another runs nothing and answers -1s.
        uint16_t words[3] = {0xFFFF, 0xFFFF, 0xFFFF};
        if (req[4] == 1) {
            debug_agent_position where = {};
            words[0] = uint16_t(debug_agent_run(req[5], &where));
            words[1] = uint16_t(where.position);
            words[2] = uint16_t(where.second);
        }
        uint8_t *r = respond(req, 6);
        if (r == nullptr) return nullptr;
        le16_put(r + 4, words[0]);
        le16_put(r + 6, words[1]);
        le16_put(r + 8, words[2]);
        diagpkt_commit(r);
        return nullptr;
    }
    case 511: return test_command(req, length);
    // Reached by codes inside the registered range that have no case, such as 314 to 325.
    default: return diagpkt_err_rsp(DIAG_BAD_CMD_F, request, length);
    }
    (void)low;
    return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
}

const diagpkt_user_table_entry_type kTableA[] = {{256, 260, zvdss_diag_handler_a, 0}};
// The number of entries here must agree with the count in g_table_b, which is 2, as must kTableA
// with the 1 in g_table_a.
const diagpkt_user_table_entry_type kTableB[] = {{304, 327, zvdss_diag_handler_b, 0},
                                                 {510, 511, zvdss_diag_handler_b, 0}};
diagpkt_user_table_type g_table_a = {0, 255, kSubsys, 1, DIAGPKT_PROC_UNSET, 0, DIAGPKT_NOT_MODULE, kTableA};
diagpkt_user_table_type g_table_b = {0, 255, kSubsys, 2, DIAGPKT_PROC_UNSET, 0, DIAGPKT_NOT_MODULE, kTableB};

}  // namespace

extern "C" {

// zvdss_control calls this before it sets ready, so a command may arrive early; those that build
// an Op are then refused with ZVDSS_NOT_READY.
void zvdss_diag_tables_register(void) {
    diagpkt_tbl_reg_local(&g_table_a);
    diagpkt_tbl_reg_local(&g_table_b);
}

// Only kind 1 runs a test, with mode passed on and its result returned as it is. The last two
// arguments are accepted but not used.
int zvdss_test_dispatch(uint32_t kind, uint32_t mode, uint32_t, uint32_t) {
    switch (kind) {
    case 1: return tracer_self_test(mode);
    case 2: return 2;   // the trace component's other test is not built
    default: return 3;
    }
}

}  // extern "C"
