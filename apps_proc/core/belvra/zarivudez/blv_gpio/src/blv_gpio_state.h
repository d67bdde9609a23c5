// The GPIO monitor's table and events, shared by the module calls and the
// monitor thread.
#pragma once

#include <stdint.h>

#include "zv_rtos.h"

namespace blv_gpio_internal {

constexpr uint32_t kTableToken = 0x1u;
constexpr uint32_t kPollTimer = 0x40000000u;
constexpr uint32_t kIntervalChanged = 0x80000000u;
constexpr int32_t kLevelUnknown = -1;

struct Entry {
    uint32_t gpio;
    uint32_t mode;
    int32_t level;
};

struct Monitor {
    // Standalone boards watch all three; other profiles the first two.
    Entry table[3] = {{21, 0, 0}, {9, 0, 0}, {27, 0, 0}};
    uint32_t entries = 2;
    bool events_made = false;
    bool running = false;
    uint16_t interval_ms = 0;
    TX_EVENT_FLAGS_GROUP events;   // "gpio monitor event"
    TX_TIMER poll;
    TX_THREAD thread;
    void *stack = nullptr;
};

extern Monitor g_monitor;

Entry *entry_of(uint32_t gpio);

// The table token for a scope, while the monitor's events exist (before
// the monitor starts the calls run alone).
class TableToken {
public:
    TableToken();
    ~TableToken();
    TableToken(const TableToken &) = delete;
    TableToken &operator=(const TableToken &) = delete;

private:
    bool held_;
};

}  // namespace blv_gpio_internal
