// The harness's state, shared by its files and its test fixture.
#pragma once

#include <stdint.h>

#include <atomic>

#include "multi_app.h"
#include "zvrt.h"

namespace multi_app {

constexpr uint32_t kApps = 2;

// One application's task: its command queue and wake-up.
struct TaskState {
    zvrt_signal wake;
    zvrt_mutex lock;  // guards the queue and the wake-up bit
    multi_app_command *head;
    multi_app_command *tail;
    uint32_t count;
};

struct Harness {
    bool started[kApps];
    // Written by its task, read by the console without a lock.
    std::atomic<bool> busy[kApps];
    TaskState task[kApps];
    // The application of the command running last (the socket demos read it).
    uint32_t current_app;
};

extern Harness g_apps;

// The work function of a command id; null when it has none (yet).
multi_app_work_fn work_of(uint8_t cmd_id);
// The payload handler of a command id; null when it has none.
multi_app_payload_fn payload_work_of(uint8_t cmd_id);

}  // namespace multi_app
