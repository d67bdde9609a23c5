// The system's calls behind the extensible-object demo's server side.
#include "ext_object_server_calls.h"

#include "demo_utils.h"

namespace ext_object {

namespace {

void define_timer(timer_client *t, timer_group *group, timer_t1_cb_type cb) {
    timer_def(t, group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(cb), 0);
}
void arm_timer(timer_client *t) { timer_set(t, 1, 1, time_unit(3)); }
// Cleared first, so the timer is no longer running when its definition goes.
void stop_timer(timer_client *t) {
    timer_clr(t, time_unit(3));
    timer_undef(t);
}
uint32_t now_secs() { return demo_uptime_ms(nullptr) / 1000; }
// Application 0 goes to the first task, any other number to the second; the signal comes after the
// enqueue so the woken task finds the command.
void enqueue_cmd(uint32_t app, multi_app_command *cmd) {
    if (app == 0) {
        multi_app_enqueue_cmd_t1(cmd);
        multi_app_set_signal_t1();
    } else {
        multi_app_enqueue_cmd_t2(cmd);
        multi_app_set_signal_t2();
    }
}

// Filled by position: arm_timer and stop_timer share a signature, so swapping them would still
// compile.
constexpr ext_request_calls kSystem = {
    zvapi_Net_LWM2M_Send_Message, zvapi_Net_LWM2M_Encode_Data, zvapi_Net_LWM2M_Decode_Data,
    zvapi_Net_LWM2M_Default_Attribute_Info, zvapi_Net_LWM2M_Wakeup, define_timer, arm_timer, stop_timer, now_secs,
    enqueue_cmd,
};
const ext_request_calls *g_calls = &kSystem;

}  // namespace

const ext_request_calls &request_calls() { return *g_calls; }
// Keeps the pointer, not a copy, so the table must outlive its use.
void use_request_calls(const ext_request_calls *table) { g_calls = table != nullptr ? table : &kSystem; }

}  // namespace ext_object
