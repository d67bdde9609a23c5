// The state the location demo's parts share.
#pragma once

#include <stdint.h>

#include "location_demo.h"
#include "zvcli.h"
#include "zvrt_event_flags.h"

struct loc_demo_state_t {
    uint8_t verbose = 1;
    zvcli_group_handle print_group = nullptr;
    uint8_t client_count = LOC_DEMO_CLIENTS;
    uint8_t inited[LOC_DEMO_CLIENTS] = {};
    zvapi_Loc_Client_Id client_id[LOC_DEMO_CLIENTS] = {};
    zvapi_Loc_Callbacks_t loc_callback_set{};   // rebuilt by each location_init
    uint8_t user_buffer[LOC_DEMO_USER_BUFFER] = {};
    zvrt_kernel_event_flags geofence_response{};
    zvrt_kernel_event_flags response{};
    zvrt_kernel_event_flags location{};
};

extern loc_demo_state_t loc_demo_state;

namespace loc_demo {

// Every print of the group; formats are the demo's own, never typed words.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
inline void say(const char *format, Args... args) {
    zvcli_printf(loc_demo_state.print_group, format, args...);
}
#pragma GCC diagnostic pop
inline void line(const char *text) { zvcli_printf(loc_demo_state.print_group, "%s", text); }

// A number as sign, whole part and |value x scale| mod scale: the sign is
// shown also for values between -1 and 0.
struct Fixed {
    const char *sign;
    int whole;
    int fraction;
};
Fixed fixed(double v, int64_t scale);

// Waits for bit 1 of a signal (any, cleared on return, no time-out).
void wait_bit(zvrt_kernel_event_flags *signal);

}  // namespace loc_demo
