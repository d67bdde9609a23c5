// Records and state shared by the ULog modules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core_mutex.h"
#include "core_pool.h"
#include "ulog.h"

namespace ulog {

constexpr int32_t kKindLog = 4;
constexpr int32_t kKindGroup = int32_t(0x80000001u);  // negative: a group

// Status bits of a log record.
constexpr uint32_t kCreated = 0x1;
constexpr uint32_t kEnabled = 0x2;
constexpr uint32_t kMultipartOpen = 0x4;
constexpr uint32_t kAllocFailed = 0x8;
constexpr uint32_t kAssignFailed = 0x10;
constexpr uint32_t kLockFailed = 0x18;
constexpr uint32_t kReadStarted = 0x20;
constexpr uint32_t kReadStopped = 0x80;

// Transports.
constexpr uint8_t kTransportRam = 0;
constexpr uint8_t kTransportTrace = 1;
constexpr uint8_t kTransportCustom = 2;
// Trace protocol bit 7: the records go out as text.
constexpr uint8_t kTraceText = 0x80;

constexpr uint32_t kStaticSlot = 56;     // header, time stamp, format, 10 words
constexpr uint32_t kMaxStaticSlots = 1170;

// Both records start with this, so a handle tells what it is.
struct Node {
    Node *next;
    int32_t kind;
};

struct Log {
    Node node;                 // next on the global list; kind 4
    char name[ULOG_MAX_NAME];
    uint32_t status;
    uint8_t *buffer;
    uint32_t size;
    uint32_t mask;
    uint32_t requested_size;
    uint32_t wanted_size;
    uint32_t flags;
    uint32_t lock_type;
    CoreMutex *lock;
    void *header;
    uint32_t *read_indices;    // {read index, read flags}
    uint32_t *write_indices;   // {write index, tail index, log status word}
    uint16_t record_length;
    uint32_t record_start;
    uint32_t user_value;
    char *header_text;
    uint32_t features;
    uint32_t multipart_start;
    uint8_t transport;
    uint8_t trace_protocol;
    uint8_t flags2;
    uint8_t reset_count;
    void *tracer_client;       // the tracer's client handle (transport 1)
    const ulog_writer_table *writer_table;
    ulog_timestamp_fn timestamp_fn;
    uint32_t slot_count;
    // Which memory came from the heap here (and so may be freed here).
    bool own_buffer;
    bool own_read_indices;
    bool own_write_indices;
    // A lock of the other kind, kept after a lock switch: a writer may still
    // be waiting on it, so it is never destroyed.
    CoreMutex *other_lock;
    uint32_t lock_kind;
    uint32_t other_lock_kind;
};

struct Link {
    Link *next;
    Log *log;
};

struct Group {
    Node node;        // kind 0x80000001
    Link *members;    // ascending log address
    uint32_t count;
    CoreMutex *lock;  // kind 0
    bool multipart_open;
};

struct State {
    CoreMutex *global_lock;
    Log *head;            // newest first
    bool pools_ready;
    CorePool group_pool;
    CorePool link_pool;
};

State &state();
// Makes the global lock on first use.
void init();

inline Node *node_of(ulog_handle h) { return reinterpret_cast<Node *>(h); }
inline ulog_handle handle_of(Node *n) { return reinterpret_cast<ulog_handle>(n); }
inline bool is_group(ulog_handle h) { return h != nullptr && node_of(h)->kind < 0; }
// The log behind a handle, or null for null and group handles.
inline Log *log_of(ulog_handle h) {
    return (h == nullptr || is_group(h)) ? nullptr : reinterpret_cast<Log *>(h);
}
inline Group *group_of(ulog_handle h) {
    return is_group(h) ? reinterpret_cast<Group *>(h) : nullptr;
}
inline ulog_handle handle_of(Log *l) { return handle_of(&l->node); }

inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Holds a mutex for a scope; the mutex is chosen once, so a lock switch in
// between cannot make us release a lock we did not take.
class Guard {
public:
    explicit Guard(CoreMutex *m) : m_(m) {
        if (m_ != nullptr) core_mutex_lock(m_);
    }
    ~Guard() {
        if (m_ != nullptr) core_mutex_unlock(m_);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    CoreMutex *m_;
};

// The mutex that the log's lock type says to use (null for none).
inline CoreMutex *lock_of(const Log *l) {
    return (l->lock_type == ULOG_LOCK_OS || l->lock_type == ULOG_LOCK_INT) ? l->lock : nullptr;
}

class GlobalGuard : public Guard {
public:
    GlobalGuard() : Guard((init(), state().global_lock)) {}
};

// The time stamp of a new record: the log's own function, else the system timer.
uint64_t timestamp(const Log *l);
uint64_t system_timer_now();

// Buffer access with wrap-around; indices are free-running.
inline uint32_t load_word(const Log *l, uint32_t index) {
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(l->buffer + (index & l->mask)),
                           __ATOMIC_ACQUIRE);
}
inline void store_word(Log *l, uint32_t index, uint32_t w) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(l->buffer + (index & l->mask)), w,
                     __ATOMIC_RELEASE);
}
void store_bytes(Log *l, uint32_t index, const void *src, uint32_t n);
void load_bytes(const Log *l, uint32_t index, void *dst, uint32_t n);

// Room for a record of padded length len, dropping the oldest records; the
// caller holds the log's lock. False refuses the write.
bool make_room(Log *l, uint32_t len);

// Writer tables.
extern const ulog_writer_table kRamTable;
extern const ulog_writer_table kGroupTable;
extern const ulog_writer_table kTraceTable;
// Gives up the log's tracer client (transport 1); the caller holds its lock.
void trace_release(Log *l);
const ulog_writer_table *table_of(ulog_handle h);
// Enabled for writes (a group: any member enabled).
bool accepts_writes(ulog_handle h);

// Writes a record of preformatted words straight into a RAM log; the slot
// form puts it at a fixed write index (static logs).
int32_t write_direct(Log *l, uint16_t type, bool stamped, const uint32_t *words,
                     uint32_t nwords, const void *bytes, uint32_t nbytes);
int32_t write_static_slot(Log *l, uint32_t slot, const uint32_t *words);

}  // namespace ulog
