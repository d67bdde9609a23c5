// State of the timer services and the helpers shared by its sources.
#pragma once

#include <stdint.h>

#include "dal.h"
#include "err.h"
#include "timer.h"
#include "zvrt.h"
#include "msg.h"

struct timer_internal {
    timer_internal *free_next;       // free queue
    uint32_t index;                  // 0..63
    timer_group *group;
    // Copy of the client's notification.
    zvrt_signal *sigs;
    uint32_t mask;
    timer_t1_cb_type func1;
    timer_t2_cb_type func2;
    timer_cb_data_type data;
    timer_notify_type notify_type;
    TX_THREAD *thread;               // armed it
    timer_group *list;               // list it is on; null when on none
    uint64_t expiry;
    uint64_t reload;                 // counts; 0 one-shot
    uint64_t armed_at;
    uint64_t left;                   // counts left while paused
    uint64_t duration_unit;          // first duration as requested
    uint64_t duration_counts;
    uint64_t reload_unit;
    time_unit unit;
    timer_internal *next, *prev;     // on its list
    uint32_t marker;
    timer_client *client;
    uint8_t slave_index;
    uint8_t slave_flag;
    void *owner;
    uint32_t owner_marker;
};

// The subsystem id of the component's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace timer_impl {

constexpr uint32_t kTimers = 64;
constexpr uint32_t kMarkerFree = 0x0BABABABu;
constexpr uint32_t kMarkerUsed = 0x0CACACACu;
constexpr uint32_t kSlaveRecords = 50;
constexpr uint32_t kExpiryNotifies = 4;

constexpr uint32_t kTimerIrq = 38;
constexpr uint64_t kCountsPerSclk = 586;
constexpr uint64_t kProcessWindow = 1920;      // 100 us: due soon enough to fire now
constexpr uint64_t kLateInterrupt = 192000;    // 10 ms
// A sanitizer build runs everything several times slower: its notifications
// and callbacks are that much slower without being wrong, and a warning for
// each would flood the message ring (start-up's own lines lost with them).
#if defined(ZV_SANITIZE) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSanitizerSlowdown = 10;
#else
constexpr uint64_t kSanitizerSlowdown = 1;
#endif
constexpr uint64_t kSlowDelivery = 19200 * kSanitizerSlowdown;   // 1 ms
constexpr uint64_t kSlowCallbackRun = 4687 * kSanitizerSlowdown;

// Task signal bits.
constexpr uint32_t kSigInterrupt = 0x1;
constexpr uint32_t kSigKick = 0x2;
constexpr uint32_t kSigSlaveWork = 0x1;

enum class slave_kind : uint32_t { data_cb = 1, time_cb = 2 };

struct slave_cmd {
    slave_cmd *next;
    slave_kind kind;
    timer_client *client;
    timer_t1_cb_type func1;
    timer_t2_cb_type func2;
    timer_cb_data_type data;
    uint32_t elapsed_ms;
};

struct expiry_notify {
    zvrt_signal *target;   // null: free
    uint32_t mask;
};

struct timer_state {
    bool initialised;
    zvrt_mutex lock;                 // all timer state
    timer_internal timers[kTimers];
    timer_internal *free_head;
    uint32_t free_count;
    timer_group active;              // the active list; heads the ring of groups
    uint32_t active_count;
    uint32_t paused_count;
    uint64_t first_nd_expiry;        // first non-deferrable expiry, TIMER_NEVER for none

    // The comparator. Written by the interrupt routine only: isr_time and
    // match_enabled (false once it disabled the comparator).
    dal_device_handle intc;
    dal_device_handle systimer;
    uint64_t match_value;
    bool match_enabled;
    bool processing;
    uint32_t hold_count;             // holds for sleep
    bool match_held;
    uint64_t isr_time;

    zvrt_signal task_sig;            // "timer"

    zvrt_mutex slave_lock;           // the callback task's queue
    zvrt_signal slave_sig;
    slave_cmd slave_cmds[kSlaveRecords];
    slave_cmd *slave_free;
    slave_cmd *slave_head, *slave_tail;

    expiry_notify notifies[kExpiryNotifies];
    timer_module_relay_type relay;
};

extern timer_state g;

// The name the crash tools know the service's fatal errors by.
constexpr char kFile[] = "timer";

// The service lock; released around notifications.
class Lock {
public:
    Lock() { lock(); }
    ~Lock() {
        if (held_) unlock();
    }
    void lock() {
        zvrt_mutex_lock(&g.lock);
        held_ = true;
    }
    void unlock() {
        held_ = false;
        zvrt_mutex_unlock(&g.lock);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    bool held_ = false;
};

// Every entry point below needs timer_init to have run.
void check_ready();
uint64_t now();
uint64_t to_counts(uint64_t value, time_unit unit);
uint64_t from_counts(uint64_t counts, time_unit unit);

// Lists (service lock held).
void active_insert(timer_internal *t);
void active_remove(timer_internal *t);
// Programs the comparator for the earliest expiry unless the match is held
// for sleep; force reprograms even while a pass runs or when unchanged.
void update_match(bool force);
void program_match(uint64_t value);
void reset_state(dal_device_handle intc, dal_device_handle systimer);
void free_internal(timer_internal *t);

// The expiry pass, run by the task "timer".
void process_expiries();

}  // namespace timer_impl
