// Private state of the event service, shared by its reports, its commands
// and the test fixture's observer.
#pragma once

#include <cstdint>

#include "diag_osal.h"
#include "diagbuf.h"
#include "event.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace event_internal {

constexpr uint32_t kMaskBits = EVENT_ID_MAX + 1;        // 3,235
constexpr uint32_t kFwdBits = EVENT_FWD_MASK_BYTES * 8;  // 4,000
constexpr uint8_t kFwdAllOff = 1, kFwdAllOn = 2, kFwdList = 3;

// An event waiting for its report: a header, then the payload.
struct Record {
    Record *next;
    uint8_t consumers;     // EVENT_CONSUMER_*
    uint8_t extra_kind;
    uint8_t length;        // payload bytes
    uint8_t truncated;     // in its report: the 2-byte time stamp
    uint16_t id;
    uint32_t extra;
    uint64_t ts;
    uint8_t payload[1];
};

struct State {
    bool initialised;
    uint8_t mask[EVENT_MASK_BYTES];         // stream 1
    uint16_t last_id;
    uint8_t reporting;                      // bit 0: reports on
    // The mask sent to the peripherals.
    uint8_t fwd_status;
    uint16_t fwd_bits;
    uint16_t fwd_bytes;
    uint8_t fwd_mask[EVENT_FWD_MASK_BYTES];
    // The queue, oldest first, and what it holds.
    Record *head, *tail;
    uint32_t queued_bytes;
    Record *flush_mark;
    // Losses not yet reported by a drop event, and when the first happened.
    uint32_t losses;
    uint64_t first_loss_ts;
    uint32_t allocated, lost;
    // Limits.
    uint32_t trigger_bytes, per_report, bytes_per_report, stale_ms;
    bool stale_running;
    osal_timer_t stale_timer, report_timer;
};

extern State g;

// Tells the fixture of each report at the entry points (tests only).
using Observer = void (*)(uint32_t id, uint8_t length, const void *payload, uint32_t extra_kind,
                          const uint32_t *extra);
void set_observer(Observer fn);

// The ring's expander of report packets.
int expand(diagbuf_piece *piece, uint8_t stream_mask);

// The host's commands (event_cmds.cpp).
void cmds_register();
// The user modules' service numbers of this service (its _module.cpp).
void module_register();
// Mask changes of the host: announced, forwarded.
void masks_changed();

}  // namespace event_internal
