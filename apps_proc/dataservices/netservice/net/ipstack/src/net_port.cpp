// The IP stack's operating-system port: clock, events, net locks, tasks,
// sleeps, random numbers, the port timer list and exit hooks.
#include <string.h>

#include "err.h"
#include "ip4.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "memheap.h"
#include "net_ssl.h"
#include "ping.h"
#include "dnsc.h"
#include "dhcps.h"
#include "mbuf.h"
#include "ssl_tzcrypto_services.h"
#include "tcp.h"
#include "timer.h"
#include "sim_cpu.h"

namespace ipstack_internal {
// Added to each reading in stack_ticks, so changing it moves the stack's whole clock, including
// the timers already armed against it.
uint32_t g_tick_offset;
}

using namespace ipstack_internal;

namespace {

constexpr uint32_t kPrngTries = 3;

// The port's shared state. timers is a fixed pool in which a null callback marks a free slot;
// timer_head links the used ones by due time. hooks is a stack that runs from the top.
struct Port {
    zvrt_mutex locks[NET_LOCKS];
    // While this is false, net_resource_lock answers -1 and net_resource_unlock does nothing.
    bool locks_made;
    port_timer timers[PORT_TIMERS];
    port_timer *timer_head;
    void (*hooks[EXIT_HOOKS])(void);
    uint32_t hook_count;
};
Port g_port;

// The eight tasks: name, running priority, entry, handle, event.
enum Task { kNetmain, kPing, kTcpTick, kTimerTick, kFragTick, kArpNat, kDnsProxy, kDnsTick, kTasks };
// running is the priority the task gives itself once it runs, not the one it is created with. A
// null handle means not created, and ip_stack_tasks_start skips tasks whose handle is set.
struct TaskRec {
    const char *name;
    uint16_t running;
    void (*entry)(void *);
    zvrt_thread handle;
};
// Indexed by Task, like g_tasks. An entry stays null until ip_stack_tasks_start makes it, and
// waking a null event does nothing.
osport_event *g_events[kTasks];
// Separate from the ping task's own event, so that waiting for an answer does not use up the
// wake-up for a newly queued request.
osport_event *g_ping_replies;
osport_event *g_spare;

void netmain_loop(void *);
void ping_loop(void *);
void tcptick_loop(void *);
void timertick_loop(void *);
void fragtick_loop(void *);
void arpnat_loop(void *);
void dnsproxy_loop(void *);
void dnstick_loop(void *);

// The rows must stay in the order of the Task enum, because become and the start-up code index
// this table with it.
TaskRec g_tasks[kTasks] = {
    {"netmain", 37, netmain_loop, nullptr},      {"ping", 38, ping_loop, nullptr},
    {"tcp tick", 36, tcptick_loop, nullptr},     {"timer tick", 39, timertick_loop, nullptr},
    {"Ip Frag tick", 42, fragtick_loop, nullptr}, {"arp_nat tick", 51, arpnat_loop, nullptr},
    {"dns_proxy", 43, dnsproxy_loop, nullptr},   {"dnstick", 41, dnstick_loop, nullptr},
};

// Each loop calls this first to change from its creation priority to its running one.
void become(Task t) { zvrt_thread_set_priority(zvrt_thread_get_id(), g_tasks[t].running); }

// Counts of the 19.2 MHz counter: 19200 make a millisecond, so 10 ms is 192000.
constexpr uint64_t kMs10 = 192000, kMs100 = 1920000, kSec = 19200000;

// Polls until the stack has started, because this task is created before ip_start runs. The 10
// counts are below a millisecond, so osport_sleep_counts raises them to 1 ms.
void netmain_loop(void *) {
    become(kNetmain);
    while (!ip_stack_started()) osport_sleep_counts(10);
    for (;;) {
        // The wake bit stays set until a wait takes it, so a wake that arrives while pktdemux runs
        // causes another round and is not lost.
        osport_event_wait(g_events[kNetmain], NET_WAIT_FOREVER);
        pktdemux();
    }
}

void ping_loop(void *) {
    become(kPing);
    for (;;) {
        osport_event_wait(g_events[kPing], NET_WAIT_FOREVER);
        // Works until the queue is empty, since one wake-up may stand for several requests.
        // Requests go one at a time: the next waits until this one is answered or timed out.
        for (;;) {
            while (net_resource_lock(NET_LOCK_STACK, NET_TRY_ONCE) != 0) osport_sleep_ms(10);
            ping_request *req = ping_queue_take();
            net_resource_unlock(NET_LOCK_STACK);
            if (req == nullptr) break;
            ping_queue_put(req);
            ping_send(req);
            // Turns milliseconds into counts, with a cast that keeps the product in 64 bits: 1000
            // ms is 19200000 counts, but 300000 ms is 5760000000, more than 32 bits hold.
            const uint32_t got = osport_event_wait_bits(
                g_ping_replies, 0x3, int64_t(ping_request_timeout_ms(req)) * NET_COUNTS_PER_MS);
            if ((got & 0x2) == 0) {
                // Tells the waiting caller that its time ran out; echo_once reports this bit alone
                // as a time-out.
                osport_event_set(ping_request_event(req), 0x1);
            } else {
                // Must come before the caller is woken, because echo_once reads its result as soon
                // as bit 0x2 arrives.
                ping_check();
                osport_event_set(ping_request_event(req), 0x2);
            }
            ping_free(req);
        }
    }
}

void tcptick_loop(void *) {
    become(kTcpTick);
    for (;;) {
        tcp_tick();
        // Ticks every 10 ms while data waits for an acknowledgement, and at the normal period
        // otherwise.
        osport_sleep_counts(tcp_any_unacked() ? kMs10 : net_tcp_tick_period());
        // With no active connection the task stops ticking, so code that makes one active must
        // wake this event or TCP's timers stand still.
        if (!tcp_any_active()) osport_event_wait(g_events[kTcpTick], NET_WAIT_FOREVER);
    }
}

// Runs the due port timers, then sleeps until the first is due (a 10 ms
// tick at the least) or, with none, until one is armed: the calls that put
// a timer first wake it. Looking every 10 ms would wake an idle processor
// a hundred times a second for a timer due once a second.
void timertick_loop(void *) {
    become(kTimerTick);
    for (;;) {
        port_timer_check();
        const port_timer *head = g_port.timer_head;
        if (head == nullptr) {
            osport_event_wait(g_events[kTimerTick], NET_WAIT_FOREVER);
            continue;
        }
        // The signed difference stays right when the tick counter wraps: with expiry 5 and now
        // 0xFFFFFFFB it gives 10. A timer already overdue gives a negative number and is treated
        // as 0 below.
        const int32_t left = int32_t(head->expiry - stack_ticks());
        const uint64_t counts = left > 0 ? uint64_t(left) * STACK_COUNTS_PER_TICK : 0;
        osport_event_wait(g_events[kTimerTick], int64_t(counts > kMs10 ? counts : kMs10));
    }
}

// Ages incomplete datagrams of both IP versions. IPv4 is checked against the time that
// ip4_reasm_pending reports, IPv6 at a fixed period counted from its last run.
void fragtick_loop(void *) {
    become(kFragTick);
    uint32_t ip6_last = stack_ticks();
    for (;;) {
        uint32_t earliest = 0;
        const bool ip4 = ip4_reasm_pending(&earliest) != 0;
        if (ip4 && stack_ticks_due(earliest, stack_ticks())) ip4_reasm_timeout();
        const bool ip6 = ip6_reasm_in_use() != 0;
        if (ip6 && stack_ticks_due(ip6_last + ip6_reasm_period(), stack_ticks())) {
            ip6_reasm_timeout();
            ip6_last = stack_ticks();
        }
        osport_sleep_counts(kMs100);
        // ip4 and ip6 were read before this round's clean-up, so one more round runs after the
        // last fragment has gone. Only then does the task wait to be woken.
        if (!ip4 && !ip6) osport_event_wait(g_events[kFragTick], NET_WAIT_FOREVER);
    }
}

void arpnat_loop(void *) {
    become(kArpNat);
    for (;;) {
        const bool arp = arp_age() != 0;
        const bool nat = nat_age() != 0;
        osport_sleep_counts(kSec);
        // Both tables are aged once a second while either reports work. Once both answer 0, the
        // task sleeps until a new entry's owner wakes it.
        if (!arp && !nat) osport_event_wait(g_events[kArpNat], NET_WAIT_FOREVER);
    }
}

void dnsproxy_loop(void *) {
    become(kDnsProxy);
    for (;;) {
        // Serves once before the first wait, so requests that came in before the task ran are not
        // left behind.
        dns_proxy_serve();
        osport_event_wait(g_events[kDnsProxy], NET_WAIT_FOREVER);
    }
}

void dnstick_loop(void *) {
    become(kDnsTick);
    for (;;) {
        osport_event_wait(g_events[kDnsTick], NET_WAIT_FOREVER);
        // the proxy's forwarded names wait on the client's records
        for (;;) {
            // Read before the tick, so the round in which the client's last record ends is
            // followed by one more for the proxy.
            const bool active = dnsc_active() != 0;
            if (active) dnsc_tick();
            // dns_proxy_fwd_tick stands first in the condition so that it runs in each round, even
            // while the client is active. The loop ends only when neither has work left.
            if (dns_proxy_fwd_tick() == 0 && !active) break;
            osport_sleep_counts(kSec);
        }
    }
}

// Deletes every task whose handle is set; delete refuses all but the caller,
// so the ones made go on running.
void tasks_cleanup() {
    for (TaskRec &t : g_tasks)
        if (t.handle != nullptr) {
            (void)osport_task_delete(t.handle);
            t.handle = nullptr;
        }
}

// t must not be on the list already, or the links would form a loop. Walking by the address of the
// link lets the head be replaced like another link.
void timer_insert(port_timer *t) {
    port_timer **pp = &g_port.timer_head;
    // after every timer due at or before t: timers due together run in the
    // order they were armed
    while (*pp != nullptr && stack_ticks_due((*pp)->expiry, t->expiry)) pp = &(*pp)->next;
    t->next = *pp;
    *pp = t;
}

// A timer that went first may be due before "timer tick" looks again.
void wake_if_first(const port_timer *t) {
    if (g_port.timer_head == t) osport_task_wake(g_events[kTimerTick]);
}

// Does nothing if t is not on the list. The search goes by pointer, so it also works when the
// expiry has been changed already.
void timer_unlink(port_timer *t) {
    for (port_timer **pp = &g_port.timer_head; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == t) {
            *pp = t->next;
            t->next = nullptr;
            return;
        }
}

}  // namespace

namespace ipstack_internal {
// Frees all slots at once, since a null callback marks a free one. Timer pointers handed out
// earlier must not be used afterwards, as their slots may go to other timers.
void port_timers_clear() {
    memset(g_port.timers, 0, sizeof g_port.timers);
    g_port.timer_head = nullptr;
}
void port_reset_for_tests() {
    // the previous kernel and its threads are gone: forget them
    g_port = Port{};
    for (TaskRec &t : g_tasks) t.handle = nullptr;
    for (osport_event *&e : g_events) e = nullptr;
    g_ping_replies = g_spare = nullptr;
    g_tick_offset = 0;
}
}  // namespace ipstack_internal

// ---- clock -------------------------------------------------------------------
// The 19.2 MHz system counter, read from the processor: the stack's clock
// runs before and without the system timer device being attached.
extern "C" uint64_t osport_counter(void) { return sim_cpu_counter_read(); }
// The count is cut to 32 bits and wraps, so compare two times with stack_ticks_due or a signed
// difference, not with a plain less-than.
extern "C" uint32_t stack_ticks(void) {
    return uint32_t(osport_counter() / STACK_COUNTS_PER_TICK) + g_tick_offset;
}

// ---- fatal ---------------------------------------------------------------------
extern "C" [[noreturn]] void net_panic(const char *text) {
    static const err_fatal_desc desc = ERR_FATAL_DESC(__LINE__, __FILE_NAME__);
    err_fatal_text(&desc, text, uint32_t(strlen(text)));
}

// ---- locks ---------------------------------------------------------------------
extern "C" void net_locks_create(void) {
    // Makes a repeated call harmless; initialising a mutex again while it is held would break it.
    if (g_port.locks_made) return;
    for (zvrt_mutex &m : g_port.locks)
        if (zvrt_pimutex_init(&m) != 0) net_panic("mutex");
    // Set last, so that the lock calls refuse to work until each mutex is ready.
    g_port.locks_made = true;
}

// Answers 0 when the lock is taken, -1 for a bad index or locks not made yet, and -2 when it was
// not obtained. Other timeouts are in counter counts. Call net_resource_unlock only after a 0.
extern "C" int net_resource_lock(uint32_t index, int64_t timeout) {
    if (index >= NET_LOCKS || !g_port.locks_made) return -1;
    zvrt_mutex *m = &g_port.locks[index];
    if (timeout == NET_WAIT_FOREVER) return zvrt_mutex_lock(m) == 0 ? 0 : -2;
    if (timeout == NET_TRY_ONCE) return zvrt_mutex_try_lock(m) == 0 ? 0 : -2;
    return zvrt_mutex_lock_timed(m, xo_ticks(timeout)) == 0 ? 0 : -2;
}

extern "C" void net_resource_unlock(uint32_t index) {
    if (index >= NET_LOCKS || !g_port.locks_made) return;
    zvrt_mutex_unlock(&g_port.locks[index]);
}

// ---- events ----------------------------------------------------------------------
extern "C" int osport_event_build(osport_event *storage) {
    if (storage == nullptr) return -1;
    memset(storage, 0, sizeof *storage);
    if (zvrt_signal_init_default(&storage->signal) != 0) return -1;
    // Set only after the signal works, because waiting, setting and destroying all ignore an event
    // that is not built.
    storage->built = 1;
    return 0;
}

// Leaves the storage to its owner, which suits events on a stack. Clearing built makes a second
// call harmless.
extern "C" void osport_event_destroy(osport_event *storage) {
    if (storage == nullptr || !storage->built) return;
    zvrt_signal_destroy(&storage->signal);
    storage->built = 0;
}

extern "C" osport_event *osport_event_create(void) {
    auto *ev = static_cast<osport_event *>(sys_malloc(sizeof(osport_event)));
    if (ev == nullptr) return nullptr;
    if (osport_event_build(ev) != 0) {
        sys_free(ev);
        return nullptr;
    }
    return ev;
}

// Only for events from osport_event_create, because it also frees the memory. An event built in
// the caller's own storage goes to osport_event_destroy instead.
extern "C" void osport_event_delete(osport_event *ev) {
    if (ev == nullptr) return;
    osport_event_destroy(ev);
    sys_free(ev);
}

// Waits until at least one bit of mask is set and returns those that were. 0 means that the time
// ran out or the event is null or not built.
extern "C" uint32_t osport_event_wait_bits(osport_event *ev, uint32_t mask, int64_t timeout) {
    if (ev == nullptr || !ev->built) return 0;
    if (timeout == NET_WAIT_FOREVER) {
        const uint32_t got = zvrt_signal_wait(&ev->signal, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY) & mask;
        // Clears only the bits being returned, so bits outside the mask stay for a later wait.
        zvrt_signal_clear(&ev->signal, got);
        return got;
    }
    // A timeout of zero or less is raised to one count, so a caller whose time has already passed
    // still gets a short wait.
    uint32_t bits = 0;
    if (zvrt_signal_wait_timed(&ev->signal, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY, &bits,
                               xo_ticks(timeout > 0 ? timeout : 1)) != 0)
        return 0;
    bits &= mask;
    zvrt_signal_clear(&ev->signal, bits);
    return bits;
}

extern "C" int osport_event_wait(osport_event *ev, int64_t timeout) {
    return osport_event_wait_bits(ev, OSPORT_EVENT_WAKE, timeout) != 0 ? 1 : 0;
}

extern "C" void osport_event_set(osport_event *ev, uint32_t bits) {
    if (ev != nullptr && ev->built) zvrt_signal_set(&ev->signal, bits);
}

extern "C" void osport_task_wake(osport_event *ev) { osport_event_set(ev, OSPORT_EVENT_WAKE); }

// ---- sockets' sleeps -------------------------------------------------------------------
extern "C" int so_sleep(struct socket *so, int64_t timeout) {
    osport_event *ev = so != nullptr ? so_event(so) : nullptr;
    if (ev == nullptr) return 0;
    net_resource_unlock(NET_LOCK_STACK);
    // A so_wakeup between the unlock and this wait is not lost, because its bit stays set in the
    // event.
    const int woken = osport_event_wait(ev, timeout);
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    return woken;
}

extern "C" void so_wakeup(struct socket *so) {
    if (so != nullptr) osport_task_wake(so_event(so));
}

// ---- tasks ---------------------------------------------------------------------------
extern "C" int osport_task_create(osport_task_entry entry, uint32_t stack_size, const char *name,
                                  uint16_t priority, zvrt_thread *out) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, priority);
    zvrt_thread_attr_set_stack_size(&attr, stack_size);
    zvrt_thread t = nullptr;
    if (zvrt_thread_create(&t, &attr, entry, nullptr) != 0) return -1;
    if (out != nullptr) *out = t;
    return 0;
}

// Null stands for the calling thread. osport_task_resume ignores null, since a suspended thread
// cannot resume itself.
extern "C" void osport_task_suspend(zvrt_thread task) {
    zvrt_thread_suspend(task != nullptr ? task : zvrt_thread_get_id());
}
extern "C" void osport_task_resume(zvrt_thread task) {
    if (task != nullptr) zvrt_thread_resume(task);
}
// A task can only end itself, by null or by its own handle. For another task's handle it answers
// -1 and leaves that task running.
extern "C" int osport_task_delete(zvrt_thread task) {
    if (task != nullptr && task != zvrt_thread_get_id()) return -1;
    zvrt_thread_exit();
    return -1;
}
extern "C" void osport_task_yield(void) { zvrt_thread_yield(); }
extern "C" void osport_task_status(void) { MSG_LOG(MSG_LVL_HIGH, "  *** task status not supported\n"); }

extern "C" zvrt_thread ip_task_netmain_get(void) { return g_tasks[kNetmain].handle; }
extern "C" zvrt_thread ip_task_ping_get(void) { return g_tasks[kPing].handle; }
extern "C" zvrt_thread ip_task_tcptick_get(void) { return g_tasks[kTcpTick].handle; }
extern "C" zvrt_thread ip_task_timertick_get(void) { return g_tasks[kTimerTick].handle; }
extern "C" zvrt_thread ip_task_ipfrag_get(void) { return g_tasks[kFragTick].handle; }
extern "C" zvrt_thread ip_task_arpnat_get(void) { return g_tasks[kArpNat].handle; }
extern "C" zvrt_thread ip_task_dnsproxy_get(void) { return g_tasks[kDnsProxy].handle; }
extern "C" zvrt_thread ip_task_dnstick_get(void) { return g_tasks[kDnsTick].handle; }
extern "C" osport_event *ip_event_netmain(void) { return g_events[kNetmain]; }
extern "C" osport_event *ip_event_tcptick(void) { return g_events[kTcpTick]; }
extern "C" osport_event *ip_event_timertick(void) { return g_events[kTimerTick]; }
extern "C" osport_event *ip_event_ipfrag(void) { return g_events[kFragTick]; }
extern "C" osport_event *ip_event_arpnat(void) { return g_events[kArpNat]; }
extern "C" osport_event *ip_event_dnsproxy(void) { return g_events[kDnsProxy]; }
extern "C" osport_event *ip_event_dnstick(void) { return g_events[kDnsTick]; }
extern "C" osport_event *ip_event_ping_requests(void) { return g_events[kPing]; }
extern "C" osport_event *ip_event_ping_replies(void) { return g_ping_replies; }

// Can be called again after a failure, because events and tasks that already exist are kept. All
// events are made before the first task, since each loop waits on its event soon after it starts.
extern "C" int ip_stack_tasks_start(void) {
    // Events: the first group runs the clean-up on failure, the rest answer -1.
    const Task first[] = {kNetmain, kTcpTick, kTimerTick, kFragTick, kArpNat, kDnsProxy};
    for (Task t : first)
        if (g_events[t] == nullptr && (g_events[t] = osport_event_create()) == nullptr) {
            tasks_cleanup();
            return -1;
        }
    if (g_events[kPing] == nullptr && (g_events[kPing] = osport_event_create()) == nullptr) return -1;
    if (g_ping_replies == nullptr && (g_ping_replies = osport_event_create()) == nullptr) return -1;
    if (g_events[kDnsTick] == nullptr && (g_events[kDnsTick] = osport_event_create()) == nullptr) return -1;
    if (g_spare == nullptr && (g_spare = osport_event_create()) == nullptr) return -1;

    const Task order[] = {kNetmain, kPing, kTcpTick, kTimerTick, kFragTick, kArpNat, kDnsProxy, kDnsTick};
    for (Task t : order) {
        TaskRec &r = g_tasks[t];
        if (r.handle != nullptr) continue;
        // netmain has a creation priority of its own and the others share one. Each task moves to
        // its running priority through become.
        const uint16_t created = t == kNetmain ? IP_NETMAIN_PRIO_CREATE : IP_TASK_PRIO_CREATE;
        if (osport_task_create(r.entry, IP_TASK_STACK, r.name, created, &r.handle) != 0) {
            tasks_cleanup();
            return -1;
        }
    }
    // Each step runs only if those before it answered 0. The first failure runs the exit hooks and
    // its code is returned.
    int rc = ip_start();
    if (rc == 0) rc = arp_register();
    if (rc == 0) rc = socket_protocols_init();
    if (rc == 0) tcp_globals_init();
    if (rc != 0) {
        exit_hooks_run();
        return rc;
    }
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next)
        if ((ifp->n_flags & NF_MCAST) != 0 && ip4_join_group(ifp, __builtin_bswap32(0xE0000001u)) != 0) {
            exit_hooks_run();
            return -1;
        }
    return ssl_stack_init();
}

// ---- sleeps -------------------------------------------------------------------------
extern "C" void osport_sleep_counts(uint64_t counts) {
    uint64_t ms = counts / NET_COUNTS_PER_MS;
    // A sleep shorter than a millisecond still gives the others the processor.
    if (ms == 0) ms = 1;
    timer_sleep(ms, T_MSEC, 1);
}
extern "C" void osport_sleep_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

// ---- random numbers ----------------------------------------------------------------------
extern "C" int ssl_tz_prng_get_u32_checked(uint32_t *out) {
    if (out == nullptr) return -1;
    for (uint32_t i = 0; i < kPrngTries; ++i) {
        uint32_t v = 0;
        if (ssl_tz_get_prng_data(sizeof v, reinterpret_cast<uint8_t *>(&v)) == 0) {
            *out = v;
            return 0;
        }
    }
    MSG_LOG(MSG_LVL_ERROR, "secure random draw failed %u times", kPrngTries);
    return -1;
}

// Answers 0 both for a failed draw and for a drawn zero; a caller that must tell them apart uses
// ssl_tz_prng_get_u32_checked.
extern "C" uint32_t ssl_tz_prng_get_u32(void) {
    uint32_t v = 0;
    return ssl_tz_prng_get_u32_checked(&v) == 0 ? v : 0;
}

extern "C" int net_random_range_checked(uint32_t low, uint32_t high, uint32_t *out) {
    uint32_t r = 0;
    if (out == nullptr || ssl_tz_prng_get_u32_checked(&r) != 0) return -1;
    // Both ends are included and low must not be above high. The full range 0 to 0xFFFFFFFF wraps
    // span to 0, which the next line catches to avoid dividing by zero. For 1024 to 65535 span is
    // 64512, so a draw of 100000 gives 1024 + 35488 = 36512.
    const uint32_t span = high - low + 1;
    *out = span == 0 ? low + r : low + r % span;
    return 0;
}

// Draws until in_use answers 0 for a number. -1 is a null argument or a failed draw, -2 means that
// each try hit a number in use. The number is not reserved, so the caller must keep others from
// taking it until it is recorded.
extern "C" int net_random_unique(uint32_t low, uint32_t high, int (*in_use)(uint32_t, void *), void *ctx,
                                 uint32_t *out) {
    if (out == nullptr || in_use == nullptr) return -1;
    for (uint32_t i = 0; i < NET_RANDOM_UNIQUE_TRIES; ++i) {
        uint32_t v = 0;
        if (net_random_range_checked(low, high, &v) != 0) return -1;
        if (!in_use(v, ctx)) {
            *out = v;
            return 0;
        }
    }
    return -2;
}

// The same mapping as net_random_range_checked, but without a failure answer: a failed draw counts
// as 0 and gives low.
extern "C" uint32_t net_random_range(uint32_t low, uint32_t high) {
    const uint32_t r = ssl_tz_prng_get_u32();
    const uint32_t span = high - low + 1;
    return span == 0 ? low + r : low + r % span;
}

// ---- port timers ------------------------------------------------------------------------
extern "C" port_timer *port_timer_add(port_timer_cb cb, uint32_t interval_ms, void *arg) {
    if (cb == nullptr) return nullptr;
    port_timer *t = nullptr;
    for (port_timer &r : g_port.timers)
        if (r.callback == nullptr) {
            t = &r;
            break;
        }
    if (t == nullptr) return nullptr;
    const uint32_t now = stack_ticks();
    t->callback = cb;
    t->arg = arg;
    t->interval = stack_ms_to_ticks(interval_ms);
    t->expiry = now + t->interval;
    // Set to a tick other than now, so that port_timer_check does not take the new timer for one
    // that has already run in this tick.
    t->last_run = now - 1;
    timer_insert(t);
    wake_if_first(t);
    return t;
}

extern "C" void port_timer_set_interval(port_timer *t, uint32_t interval_ms) {
    if (t == nullptr || t->callback == nullptr) return;
    // 0x7FFFFFFF is taken as ticks already and skips the conversion from milliseconds.
    t->interval = interval_ms == 0x7FFFFFFFu ? interval_ms : stack_ms_to_ticks(interval_ms);
    // Taken off the list before the expiry changes and put back after, because timer_insert relies
    // on the list being in due order.
    timer_unlink(t);
    t->expiry = stack_ticks() + t->interval;
    timer_insert(t);
    wake_if_first(t);
}

// expiry is an absolute tick, not a delay. The interval stays as it is, so runs after this one
// follow the old period.
extern "C" void port_timer_reset(port_timer *t, uint32_t expiry) {
    if (t == nullptr || t->callback == nullptr) return;
    timer_unlink(t);
    t->expiry = expiry;
    timer_insert(t);
    wake_if_first(t);
}

extern "C" void port_timer_check(void) {
    const uint32_t now = stack_ticks();
    while (port_timer *t = g_port.timer_head) {
        // The list is in due order, so the first timer not yet due ends the pass. The last_run
        // test stops a timer with a zero interval from running again in the same tick and holding
        // the loop forever.
        if (t->last_run == now || !stack_ticks_due(t->expiry, now)) break;
        t->last_run = now;
        timer_unlink(t);
        // Counts from now and not from the old expiry, so a late timer does not run several times
        // to catch up: due at 100 with interval 10 and run at 135, it is next due at 145.
        t->expiry = now + t->interval;
        timer_insert(t);
        // Runs after the timer is back on the list, so a callback may reset its own timer or
        // change its interval and that setting stands. The loop then starts from the head again,
        // as the callback may have changed the list.
        t->callback(t->arg);
    }
}

// ---- exit hooks -----------------------------------------------------------------------------
extern "C" void exit_hook(void (*fn)(void)) {
    // A full table stops the system, because a hook dropped quietly would leave its clean-up
    // undone.
    if (g_port.hook_count >= EXIT_HOOKS) net_panic("exit_hook");
    g_port.hooks[g_port.hook_count++] = fn;
}

// Runs the hooks in reverse order of registration, so later parts are taken down before those they
// were built on.
extern "C" void exit_hooks_run(void) {
    while (g_port.hook_count > 0) {
        // The slot is given up before the call, so a hook runs once even if it calls
        // exit_hooks_run itself, and a hook registered meanwhile runs next.
        void (*fn)(void) = g_port.hooks[--g_port.hook_count];
        g_port.hooks[g_port.hook_count] = nullptr;
        if (fn != nullptr) fn();
    }
}
