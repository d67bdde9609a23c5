#include "fw_env_testing.h"

#include "fw_env_state.h"

void fw_env_testing_forget() {
    fw_env_core_deinit();
    fw_env_internal::g_flash = {};
}
