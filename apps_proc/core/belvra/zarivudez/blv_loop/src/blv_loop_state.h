// The loop's state, shared with its test fixture.
#pragma once

#include "blv_loop.h"
#include "zv_rtos.h"

namespace blv_loop_internal {

constexpr uint32_t kMsgWords = (sizeof(blv_loop_msg) + 3) / 4;

struct LoopState {
    TX_QUEUE queue;                                   // "blv_loop_mq"
    uint32_t queue_storage[BLV_LOOP_DEPTH * kMsgWords];
    TX_EVENT_FLAGS_GROUP events;                      // "blv loop_event"
    TX_THREAD thread;
    TX_TIMER heartbeat;
    bool heartbeat_on;
    blv_loop_handler handler;
    int handler_state;                                // 0 never, 1 registered, 2 unregistered
    bool wait_done;
    blv_loop_msg history[BLV_LOOP_DEPTH];
    uint32_t history_index;
    bool ready;
    union {                                           // the handler's view of the current payload
        blv_sms_view sms;
        blv_udp_recv_view udp;
    } view;
};
extern LoopState g_loop;

}  // namespace blv_loop_internal
