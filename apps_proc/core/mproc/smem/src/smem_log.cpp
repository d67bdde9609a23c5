// The shared-memory event log: a ring of records that every processor
// writes under hardware mutex 2.
#include "smem_internal.h"

#include "timetick.h"

namespace smem {

namespace {

constexpr const char *kFile = "smem_log.c";

// The shared memory item numbers that hold one log's parts, and the spinlock that guards them.
struct log_config {
    uint32_t records_item, index_item, wrap_item;
    uint32_t lock;
};
constexpr uint32_t kNoWrap = SMEM_INVALID_ITEM;
// Indexed by log number. Both logs share one spinlock, so a write to one waits for a write or read
// of the other.
constexpr log_config kLogs[2] = {
    {SMEM_ITEM_SMEM_LOG_EVENTS, SMEM_ITEM_SMEM_LOG_IDX, SMEM_ITEM_SMEM_LOG_WRAP, SPINLOCK_SMEM_LOG},
    {407, 405, 406, SPINLOCK_SMEM_LOG},
};

// Keeps the low 32 bits of the tick count, so stamps wrap around. Gives 0 until the timer is
// attached or when reading it fails, so a record is still written.
uint32_t timestamp() {
    uint64_t count = 0;
    if (g.log_timer == nullptr || timetick_get_count64(g.log_timer, &count) != DAL_SUCCESS) return 0;
    return static_cast<uint32_t>(count);
}

void put(smem_log_record &r, uint32_t id, uint32_t ts, uint32_t d1, uint32_t d2, uint32_t d3) {
    store(r.id, id);
    store(r.timestamp, ts);
    store(r.data[0], d1);
    store(r.data[1], d2);
    store(r.data[2], d3);
}

// Writes one or two records. Raw: the fatal-error path, which may not
// block on the local lock or change thread priorities.
void write(uint32_t log, uint32_t id, const uint32_t (&d)[6], uint32_t records, bool raw) {
    if (log > 1) return;
    log_state &l = g.logs[log];
    if (l.index == nullptr || l.records == nullptr) return;
    const uint32_t ts = timestamp();
    const uint32_t lock = kLogs[log].lock;
    raw ? hw_mutex_acquire(lock) : spin_lock(lock);
    uint32_t at = load(l.index);
    // An index another processor left out of range restarts the ring rather
    // than writing past it.
    if (at >= SMEM_LOG_RECORDS) at = 0;
    // With 2000 slots, a pair written at 1999 gives 2001, which becomes 1 and counts one lap; its
    // halves land in slots 1999 and 0.
    uint32_t next = at + records;
    if (next >= SMEM_LOG_RECORDS) {
        next -= SMEM_LOG_RECORDS;
        if (l.wrap) store(l.wrap, load(l.wrap) + 1);
    }
    // The index moves before the records are filled in; only the lock keeps a reader from taking
    // the unfinished slots.
    store(l.index, next);
    put(l.records[at], SMEM_LOG_EVENT_FLAG | id, ts, d[0], d[1], d[2]);
    if (records == 2)
        put(l.records[(at + 1) % SMEM_LOG_RECORDS], SMEM_LOG_CONTINUED_FLAG | id, ts, d[3], d[4], d[5]);
    // The records and index must reach shared memory before the mutex is seen as free.
    dmb();
    raw ? hw_mutex_release(lock) : spin_unlock(lock);
}

}  // namespace

}  // namespace smem

using namespace smem;

extern "C" {

int32_t smem_log_init_area(uint32_t area) {
    if (area > 1) return -1;
    const log_config &c = kLogs[area];
    log_state &l = g.logs[area];
    l.records = static_cast<smem_log_record *>(
        smem_alloc(c.records_item, SMEM_LOG_RECORDS * sizeof(smem_log_record)));
    l.index = static_cast<volatile uint32_t *>(smem_alloc(c.index_item, sizeof(uint32_t)));
    l.wrap = c.wrap_item == kNoWrap
                 ? nullptr
                 : static_cast<volatile uint32_t *>(smem_alloc(c.wrap_item, sizeof(uint32_t)));
    // A missing wrap item is not fatal: the log then runs as one without a lap counter.
    if (l.records == nullptr || l.index == nullptr) ERR_FATAL_IN(kFile, area, 0, 0);
    // Records already in the ring count as unread, so the first read returns them too.
    l.read_total = 0;
    return 0;
}

void smem_log(void) {
    if (g.log_timer == nullptr) dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.log_timer);
    smem_log_init_area(0);
}

void smem_log_event(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3) {
    write(log, id, {d1, d2, d3, 0, 0, 0}, 1, false);
}

void smem_log_event6(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
                     uint32_t d5, uint32_t d6) {
    write(log, id, {d1, d2, d3, d4, d5, d6}, 2, false);
}

void smem_log_event_static(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3) {
    write(log, id, {d1, d2, d3, 0, 0, 0}, 1, true);
}

void smem_log_event6_static(uint32_t log, uint32_t id, uint32_t d1, uint32_t d2, uint32_t d3,
                            uint32_t d4, uint32_t d5, uint32_t d6) {
    write(log, id, {d1, d2, d3, d4, d5, d6}, 2, true);
}

// Hands out the oldest unread records and returns how many, or -1 for bad arguments. A count of 0
// with a null buffer just asks what is left. The loss is added to *lost, so the caller must set it
// beforehand.
int32_t smem_log_read(uint32_t log, uint32_t count, smem_log_record *buffer, uint32_t *lost,
                      uint32_t *left) {
    if (log > 1 || (buffer == nullptr && count > 0)) return -1;
    log_state &l = g.logs[log];
    if (left) *left = 0;
    if (l.index == nullptr || l.records == nullptr) return 0;
    spin_lock(kLogs[log].lock);
    const uint32_t at = load(l.index) % SMEM_LOG_RECORDS;
    // Total records ever written: 2 laps and index 1 give 4001. A reader still at 0 then loses
    // 2001, resumes at total 2001, which is slot 1, and has 2000 unread.
    const uint64_t written = (l.wrap ? uint64_t{load(l.wrap)} * SMEM_LOG_RECORDS : 0) + at;
    // Without a wrap counter a lap cannot be seen; the ring restarting (a
    // processor cleared it) leaves nothing to read.
    if (written < l.read_total) l.read_total = written;
    uint64_t unread = written - l.read_total;
    if (unread > SMEM_LOG_RECORDS) {
        if (lost) *lost += static_cast<uint32_t>(unread - SMEM_LOG_RECORDS);
        // Moving the position here means a loss is reported once, even when no record is copied.
        l.read_total = written - SMEM_LOG_RECORDS;
        unread = SMEM_LOG_RECORDS;
    }
    const uint32_t n = static_cast<uint32_t>(unread < count ? unread : count);
    for (uint32_t i = 0; i < n; ++i) {
        const smem_log_record &r = l.records[(l.read_total + i) % SMEM_LOG_RECORDS];
        buffer[i] = {load(r.id), load(r.timestamp), {load(r.data[0]), load(r.data[1]), load(r.data[2])}};
    }
    // The position is kept per log, not per caller, so several readers on this processor split the
    // records between them.
    l.read_total += n;
    if (left) *left = static_cast<uint32_t>(unread - n);
    spin_unlock(kLogs[log].lock);
    return static_cast<int32_t>(n);
}

}  // extern "C"
