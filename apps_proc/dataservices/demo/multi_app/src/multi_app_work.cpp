// The work functions of the demo commands, by command id: each demo sets
// its ids when it registers its command group (multi_app_work_set); an id no
// demo has set has no work, and the tasks report such a command as not
// handled.
#include "multi_app_state.h"
#include "multi_app_testing.h"

namespace {

multi_app_work_fn g_work[MULTI_APP_CMD_ID_MAX + 1];
// Ids 40, 41, 65 and 66: set by the extensible-object demo with its groups; 91
// and 98 by the stub applications' groups.
multi_app_payload_fn g_payload_work[MULTI_APP_CMD_ID_MAX + 1];

}  // namespace

namespace multi_app {

multi_app_work_fn work_of(uint8_t cmd_id) { return cmd_id <= MULTI_APP_CMD_ID_MAX ? g_work[cmd_id] : nullptr; }

multi_app_payload_fn payload_work_of(uint8_t cmd_id) {
    return cmd_id <= MULTI_APP_CMD_ID_MAX ? g_payload_work[cmd_id] : nullptr;
}

}  // namespace multi_app

extern "C" void multi_app_work_set(uint8_t cmd_id, multi_app_work_fn fn) {
    if (cmd_id <= MULTI_APP_CMD_ID_MAX) g_work[cmd_id] = fn;
}

extern "C" void multi_app_payload_work_set(uint8_t cmd_id, multi_app_payload_fn fn) {
    if (cmd_id <= MULTI_APP_CMD_ID_MAX) g_payload_work[cmd_id] = fn;
}

extern "C" void multi_app_testing_work_set(uint8_t cmd_id, multi_app_work_fn fn) { multi_app_work_set(cmd_id, fn); }
