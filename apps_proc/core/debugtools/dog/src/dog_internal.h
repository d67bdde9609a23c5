// State of the watchdog service.
#pragma once

#include <stdint.h>

#include "dal.h"
#include "dog.h"
#include "timer.h"
#include "zv_time_scale.h"
#include "zvrt.h"

namespace dog_impl {

constexpr uint32_t kNameLen = 21;   // 20 characters and the terminator
constexpr uint32_t kFree = 0xFFFFFFFFu;

struct dog_slot {
    char name[kNameLen];   // 20 blanks when free
    uint32_t count;        // seconds left; kFree when free
    uint32_t timeout;      // seconds
    uint32_t key;          // kFree when free
    uint8_t flag;
};

struct dog_state {
    zvrt_mutex table_lock;
    dog_slot slots[DOG_MAX_CLIENTS];
    zvrt_mutex enable_lock;     // one switch of the watchdog at a time
    uint32_t disabled;
    uint32_t monitoring;
    uint32_t startup_guard;
    volatile uint32_t frozen;   // set with interrupts masked; read by every kick
    uint32_t enable_value;
    uint32_t saved_kick_ms;     // kick period to resume with after enabling
    bool timers_defined;
    timer_client kick_timer;
    timer_client guard_timer;
    zvrt_signal sig;
    dal_device_handle intc;
};

extern dog_state g;

// Signal bits of the task.
constexpr uint32_t kSigKick = 0x800;
constexpr uint32_t kSigInitGroups = 0x8000;
constexpr uint32_t kSigGuard = 0x10000;

constexpr uint32_t kKickMs = 100;
// Where the build runs the chip's code several times slower (ThreadSanitizer)
// the clients' counts go down once every ZV_TIME_SCALE seconds instead of
// every second, and start-up has as many times as long: busy work above a
// client that takes a second in the optimised build takes most of a minute
// there. A client that stops reporting for good, or a start-up that never
// ends, is still found.
constexpr uint32_t kTimeScale = ZV_TIME_SCALE;
constexpr uint32_t kGuardMs = 40000;
constexpr uint32_t kSettleUs = 120;

}  // namespace dog_impl
