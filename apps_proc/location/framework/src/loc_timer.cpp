// Location timers: a registry of live timers with serial numbers, so that
// an expiry posted for a timer stopped or destroyed meanwhile is dropped on
// the timer task instead of calling into freed memory.
#include "loc_timer.h"

#include <new>

#include "loc_fw_internal.h"
#include "loc_msg_task.h"
#include "zvrt_guard.h"

// Turns expiries of OS timers into callbacks on one shared message task. Each timer joins a
// registry on construction and gets a serial; the OS callback looks that serial up and posts it
// with the timer's address, and the task calls the timer only if both still match. One lock guards
// the task pointer, the live list and the serial counter. The named timer at the end builds
// one-shot behaviour on the periodic base by stopping itself at its first expiry.
struct LocTimerRegistry {
    zvrt::LazyMutex lock;
    MsgTask *task;
    LocTimer *live;
    uint32_t nextSerial;

    static LocTimerRegistry &get() {
        static LocTimerRegistry g{};
        return g;
    }
    static void link(LocTimer *t);
    static void unlink(LocTimer *t);
    // True when the timer still lives with that serial.
    static bool alive(const LocTimer *t, uint32_t serial);
    // The task and the serial of a live timer (0 when it is not).
    static uint32_t serialOf(const LocTimer *t, MsgTask **task);
};

void LocTimerRegistry::link(LocTimer *t) {
    LocTimerRegistry &g = get();
    zvrt::MutexGuard lock(g.lock.get());
    // Made by the first timer, under the lock so that two timers cannot each make one. If the
    // allocation fails, the pointer stays null and the next timer tries again.
    if (g.task == nullptr) g.task = new (std::nothrow) MsgTask("LocTimerMsgTask", false);
    // Incremented before use, so the first serial is 1 and 0 can mean "not live".
    t->mSerial = ++g.nextSerial;
    t->mNext = g.live;
    t->mPrev = nullptr;
    if (g.live) g.live->mPrev = t;
    g.live = t;
}

void LocTimerRegistry::unlink(LocTimer *t) {
    LocTimerRegistry &g = get();
    zvrt::MutexGuard lock(g.lock.get());
    // The head is replaced only if it is this timer: one that the testing reset already dropped
    // from the list must not overwrite it.
    if (t->mPrev) t->mPrev->mNext = t->mNext;
    else if (g.live == t) g.live = t->mNext;
    if (t->mNext) t->mNext->mPrev = t->mPrev;
    t->mNext = t->mPrev = nullptr;
}

// The given pointer is only compared, not dereferenced, so it may belong to a deleted timer. If a
// timer with serial 3 is deleted and a new one at the same address gets 4, a queued expiry
// carrying 3 finds 4 and is dropped.
bool LocTimerRegistry::alive(const LocTimer *t, uint32_t serial) {
    LocTimerRegistry &g = get();
    zvrt::MutexGuard lock(g.lock.get());
    for (const LocTimer *p = g.live; p; p = p->mNext)
        if (p == t) return p->mSerial == serial;
    return false;
}

uint32_t LocTimerRegistry::serialOf(const LocTimer *t, MsgTask **task) {
    LocTimerRegistry &g = get();
    zvrt::MutexGuard lock(g.lock.get());
    *task = g.task;
    for (const LocTimer *p = g.live; p; p = p->mNext)
        if (p == t) return p->mSerial;
    return 0;
}

namespace {

class MsgTimerExpire : public LocMsg {
public:
    MsgTimerExpire(LocTimer *timer, uint32_t serial) : mTimer(timer), mSerial(serial) {}
    void proc() const override {
        // The registry lock is released again before the callback runs, so the callback can create
        // timers, which takes that lock.
        if (LocTimerRegistry::alive(mTimer, mSerial)) mTimer->timeOutCallback();
        else MSG_LOG(MSG_LVL_MED, "expiry of a deleted timer dropped");
    }

private:
    LocTimer *mTimer;
    uint32_t mSerial;
};

// In the timer service's context: only posts the expiry.
void loc_timer_callback(timer_cb_data_type data) {
    auto *timer = reinterpret_cast<LocTimer *>(data);
    MsgTask *task = nullptr;
    const uint32_t serial = LocTimerRegistry::serialOf(timer, &task);
    if (serial == 0 || task == nullptr) return;
    auto *msg = new (std::nothrow) MsgTimerExpire(timer, serial);
    if (msg == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "loc_timer_callback: no memory, expiry lost");
        return;
    }
    // The task owns the message from here, even if it refuses it.
    task->sendMsg(msg);
}

}  // namespace

MsgTask *loc_timer_msg_task() {
    LocTimerRegistry &g = LocTimerRegistry::get();
    zvrt::MutexGuard lock(g.lock.get());
    return g.task;
}

void loc_timer_testing_end() {
    LocTimerRegistry &g = LocTimerRegistry::get();
    MsgTask *task;
    {
        zvrt::MutexGuard lock(g.lock.get());
        // Once the pointer is null, a late expiry finds no task and returns without posting.
        task = g.task;
        g.task = nullptr;
        g.live = nullptr;
    }
    if (task == nullptr) return;
    task->destroy(false);
    // The task's thread is below the caller's priority: let it end.
    timer_sleep(10, T_MSEC, 1);
    // Resets the serial counter and the lock too; the next timer gets serial 1 and makes a new
    // task.
    g = LocTimerRegistry{};
}

LocTimer::LocTimer() : mTimerPtr(&mTimer) {
    // Linked before the OS timer is defined, so that an expiry can find its serial.
    LocTimerRegistry::link(this);
    if (timer_def(mTimerPtr, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(loc_timer_callback),
                  reinterpret_cast<timer_cb_data_type>(this)) != TE_SUCCESS)
        MSG_LOG(MSG_LVL_ERROR, "LocTimer: timer_def failed");
}

LocTimer::~LocTimer() {
    // The OS timer is cleared and undefined first, then unlinking makes expiries still queued fail
    // the live check.
    timer_clr(mTimerPtr, T_MSEC);
    timer_undef(mTimerPtr);
    LocTimerRegistry::unlink(this);
}

bool LocTimer::start(uint32_t timeOutInMs) {
    if (timer_is_active(mTimerPtr)) {
        MSG_LOG(MSG_LVL_MED, "LocTimer::start: timer already running");
        return false;
    }
    // With 5000, expiries come at 5 s, 10 s and so on until the timer is stopped.
    timer_set(mTimerPtr, timeOutInMs, timeOutInMs, T_MSEC);
    return true;
}

bool LocTimer::stop() {
    timer_clr(mTimerPtr, T_MSEC);
    return true;
}

// ---- LocUtilTimer ----------------------------------------------------------

LocUtilTimer::LocUtilTimer(const char *name) : mName(name ? name : "") {
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "LocUtilTimer %s created.", mName.c_str());
}

LocUtilTimer::~LocUtilTimer() { stop(); }

void LocUtilTimer::set(uint32_t seconds, Callback callback, void *data) {
    // Only stored: a timer already running keeps its period until the next successful start.
    mTimeOutMs = seconds * 1000u;
    mCallback = callback;
    mData = data;
}

void LocUtilTimer::start(uint32_t seconds) {
    mTimeOutMs = seconds * 1000u;
    start();
}

void LocUtilTimer::start() {
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "start timer %s, waiting %ld ms...", mName.c_str(),
                    static_cast<long>(mTimeOutMs));
    // Set before arming, because an expiry on the timer task clears it; set afterwards, it could
    // stay 1 after a very short time-out. If the timer is already running, the base class refuses
    // and the old period goes on.
    mStarted = 1;
    LocTimer::start(mTimeOutMs);
}

void LocUtilTimer::stop() {
    if (!mStarted) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "timer [%s] not started yet", mName.c_str());
        return;
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "stop timer %s ", mName.c_str());
    LocTimer::stop();
    mStarted = 0;
}

void LocUtilTimer::timeOutCallback() {
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "timer %s timeout", mName.c_str());
    // The OS timer would fire again after the same period, so stopping it here makes this
    // one-shot.
    LocTimer::stop();
    // Cleared before the callback, so that the callback may start the timer again and the flag
    // then stays set.
    mStarted = 0;
    if (mCallback) mCallback(mData);
}
