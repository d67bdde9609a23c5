// State of the OS timers and the system-timer calls.
#pragma once

#include <stdint.h>

#include "dal.h"

struct zvrt_timer_obj;

namespace osal_timer {

struct osal_timer_state {
    zvrt_timer_obj *live;          // every created timer, newest first
    uint32_t next_serial;          // expiry routines find timers by serial
    dal_device_handle systimer;    // "SystemTimer", attached on first use
};

extern osal_timer_state g_ot;

}  // namespace osal_timer
