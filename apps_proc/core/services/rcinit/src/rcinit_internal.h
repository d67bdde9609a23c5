// Private records and helpers of the start-up framework.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "msg.h"
#include "rcinit.h"
#include "rcinit_table.h"

namespace rcinit_internal {

// A start-up table (rcinit_table.h) and its parts.
using GroupList = rcinit_group_list;
using IndexEntry = rcinit_index_entry;
using PolicyName = rcinit_policy_name;
using Policy = rcinit_policy;
using Table = rcinit_table;

// The table the framework works from: the one it was given, or an empty one.
const Table &table();

// Start and termination task tables.
struct rcinit_task_table_entry {
    uint8_t group;                 // RCINIT_GROUP_NONE: free
    char name[RCINIT_NAME_MAX];    // compared as 16 bytes
    uint32_t acked;
    uint32_t repeat_acks;
    uint32_t wrong_group;
    zvrt_thread thread;
};
struct TaskTable {
    rcinit_task_table_entry entries[RCINIT_TASK_TABLE_SIZE];
};

enum class Ack { Acked, Repeat, NoEntry };
struct AckResult {
    Ack ack;
    uint32_t index;   // RCINIT_TASK_TABLE_SIZE unless acked
};

void task_tables_clear();
// Index of the caller's entry, RCINIT_TASK_TABLE_SIZE when the table is
// full or the group is above 7.
uint32_t rcinit_task_table_register(TaskTable &t, uint32_t group, const char *name);
AckResult rcinit_task_table_ack(TaskTable &t, uint32_t group);
uint32_t rcinit_task_table_remove(TaskTable &t, uint32_t group, const char *name);
uint32_t rcinit_task_table_find(TaskTable &t, uint32_t group, const char *name);
uint32_t rcinit_task_table_find_acked(TaskTable &t, uint32_t group, const char *name);
// First entry of the group that has not acknowledged, or null.
const rcinit_task_table_entry *task_table_first_unacked(TaskTable &t, uint32_t group, rcinit_task_table_entry *copy);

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
    uint32_t state;                // rcinit_state; read by other threads without a lock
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
void rcinit_task_start(const rcinit_info *record, rcinit_task_fn entry);

// Text of a log line for the host build's hook.
void log_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

MSG_SSID_REGISTER(MSG_SSID_STARTUP);

// The call sites of the framework's fatal errors that the crash tools know,
// by line ("rcinit_init", "coremain", "rcinit_zvrt_term").
constexpr uint16_t kLineMainThreadNotCreated = 88;
constexpr uint16_t kLineWorkerNotCreated = 203;
constexpr uint16_t kLineSpawnKind4 = 329;
constexpr uint16_t kLineSpawnKind5 = 342;
constexpr uint16_t kLineSpawnKind7Or8 = 374;
constexpr uint16_t kLineSpawnRefused = 398;
constexpr uint16_t kLineNoFrameworkRecord = 430;
constexpr uint16_t kLineTermBailout = 507;
constexpr uint16_t kLineNoStartEvents = 885;
constexpr uint16_t kLineNoDefaultPolicy = 903;

}  // namespace rcinit_internal

// Every log line of the framework: an F3 message and the host build's text.
#define RCINIT_LOG(level, fmt, ...)                                             \
    do {                                                                        \
        MSG_LOG_SPRINTF(level, fmt __VA_OPT__(, ) __VA_ARGS__);                 \
        rcinit_internal::log_text(fmt __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)
