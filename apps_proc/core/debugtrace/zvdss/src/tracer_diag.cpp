// The tracer's diagnostic commands: subsystem 90, codes 261..271.
#include <cstring>

#include "byteorder.h"
#include "diagpkt.h"
#include "tracer.h"
#include "tracer_internal.h"
#include "zvdss_control.h"

namespace tracer {
namespace {

// Answers diagnostic requests that read or change the tracer's state. A single handler serves all
// the codes: it picks the command by the low byte of the code, checks the request's length against
// kCodes, calls the tracer's public functions and commits the reply. tracer_init enters the table
// through register_diag.
constexpr uint8_t kSubsys = 90;

struct Code {
    uint8_t low;
    uint16_t min_length;   // of the request, header included
};
// The low byte selects the entry: 261 is 0x105, so 5. Each length covers the last byte its case
// reads; code 11 takes 4 header bytes, the on byte and a 4-byte event id, 9 in all.
constexpr Code kCodes[] = {{5, 4}, {6, 5}, {7, 4}, {8, 6}, {9, 4}, {10, 6}, {11, 9},
                           {12, 14}, {13, 8}, {14, 6}, {15, 12}};

// length counts the payload only; it starts at offset 4, behind the header. Callers have to handle
// a null result.
uint8_t *respond(const uint8_t *req, uint32_t length) {
    return static_cast<uint8_t *>(
        diagpkt_subsys_alloc(kSubsys, diagpkt_subsys_get_cmd_code(req), 4 + length));
}

void *handler(void *request, uint16_t length) {
    const auto *req = static_cast<const uint8_t *>(request);
    // Checked before the command code is read, as that lies in these four bytes.
    if (length < 4) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    const uint8_t low = uint8_t(diagpkt_subsys_get_cmd_code(req) & 0xFF);
    const Code *code = nullptr;
    for (const Code &c : kCodes)
        if (c.low == low) code = &c;
    if (code == nullptr) return diagpkt_err_rsp(DIAG_BAD_CMD_F, request, length);
    if (length < code->min_length) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    uint8_t *r = nullptr;
    switch (low) {
    case 5: {   // status
        r = respond(req, 4);
        if (r == nullptr) return nullptr;
        // One bit per condition: enabled, clock on, ports ready and initialised without a rate
        // limit give 1 + 2 + 4 + 8 = 15.
        r[4] = uint8_t((tracer_is_enabled() ? 1 : 0) | (zvdss_trace_is_on() ? 2 : 0) |
                       (tracer_output_ready() ? 4 : 0) | (tracer_is_initialized() ? 8 : 0) |
                       (tracer_rate_limit_get() != 0 ? 16 : 0));
        r[5] = uint8_t(tracer_entity_count());
        const uint32_t events = tracer_event_count();
        // The field has 16 bits, so larger counts are capped instead of wrapping.
        le16_put(r + 6, uint16_t(events > 0xFFFF ? 0xFFFF : events));
        break;
    }
    case 6:
        r = respond(req, 1);
        // Runs only if the reply could be allocated; without one the state doesn't change.
        if (r) r[4] = uint8_t(tracer_set_state(req[4] != 0));
        break;
    case 7:
        r = respond(req, 32);
        if (r) tracer_entity_bitmap_get(r + 4, 32);
        break;
    case 8:
        r = respond(req, 1);
        if (r) r[4] = uint8_t(tracer_entity_control(req[5], req[4] != 0));
        break;
    case 9:
        r = respond(req, 12);
        if (r) tracer_tag_get(reinterpret_cast<char *>(r + 4), 12);
        break;
    case 10: {   // the event bitmap from index × 32: its 16 bytes, zeros past them
        const uint16_t index = le16_get(req + 4);
        // Two bytes echo the index, and 32 hold the bitmap block.
        r = respond(req, 2 + 32);
        if (r == nullptr) return nullptr;
        le16_put(r + 4, index);
        tracer_event_bitmap_get(r + 6, index, 32);
        break;
    }
    case 11:
        r = respond(req, 1);
        if (r) r[4] = uint8_t(tracer_event_control(le32_get(req + 5), req[4] != 0));
        break;
    case 12:
        r = respond(req, 1);
        if (r) r[4] = TRACER_RETURN_HW_FAILED;
        break;
    case 13:
        r = respond(req, 1);
        if (r) r[4] = uint8_t(tracer_config_word_set(le32_get(req + 4)));
        break;
    case 14:
        // The first word has to be 1, and the reply repeats it.
        if (le16_get(req + 4) != 1) return diagpkt_err_rsp(DIAG_BAD_PARM_F, request, length);
        r = respond(req, 8);
        if (r == nullptr) return nullptr;
        le16_put(r + 4, 1);
        le16_put(r + 6, 0);
        le32_put(r + 8, tracer_rate_limit_get());
        break;
    case 15:
        if (le16_get(req + 4) != 1) return diagpkt_err_rsp(DIAG_BAD_PARM_F, request, length);
        // Unlike the other changes, this one is made before the reply is allocated, so the limit
        // holds even if no reply can be sent.
        tracer_rate_limit_set(le32_get(req + 8));
        r = respond(req, 4);
        if (r == nullptr) return nullptr;
        le16_put(r + 4, 1);
        le16_put(r + 6, 0);
        break;
    }
    // A committed reply is already on its way, so the handler returns null; only error replies go
    // back through the return value.
    if (r != nullptr) diagpkt_commit(r);
    return nullptr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {261, 267, handler, 0},
    {268, 271, handler, 0},
};
// The 2 is the number of rows in kRows and has to change with it.
diagpkt_user_table_type g_table = {0, 255, kSubsys, 2, DIAGPKT_PROC_UNSET, 0, DIAGPKT_NOT_MODULE, kRows};

}  // namespace

void register_diag() { diagpkt_tbl_reg_local(&g_table); }

}  // namespace tracer
