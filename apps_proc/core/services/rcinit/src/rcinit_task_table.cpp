// The start and termination task tables: who registered for which group and
// whether it has acknowledged.
#include <cstring>

#include "rcinit_internal.h"
#include "zvrt_guard.h"

namespace rcinit_internal {
namespace {

// Keeps, for start-up and for termination, which thread registered under which group and name and
// whether it has acknowledged. Registering and searching go by group and name, while acknowledging
// goes by the calling thread, so a task must register on its own thread before it acknowledges.
// Both tables share the one mutex in g_rcinit, which task_tables_clear sets up and which must
// exist before any other call. The index equal to the table size means "no entry" throughout.
constexpr uint32_t kNone = RCINIT_TASK_TABLE_SIZE;

// Names are kept and compared as 16 bytes, zero padded.
void name16(char out[RCINIT_NAME_MAX], const char *name) {
    std::memset(out, 0, RCINIT_NAME_MAX);
    // A name of 16 characters or more fills the array without a terminator, and names alike in
    // their first 16 count as the same. A null name becomes all zeros.
    for (size_t i = 0; name && i < RCINIT_NAME_MAX && name[i]; ++i) out[i] = name[i];
}

uint32_t find(TaskTable &t, uint32_t group, const char *name, bool acked_only) {
    // Also keeps RCINIT_GROUP_NONE, the mark of a free entry, from being searched for.
    if (group >= RCINIT_GROUP_MAX) return kNone;
    char key[RCINIT_NAME_MAX];
    name16(key, name);
    zvrt::MutexGuard lock(&g_rcinit.tables_mutex);
    for (uint32_t i = 0; i < kNone; ++i) {
        const rcinit_task_table_entry &e = t.entries[i];
        if (e.group == group && std::memcmp(e.name, key, RCINIT_NAME_MAX) == 0 &&
            (!acked_only || e.acked))
            return i;
    }
    return kNone;
}

}  // namespace

void task_tables_clear() {
    // Initialises the mutex once per boot; reset_state drops the flag.
    if (!g_rcinit.tables_ready) {
        zvrt_mutex_init(&g_rcinit.tables_mutex);
        g_rcinit.tables_ready = true;
    }
    zvrt::MutexGuard lock(&g_rcinit.tables_mutex);
    for (TaskTable *t : {&g_rcinit.start_tasks, &g_rcinit.term_tasks})
        for (rcinit_task_table_entry &e : t->entries)
            e = rcinit_task_table_entry{RCINIT_GROUP_NONE, {}, 0, 0, 0, nullptr};
}

uint32_t rcinit_task_table_register(TaskTable &t, uint32_t group, const char *name) {
    if (group >= RCINIT_GROUP_MAX) return kNone;
    char key[RCINIT_NAME_MAX];
    name16(key, name);
    zvrt::MutexGuard lock(&g_rcinit.tables_mutex);
    // Remembers the first free entry but scans on, since a matching one may come later: with entry
    // 0 free and a match at 3, entry 3 is reused and no duplicate arises.
    uint32_t slot = kNone;
    for (uint32_t i = 0; i < kNone; ++i) {
        rcinit_task_table_entry &e = t.entries[i];
        if (e.group == group && std::memcmp(e.name, key, RCINIT_NAME_MAX) == 0) {
            slot = i;
            break;
        }
        if (e.group == RCINIT_GROUP_NONE && slot == kNone) slot = i;
    }
    if (slot == kNone) return kNone;
    rcinit_task_table_entry &e = t.entries[slot];
    e.group = uint8_t(group);
    std::memcpy(e.name, key, RCINIT_NAME_MAX);
    e.thread = zvrt_thread_get_id();
    // Registering again lets the task acknowledge anew, while the counts of repeated and
    // wrong-group acknowledgements are kept.
    e.acked = 0;
    return slot;
}

AckResult rcinit_task_table_ack(TaskTable &t, uint32_t group) {
    const zvrt_thread self = zvrt_thread_get_id();
    zvrt::MutexGuard lock(&g_rcinit.tables_mutex);
    bool known = false;
    for (uint32_t i = 0; i < kNone; ++i) {
        rcinit_task_table_entry &e = t.entries[i];
        if (e.group == RCINIT_GROUP_NONE || e.thread != self) continue;
        known = true;
        if (e.group != group) {
            // The scan goes on, because the same thread may hold another entry for the right
            // group.
            ++e.wrong_group;
        } else if (e.acked) {
            ++e.repeat_acks;
        } else {
            e.acked = 1;
            return {Ack::Acked, i};
        }
    }
    // Repeat covers any known thread with nothing left to acknowledge in this group. A thread
    // registered only for group 2 that acknowledges group 3 gets Repeat and its wrong_group goes
    // up; a thread with no entry gets NoEntry.
    return {known ? Ack::Repeat : Ack::NoEntry, kNone};
}

uint32_t rcinit_task_table_remove(TaskTable &t, uint32_t group, const char *name) {
    // Finds the entry whether or not it was acknowledged; the index returned is the one freed.
    const uint32_t i = find(t, group, name, false);
    if (i != kNone) {
        zvrt::MutexGuard lock(&g_rcinit.tables_mutex);
        t.entries[i] = rcinit_task_table_entry{RCINIT_GROUP_NONE, {}, 0, 0, 0, nullptr};
    }
    return i;
}

uint32_t rcinit_task_table_find(TaskTable &t, uint32_t group, const char *name) {
    return find(t, group, name, false);
}

uint32_t rcinit_task_table_find_acked(TaskTable &t, uint32_t group, const char *name) {
    return find(t, group, name, true);
}

const rcinit_task_table_entry *task_table_first_unacked(TaskTable &t, uint32_t group, rcinit_task_table_entry *copy) {
    zvrt::MutexGuard lock(&g_rcinit.tables_mutex);
    for (const rcinit_task_table_entry &e : t.entries) {
        if (e.group == group && !e.acked) {
            *copy = e;
            return copy;
        }
    }
    return nullptr;
}

}  // namespace rcinit_internal
