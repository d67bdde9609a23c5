// State of the I2C master and the board-controller link, shared with the
// test fixture.
#pragma once

#include <stdint.h>

#include "dal.h"
#include "timer.h"
#include "zv_rtos.h"

namespace blv_i2c_internal {

constexpr uint32_t kQueueDepth = 128;
// One queue message is a single pointer-sized value, counted in the 32-bit words the queue is
// created with: 1 where pointers have 4 bytes, 2 where they have 8. A record's address thus fits
// whole in one message.
constexpr uint32_t kQueueWords = sizeof(uintptr_t) / 4;
constexpr uint32_t kGuardBytes = 64;
constexpr uint32_t kDaemonStackBytes = 1024;

enum DaemonStart : uint8_t { kNotStarted = 0, kStarting = 1, kRunning = 2, kFailed = 3 };

struct Master {
    dal_device_handle handle = nullptr;
    bool powered = false;
    TX_MUTEX mutex{};
};

struct Daemon {
    TX_QUEUE queue{};
    uint32_t queue_storage[kQueueDepth * kQueueWords]{};
    TX_THREAD thread{};
    uint8_t *stack = nullptr;
    // Filled with a single byte value before the daemon starts, so its two halves stay equal until
    // something writes over it.
    uint8_t guard[kGuardBytes]{};
    volatile uint8_t start = kNotStarted;
    dal_device_handle gpioint = nullptr;
};

struct Link {
    Master master;
    Daemon daemon;
    dal_device_handle tlmm = nullptr;
    uint32_t rejected = 0;
    uint32_t supply_mv = 0, battery_mv = 0;
    // Allocated when autokick is first asked for and then kept; stopping clears the timer but does
    // not free it.
    timer_client *autokick = nullptr;
};
extern Link g_link;

}  // namespace blv_i2c_internal
