// The live console's start by the application main, and its hook: the
// application's command groups, then the demo when it is asked for.
#include "blv_console.h"

#include "blv_ipc.h"
#include "blv_mp_tool.h"
#include "blv_print.h"
#include "blv_regression.h"
#include "blv_shell.h"
#include "blv_test_cmds.h"
#include "blv_unitests.h"
#include "fw_env.h"
#include "zvcli_demo.h"

extern "C" int blv_regression_register(void) {
    return blv_shell_register_group(nullptr, blv_regression_group()) != nullptr ? 0 : -1;
}

extern "C" int blv_unitests_register(void) {
    return blv_shell_register_group(nullptr, blv_unitests_group()) != nullptr ? 0 : -1;
}

// blv_console_groups_init: the console thread's hook that registers the groups. What
// blv_console_register_tests does is its first part: the test groups, then the manufacturing tree.
extern "C" void blv_console_groups_register(void) {
    blv_test_console_handover_set(blv_shell_pause);
    if (blv_shell_register_group(nullptr, blv_utility_group()) == nullptr ||
        blv_shell_register_group(nullptr, blv_test_group()) == nullptr || blv_regression_register() != 0)
        blv_printf("Error: device test groups not registered\r\n");
    if (blv_unitests_register() != 0) blv_printf("Error: unitests not registered\r\n");
    if (mp_tool_register_groups() != 0) blv_printf("Error: manufacturing-test tree not registered\r\n");
    if (blv_shell_register_group(nullptr, blv_ipc_console_group()) == nullptr)
        blv_printf("Error: console group blv_ipc_debug not registered\r\n");
    char value[64];
    if (fw_getenv("profile_certification", value, sizeof value)[0] != '\0') zvcli_demo_start();
}

extern "C" int blv_console_thread_start(void) {
    blv_shell_groups_hook_set(blv_console_groups_register);
    return blv_shell_start();
}
