// Private records and helpers of the start-up framework.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "msg.h"
#include "rcinit.h"

namespace rcinit_internal {

// A null-terminated list of records in run order.
using GroupList = const rcinit_info *const *;

struct IndexEntry {
    const char *name;
    const rcinit_info *record;
};
struct PolicyName {
    const char *name;
    uint32_t index;
};
struct Policy {
    GroupList groups[RCINIT_GROUP_MAX];
};

// A start-up table with its sorted index (ascending byte order of names),
// its policy-name index (sorted the same way) and its policies.
struct Table {
    const IndexEntry *index;
    uint32_t count;
    const PolicyName *policy_names;
    uint32_t policy_count;
    const Policy *policies;
    const char *const *policy_name_list;   // null-terminated, for policy functions
};

// The table of this system.
extern const Table kSystemTable;

// The table the framework works from (the system's unless a test chose
// another before start-up).
const Table &table();
void use_table(const Table *t);   // null: the system's

// Start and termination task tables.
struct TaskEntry {
    uint8_t group;                 // RCINIT_GROUP_NONE: free
    char name[RCINIT_NAME_MAX];    // compared as 16 bytes
    uint32_t acked;
    uint32_t repeat_acks;
    uint32_t wrong_group;
    zvrt_thread thread;
};
struct TaskTable {
    TaskEntry entries[RCINIT_TASK_TABLE_SIZE];
};

enum class Ack { Acked, Repeat, NoEntry };
struct AckResult {
    Ack ack;
    uint32_t index;   // RCINIT_TASK_TABLE_SIZE unless acked
};

void task_tables_clear();
// Index of the caller's entry, RCINIT_TASK_TABLE_SIZE when the table is
// full or the group is above 7.
uint32_t task_table_register(TaskTable &t, uint32_t group, const char *name);
AckResult task_table_ack(TaskTable &t, uint32_t group);
uint32_t task_table_remove(TaskTable &t, uint32_t group, const char *name);
uint32_t task_table_find(TaskTable &t, uint32_t group, const char *name);
uint32_t task_table_find_acked(TaskTable &t, uint32_t group, const char *name);
// First entry of the group that has not acknowledged, or null.
const TaskEntry *task_table_first_unacked(TaskTable &t, uint32_t group, TaskEntry *copy);

// Termination settings.
struct TermSettings {
    uint32_t err_fatal_enable;
    uint32_t latency_enable;
    uint32_t timeout_ms;
    uint32_t group_timeout_ms[RCINIT_GROUP_MAX];
};

// Every piece of global state of the framework.
struct RcinitState {
    const Table *table;
    uint32_t state;                // read by other threads without a lock
    uint32_t group;
    uint32_t policy;
    bool policy_considered;
    bool policy_chosen;
    const Policy *groups;
    int slot_key;
    bool slot_ready;
    zvrt_signal main_signal;       // "RCINIT" itself
    zvrt_signal worker_signal;
    zvrt_signal spawn_signal;
    zvrt_thread main_thread;
    zvrt_thread worker_thread;
    GroupList worker_list;
    rcevt_handle define;
    rcevt_handle defack;
    rcevt_handle term_events[RCINIT_GROUP_MAX];
    uint32_t started;
    uint32_t define_before;
    zvrt_mutex tables_mutex;
    bool tables_ready;
    TaskTable start_tasks;
    TaskTable term_tasks;
    TermSettings term;
    zvrt_signal term_signal;
    TX_TIMER group_timer;
    TX_TIMER bailout_timer;
    rcinit_log_hook hook;
};
extern RcinitState g_rcinit;

// States of the framework.
enum : uint32_t {
    kStateRunning = 1,
    kStatePolicy = 2,
    kStateStackSizing = 3,
    kStateStackAlloc = 4,
    kStateStackHandOut = 5,
    kStateInitFns = 6,
    kStateTasks = 7,
    kStateHandshakes = 8,
    kStateRelease = 9,
    kStateWaitShutdown = 10,
    kStateShutdown = 11,
    kStateTermGroup = 12,
    kStateTermAcks = 13,
    kStateTermFns = 14,
    kStateTerminated = 254,
    kStateComplete = 255,
};

// "RCINIT" alone writes the state and the group; tasks read them.
inline uint32_t state() { return std::atomic_ref<uint32_t>(g_rcinit.state).load(std::memory_order_relaxed); }
inline void set_state(uint32_t s) { std::atomic_ref<uint32_t>(g_rcinit.state).store(s, std::memory_order_relaxed); }
inline uint32_t group() { return std::atomic_ref<uint32_t>(g_rcinit.group).load(std::memory_order_relaxed); }
inline void set_group(uint32_t g) { std::atomic_ref<uint32_t>(g_rcinit.group).store(g, std::memory_order_relaxed); }

// Clears the whole state at the start of a boot; the table in use and the
// log hook stay.
void reset_state();

// Names of the termination events and callback lists, by group.
extern const char *const kTermEventNames[RCINIT_GROUP_MAX];
extern const char *const kTermFnNames[RCINIT_GROUP_MAX];

// Name and hash of the caller: its record's, or its thread's name (16
// characters) and their hash.
struct Caller {
    const rcinit_info *record;
    char name[ZVRT_THREAD_NAME_LEN];
    uint32_t hash;
};
Caller caller();

// Start of a task record's thread with the given entry.
void task_start(const rcinit_info *record, rcinit_task_fn entry);

// Text of a log line for the host build's hook.
void log_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

constexpr uint16_t kSsid = 100;

}  // namespace rcinit_internal

// Every log line of the framework: an F3 message and the host build's text.
#define RCINIT_LOG(level, fmt, ...)                                             \
    do {                                                                        \
        MSG_SPRINTF(rcinit_internal::kSsid, level, fmt __VA_OPT__(, ) __VA_ARGS__); \
        rcinit_internal::log_text(fmt __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)
