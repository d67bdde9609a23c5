// The USB logging service's state.
#pragma once

#include "dal.h"
#include "hsu_log.h"

namespace hsu_log {

struct State {
    ulog_handle kinds[HSU_LOG_KINDS];
    uint32_t total_bytes;
    hsu_log_event_rec event;
    hsu_log_coded_rec coded[HSU_LOG_CODED_EVENTS];
    hsu_log_timed_rec timed;
    hsu_log_reg_rec reg;
    bool reg_enabled;
    hsu_log_interval_rec interval;
    uint32_t last_interval_ms;
    hsu_log_counter counters[HSU_LOG_EVENT_IDS];
    uint8_t state[HSU_LOG_STATE_BYTES];
    dal_device_handle timer;
};
extern State g;

// Tests: the state of a fresh start (created logs are kept by ULog and taken
// over by the next creation).
void reset();

}  // namespace hsu_log
