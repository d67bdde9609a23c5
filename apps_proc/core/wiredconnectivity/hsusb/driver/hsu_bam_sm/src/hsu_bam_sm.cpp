// The BAM state machine: a guard, four transitions and entry and exit
// actions per state. Connections of hardware-DMA pipes are made by the
// serial adaptation layer (the trace port); without one, the pipe steps of
// the actions have nothing to act on. No network pipe is hardware-
// accelerated in this system.
#include "hsu_bam_sm.h"

#include "err.h"
#include "hsu_al_bam.h"
#include "hsu_al_task.h"
#include "hsu_bus_mode.h"
#include "hsu_log.h"
#include "hsu_lpm.h"
#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"

namespace {

// Turns bus-mode changes and host-ready notices into 32-bit events and runs each one as a command
// of the adaptation-layer task. A guard may quietly discard the event; otherwise the table gives a
// destination by event class, an exit jump may replace it, and the entry action of the final state
// switches pipes, device-ready and core low power. Entry actions branch on the previous state, so
// it is recorded before they run. The machine takes no lock itself: transitions rely on the giant
// lock held around the command.
constexpr uint8_t kStates = 10;

uint16_t cls(uint32_t e) { return uint16_t(e >> 16); }
uint16_t id(uint32_t e) { return uint16_t(e); }

// Indexed by event id, so the order must follow the event enum; id 6, for example, belongs to
// class 2.
constexpr uint16_t kClassOf[] = {0, 1, 1, 2, 2, 2, 2, 3, 3, 4};
constexpr const char *kEventNames[] = {
    "HSU_BAM_SM_NIL_EVT",   "HSU_HOST_READY_RISE_EVT", "HSU_HOST_READY_FALL_EVT",
    "HSU_BUS_SUSPEND_EVT",  "HSU_BUS_RESUME_EVT",      "HSU_BUS_RESET_EVT",
    "HSU_BUS_CONFIGURED_EVT", "HSU_IPA_SUSPEND_COMPLETE_IND_EVT", "HSU_IPA_DATA_ACTIVITY_EVT",
    "HSU_TIMER_EVT"};
constexpr const char *kStateNames[kStates] = {
    "HSU_BAM_SM_NIL_STATE", "FLOW_ENABLED_STATE", "FLOW_DISABLING_FROM_FORCE_SHUTDOWN",
    "FLOW_DISABLED_FROM_FORCE_SHUTDOWN", "DATA_ACTIVITY_WHILE_IN_FORCE_SHUTDOWN", "ENUMERATION_WITH_AP",
    "FLOW_DISABLING_FROM_SUSPEND", "FLOW_DISABLED_FROM_SUSPEND", "DATA_ACTIVITY_WHILE_SUSPENDED",
    "BOOTUP_FLOW_DISABLED"};

struct Transition {
    uint8_t cls, dest;
};

// Both states start at 3 even before init runs. Init resets just these two; the callback and the
// trace flag survive it.
struct Machine {
    uint8_t current = HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
    uint8_t previous = HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
    hsu_bam_sm_device_ready_cb ready_cb = nullptr;
    void *ready_data = nullptr;
    bool trace_pipe = false;
};
Machine g;

// ---- the table -------------------------------------------------------------------

// Whether the state's guard lets the event through (states without a guard
// let everything through).
bool guard_passes(uint8_t state, uint32_t e) {
    // False drops the event quietly, while an event let through must find a destination and a
    // willing entry action or it is fatal. State 3 thus ignores a repeated host-ready fall.
    const uint16_t c = cls(e), i = id(e);
    switch (state) {
    case 1: return c == 1 || (c == 2 && (i == HSU_BUS_SUSPEND_EVT || i == HSU_BUS_RESET_EVT));
    case 3: return (c == 1 && i == HSU_HOST_READY_RISE_EVT) || (c == 2 && i == HSU_BUS_CONFIGURED_EVT);
    case 5: return c == 1 || (c == 2 && i == HSU_BUS_CONFIGURED_EVT);
    case 7: return c == 1 || (c == 2 && (i == HSU_BUS_RESUME_EVT || i == HSU_BUS_CONFIGURED_EVT));
    case 9: return c != 2;
    default: return true;
    }
}

// The destination for the event's class; 0xFF when the state has none.
uint8_t transition(uint8_t state, uint32_t e) {
    static constexpr Transition kTable[kStates][4] = {
        {}, {{1, 3}, {2, 7}}, {}, {{1, 5}, {2, 3}}, {}, {{1, 3}, {2, 1}}, {}, {{1, 3}, {2, 1}, {4, 7}}, {},
        {{1, 5}, {2, 9}}};
    // Unfilled table entries are {0, 0}. Without the dest test, a class 0 event in state 9, which
    // that guard lets through, would match one and land in state 0 instead of giving 0xFF.
    for (const Transition &t : kTable[state])
        if (t.dest != 0 && t.cls == cls(e)) return t.dest;
    return 0xFF;
}

// The state an exit action jumps to, or the destination when it does not.
uint8_t after_exit(uint8_t state, uint32_t e, uint8_t dest) {
    // Suspend and reset share class 2, for which the table sends state 1 to 7. That suits suspend;
    // a reset has to be redirected to 3.
    if (state == 1 && id(e) == HSU_BUS_RESET_EVT) return 3;
    if (state == 3 && id(e) == HSU_BUS_CONFIGURED_EVT) return 1;
    return dest;
}

// Whether the entry action of a state takes the event coming from previous.
bool entry_takes(uint8_t state, uint32_t e, uint8_t previous) {
    const uint16_t c = cls(e), i = id(e);
    switch (state) {
    case 1: return c == 2 && (i == HSU_BUS_SUSPEND_EVT || i == HSU_BUS_RESUME_EVT || i == HSU_BUS_CONFIGURED_EVT);
    case 3:
        if (c == 2 && i == HSU_BUS_RESET_EVT) return true;
        // A rise is refused here although the table sends class 1 to state 3, so host ready rising
        // again in state 1, 5 or 7 is fatal.
        return c == 1 && i == HSU_HOST_READY_FALL_EVT && (previous == 5 || previous == 7 || previous == 1);
    case 5: return i == HSU_HOST_READY_RISE_EVT && c == 1;
    case 7: return i == HSU_BUS_SUSPEND_EVT && c == 2;
    case 9: return i == HSU_HOST_READY_RISE_EVT && c == 1;
    default: return true;   // no entry action
    }
}

// ---- actions -----------------------------------------------------------------------

void set_device_ready(int ready) {
    if (ready) HSU_ULOG(HSU_LOG_BUS, "hi");
    else HSU_ULOG(HSU_LOG_BUS, "lo");
    if (g.ready_cb != nullptr) g.ready_cb(ready, g.ready_data);
}

// Trace flow from a clean BAM: producer off, BAM reset, every pipe on,
// producer on, the consumer's infinite transfer started.
void restart_trace_flow() {
    hsu_al_bam_utils_peer_all_pipe_disable();
    hsu_al_bam_utils_reset_and_enable_all_pipes(1, 1);
    hsu_al_bam_utils_peer_all_pipe_enable();
    hsu_al_bam_enable_read_write_infinite_zvdss_bam_ep();
}

// Low-power entry comes last, after the pipes are disabled and device-ready is dropped.
void stop_flow() {
    hsu_al_bam_utils_peer_all_pipe_disable();
    hsu_al_bam_utils_disable_all_pipe(1, 1);
    set_device_ready(0);
    hsu_lpm_udc_enter(0, 0);
}

void run_entry(uint8_t state, uint32_t e) {
    if (!entry_takes(state, e, g.previous)) ERR_FATAL(state, e, g.previous);
    switch (state) {
    case 1:
        // Entering state 7 makes no pipe call, so a resume restarts just the infinite transfer.
        if (id(e) == HSU_BUS_RESUME_EVT) {
            hsu_lpm_udc_exit(0, 0);
            if (g.previous == 7) hsu_al_bam_enable_read_write_infinite_zvdss_bam_ep();
        } else if (id(e) == HSU_BUS_CONFIGURED_EVT) {
            hsu_lpm_udc_exit(0, 0);
            if (g.previous == 7) {
                hsu_al_bam_utils_peer_all_pipe_enable();
                hsu_al_bam_utils_enable_all_pipes(1, 1);
                hsu_al_bam_enable_read_write_infinite_zvdss_bam_ep();
            } else if (g.previous == 3 || (g.previous == 5 && g.trace_pipe)) {
                // From state 3 this runs whatever the trace flag says, from 5 only with the flag
                // set. Without it, configuring from 5 ends at the low-power exit.
                restart_trace_flow();
            }
        }
        break;
    case 3:
        // A bus reset changes the state but touches neither pipes nor power; the next configured
        // event finds previous state 3 and does the full restart.
        if (id(e) != HSU_HOST_READY_FALL_EVT) break;
        // Flow is started on entry to state 1, so coming from 5 there is none to stop.
        if (g.previous == 5) {
            hsu_lpm_udc_enter(0, 0);
            set_device_ready(0);
            break;
        }
        // Brings the core out of low power before the pipe calls; stop_flow enters it again at its
        // end.
        if (g.previous == 7) hsu_lpm_udc_exit(0, 0);
        stop_flow();
        break;
    case 5:
        hsu_lpm_udc_exit(0, 0);
        set_device_ready(1);
        break;
    case 7:
        hsu_os_delay_us(100);
        hsu_os_bus_schedule_lpm_entry(0);
        break;
    default: break;
    }
}

// The event travels as the pointer's value, so there is nothing to allocate or free and the
// pointer must not be dereferenced.
void transition_cmd(void *arg) { hsu_bam_sm_transition(uint32_t(reinterpret_cast<uintptr_t>(arg))); }

void hsu_no_ecm_bam_sm_bus_mode_cb(uint32_t mode, void *) {
    switch (mode) {
    case HSU_BUS_MODE_SUSPENDED: hsu_bam_sm_post(HSU_BAM_SM_EVENT(2, HSU_BUS_SUSPEND_EVT)); break;
    case HSU_BUS_MODE_RESUMED: hsu_bam_sm_post(HSU_BAM_SM_EVENT(2, HSU_BUS_RESUME_EVT)); break;
    case HSU_BUS_MODE_CONFIGURED: hsu_bam_sm_post(HSU_BAM_SM_EVENT(2, HSU_BUS_CONFIGURED_EVT)); break;
    case HSU_BUS_MODE_DISCONNECTED: hsu_bam_sm_post(HSU_BAM_SM_EVENT(1, HSU_HOST_READY_FALL_EVT)); break;
    case HSU_BUS_MODE_CONNECTED: hsu_bam_sm_post(HSU_BAM_SM_EVENT(1, HSU_HOST_READY_RISE_EVT)); break;
    case HSU_BUS_MODE_RESET:
        // Without a trace pipe the reset is dropped: state 1 stays as it is, and its guard
        // discards the configured event that follows.
        if (g.trace_pipe) hsu_bam_sm_post(HSU_BAM_SM_EVENT(2, HSU_BUS_RESET_EVT));
        break;
    default: break;
    }
}

}  // namespace

extern "C" {

void hsu_bam_sm_init(void) {
    g.current = g.previous = HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
    // Dropping an earlier registration first keeps a repeated init from adding the listener twice.
    hsu_bus_mode_unregister(hsu_no_ecm_bam_sm_bus_mode_cb, nullptr);
    if (hsu_bus_mode_register(hsu_no_ecm_bam_sm_bus_mode_cb, nullptr) == 0) ERR_FATAL(0, 0, 0);
}

// The event is judged against the state found when the command runs, not the state at the time of
// posting.
void hsu_bam_sm_post(uint32_t event) {
    hsu_al_task_queue_command(transition_cmd, reinterpret_cast<void *>(uintptr_t{event}));
}

void hsu_no_ecm_bam_sm_notify_host_ready(int ready) {
    hsu_bam_sm_post(ready ? HSU_BAM_SM_EVENT(1, HSU_HOST_READY_RISE_EVT) : HSU_BAM_SM_EVENT(1, HSU_HOST_READY_FALL_EVT));
}

void hsu_bam_sm_register_set_device_ready(hsu_bam_sm_device_ready_cb cb, void *data) {
    g.ready_cb = cb;
    g.ready_data = data;
}

void hsu_bam_sm_transition(uint32_t e) {
    const uint8_t cur = g.current;
    if (!guard_passes(cur, e)) {
        HSU_ULOG(HSU_LOG_BUS, "discarded_event");
        return;
    }
    const uint8_t dest = transition(cur, e);
    if (dest == 0xFF) ERR_FATAL(cur, e, 0);
    // The name logged is the table's destination: a reset in state 1 prints state 7's name
    // although the machine ends in 3.
    HSU_ULOG(HSU_LOG_BUS, "%s, %s ", kStateNames[dest], id(e) < 10 ? kEventNames[id(e)] : "?");
    g.previous = cur;
    g.current = dest;
    const uint8_t next = after_exit(cur, e, dest);
    if (next != dest) {
        g.current = next;
        HSU_ULOG(HSU_LOG_BUS, "skip_next_entry_func_due_to_atomic_jump, entry_func 0x%08X", uint32_t(dest));
        HSU_ULOG(HSU_LOG_BUS, "new_dest_state");
    }
    run_entry(g.current, e);
}

// Dry run of hsu_bam_sm_transition with the same helpers, so the two must change together; cur
// stands in for the previous state because a transition would record it as such. Event 0x00010001
// in state 1 passes the guard and gets destination 3, whose entry refuses a rise, so the answer is
// 0. Events still queued can change the state before a later post runs.
int hsu_bam_sm_event_acceptable(uint32_t e) {
    const uint16_t i = id(e);
    if (i < HSU_HOST_READY_RISE_EVT || i > HSU_TIMER_EVT || cls(e) != kClassOf[i]) return 0;
    const uint8_t cur = g.current;
    if (!guard_passes(cur, e)) return 1;   // discarded
    const uint8_t dest = transition(cur, e);
    if (dest == 0xFF) return 0;
    return entry_takes(after_exit(cur, e, dest), e, cur) ? 1 : 0;
}

uint8_t hsu_bam_sm_state(void) { return g.current; }

uint8_t hsu_bam_sm_previous_state(void) { return g.previous; }

// Besides letting resets through, the flag makes a configured event from state 5 start the trace
// flow.
int hsu_bam_sm_mark_trace_pipe(void) {
    g.trace_pipe = true;
    return g.current;
}

}  // extern "C"
