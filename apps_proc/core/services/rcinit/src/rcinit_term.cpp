// Termination groups: registration, acknowledgement and the run, 7 down to 0.
#include <cstring>

#include "devcfg.h"
#include "err.h"
#include "rcinit_internal.h"

namespace rcinit_internal {
namespace {

// The tests match this string in the fatal error's text, so changing it changes what they must
// expect.
constexpr const char *kFile = "rcinit_zvrt_term";
// The three bits share g_rcinit.term_signal, so a single wait wakes for an acknowledgement, the
// group timer or the bail-out timer.
constexpr uint32_t kAckBit = 0x10000;
constexpr uint32_t kGroupTimerBit = 0x20000;
constexpr uint32_t kBailoutBit = 0x40000;
constexpr uint32_t kLatencyTickMs = 500;

// The flags are off and the bail-out is 8500 ms, which equals the sum of the group times: 2000 for
// group 0, six times 250, and 5000 for group 7.
constexpr TermSettings kDefaults = {0, 0, 8500, {2000, 250, 250, 250, 250, 250, 250, 5000}};

// One tick is 10 ms, and a part of a tick counts as a whole one: 250 gives 25, 255 gives 26 and 5
// gives 1, so a short time never becomes 0 ticks.
uint32_t ms_to_ticks(uint32_t ms) { return ms / 10 + (ms % 10 != 0 ? 1 : 0); }

// ThreadX passes back the number given at creation, here the bit to set. The expiry does no more
// than that; the work is left to the thread that waits on the signal.
void timer_fire(uint32_t bit) { zvrt_signal_set(&g_rcinit.term_signal, bit); }

void timer_define(TX_TIMER *t, const char *name, uint32_t bit) {
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    // Created stopped, with a reschedule count of 0 so that it fires once per start. The 1 only
    // fills the initial count, which ThreadX does not accept as 0; timer_start puts in the real
    // time.
    tx_timer_create(t, name, timer_fire, bit, 1, 0, TX_NO_ACTIVATE);
}

// Once, for ms milliseconds (never 0 here).
void timer_start(TX_TIMER *t, uint32_t ms) {
    // ThreadX wants a timer stopped before its times are changed, and a one-shot timer that has
    // expired needs new times before it can be activated again.
    tx_timer_deactivate(t);
    tx_timer_change(t, ms_to_ticks(ms), 0);
    tx_timer_activate(t);
}

// Stops the timer; the milliseconds it had left (0 when it was not running).
uint32_t timer_stop(TX_TIMER *t) {
    uint32_t active = 0, remaining = 0;
    // Read before the stop, while the timer still says whether it is running. The rest comes in
    // ticks, so 500 left makes 5000 ms.
    tx_timer_info_get(t, nullptr, &active, &remaining, nullptr);
    tx_timer_deactivate(t);
    return active ? remaining * 10 : 0;
}

// The group's termination functions, with a budget of ms (0: none).
void run_termfns(uint32_t g, uint32_t ms) {
    // The callee gets the address of this copy, so the configured times cannot change through it.
    uint32_t budget = ms;
    rcecb_signal_by_name_budget(kTermFnNames[g], &budget);
}

// Timers go first: an expiry sets a bit in term_signal, which must still exist at that moment.
void teardown() {
    tx_timer_delete(&g_rcinit.group_timer);
    tx_timer_delete(&g_rcinit.bailout_timer);
    zvrt_signal_destroy(&g_rcinit.term_signal);
}

// Keeps the run from ending until the bail-out timer fires, with the group timer reused as a 500
// ms heartbeat for the log. Only the bail-out bit leaves the loop, so the caller must have started
// that timer.
void latency() {
    const char *beg = "ARTIFICIAL LATENCY BEG -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG";
    RCINIT_LOG(MSG_LVL_ERROR, "%s", beg);
    for (;;) {
        timer_start(&g_rcinit.group_timer, kLatencyTickMs);
        const uint32_t bits = zvrt_signal_wait(&g_rcinit.term_signal, kGroupTimerBit | kBailoutBit,
                                               ZVRT_SIGNAL_ATTR_WAIT_ANY);
        zvrt_signal_clear(&g_rcinit.term_signal, bits & (kGroupTimerBit | kBailoutBit));
        if (bits & kBailoutBit) break;
        RCINIT_LOG(MSG_LVL_ERROR, "%s",
                   "ARTIFICIAL LATENCY ACTIVE -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG");
    }
    timer_stop(&g_rcinit.group_timer);
    RCINIT_LOG(MSG_LVL_ERROR, "%s",
               "ARTIFICIAL LATENCY END -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG");
}

// Waits for the group's acknowledgements; false when the bail-out timer
// ended the whole run (the caller then stops).
bool wait_for_group(uint32_t g, uint32_t registrants, uint32_t acks_before) {
    set_state(kStateTermAcks);
    for (;;) {
        const uint32_t bits = zvrt_signal_wait(&g_rcinit.term_signal,
                                               kAckBit | kGroupTimerBit | kBailoutBit,
                                               ZVRT_SIGNAL_ATTR_WAIT_ANY);
        // Cleared before the count is read below. An acknowledgement that comes in between sets
        // its bit again and wakes the next wait, so none is missed.
        zvrt_signal_clear(&g_rcinit.term_signal, bits & (kAckBit | kGroupTimerBit | kBailoutBit));
        // Tested first, so the bail-out wins when several bits arrive in one wake-up.
        if (bits & kBailoutBit) {
            timer_stop(&g_rcinit.bailout_timer);
            set_state(kStateTermFns);
            // Only the published group becomes 0; g keeps the group that was being waited for,
            // which the log and the fatal error report. Groups between g and 0 are skipped, and so
            // are the functions of g itself when it is not 0.
            set_group(0);
            RCINIT_LOG(MSG_LVL_ERROR, "bailout timer termfn processing group %x", g);
            run_termfns(0, g_rcinit.term.group_timeout_ms[0]);
            set_state(kStateComplete);
            set_group(RCINIT_GROUP_NONE);
            // Comes after group 0's functions, so they have run even when the bail-out is
            // configured to be fatal.
            if (g_rcinit.term.err_fatal_enable) ERR_FATAL_AT(kFile, kLineTermBailout, g, 0, 0);
            RCINIT_LOG(MSG_LVL_ERROR, "bailout timer expire group %x", g);
            return false;
        }
        if (bits & kGroupTimerBit) {
            timer_stop(&g_rcinit.group_timer);
            // Finds a task to name in the log. The name buffer starts as "none" with zeros behind
            // it, so copying RCINIT_NAME_MAX bytes leaves a terminator, and "none" remains when no
            // entry is found.
            rcinit_task_table_entry copy{};
            const rcinit_task_table_entry *e = task_table_first_unacked(g_rcinit.term_tasks, g, &copy);
            char name[RCINIT_NAME_MAX + 1] = "none";
            if (e) std::memcpy(name, e->name, RCINIT_NAME_MAX);
            RCINIT_LOG(MSG_LVL_ERROR,
                       "group timer expire missing handshake group %x task_hash %x task_name %s", g,
                       rcinit_name_hash(name), name);
            // A missing acknowledgement does not stop the run: the caller goes on to this group's
            // functions, with no time left on the timer.
            return true;
        }
        // The event's count runs on from group to group, so only the growth since acks_before
        // belongs to this one: 7 before and 8 now is one acknowledgement. The unsigned difference
        // stays right if the count wraps.
        const uint32_t acks = rcevt_get_count_by_name("rci:trmack") - acks_before;
        RCINIT_LOG(MSG_LVL_MED, "handshake count %d/%d group %x", int(acks), int(registrants), g);
        if (acks >= registrants) return true;
    }
}

// Each group goes through the same steps: publish group and state, start its timer, signal its
// event, wait for the acknowledgements, then run its functions with the time left. The bail-out
// timer spans all groups, but its bit is looked at only in wait_for_group and latency, so a group
// without registrants does not react to it.
void rcinit_term_groups_run() {

    std::memset(static_cast<void *>(&g_rcinit.term_signal), 0, sizeof g_rcinit.term_signal);
    zvrt_signal_init_default(&g_rcinit.term_signal);
    timer_define(&g_rcinit.group_timer, "rcinit_term_group", kGroupTimerBit);
    timer_define(&g_rcinit.bailout_timer, "rcinit_term_bailout", kBailoutBit);

    // A reference, not a copy: a group time changed during the run still counts for the groups
    // whose turn has not begun.
    const TermSettings &s = g_rcinit.term;
    // With 0 there is no bail-out, and a group whose own time is also 0 waits until all its
    // registrants have acknowledged.
    if (s.timeout_ms != 0) {
        RCINIT_LOG(MSG_LVL_MED, "bailout timer set %d", int(s.timeout_ms));
        zvrt_signal_clear(&g_rcinit.term_signal, kBailoutBit);
        timer_start(&g_rcinit.bailout_timer, s.timeout_ms);
    }

    const rcevt_sigex ack = {&g_rcinit.term_signal, kAckBit};
    for (int gi = RCINIT_GROUP_MAX - 1; gi >= 0; --gi) {
        const uint32_t g = uint32_t(gi);
        // Group and state must be set before the event is signalled, because rcinit_handshake_term
        // discards what arrives outside this window.
        set_group(g);
        set_state(kStateTermGroup);
        const uint32_t group_ms = s.group_timeout_ms[g];
        if (group_ms != 0) {
            RCINIT_LOG(MSG_LVL_MED, "group timer set %d group %x", int(group_ms), g);
            // Drops an expiry left from earlier, which would otherwise end this group's wait at
            // once.
            zvrt_signal_clear(&g_rcinit.term_signal, kGroupTimerBit);
            timer_start(&g_rcinit.group_timer, group_ms);
        }
        const rcevt_handle event = rcevt_create_by_name(kTermEventNames[g]);
        const uint32_t registrants = rcevt_count_registrants(event);
        RCINIT_LOG(MSG_LVL_MED, "terminate begin registrants %d group %x", int(registrants), g);

        // The starting count, the registration and the clearing of the bit all precede the signal.
        // A task may answer immediately, and its acknowledgement must neither be part of
        // acks_before nor have its bit wiped.
        const uint32_t acks_before = rcevt_get_count_by_name("rci:trmack");
        rcevt_register_signal_by_name("rci:trmack", RCEVT_SIGEX_TYPE_SIGZVRT, &ack);
        zvrt_signal_clear(&g_rcinit.term_signal, kAckBit);
        rcevt_signal(event);

        if (registrants > 0 && !wait_for_group(g, registrants, acks_before)) {
            rcevt_unregister_signal_by_name("rci:trmack", RCEVT_SIGEX_TYPE_SIGZVRT, &ack);
            teardown();
            return;
        }

        // From here until the next group begins, late acknowledgements are discarded.
        set_state(kStateTermFns);
        rcevt_unregister_signal_by_name("rci:trmack", RCEVT_SIGEX_TYPE_SIGZVRT, &ack);
        const uint32_t left = timer_stop(&g_rcinit.group_timer);
        // The bail-out bit is left alone on purpose of the next wait: if that timer fires while
        // functions run, the next group with registrants sees it.
        zvrt_signal_clear(&g_rcinit.term_signal, kGroupTimerBit | kAckBit);
        RCINIT_LOG(MSG_LVL_MED,
                   "termfn processing registrants %d group %x remaining group timeout %d",
                   int(rcecb_count_by_name(kTermFnNames[g])), g, int(left));
        // The time left is the budget; none left (the group timer ran out, or
        // the group has no time) means no budget, not an instant fatal error.
        run_termfns(g, left);
        RCINIT_LOG(MSG_LVL_MED, "terminate end group %x", g);
    }
    set_group(RCINIT_GROUP_NONE);
    set_state(kStateComplete);
    // Needs the bail-out timer, since nothing else ends latency().
    if (s.latency_enable && s.timeout_ms) latency();
    teardown();
}

}  // namespace
}  // namespace rcinit_internal

using namespace rcinit_internal;

extern "C" {

// The defaults go in first, so a missing device configuration, or a single property that cannot be
// read, leaves the default in place.
void rcinit_term_config_load(void) {
    g_rcinit.term = kDefaults;
    dal_prop_handle h{};
    if (dal_sys_get_property_handle_str("tms_rcinit", &h) != 0) return;
    struct Prop {
        const char *name;
        uint32_t *field;
    };
    TermSettings &t = g_rcinit.term;
    const Prop props[] = {
        {"rcinit_term_err_fatal_enable", &t.err_fatal_enable},
        {"rcinit_term_latency_enable", &t.latency_enable},
        {"rcinit_term_timeout", &t.timeout_ms},
        {"rcinit_term_timeout_group_0", &t.group_timeout_ms[0]},
        {"rcinit_term_timeout_group_1", &t.group_timeout_ms[1]},
        {"rcinit_term_timeout_group_2", &t.group_timeout_ms[2]},
        {"rcinit_term_timeout_group_3", &t.group_timeout_ms[3]},
        {"rcinit_term_timeout_group_4", &t.group_timeout_ms[4]},
        {"rcinit_term_timeout_group_5", &t.group_timeout_ms[5]},
        {"rcinit_term_timeout_group_6", &t.group_timeout_ms[6]},
        {"rcinit_term_timeout_group_7", &t.group_timeout_ms[7]},
    };
    for (const Prop &p : props) {
        dal_prop_value v{};
        if (dal_sys_get_property_value(&h, p.name, 0, &v) == 0) *p.field = v.val.number;
    }
}

// Returns the former value, so a caller can put it back. The flag is read only when the bail-out
// timer has ended a wait.
uint32_t rcinit_term_err_fatal_set(uint32_t enable) {
    const uint32_t old = g_rcinit.term.err_fatal_enable;
    g_rcinit.term.err_fatal_enable = enable;
    return old;
}

// Has no effect while the bail-out time is 0.
uint32_t rcinit_term_latency_set(uint32_t enable) {
    const uint32_t old = g_rcinit.term.latency_enable;
    g_rcinit.term.latency_enable = enable;
    return old;
}

// The timer is loaded once, at the start of the run, so a later change does not move a bail-out
// already under way.
uint32_t rcinit_term_timeout_set(uint32_t ms) {
    const uint32_t old = g_rcinit.term.timeout_ms;
    g_rcinit.term.timeout_ms = ms;
    return old;
}

uint32_t rcinit_term_timeout_get(void) { return g_rcinit.term.timeout_ms; }

// A group out of range changes nothing and returns 0, which looks the same as a former time of 0.
uint32_t rcinit_term_timeout_group_set(uint32_t g, uint32_t ms) {
    if (g >= RCINIT_GROUP_MAX) return 0;
    const uint32_t old = g_rcinit.term.group_timeout_ms[g];
    g_rcinit.term.group_timeout_ms[g] = ms;
    return old;
}

uint32_t rcinit_term_timeout_group_get(uint32_t g) {
    return g < RCINIT_GROUP_MAX ? g_rcinit.term.group_timeout_ms[g] : 0;
}

// A caller without a start-up record is logged as an error but still registered, under the name
// caller() gives.
void rcinit_register_term_group(uint32_t g, uint32_t kind, const rcevt_sigex *sigex) {
    const Caller c = caller();
    if (!c.record)
        RCINIT_LOG(MSG_LVL_ERROR,
                   "register by task not started from rcinit framework group %x task_hash %x task_name %s",
                   g, c.hash, c.name);
    if (g >= RCINIT_GROUP_MAX) return;
    // The table comes first: a task that gets no row there is not registered for the event either,
    // so the run does not count it among those it waits for.
    if (rcinit_task_table_register(g_rcinit.term_tasks, g, c.name) == RCINIT_TASK_TABLE_SIZE ||
        !rcevt_register_signal_by_name(kTermEventNames[g], kind, sigex)) {
        RCINIT_LOG(MSG_LVL_ERROR, "register ignored group %x task_hash %x task_name %s", g, c.hash,
                   c.name);
        return;
    }
    RCINIT_LOG(MSG_LVL_MED, "register group %x task_hash %x task_name %s", g, c.hash, c.name);
}

// The run counts registrants when the group's turn comes, so a task that unregisters before then
// is not waited for.
void rcinit_unregister_term_group(uint32_t g, uint32_t kind, const rcevt_sigex *sigex) {
    const Caller c = caller();
    if (!c.record)
        RCINIT_LOG(MSG_LVL_ERROR,
                   "unregister by task not started from rcinit framework group %x task_hash %x task_name %s",
                   g, c.hash, c.name);
    if (g >= RCINIT_GROUP_MAX) return;
    rcevt_unregister_signal_by_name(kTermEventNames[g], kind, sigex);
    RCINIT_LOG(MSG_LVL_MED, "unregister group %x task_hash %x task_name %s", g, c.hash, c.name);
}

// Group 7 is the default and the first to terminate.
void rcinit_register_term(uint32_t kind, const rcevt_sigex *sigex) {
    rcinit_register_term_group(RCINIT_GROUP_7, kind, sigex);
}

void rcinit_unregister_term(uint32_t kind, const rcevt_sigex *sigex) {
    rcinit_unregister_term_group(RCINIT_GROUP_7, kind, sigex);
}

// Functions need no acknowledgement. They run after the group's wait, whether that ended by a full
// count or by the group timer.
void rcinit_register_term_cb(uint32_t g, rcecb_fn fn) {
    const Caller c = caller();
    if (!c.record)
        RCINIT_LOG(MSG_LVL_ERROR,
                   "register termfn not started from rcinit framework group %x task_hash %x task_name %s",
                   g, c.hash, c.name);
    if (g >= RCINIT_GROUP_MAX) return;
    rcecb_register_by_name(kTermFnNames[g], fn);
    RCINIT_LOG(MSG_LVL_MED, "register termfn group %x task_hash %x task_name %s", g, c.hash,
               c.name);
}

void rcinit_unregister_term_cb(uint32_t g, rcecb_fn fn) {
    const Caller c = caller();
    if (!c.record)
        RCINIT_LOG(MSG_LVL_ERROR,
                   "unregister termfn not started from rcinit framework group %x task_hash %x task_name %s",
                   g, c.hash, c.name);
    if (g >= RCINIT_GROUP_MAX) return;
    rcecb_unregister_by_name(kTermFnNames[g], fn);
    RCINIT_LOG(MSG_LVL_MED, "unregister termfn group %x task_hash %x task_name %s", g, c.hash,
               c.name);
}

void rcinit_register_termfn(rcecb_fn fn) { rcinit_register_term_cb(RCINIT_GROUP_7, fn); }

void rcinit_handshake_term(void) {
    const Caller c = caller();
    if (!c.record)
        RCINIT_LOG(MSG_LVL_ERROR,
                   "handshake by task not started from rcinit framework group %x task_hash %x task_name %s",
                   group(), c.hash, c.name);
    // The acknowledgement counts for the group in progress; the caller cannot name another.
    const uint32_t g = group();
    const uint32_t s = state();
    // kStateTermGroup is accepted too, because a task can answer the event before the run has
    // reached its wait.
    if (g >= RCINIT_GROUP_MAX || (s != kStateTermGroup && s != kStateTermAcks)) {
        RCINIT_LOG(MSG_LVL_ERROR, "handshake discarded group %x task_hash %x task_name %s", g,
                   c.hash, c.name);
        return;
    }
    // Anything but Acked returns without signalling, so the count that wait_for_group compares
    // grows only by accepted acknowledgements.
    if (rcinit_task_table_ack(g_rcinit.term_tasks, g).ack != Ack::Acked) {
        RCINIT_LOG(MSG_LVL_ERROR, "handshake ignored group %x task_hash %x task_name %s", g, c.hash,
                   c.name);
        return;
    }
    RCINIT_LOG(MSG_LVL_MED, "handshake group %x task_hash %x task_name %s", g, c.hash, c.name);
    // Raises the count and, through the signal the run registered, wakes its wait.
    rcevt_signal_by_name("rci:trmack");
}

// The closing line shows kStateComplete both after a full run and after a bail-out that was not
// fatal.
void rcinit_term_run(void) {
    RCINIT_LOG(MSG_LVL_HIGH, "termination begins %x", state());
    rcinit_term_groups_run();
    RCINIT_LOG(MSG_LVL_HIGH, "termination ends %x", state());
}

}  // extern "C"
