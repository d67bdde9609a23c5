/*
 * Location timers. The OS timer behind each is periodic; every expiry is
 * delivered as a message to the shared task "LocTimerMsgTask", so that
 * timeOutCallback always runs on that task's thread and never in the timer
 * service's context.
 */
#pragma once

#include <stdint.h>

#include <string>

#include "timer.h"

class MsgTask;

class LocTimer {
public:
    LocTimer();
    virtual ~LocTimer();
    LocTimer(const LocTimer &) = delete;
    LocTimer &operator=(const LocTimer &) = delete;

    // Arms the timer with the time as first expiry and as period. False
    // (the running timer unchanged) when it is already running.
    bool start(uint32_t timeOutInMs);
    bool stop();
    virtual void timeOutCallback() = 0;

private:
    friend struct LocTimerRegistry;
    timer_client mTimer{};
    timer_client *mTimerPtr;
    // The live timers, so that an expiry still queued for a deleted timer
    // finds nothing to call.
    LocTimer *mNext = nullptr;
    LocTimer *mPrev = nullptr;
    uint32_t mSerial = 0;
};

// A one-shot timer with a name, a time-out and a callback.
class LocUtilTimer : public LocTimer {
public:
    typedef void (*Callback)(void *data);

    explicit LocUtilTimer(const char *name);
    ~LocUtilTimer() override;

    void set(uint32_t seconds, Callback callback, void *data);
    void start(uint32_t seconds);
    void start();
    void stop();
    bool isStarted() const { return mStarted; }
    void timeOutCallback() override;

private:
    std::string mName;
    uint32_t mTimeOutMs = 0;
    Callback mCallback = nullptr;
    void *mData = nullptr;
    volatile uint8_t mStarted = 0;
};

// The shared timer task (null before the first LocTimer).
MsgTask *loc_timer_msg_task();

// For tests, before their kernel ends: the timer task ended and forgotten
// with the live timers, so that the next test's kernel starts a fresh one.
void loc_timer_testing_end();
