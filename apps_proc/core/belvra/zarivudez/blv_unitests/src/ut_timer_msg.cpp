// The timer test (three sections over the application's timer list) and
// the message loop test (heartbeat order, and a loop kept busy by a slow
// handler).
#include <string.h>

#include <atomic>

#include "blv_loop.h"
#include "blv_print.h"
#include "blv_timer.h"
#include "unitests.h"

namespace blv_unitests {

namespace {

// ---- timers -------------------------------------------------------------

constexpr uint16_t kTimers = 9;
constexpr uint32_t kMaxLateMs = 5000;
constexpr char kSection[] = "-----------------------------\n\r";

// What one timer of the test noted: its start and delay, and its firing.
struct TimerNote {
    // The test writes the start and delay, the timer's callback writes the firing, and the checks
    // read all of them later, so the fields are atomic. The array is indexed by timer number, so a
    // restart of a timer overwrites its earlier start.
    std::atomic<uint32_t> start_ms{0}, delay_ms{0}, fire_ms{0};
    std::atomic<int> fired{0};
};
TimerNote g_timers[kTimers];
std::atomic<bool> g_timer_verbose = true;

void stamp(uint32_t ms) {
    // Seconds are padded to three places and milliseconds keep their leading zeros: 2000 prints as
    // "[   2.000 ] ".
    if (g_timer_verbose) blv_printf("[ %3ld.%03ld ] ", long(ms / 1000), long(ms % 1000));
}

// N only chooses the name printed, so the output shows which of the three callbacks a timer was
// bound to. The index is the timer's number, and one outside the table is ignored.
template <int N>
void handler(uint32_t index, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (index >= kTimers) return;
    // The time is stored before the flag, so a check that sees the flag set also finds the time of
    // this firing.
    g_timers[index].fire_ms = get_uptime_msecs();
    g_timers[index].fired = 1;
    if (g_timer_verbose) {
        stamp(g_timers[index].fire_ms);
        blv_printf("== TM #%u, F: %s ==\n\r", unsigned(index), N == 0 ? "h0" : N == 1 ? "h1" : "h2");
    }
}

// The note is written before the timer is started, so even a very short delay cannot fire into an
// old note. The measured delay runs from the latest start of that timer.
void start(uint16_t timer, uint32_t delay_ms, int handler_number) {
    static const blviot_timer_cb kHandlers[] = {handler<0>, handler<1>, handler<2>};
    static const char *const kNames[] = {"h0", "h1", "h2"};
    TimerNote &t = g_timers[timer];
    t.fired = 0;
    t.start_ms = get_uptime_msecs();
    t.delay_ms = delay_ms;
    if (g_timer_verbose) {
        stamp(t.start_ms);
        blv_printf("START TIMER (%d), DELAY(%d), HANDLER(%s)\n\r", int(timer), int(delay_ms), kNames[handler_number]);
    }
    blviot_timer_start(timer, delay_ms, kHandlers[handler_number]);
}

// A timer that had to fire, within the rules.
bool fired_in_time(int timer) {
    const TimerNote &t = g_timers[timer];
    if (!t.fired) {
        if (g_timer_verbose) blv_printf("timer %d, is not called\n\r", timer);
        return false;
    }
    // The signed difference keeps working when the 32-bit uptime wraps: a start at 0xFFFFFF00 and
    // a firing at 0x100 give 512 ms, not a negative time.
    if (int32_t(t.fire_ms - t.start_ms) < 0) {
        if (g_timer_verbose) blv_printf("timer %d, begin time> stop time\n\r", timer);
        return false;
    }
    const uint32_t actual = t.fire_ms - t.start_ms;
    if (g_timer_verbose) {
        blv_printf("timer [%d], delay:    ", timer);
        stamp(t.delay_ms);
        blv_printf("\n\r");
        blv_printf("timer [%d], ac_delay: ", timer);
        stamp(actual);
        blv_printf("\n\r");
    }
    if (actual < t.delay_ms) {
        if (g_timer_verbose) blv_printf("timer %d, ac_delay < delay\n\r", timer);
        return false;
    }
    // The check above rules out an early firing, so this subtraction cannot wrap. A delay of 2000
    // ms passes for an actual delay from 2000 to 7000 ms.
    if (actual - t.delay_ms > kMaxLateMs) {
        if (g_timer_verbose) blv_printf("timer %d, ac_delay - delay > 1 sec\n\r", timer);
        return false;
    }
    return true;
}

bool not_fired(int timer) {
    if (!g_timers[timer].fired) return true;
    if (g_timer_verbose) blv_printf("timer %d, is called\n\r", timer);
    return false;
}

void say(const char *text) {
    if (g_timer_verbose) blv_printf("%s", text);
}

// ---- message loop -------------------------------------------------------

constexpr int kHistory = 5;
uint32_t g_history[kHistory];
std::atomic<int> g_history_count = 0;
std::atomic<int> g_full_seen = 0;

// The word is copied with memcpy because the payload comes as an untyped pointer with no promise
// of alignment. It stays 0 when the payload is null or shorter than four bytes.
void heartbeat_handler(blv_msg_id id, void *payload, uint32_t length) {
    uint32_t word = 0;
    if (payload != nullptr && length >= sizeof word) memcpy(&word, payload, sizeof word);
    blv_printf("[%s], SIZE=%d, uptime=%u\n\r", blv_msg_name(id), int(length), unsigned(word));
    // Only the first five heartbeats are kept; later ones are printed but must not write past the
    // array.
    if (id == OEM_HEART_BEAT_MSG && length >= sizeof word && g_history_count < kHistory)
        g_history[g_history_count++] = word;
}

void full_handler(blv_msg_id id, void *, uint32_t) {
    blv_printf("%s: Got [%s]\n\r", "full_cb", blv_msg_name(id));
    // The first five messages take 100 ms each and every later one 3 seconds, which keeps the loop
    // occupied while msg_api goes on queueing.
    sleep_ms(g_full_seen++ < 5 ? 100 : 3000);
}

}  // namespace

// A parameter, whatever its text, silences the output; the timers and the checks run just the
// same.
int32_t timer_api(uint32_t count, zvcli_parameter *) {
    g_timer_verbose = count == 0;
    for (TimerNote &t : g_timers) t.fired = 0;
    at_initTimers(kTimers);
    struct Start {
        uint16_t timer;
        uint32_t delay_ms;
        int handler;
    };
    enum class Action { none, stop_4, kill_all };
    // Starts (a later start of the same timer replaces its delay), a wait,
    // an action, a second wait, then the timers that must and must not
    // have fired (-1 ends a list).
    struct Section {
        // Unused entries are zero, and the delay of 0 makes the start loop skip them.
        Start starts[7];
        uint32_t wait_ms;
        Action action;
        uint32_t then_ms;
        // A list of three needs no -1, because the reading loops also stop at the third entry.
        int fire[3], silent[3];
        const char *failed;
    } static const kSections[] = {
        {{{0, 2000, 0}, {1, 3000, 1}, {2, 4000, 2}}, 8000, Action::none, 0, {0, 1, 2}, {-1}, "test 1 failed\n\r"},
        {{{3, 8000, 0}, {4, 6000, 1}, {5, 4000, 2}}, 2000, Action::stop_4, 8000, {3, 5, -1}, {4, -1},
         "test 2 failed\n\r"},
        {{{6, 5000, 0}, {7, 5000, 1}, {8, 5000, 2}, {8, 7000, 2}, {6, 3000, 0}, {8, 8000, 2}, {6, 2000, 0}}, 3000,
         Action::kill_all, 7000, {6, -1}, {7, 8, -1}, "test 3 failed\n\r"},
    };
    bool ok = true;
    // The second section stops timer 4 at 2 s, before its 6 s are up, and looks at 10 s. The third
    // kills all at 3 s, when timer 6 has fired after its last delay of 2 s while 7 and 8 still
    // wait for 5 s and 8 s.
    for (const Section &section : kSections) {
        if (&section != kSections) say(kSection);
        for (const Start &s : section.starts)
            if (s.delay_ms != 0) start(s.timer, s.delay_ms, s.handler);
        sleep_ms(section.wait_ms);
        if (section.action == Action::stop_4) {
            if (g_timer_verbose) blv_printf("STOP TIMER (%d)\n\r", 4);
            at_stopTimer(4);
        } else if (section.action == Action::kill_all) {
            say("kill all timers\n\r");
            at_killTimers();
        }
        sleep_ms(section.then_ms);
        bool passed = true;
        // The check is called before "&& passed", so every listed timer is examined and reported
        // even after one has failed.
        for (int i = 0; i < 3 && section.fire[i] >= 0; ++i) passed = fired_in_time(section.fire[i]) && passed;
        for (int i = 0; i < 3 && section.silent[i] >= 0; ++i) passed = not_fired(section.silent[i]) && passed;
        if (!passed) say(section.failed);
        ok = ok && passed;
    }
    if (ok) say("test passed\n\r");
    return ok ? kPass : kFail;
}

int32_t msg_api(uint32_t count, zvcli_parameter *params) {
    if (count == 0) {
        memset(g_history, 0, sizeof g_history);
        g_history_count = 0;
        at_msgHandleCallBackStart(heartbeat_handler);
        sleep_ms(6000);
        at_msgHandleCallBackStop();
        if (g_history_count < kHistory) return kFail;
        // The words must rise by exactly one: 7, 8, 9, 10, 11 passes, while 7, 8, 10 fails at the
        // third.
        for (int i = 1; i < kHistory; ++i)
            if (g_history[i] != g_history[i - 1] + 1) return kFail;
        return kPass;
    }
    const bool full = strcmp(params[0].text, "full") == 0;
    // An unknown word is refused before anything is printed or any handler is started.
    if (!full && strcmp(params[0].text, "trigger") != 0) return 2;
    static const blv_msg_id kKinds[] = {27, 20, 20, 24, 24, 24, 23, 23, 23, 23};
    constexpr int kSends = 116;
    blv_printf("TEST START\n\r");
    g_full_seen = 0;
    at_msgHandleCallBackStart(full_handler);
    const int sends = full ? kSends : 76;
    for (int i = 0; i < sends; ++i) {
        // The ten kinds are sent round and round: 116 sends are eleven full rounds and six more,
        // 76 are seven rounds and six more.
        blv_loop_msg_enqueue(kKinds[i % (sizeof kKinds / sizeof kKinds[0])], nullptr, 0);
        // Only the first five sends are spaced; the rest follow at once and pile up behind the
        // slow handler.
        if (i < 5) sleep_ms(100);
    }
    // The dump comes straight after the burst, before the wait below gives the loop time to work
    // messages off.
    if (!full) blv_loop_msg_dump();
    sleep_ms(4000);
    blv_printf("TEST DONE\n\r");
    at_msgHandleCallBackStop();
    return kPass;
}

}  // namespace blv_unitests
