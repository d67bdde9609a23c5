// Module timers: timer service expiries queued to one thread that runs the
// handlers one after another.
#include "blv_timer.h"

#include <cstring>

#include "blv_ipc.h"
#include "blv_power_debug.h"
#include "blv_print.h"
#include "timer.h"
#include "zv_rtos.h"

namespace {

// Runs one-shot timers whose expiries pass through a queue to a single thread, which calls the
// handlers in turn. Starting a timer stores its callback in a record and arms it; the expiry
// queues only the index, and the thread looks the callback up again. After a dispatcher callback
// the thread waits on a semaphore until the module reports completion. A second semaphore guards
// the records, and initialisation has to come before all other calls take effect.
constexpr uint32_t kPriority = 152, kStackBytes = 8192;
constexpr uint32_t kQueueFullWaitTicks = 8, kDoneStepTicks = 1000;
constexpr uint32_t kMsgWords = 2, kQueueBytes = 256;

struct Record {
    timer_client handle;
    blviot_timer_cb callback;
    uint8_t status;   // 1 defined and armed, 0 free
    uint32_t starts;
    uint32_t delay_ms;
};

struct TimerState {
    Record records[BLVIOT_TIMERS_MAX];
    uint32_t count;
    bool initialised;
    blviot_timer_cb dispatcher;
    TX_SEMAPHORE done;        // "sema_timercallback_async"
    TX_SEMAPHORE list_lock;   // "timer_list_lock"
    TX_QUEUE queue;           // "timer_queue"
    uint32_t queue_storage[kQueueBytes / sizeof(uint32_t)];
    TX_THREAD thread;
    alignas(8) uint8_t stack[kStackBytes];
};
TimerState g;

// Holds the list lock for a scope. The semaphore has a count of 1 and knows no owner, so taking it
// twice in one thread would block for ever; helpers called under it must not lock again.
class ListLock {
public:
    ListLock() { tx_semaphore_get(&g.list_lock, TX_WAIT_FOREVER); }
    ~ListLock() { tx_semaphore_put(&g.list_lock); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
};

// Timer service context: only queues the expiry.
void on_expiry(timer_cb_data_type data) {
    const uint32_t index = uint32_t(data);
    if (index >= BLVIOT_TIMERS_MAX) return;
    uint32_t msg[kMsgWords] = {index, 0};
    // A message is 8 bytes, so the 256-byte queue holds 32 expiries, one for each possible timer.
    // If it is full, the timer service is held up for 8 ticks at most.
    tx_queue_send(&g.queue, msg, kQueueFullWaitTicks);
}

// With the list lock held: 0 when the timer is free afterwards.
int blviot_timer_stop(uint32_t timer) {
    Record &r = g.records[timer];
    if (r.status != 1) return 0;
    // A timer that already expired is no longer running: undefined all
    // the same.
    const timer_error_type rc = timer_undef(&r.handle);
    if (rc != TE_SUCCESS && rc != TE_TIMER_NOT_ACTIVE) {
        blv_printf("error: fail to delete timer = %d, zvapi_ret = %d \r\n", int(timer), int(rc));
        return -1;
    }
    r.status = 0;
    return 0;
}

// There is no overall limit: a warning is printed after every 1000 ticks, and no further expiry is
// delivered until the module reports.
void wait_done() {
    while (tx_semaphore_get(&g.done, kDoneStepTicks) != TX_SUCCESS)
        blv_printf("Warning: %s() timeout\r\n", "blviot_timercallback_async_wait");
}

void timer_thread_func(uint32_t) {
    for (;;) {
        uint32_t msg[kMsgWords] = {};
        if (tx_queue_receive(&g.queue, msg, TX_WAIT_FOREVER) != TX_SUCCESS) {
            blv_printf("%s: recv error\n\r", "timer_thread_func");
            return;
        }
        const uint32_t index = msg[0];
        blviot_timer_cb cb = nullptr;
        {
            // The lock covers only the lookup. The handler runs without it and can therefore start
            // or stop timers itself.
            const ListLock held;
            cb = g.records[index].callback;
        }
        if (cb == nullptr) continue;
        blv_power_debug_lock(BLV_POWER_DEBUG_LOCK_TIMER);
        cb(index & 0xFFFFu, 0, 0, 0, 0, 0, 0, 0);
        // Only the dispatcher's handlers finish later than their call; any other callback is done
        // when it returns.
        if (cb == g.dispatcher) wait_done();
        blv_power_debug_unlock(BLV_POWER_DEBUG_LOCK_TIMER);
    }
}

}  // namespace

extern "C" {

void at_initTimers(uint16_t count) {
    if (g.initialised) return;
    if (count > BLVIOT_TIMERS_MAX) {
        blv_printf("%s: too much timers, %d > %d\n\r", "at_initTimers", int(count), int(BLVIOT_TIMERS_MAX));
        return;
    }
    g.count = count;
    for (Record &r : g.records) {
        std::memset(static_cast<void *>(&r), 0, sizeof r);
    }
    // The completion semaphore starts at 0, so the first wait blocks until a handler reports; the
    // list lock starts at 1, which means free.
    tx_semaphore_create(&g.done, "sema_timercallback_async", 0);
    tx_semaphore_create(&g.list_lock, "timer_list_lock", 1);
    tx_queue_create(&g.queue, "timer_queue", kMsgWords, g.queue_storage, sizeof g.queue_storage);
    if (tx_thread_create(&g.thread, "timer_thread", timer_thread_func, 0, g.stack, kStackBytes, kPriority, kPriority,
                         0, 1) == TX_SUCCESS)
        blv_thread_list_add(&g.thread);
    // Set last, so that the other calls are turned away until the semaphores and the queue exist.
    g.initialised = true;
}

void blviot_timer_set_dispatcher(blviot_timer_cb dispatcher) {
    if (!g.initialised) return;
    const ListLock held;
    g.dispatcher = dispatcher;
}

void at_startTimer(uint16_t timer, uint32_t delay_ms) {
    if (!g.initialised || g.dispatcher == nullptr) {
        blv_printf("Error: start dam timer without setting dispatcher\n\r");
        return;
    }
    blviot_timer_start(timer, delay_ms, g.dispatcher);
}

// Also known as blv_timer_start.
void blviot_timer_start(uint16_t timer, uint32_t delay_ms, blviot_timer_cb callback) {
    if (timer >= g.count || !g.initialised) {
        blv_printf("timer index %u > %u\n\r", unsigned(timer), unsigned(g.count));
        return;
    }
    if (delay_ms == 0) delay_ms = 1;
    const ListLock held;
    // Re-arming first removes the old timer, so one index never has two timers running.
    blviot_timer_stop(timer);
    Record &r = g.records[timer];
    if (r.status != 0) {
        blv_printf("error: invalid timer_list[%d].status = %d\r\n", int(timer), int(r.status));
        return;
    }
    r.callback = callback;
    r.starts += 1;
    r.delay_ms = delay_ms;
    const timer_error_type def = timer_def(&r.handle, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(on_expiry),
                                           timer_cb_data_type(timer));
    if (def != TE_SUCCESS) {
        blv_printf("error: fail to create timer = %d, ret = %d\r\n", int(timer), int(def));
        return;
    }
    // Set between defining and starting: if timer_set fails, the timer is still defined and the
    // next stop must undefine it.
    r.status = 1;
    const timer_error_type set = timer_set(&r.handle, delay_ms, 0, T_MSEC);
    if (set != TE_SUCCESS) blv_printf("error: fail to start timer = %d, ret = %d\r\n", int(timer), int(set));
}

void at_stopTimer(uint16_t timer) {
    // The module may name any index: only the timers in use are touched.
    if (!g.initialised || timer >= g.count) return;
    const ListLock held;
    blviot_timer_stop(timer);
}

void at_killTimers(void) {
    if (!g.initialised) return;
    const ListLock held;
    for (uint32_t i = 0; i < g.count; ++i) blviot_timer_stop(i);
    // Flushed after the timers are stopped, so that an expiry queued during the loop is dropped
    // too. A handler already running is not interrupted.
    tx_queue_flush(&g.queue);
}

void blviot_timercallback_async_done(void) {
    if (g.initialised) tx_semaphore_put(&g.done);
}

uint32_t blviot_timer_start_count(uint16_t timer) {
    // Checked against 32 and not the count in use; a record beyond that count was never started
    // and gives 0.
    if (!g.initialised || timer >= BLVIOT_TIMERS_MAX) return 0;
    const ListLock held;
    return g.records[timer].starts;
}

}  // extern "C"

// For tests that start a fresh kernel: forgets the service and its thread.
void blv_timer_testing_forget() { std::memset(static_cast<void *>(&g), 0, sizeof g); }
