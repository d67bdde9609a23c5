// The event service: records taken from the diagnostic service's event
// heap, queued, and packed by the diagnostic task into report packets
// (command 96) that go through the output ring like every other packet, so
// that they keep their place among the messages and logs and share the
// ring's one framer.
//
// The state is small and touched from any thread, interrupt handlers
// included (the event heap takes an interrupt lock as well): every change
// is made with interrupts masked.
#include <cstring>

#include "byteorder.h"
#include "diag.h"
#include "diagbuf.h"
#include "dsm.h"
#include "err.h"
#include "event_internal.h"
#include "time_of_day.h"
#include "zvrt_guard.h"

namespace event_internal {

State g;

namespace {

constexpr uint8_t kCmdReport = 96;
constexpr uint32_t kReportHead = 3;          // {96, 16-bit length}
constexpr uint32_t kDropPayload = 4;
constexpr uint32_t kRecordHead = offsetof(Record, payload);
// What one ring record can hold of a report: a packet of at most the
// ring's largest payload, the id block of a pair in front of it.
constexpr uint32_t kMaxReportBody = DIAGBUF_MAX_PAYLOAD - 16 - kReportHead;
constexpr uint32_t kReportIsrDelayMs = 1;

// Real-time limits, the start values.
constexpr uint32_t kTriggerBytes = 128, kPerReport = 50, kBytesPerReport = 512, kStaleMs = 1000;

Observer g_observer;

uint64_t now() {
    time_timestamp ts = 0;
    time_get(&ts);
    return ts;
}

bool bit(const uint8_t *mask, uint32_t id) { return (mask[id >> 3] >> (id & 7)) & 1; }

uint32_t wire_size(const Record &r, bool truncated) {
    return 2 + (truncated ? 2 : 8) + r.length + (r.length > 2 ? 1 : 0);
}

void enqueue(Record *r) {
    r->next = nullptr;
    if (g.tail) g.tail->next = r;
    else g.head = r;
    g.tail = r;
    g.queued_bytes += r->length + 5u;
}

Record *take_first() {
    Record *r = g.head;
    if (!r) return nullptr;
    g.head = r->next;
    if (!g.head) g.tail = nullptr;
    const uint32_t n = r->length + 5u;
    g.queued_bytes = g.queued_bytes > n ? g.queued_bytes - n : 0;
    if (g.flush_mark == r) g.flush_mark = nullptr;
    return r;
}

Record *new_record(uint16_t id, uint8_t length, uint64_t ts) {
    auto *r = static_cast<Record *>(diag_event_alloc(kRecordHead + length));
    if (!r) return nullptr;
    std::memset(r, 0, kRecordHead);
    r->id = id;
    r->length = length;
    r->ts = ts;
    return r;
}

// When a report is due: enough bytes wait, or the stale time passes.
void trigger() {
    bool report = false, stale = false;
    {
        zvrt::IntLock lock;
        if (g.queued_bytes >= g.trigger_bytes && g.head) report = true;
        else if (g.head && g.stale_ms && !g.stale_running) stale = g.stale_running = true;
    }
    if (report) event_signal_report();
    else if (stale) osal_set_timer(&g.stale_timer, g.stale_ms);
}

// The stream bits of a record that the host's stream takes.
bool for_host(const Record &r) { return r.consumers & EVENT_CONSUMER_LOCAL; }

}  // namespace

void set_observer(Observer fn) { g_observer = fn; }

// A report with an extra value is the packet of a pair, behind its id block.
int expand(diagbuf_piece *piece, uint8_t stream_mask) { return diagbuf_write_pair_piece(piece, stream_mask); }

}  // namespace event_internal

using namespace event_internal;

namespace {

// A record for the id, or null (counted as a loss when the heap is full).
Record *event_alloc(uint32_t id, uint8_t length) {
    if (!g.initialised || id > EVENT_ID_MAX || id > g.last_id || !bit(g.mask, id)) return nullptr;
    const uint64_t ts = now();
    zvrt::IntLock lock;
    if (g.losses) {
        // The drop event goes first, when it and this event both fit.
        Record *drop = new_record(EVENT_DROP_ID, kDropPayload, g.first_loss_ts);
        Record *r = drop ? new_record(uint16_t(id), length, ts) : nullptr;
        if (drop && r) {
            le32_put(drop->payload, g.losses);
            drop->consumers = EVENT_CONSUMER_LOCAL;
            enqueue(drop);
            g.losses = 0;
            g.allocated += 3;   // the drop event counts 2
            return r;
        }
        if (drop) diag_event_free(drop);
    }
    Record *r = new_record(uint16_t(id), length, ts);
    if (r) {
        ++g.allocated;
        return r;
    }
    if (g.losses++ == 0) g.first_loss_ts = ts;
    ++g.lost;
    return nullptr;
}

void event_commit(Record *r) {
    if (!(r->consumers & (EVENT_CONSUMER_LOCAL | EVENT_CONSUMER_FWD))) {
        diag_event_free(r);
        return;
    }
    {
        zvrt::IntLock lock;
        enqueue(r);
    }
    trigger();
}

int report(uint32_t id, uint8_t length, const void *payload, uint32_t kind, const uint32_t *extra) {
    if (g_observer) g_observer(id, length, payload, kind, extra);
    if (kind > EVENT_EXTRA_U32 || (kind == EVENT_EXTRA_U32 && extra == nullptr)) return 0;
    Record *r = event_alloc(id, length);
    if (!r) return 0;
    if (length) std::memcpy(r->payload, payload, length);
    r->consumers = EVENT_CONSUMER_LOCAL;
    r->extra_kind = uint8_t(kind);
    r->extra = kind == EVENT_EXTRA_U32 ? *extra : 0;
    event_commit(r);
    return 1;
}

// The report's events written behind its header: each record freed once
// written.
uint8_t *write_events(uint8_t *p, Record *r) {
    while (r) {
        Record *next = r->next;
        const uint32_t code = r->length <= 2 ? r->length : 3;
        le16_put(p, uint16_t((r->id & 0xFFF) | (code << 13) | (r->truncated ? 0x8000u : 0)));
        p += 2;
        if (r->truncated) {
            le16_put(p, uint16_t(r->ts >> 8));
            p += 2;
        } else {
            le32_put(p, uint32_t(r->ts));
            le32_put(p + 4, uint32_t(r->ts >> 32));
            p += 8;
        }
        if (r->length > 2) *p++ = r->length;
        std::memcpy(p, r->payload, r->length);
        p += r->length;
        diag_event_free(r);
        r = next;
    }
    return p;
}

}  // namespace

extern "C" {

int event_report(uint32_t id) { return report(id, 0, nullptr, EVENT_EXTRA_NONE, nullptr); }

int event_report_ext(uint32_t id, uint32_t extra_kind, const uint32_t *extra) {
    return report(id, 0, nullptr, extra_kind, extra);
}

int event_report_payload(uint32_t id, uint8_t length, const void *payload) {
    return event_report_payload_ext(id, length, payload, EVENT_EXTRA_NONE, nullptr);
}

int event_report_payload_ext(uint32_t id, uint8_t length, const void *payload, uint32_t extra_kind,
                             const uint32_t *extra) {
    if (length == 0 || payload == nullptr) {
        report(id, 0, nullptr, extra_kind, extra);
        return 0;
    }
    return report(id, length, payload, extra_kind, extra);
}

void event_get_counts(uint32_t *allocated, uint32_t *lost) {
    zvrt::IntLock lock;
    if (allocated) *allocated = g.allocated;
    if (lost) *lost = g.lost;
}

void event_reset_counts(void) {
    zvrt::IntLock lock;
    g.allocated = 0;
    g.lost = 0;
}

int event_mask_enabled(uint32_t id) {
    return g.initialised && id <= EVENT_ID_MAX && id <= g.last_id && bit(g.mask, id) ? 1 : 0;
}

void event_signal_report(void) {
    if (!g.initialised) return;
    if (osal_in_interrupt()) osal_set_timer(&g.report_timer, kReportIsrDelayMs);
    else osal_set_sigs(diag_task_tcb(), DIAG_EVENT_TIMER_SIG);
}

void event_stale_expired(void) {
    {
        zvrt::IntLock lock;
        g.stale_running = false;
    }
    event_send_report();
}

void event_send_report(void) {
    if (!g.initialised) return;
    Record *first = nullptr, *last = nullptr;
    uint32_t n = 0, body = 0;
    bool flushed = false, has_extra = false;
    uint32_t extra = 0;
    {
        zvrt::IntLock lock;
        const uint32_t limit_bytes = g.bytes_per_report < kMaxReportBody ? g.bytes_per_report : kMaxReportBody;
        const bool on = g.reporting & 1;
        while (Record *r = g.head) {
            // Events the host's stream does not take, or taken while
            // reporting is off, are dropped.
            if (!on || !for_host(*r)) {
                const bool mark = g.flush_mark == r;
                diag_event_free(take_first());
                if (mark) {
                    flushed = true;
                    break;
                }
                continue;
            }
            // One report carries one extra value: its prefix.
            const bool r_extra = r->extra_kind == EVENT_EXTRA_U32;
            if (n > 0 && (r_extra != has_extra || (r_extra && r->extra != extra))) break;
            const bool trunc = last && (last->ts >> 16) == (r->ts >> 16);
            const uint32_t size = wire_size(*r, trunc);
            if (n >= g.per_report || body + size > limit_bytes) break;
            if (n == 0) {
                has_extra = r_extra;
                extra = r->extra;
            }
            const bool mark = g.flush_mark == r;
            take_first();
            r->truncated = trunc;
            r->next = nullptr;
            if (last) last->next = r;
            else first = r;
            last = r;
            ++n;
            body += size;
            if (mark) {
                flushed = true;
                break;
            }
        }
    }
    if (n > 0) {
        const uint32_t length = kReportHead + body;
        auto *p = static_cast<uint8_t *>(
            has_extra ? diagbuf_alloc_pair_kind(kCmdReport, length, extra, DIAGBUF_KIND_EVENT)
                      : diagbuf_alloc(kCmdReport, length, 0, DIAGBUF_KIND_EVENT, 0, 0));
        if (p == nullptr) {
            // The ring is full: the events wait, in their order, for the
            // next report.
            zvrt::IntLock lock;
            last->next = g.head;
            g.head = first;
            if (!g.tail) g.tail = last;
            for (Record *r = first; r != last->next; r = r->next) g.queued_bytes += r->length + 5u;
            return;
        }
        p[0] = kCmdReport;
        le16_put(p + 1, uint16_t(body));
        uint8_t *end = write_events(p + kReportHead, first);
        if (uint32_t(end - p) != length) ERR_FATAL_IN("event.c", length, uint32_t(end - p), 0);
        diagbuf_set_stream_bits(p, 1);
        if (void *id_block = diagbuf_pair_first(p)) {
            diagbuf_set_stream_bits(id_block, 1);
            diagbuf_commit(id_block);
        }
        diagbuf_commit(p);
    }
    if (flushed) event_set_reporting(0, 0xFF);
    trigger();
    diag_start_drain_timer();
}

void event_set_reporting(int on, uint8_t bits) {
    bool stop = false;
    {
        zvrt::IntLock lock;
        if (on) g.reporting |= bits;
        else g.reporting &= uint8_t(~bits);
        if (g.reporting == 0 && g.stale_running) {
            g.stale_running = false;
            stop = true;
        }
    }
    if (stop) osal_reset_timer(&g.stale_timer);
    diag_activity_vote(DIAG_VOTE_EVENT, g.reporting == 0);
}

uint8_t event_reporting(void) { return g.reporting; }

int event_switch_stream(uint8_t stream) {
    if (stream != 1) return 0;
    uint8_t status;
    {
        zvrt::IntLock lock;
        status = g.fwd_status;
    }
    event_set_reporting(status != kFwdAllOff, 1);
    return 1;
}

void event_flush_begin(void) {
    zvrt::IntLock lock;
    g.flush_mark = g.tail;
}

void event_set_limits(uint32_t trigger_bytes, uint32_t events_per_report, uint32_t bytes_per_report) {
    {
        zvrt::IntLock lock;
        g.trigger_bytes = trigger_bytes;
        g.per_report = events_per_report ? events_per_report : 1;
        g.bytes_per_report = bytes_per_report;
    }
    trigger();
}

void event_set_stale_time(uint32_t ms) {
    bool stop = false;
    {
        zvrt::IntLock lock;
        g.stale_ms = ms;
        if (ms == 0 && g.stale_running) {
            g.stale_running = false;
            stop = true;
        }
    }
    if (stop) osal_reset_timer(&g.stale_timer);
}

void event_set_all_masks(int on) {
    {
        zvrt::IntLock lock;
        std::memset(g.mask, on ? 0xFF : 0, sizeof g.mask);
        std::memset(g.fwd_mask, on ? 0xFF : 0, sizeof g.fwd_mask);
        g.fwd_status = on ? kFwdAllOn : kFwdAllOff;
    }
    event_set_reporting(on, 1);
}

uint32_t event_queued_bytes(void) {
    zvrt::IntLock lock;
    return g.queued_bytes;
}

void event_init(void) {
    // The packet-buffer pools report their low memory through here.
    dsm_set_event_reporter(event_report_payload);
    // Records of an earlier start of the service go back to the heap.
    while (Record *r = take_first()) diag_event_free(r);
    g.head = g.tail = nullptr;
    g.queued_bytes = 0;
    g.flush_mark = nullptr;
    g.losses = 0;
    g.first_loss_ts = 0;
    g.allocated = g.lost = 0;
    g.last_id = EVENT_ID_MAX;
    g.reporting = 0;
    // Every id enabled, for stream 1 and the peripherals alike.
    std::memset(g.mask, 0xFF, sizeof g.mask);
    std::memset(g.fwd_mask, 0xFF, sizeof g.fwd_mask);
    g.fwd_status = kFwdAllOn;
    g.fwd_bits = kMaskBits;
    g.fwd_bytes = EVENT_MASK_BYTES;
    g.trigger_bytes = kTriggerBytes;
    g.per_report = kPerReport;
    g.bytes_per_report = kBytesPerReport;
    g.stale_ms = kStaleMs;
    g.stale_running = false;
    if (osal_def_timer(&g.stale_timer, diag_task_tcb(), DIAG_EVENT_WORK_SIG) != OSAL_SUCCESS ||
        osal_def_timer(&g.report_timer, diag_task_tcb(), DIAG_EVENT_TIMER_SIG) != OSAL_SUCCESS)
        ERR_FATAL_IN("event.c", 0, 0, 0);
    if (!diagbuf_register_expander(kCmdReport, event_internal::expand))
        ERR_FATAL_IN("event.c", kCmdReport, 0, 0);
    g.initialised = true;
    diag_activity_vote(DIAG_VOTE_EVENT, 1);
    cmds_register();
    module_register();
}

}  // extern "C"
