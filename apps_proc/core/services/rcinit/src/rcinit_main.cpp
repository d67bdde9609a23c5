// The framework thread "RCINIT", its worker, the group runner, task start,
// the start-up handshake and spawned tasks.
#include <clocale>
#include <cstring>

#include "err.h"
#include "rcesn.h"
#include "rcinit_internal.h"
#include "rcinit_table.h"
#include "rcxh.h"
#include "swevent.h"

namespace rcinit_internal {

// Holds the framework's shared state and drives a boot from start to shutdown. rcinit_thread_start
// clears the state and creates "RCINIT", which sets up events, task tables and the worker, then
// takes the groups in ascending order. In each group the worker runs the init functions to their
// end before the tasks start; the tasks hand-shake through one event and are released together
// through another. An init function of group 0 may also spawn a declared task and wait for its
// handshake. After the last group "RCINIT" sleeps until shutdown is signalled, then runs
// termination.
RcinitState g_rcinit = {.group = RCINIT_GROUP_NONE};

namespace {

constexpr const char *kFile = "rcinit_init";
// Run and done are separate bits of the one worker signal: "RCINIT" sets the first and waits for
// the second, the worker the other way round.
constexpr uint32_t kWorkerRun = 0x1;
constexpr uint32_t kWorkerDone = 0x2;
constexpr uint32_t kSpawnDone = 0x4;
constexpr uint32_t kShutdownBit = 0x1;
// The wait takes the bits it was woken by; left set, they would make the next wait on the same
// signal return at once.
constexpr uint32_t kWaitAnyClear = ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK;
constexpr uint32_t kBudgetMs = 10000;
constexpr uint32_t kMainStack = 6144;

const rcinit_info *framework_record() { return rcinit_lookup("rcinit"); }

// A plain init function has no priority, stack or context. Group lists mix kinds, so the runner
// and the worker both use this test and agree on what there is to run.
bool runnable_init(const rcinit_info *r) {
    return r->kind == RCINIT_KIND_INITFN && r->entry.init && r->priority == RCINIT_PRIO_NONE &&
           r->stksz == 0 && !r->context && r != framework_record();
}

// Needs an entry in the record itself: a task declared without one is left for
// rcinit_spawn_declared_task. A context entry of RCINIT_TASK_NEVER keeps a task from being
// started.
bool startable_task(const rcinit_info *r) {
    return r->kind == RCINIT_KIND_TASK_ZVRT && r->entry.task && r->priority != RCINIT_PRIO_NONE &&
           r->stksz && r->context && r->context->entry != RCINIT_TASK_NEVER &&
           r != framework_record();
}

bool has_own_entry(const rcinit_info *r) {
    switch (r->kind) {
    case RCINIT_KIND_INITFN: return r->entry.init != nullptr;
    case RCINIT_KIND_POLICYFN: return r->entry.policy != nullptr;
    default: return r->entry.task != nullptr;
    }
}

zvrt_thread make_thread(const char *name, uint32_t priority, uint32_t stack, zvrt_thread_entry body,
                        void *arg) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, uint16_t(priority));
    zvrt_thread_attr_set_stack_size(&attr, stack);
    zvrt_thread t = nullptr;
    return zvrt_thread_create(&t, &attr, body, arg) == ZVRT_EOK ? t : nullptr;
}

// Wiped before each initialisation, since the signals live in g_rcinit and the spawn signal is set
// up again for every spawn.
void fresh_signal(zvrt_signal *s) {
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    zvrt_signal_init_default(s);
}

// ---- the worker ------------------------------------------------------------

void run_init_functions(GroupList list) {
    // The group cannot move on during this loop, as "RCINIT" waits for the worker's done bit
    // before going further.
    const uint32_t g = group();
    for (GroupList p = list; p && *p; ++p) {
        const rcinit_info *r = *p;
        if (!runnable_init(r)) continue;
        RCINIT_LOG(MSG_LVL_MED, "function enter group %x func_hash %x func_name %s", g, r->hash,
                   r->name);
        r->entry.init();
        RCINIT_LOG(MSG_LVL_MED, "function exit group %x func_hash %x func_name %s", g, r->hash,
                   r->name);
    }
}

void worker_main(void *) {
    // The init functions it runs were started by the framework: what they
    // register is the worker's own.
    if (g_rcinit.slot_ready) zvrt_tls_set_specific(g_rcinit.slot_key, rcinit_lookup("rcinit_worker"));
    for (;;) {
        // Waits without clearing, so the run bit stays set while the functions run and is cleared
        // by hand below.
        const uint32_t bits =
            zvrt_signal_wait(&g_rcinit.worker_signal, kWorkerRun, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        if (bits & kWorkerRun) {
            run_init_functions(g_rcinit.worker_list);
            // Must come before the done bit is set. Once "RCINIT" sees done it may set run for the
            // next group, and clearing afterwards would wipe that request and leave both threads
            // waiting.
            zvrt_signal_clear(&g_rcinit.worker_signal, kWorkerRun);
        }
        zvrt_signal_set(&g_rcinit.worker_signal, kWorkerDone);
    }
}

// ---- tasks -------------------------------------------------------------------

void rcinit_task_trampoline(void *arg) {
    const auto *r = static_cast<const rcinit_info *>(arg);
    if (!r || !r->context) {
        RCINIT_LOG(MSG_LVL_ERROR, "task exit group %x no context", group());
        return;
    }
    // Taken from the context, not the record, because a spawned task's entry is handed over at run
    // time and the record has none.
    const rcinit_task_fn entry = r->context->entry;
    // Has to precede the entry: rcinit_self reads this slot, and without it the task's handshake
    // would be refused.
    if (g_rcinit.slot_ready) zvrt_tls_set_specific(g_rcinit.slot_key, r);
    if (!entry || entry == RCINIT_TASK_NEVER) return;
    const uint32_t g = group();
    // Done on the task's own thread because the table stores the calling thread's id, which the
    // acknowledgement later matches.
    rcinit_task_table_register(g_rcinit.start_tasks, g, r->name);
    RCINIT_LOG(MSG_LVL_MED, "task begins group %x task_hash %x task_name %s", g, r->hash, r->name);
    entry(0);
    // Reached only when the entry returns. The lines are logged and the thread ends; nothing here
    // calls the entry again.
    RCINIT_LOG(MSG_LVL_ERROR, "task exception restart group %x task_hash %x task_name %s", g,
               r->hash, r->name);
    RCINIT_LOG(MSG_LVL_ERROR, "task exception end group %x task_hash %x task_name %s", g, r->hash,
               r->name);
    RCINIT_LOG(MSG_LVL_ERROR, "task exit group %x task_hash %x task_name %s", g, r->hash, r->name);
}

// ---- the group runner ----------------------------------------------------------

// Only the first policy function of the table is considered, once per boot.
void choose_policy(GroupList list) {
    if (g_rcinit.policy_considered) return;
    for (GroupList p = list; p && *p; ++p) {
        const rcinit_info *r = *p;
        if (r->kind != RCINIT_KIND_POLICYFN || !r->entry.policy || r->stksz || r->context) continue;
        // Set before the function is called, so that it is not asked again in a later group even
        // if its answer names no known policy.
        g_rcinit.policy_considered = true;
        if (g_rcinit.policy_chosen) return;
        // The function picks one of the listed names. An unknown or null answer gives -1 and the
        // default policy stays.
        const int32_t idx = rcinit_lookup_policy(r->entry.policy(table().policy_name_list));
        if (idx >= 0) {
            g_rcinit.policy_chosen = true;
            g_rcinit.policy = uint32_t(idx);
            g_rcinit.groups = &table().policies[idx];
        }
        return;
    }
}

void rcinit_group_runner() {
    if (!framework_record()) ERR_FATAL_AT(kFile, kLineNoFrameworkRecord, 0, 0, 0);
    for (uint32_t g = 0; g < RCINIT_GROUP_MAX; ++g) {
        set_group(g);
        swevent_emit(SWEVENT_GROUP_BEGIN + g);
        RCINIT_LOG(MSG_LVL_HIGH, "initialization begins group %x", g);
        set_state(kStatePolicy);
        choose_policy(g_rcinit.groups->groups[g]);
        // Read after choose_policy, which may have replaced the policy: the new one then applies
        // from this very group on.
        const GroupList list = g_rcinit.groups->groups[g];
        // Only threads of the OS layer are started, and they take their
        // stacks from it: no group needs a stack block of its own.
        set_state(kStateStackSizing);
        set_state(kStateStackAlloc);
        set_state(kStateStackHandOut);

        set_state(kStateInitFns);
        bool any = false;
        for (GroupList p = list; p && *p && !any; ++p) any = runnable_init(*p);
        if (any) {
            // Stored before the run bit is set, since the worker reads the list as soon as it
            // wakes.
            g_rcinit.worker_list = list;
            zvrt_signal_set(&g_rcinit.worker_signal, kWorkerRun);
            // Tasks of the group start only after all its init functions have returned. A group
            // without any skips the round trip to the worker.
            zvrt_signal_wait(&g_rcinit.worker_signal, kWorkerDone, kWaitAnyClear);
        }

        set_state(kStateTasks);
        g_rcinit.started = 0;
        // Read before the first task starts, because a task may hand-shake at once. If the count
        // is 5 and three tasks start, the wait below ends at 8; a later reading could include
        // early handshakes and wait for a count that never comes.
        g_rcinit.define_before = rcevt_get_count(g_rcinit.define);
        for (GroupList p = list; p && *p; ++p) {
            if (!startable_task(*p)) continue;
            rcinit_task_start(*p, (*p)->entry.task);
            ++g_rcinit.started;
        }
        // A group that started no task neither waits nor signals a release.
        if (g_rcinit.started) {
            set_state(kStateHandshakes);
            rcevt_wait_count(g_rcinit.define, g_rcinit.define_before + g_rcinit.started);
            set_state(kStateRelease);
            // One signal frees the whole group, as each of its tasks waits for the count it read
            // earlier plus one.
            rcevt_signal(g_rcinit.defack);
        }
        g_rcinit.started = 0;
        g_rcinit.define_before = 0;
    }
    set_group(RCINIT_GROUP_NONE);
    set_state(kStateComplete);
}

void rcinit_init_run() {
    const int32_t policy = rcinit_lookup_policy("default");
    if (policy < 0) ERR_FATAL_AT(kFile, kLineNoDefaultPolicy, 0, 0, 0);
    // The default holds until a policy function picks another; the groups pointer below is derived
    // from this index.
    g_rcinit.policy = uint32_t(policy);
    rcinit_term_config_load();
    rcevt_init();
    rcecb_init();
    rcesn_init();
    rcxh_init();
    task_tables_clear();

    for (uint32_t g = 0; g < RCINIT_GROUP_MAX; ++g)
        g_rcinit.term_events[g] = rcevt_create_by_name(kTermEventNames[g]);
    g_rcinit.define = rcevt_create_by_name("rci:define");
    g_rcinit.defack = rcevt_create_by_name("rci:defack");
    if (!g_rcinit.define || !g_rcinit.defack) ERR_FATAL_AT(kFile, kLineNoStartEvents, 0, 0, 0);

    set_group(0);
    g_rcinit.groups = &table().policies[g_rcinit.policy];
    int key = -1;
    // Created before the worker, which stores its record in the slot when it starts. If creation
    // fails, slot_ready stays false and rcinit_self answers null for everyone.
    g_rcinit.slot_ready = zvrt_tls_create_key(&key, nullptr) == ZVRT_EOK;
    g_rcinit.slot_key = key;

    // Ready before the worker exists, since waiting on it is nearly the first thing the worker
    // does.
    fresh_signal(&g_rcinit.worker_signal);
    g_rcinit.worker_thread =
        make_thread("rcinit_worker", uint32_t(rcinit_lookup_prio("rcinit_worker")),
                    rcinit_lookup_stksz("rcinit_worker"), worker_main, nullptr);
    if (!g_rcinit.worker_thread) ERR_FATAL_AT(kFile, kLineWorkerNotCreated, 0, 0, 0);

    rcinit_group_runner();
}

void rcinit_task_main(void *) {
    set_state(kStateRunning);
    fresh_signal(&g_rcinit.main_signal);
    rcinit_init_run();

    const rcevt_sigex shutdown = {&g_rcinit.main_signal, kShutdownBit};
    rcevt_register_signal_by_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGZVRT, &shutdown);
    RCINIT_LOG(MSG_LVL_HIGH, "initialization ends state %d", int(state()));
    uint32_t budget = kBudgetMs;
    rcecb_signal_by_name_budget("initgroups", &budget);
    rcevt_signal_by_name("initgroups");

    set_state(kStateWaitShutdown);
    zvrt_signal_wait(&g_rcinit.main_signal, kShutdownBit, kWaitAnyClear);
    // The registration points at main_signal, so it is taken back before the signal is destroyed
    // at the end.
    rcevt_unregister_signal_by_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGZVRT, &shutdown);

    set_state(kStateShutdown);
    RCINIT_LOG(MSG_LVL_HIGH, "termination requested state %d", int(state()));
    rcevt_signal_by_name("termgroups");
    // Filled again because the earlier call was given a pointer to it and may have changed it.
    budget = kBudgetMs;
    rcecb_signal_by_name_budget("termgroups", &budget);
    rcinit_term_run();
    // Signalled only after rcinit_term_run has returned, so whoever waits for it sees the groups'
    // termination finished.
    rcevt_signal_by_name("ssr:ack");
    set_state(kStateTerminated);
    zvrt_signal_destroy(&g_rcinit.main_signal);
}

}  // namespace

// Indexed by group; the digit in each name is its index.
const char *const kTermEventNames[RCINIT_GROUP_MAX] = {
    "rci:term:0", "rci:term:1", "rci:term:2", "rci:term:3",
    "rci:term:4", "rci:term:5", "rci:term:6", "rci:term:7",
};
const char *const kTermFnNames[RCINIT_GROUP_MAX] = {
    "rci:tfcb:0", "rci:tfcb:1", "rci:tfcb:2", "rci:tfcb:3",
    "rci:tfcb:4", "rci:tfcb:5", "rci:tfcb:6", "rci:tfcb:7",
};

// Also drops tables_ready, so task_tables_clear initialises the mutex anew on the next boot.
void reset_state() {
    const Table *t = g_rcinit.table;
    const rcinit_log_hook hook = g_rcinit.hook;
    std::memset(static_cast<void *>(&g_rcinit), 0, sizeof g_rcinit);
    g_rcinit.table = t;
    g_rcinit.hook = hook;
    // Zero is a real group, so the cleared value would read as "group 0 is running".
    g_rcinit.group = RCINIT_GROUP_NONE;
}

// The record needs a context; both callers check that first.
void rcinit_task_start(const rcinit_info *r, rcinit_task_fn entry) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, r->name);
    zvrt_thread_attr_set_stack_size(&attr, r->stksz);
    zvrt_thread_attr_set_priority(&attr, uint16_t(r->priority));
    // Set before the thread is created: the new thread may run at once, and the trampoline reads
    // its entry from here.
    r->context->entry = entry;
    zvrt_thread t = nullptr;
    // A task whose thread cannot be created never hand-shakes, and its group
    // waits: the creation result tells nothing more.
    zvrt_thread_create(&t, &attr, rcinit_task_trampoline, const_cast<rcinit_info *>(r));
    r->context->thread = t;
}

Caller caller() {
    Caller c{};
    c.record = rcinit_self();
    if (c.record) {
        // Copies at most one byte less than the buffer; the zeroed struct supplies the terminator.
        std::strncpy(c.name, c.record->name, sizeof c.name - 1);
        c.hash = c.record->hash;
    } else {
        char name[ZVRT_THREAD_NAME_LEN] = {};
        // A thread the framework did not start has no record, so its own name is used and hashed.
        zvrt_thread_get_name(name, RCINIT_NAME_MAX + 1);
        std::memcpy(c.name, name, sizeof c.name);
        c.hash = rcinit_name_hash(c.name);
    }
    return c;
}

}  // namespace rcinit_internal

using namespace rcinit_internal;

extern "C" {

void rcinit_thread_start(void) {
    reset_state();
    std::setlocale(LC_ALL, "C");
    const uint32_t priority = uint32_t(rcinit_lookup_prio("rcinit"));
    g_rcinit.main_thread = make_thread("RCINIT", priority, kMainStack, rcinit_task_main, nullptr);
    if (!g_rcinit.main_thread) ERR_FATAL_AT("coremain", kLineMainThreadNotCreated, 0, 0, 0);
    // The caller, "kernel_root", goes on as the exception thread.
}

const rcinit_info *rcinit_self(void) {
    if (!g_rcinit.slot_ready) return nullptr;
    void *v = zvrt_tls_get_specific(g_rcinit.slot_key);
    // These two slot values are not records and must not be passed on as pointers; both count as
    // "no record".
    if (v == reinterpret_cast<void *>(intptr_t{-4}) || v == reinterpret_cast<void *>(intptr_t{-7}))
        return nullptr;
    return static_cast<const rcinit_info *>(v);
}

void rcinit_task_handshake(void) {
    const Caller c = caller();
    if (!c.record) {
        RCINIT_LOG(MSG_LVL_ERROR,
                   "TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE group %x task_hash %x task_name %s",
                   group(), c.hash, c.name);
        return;
    }
    // A spawned task only wakes its spawner. It is not among the group's started tasks, so it
    // neither signals the define event nor waits for the release.
    if (group() == 0 && state() == kStateInitFns) {
        // A task spawned by an init function: its spawner waits for this.
        rcinit_task_table_ack(g_rcinit.start_tasks, 0);
        swevent_emit(SWEVENT_HANDSHAKE);
        RCINIT_LOG(MSG_LVL_MED, "handshake group %x task_hash %x task_name %s", 0u, c.hash,
                   c.name);
        zvrt_signal_set(&g_rcinit.spawn_signal, kSpawnDone);
        return;
    }
    const uint32_t g = group();
    // Read before the define event is signalled. As the last task's handshake can trigger the
    // release at once, a later reading might already include it, and the task would wait for one
    // more. With 3 read here, it goes on at 4.
    const uint32_t released = rcevt_get_count(g_rcinit.defack);
    // A task that hand-shakes again would count twice and release its own
    // or a later group before all of that group's tasks are ready.
    if (rcinit_task_table_ack(g_rcinit.start_tasks, g).ack == Ack::Repeat) {
        RCINIT_LOG(MSG_LVL_ERROR, "handshake repeated group %x task_hash %x task_name %s", g,
                   c.hash, c.name);
        return;
    }
    swevent_emit(SWEVENT_HANDSHAKE);
    RCINIT_LOG(MSG_LVL_MED, "handshake group %x task_hash %x task_name %s", g, c.hash, c.name);
    rcevt_signal(g_rcinit.define);
    rcevt_wait_count(g_rcinit.defack, released + 1);
}

void rcinit_spawn_declared_task(const rcinit_info *r, rcinit_task_fn entry) {
    // Spawning is allowed only while group 0 runs its init functions, and only for a group 0
    // record that has a context but no entry of its own.
    if (!r || !entry || group() != 0 || state() != kStateInitFns ||
        rcinit_lookup_group(r->name) != 0 || has_own_entry(r) || !r->context)
        ERR_FATAL_AT(kFile, kLineSpawnRefused, 0, 0, 0);
    switch (r->kind) {
    case RCINIT_KIND_TASK_ZVRT: break;
    case 4: ERR_FATAL_AT(kFile, kLineSpawnKind4, r->kind, 0, 0);
    case 5: ERR_FATAL_AT(kFile, kLineSpawnKind5, r->kind, 0, 0);
    case 7:
    case 8: ERR_FATAL_AT(kFile, kLineSpawnKind7Or8, r->kind, 0, 0);
    default: ERR_FATAL_AT(kFile, kLineSpawnRefused, r->kind, 0, 0);
    }
    fresh_signal(&g_rcinit.spawn_signal);
    // A task marked never to start is not waited for either, as no handshake would come.
    if (r->context->entry != RCINIT_TASK_NEVER) {
        rcinit_task_start(r, entry);
        // Blocks the calling init function until the new task hand-shakes, so the task is ready
        // when the spawn returns.
        zvrt_signal_wait(&g_rcinit.spawn_signal, kSpawnDone, kWaitAnyClear);
    }
    zvrt_signal_destroy(&g_rcinit.spawn_signal);
}

}  // extern "C"
