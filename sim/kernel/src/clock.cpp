// The 19.2 MHz system counter and the alarms that device models and the
// kernel's own tick hang on it.
//
// Virtual time stands still while anything can run; the CPU thread moves it
// to the next alarm when every thread is blocked. Real time follows the
// host's monotonic clock and a host thread fires alarms when they fall due.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_internal.h"

namespace simk {
namespace {

struct Clock {
    std::mutex lock;  // alarm list; never held while an alarm fires
    std::condition_variable cv;
    sim_alarm *alarms = nullptr;  // sorted by time, FIFO among equal times
    std::atomic<uint64_t> virtual_now{0};
    std::atomic<int> mode{SIM_CLOCK_VIRTUAL};
    std::atomic<int> holds{0};
    std::atomic<uint64_t> busy{0};  // counts spent in sim_clock_consume
    std::chrono::steady_clock::time_point real_base = std::chrono::steady_clock::now();
    uint64_t generation = 0;
    // The time the real-time thread sleeps until (UINT64_MAX: until told),
    // 0 while it is not asleep.
    uint64_t sleeping_until = 0;
};

Clock &clk() {
    static Clock *c = new Clock;  // never destroyed: parked threads may use it
    return *c;
}

// The due time of the alarm the real-time thread is firing (UINT64_MAX:
// none): what it posts to the CPU counts from then.
thread_local uint64_t tl_firing_due = UINT64_MAX;

uint64_t real_now(const Clock &c) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - c.real_base)
                  .count();
    // 19.2 MHz: counts = ns * 12 / 625
    return static_cast<uint64_t>(ns) / 625 * 12 + static_cast<uint64_t>(ns) % 625 * 12 / 625;
}

// Busy time in real time keeps the simulated CPU, not a host core: the
// thread naps in slices and looks for an interrupt or a wake-up after each
// (at most kBusySlice late), and spins only the last stretch, which a nap
// would overshoot. A firmware busy wait (the boot's wait for the clock's
// second boundary is up to a second) then costs the host next to nothing.
constexpr uint64_t kBusySlice = 1920;  // 100 us in counts
constexpr uint64_t kSpinTail = 1536;   // 80 us: the host's timer slack and wake-up

void busy_pause(uint64_t rest) {
    if (rest <= kSpinTail) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(rest - kSpinTail, kBusySlice) * 625 / 12));
}

void unlink(Clock &c, sim_alarm *a) {
    for (sim_alarm **pp = &c.alarms; *pp; pp = &(*pp)->next) {
        if (*pp == a) {
            *pp = a->next;
            break;
        }
    }
    a->next = nullptr;
    a->armed = 0;
}

// The first alarm due by now, taken off the list, and its due time: read
// under the lock, since the alarm's owner may arm it again the moment it is
// off the list.
sim_alarm *pop_due(Clock &c, uint64_t now, uint64_t *due) {
    std::lock_guard<std::mutex> g(c.lock);
    sim_alarm *a = c.alarms;
    if (!a || a->at > now) return nullptr;
    c.alarms = a->next;
    a->next = nullptr;
    a->armed = 0;
    *due = a->at;
    return a;
}

}  // namespace

void clock_reset(sim_clock_mode mode) {
    Clock &c = clk();
    std::lock_guard<std::mutex> g(c.lock);
    for (sim_alarm *a = c.alarms; a;) {
        sim_alarm *n = a->next;
        a->next = nullptr;
        a->armed = 0;
        a = n;
    }
    c.alarms = nullptr;
    c.virtual_now = 0;
    c.holds = 0;
    c.mode = mode;
    c.real_base = std::chrono::steady_clock::now();
    c.generation++;
    c.sleeping_until = 0;
    c.cv.notify_all();
}

bool clock_fire_next() {
    Clock &c = clk();
    sim_alarm *a;
    {
        std::lock_guard<std::mutex> g(c.lock);
        a = c.alarms;
        if (!a) return false;
        c.alarms = a->next;
        a->next = nullptr;
        a->armed = 0;
        if (a->at > c.virtual_now) c.virtual_now = a->at;
    }
    a->fire(a, a->ctx);
    return true;
}

bool clock_held() { return clk().holds.load() > 0; }

uint64_t clock_next_alarm() {
    Clock &c = clk();
    std::lock_guard<std::mutex> g(c.lock);
    return c.alarms ? c.alarms->at : UINT64_MAX;
}

void clock_wake() {
    Clock &c = clk();
    // Through the lock: the real-time thread reads the kernel's stop under
    // it and then waits without a time-out, so the stop cannot fall between.
    { std::lock_guard<std::mutex> g(c.lock); }
    c.cv.notify_all();
}

void clock_arm(sim_alarm *alarm, uint64_t at) {
    Clock &c = clk();
    bool sooner;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (alarm->armed) unlink(c, alarm);
        alarm->at = at;
        alarm->armed = 1;
        sim_alarm **pp = &c.alarms;
        while (*pp && (*pp)->at <= at) pp = &(*pp)->next;
        alarm->next = *pp;
        *pp = alarm;
        sooner = c.alarms == alarm && at < c.sleeping_until;
    }
    // The real-time thread sleeps until the first alarm: only a new first
    // one before the time it sleeps to shortens its wait. (One that went
    // away or moved later leaves it a wake-up with nothing due, after which
    // it sleeps on; awake, it looks at the list again before it sleeps.)
    if (sooner) c.cv.notify_all();
}

// Real time: fires alarms as they fall due, for as long as the kernel runs.
void clock_start_real_thread(Kernel *k) {
    std::thread([k] {
        // Alarms fire when they fall due, not up to the host's default
        // slack (50 us) later: a line's character times are shorter.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        Clock &c = clk();
        uint64_t gen;
        {
            std::lock_guard<std::mutex> g(c.lock);
            gen = c.generation;
        }
        for (;;) {
            {
                std::unique_lock<std::mutex> g(c.lock);
                for (;;) {
                    // Never the kernel lock here: the kernel takes this
                    // clock's lock while holding its own.
                    if (c.generation != gen || k->stopping.load()) return;
                    uint64_t now = real_now(c);
                    if (c.alarms && c.alarms->at <= now) break;
                    // Until the first alarm, or a new first one, a reset or
                    // the stop (each notifies): an idle chip sleeps here.
                    if (c.alarms) {
                        uint64_t wait_counts = c.alarms->at - now;
                        c.sleeping_until = c.alarms->at;
                        c.cv.wait_for(g, std::chrono::nanoseconds(wait_counts * 625 / 12 + 1));
                    } else {
                        c.sleeping_until = UINT64_MAX;
                        c.cv.wait(g);
                    }
                    if (c.generation == gen) c.sleeping_until = 0;   // a reset's next thread keeps its own
                }
            }
            uint64_t due = 0;
            while (sim_alarm *a = pop_due(c, real_now(c), &due)) {
                tl_firing_due = due;
                a->fire(a, a->ctx);
                tl_firing_due = UINT64_MAX;
            }
        }
    }).detach();
}

uint64_t clock_real_now() { return real_now(clk()); }

uint64_t post_time() { return std::min(real_now(clk()), tl_firing_due); }

}  // namespace simk

using namespace simk;

extern "C" {

uint64_t sim_clock_now(void) {
    Clock &c = clk();
    if (c.mode.load() == SIM_CLOCK_REAL) return real_now(c);
    return c.virtual_now.load();
}

uint64_t sim_clock_origin_ns(void) {
    Clock &c = clk();
    if (c.mode.load() != SIM_CLOCK_REAL) return 0;
    std::lock_guard<std::mutex> g(c.lock);
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(c.real_base.time_since_epoch()).count());
}

void sim_alarm_arm(sim_alarm *alarm, uint64_t at) {
    clock_arm(alarm, at);
    // An idle CPU in virtual time may now have somewhere to go; in real time
    // the clock's own thread fires it, and the CPU sleeps on.
    if (clk().mode.load() == SIM_CLOCK_REAL) return;
    std::lock_guard<std::mutex> kg(g_lock);
    if (g_k) notify_cpu(g_k);
}

void sim_alarm_cancel(sim_alarm *alarm) {
    Clock &c = clk();
    std::lock_guard<std::mutex> g(c.lock);
    if (alarm->armed) unlink(c, alarm);
}

void sim_clock_hold(void) { clk().holds++; }

void sim_clock_release(void) {
    if (--clk().holds == 0) {
        std::lock_guard<std::mutex> kg(g_lock);
        if (g_k) notify_cpu(g_k);
    }
}

// Busy time is the thread's own CPU time: an interrupt that falls inside it
// is taken when it is raised, and the scheduler may hand the CPU to another
// thread; the rest is spent once this thread runs again.
uint64_t sim_clock_busy_counts(void) { return clk().busy.load(); }

void sim_clock_consume(uint64_t counts) {
    Clock &c = clk();
    uint64_t left = counts;
    if (c.mode.load() == SIM_CLOCK_REAL) {
        for (;;) {
            const uint64_t start = real_now(c);
            uint64_t now = start;
            while (now - start < left && !cpu_wanted()) {
                busy_pause(left - (now - start));
                now = real_now(c);
            }
            c.busy += std::min(now - start, left);
            if (now - start >= left) break;
            left -= now - start;
            sim_kernel_preempt_point();  // time away from the CPU is not this thread's
        }
    } else {
        while (left) {
            const uint64_t until = c.virtual_now.load() + left;
            sim_alarm *a;
            {
                std::lock_guard<std::mutex> g(c.lock);
                const uint64_t from = c.virtual_now.load();
                a = c.alarms;
                if (a && a->at <= until) {
                    c.alarms = a->next;
                    a->next = nullptr;
                    a->armed = 0;
                    if (a->at > c.virtual_now) c.virtual_now = a->at;
                } else {
                    a = nullptr;
                    if (c.virtual_now < until) c.virtual_now = until;
                }
                // The busy time counts as the counter reaches it.
                if (c.virtual_now.load() > from) c.busy += c.virtual_now.load() - from;
            }
            left = until - c.virtual_now.load();
            if (!a) break;
            a->fire(a, a->ctx);
            sim_kernel_preempt_point();
        }
    }
    sim_kernel_preempt_point();
}

}  // extern "C"
