// The task "time_ipc": writes changed offsets to their files, tells the
// modem, serves the watchdog and the time-service client.
#include <stdio.h>

#include "byteorder.h"
#include "dog.h"
#include "rcinit.h"
#include "time_sync_internal.h"
#include "timer.h"
#include "zvrt_guard.h"

namespace time_sync {

namespace {

// Runs the work that may block on files or on the modem, so that whoever changes an offset need
// not wait for it. Other code marks entries in g_sync and sets a signal bit; the loop collects the
// bits, clears them and calls the matching handler. The task creates the signal itself, and wake
// has no effect until then.
constexpr uint32_t kDogTimeoutMs = 60000;
constexpr uint32_t kWaitMask = 0x3FF4u | TIME_IPC_REPORT_SIG;
constexpr uint32_t kReportedAndCleared = 0x8u | 0x40u | 0x80u | 0x100u | 0x200u;

struct Task {
    dog_report_type dog;
    uint32_t dog_period_ms;
    timer_client dog_timer;
};
Task g_task;

// Every queued slot to its file; a slot queued again meanwhile stays queued.
void write_slots() {
    const time_platform_ops *ops = time_platform_ops_get();
    for (uint32_t n = 0; n < TIME_GENOFF_BASE_COUNT; ++n) {
        int64_t offset = 0;
        {
            // The lock is held only while the slot is copied, not during the file write. Clearing
            // pending before the write lets a newer offset queue the slot again.
            zvrt::IntLock lock;
            if (!g_sync.slots[n].pending) continue;
            g_sync.slots[n].pending = 0;
            offset = g_sync.slots[n].offset;
        }
        const time_genoff_base *b = time_genoff_base_get(n);
        if (b == nullptr || ops->file_write == nullptr) continue;
        char path[64];
        path_of(path, sizeof path, b->file_name);
        uint8_t bytes[8];
        le64_put(bytes, uint64_t(offset));
        if (ops->file_write(path, bytes, sizeof bytes, TIME_SYNC_FILE_FLAGS, TIME_SYNC_FILE_MODE) != 0)
            MSG_LOG(MSG_LVL_ERROR, "time base %d: offset not written", n);
    }
}

}  // namespace

}  // namespace time_sync

using namespace time_sync;

extern "C" void time_ipc_task(uint32_t) {
    if (!g_sync.signal_ready) {
        zvrt_signal_init_default(&g_sync.signal);
        // Set after the signal is initialised, because wake uses the signal as soon as this flag
        // is true.
        g_sync.signal_ready = true;
    }
    g_task.dog = dog_register_client(rcinit_name_hash("time_ipc"), kDogTimeoutMs);
    g_task.dog_period_ms = dog_get_report_period(g_task.dog);
    // A period of 0 means no timer is set up, so the watchdog branch in the loop is not driven by
    // one.
    if (g_task.dog_period_ms != 0) {
        timer_def(&g_task.dog_timer, &timer_non_deferrable_group, TIMER_NATIVE_OS_SIGNAL_TYPE, &g_sync.signal,
                  TIME_IPC_DOG_SIG);
        timer_set_64(&g_task.dog_timer, g_task.dog_period_ms, 0, T_MSEC);
    }
    rcinit_task_handshake();
    // Work queued before the signal existed.
    zvrt_signal_set(&g_sync.signal, TIME_IPC_WRITE_SIG | TIME_IPC_REPORT_SIG);
    for (;;) {
        const uint32_t sigs = zvrt_signal_wait(&g_sync.signal, kWaitMask, ZVRT_SIGNAL_ATTR_WAIT_ANY) & kWaitMask;
        // Cleared before the work is done: a bit set while a handler runs survives and ends the
        // next wait at once.
        zvrt_signal_clear(&g_sync.signal, sigs);
        if (sigs & TIME_IPC_DOG_SIG) {
            dog_report(g_task.dog);
            // The timer is set without a repeat period, so each report arms the next one.
            if (g_task.dog_period_ms != 0) timer_set_64(&g_task.dog_timer, g_task.dog_period_ms, 0, T_MSEC);
        }
        if (sigs & TIME_IPC_WRITE_SIG) write_slots();
        // Connecting comes before sending, so offsets reported in the same pass find the client in
        // place.
        if (sigs & TIME_IPC_CONNECT_SIG) client_connect();
        if (sigs & TIME_IPC_REPORT_SIG) client_send_offsets();
        if (sigs & TIME_IPC_LEAP_SIG) client_get_leap_seconds();
        if (sigs & kReportedAndCleared) MSG_LOG(MSG_LVL_MED, "time_ipc: signals 0x%x not used", sigs & kReportedAndCleared);
    }
}
