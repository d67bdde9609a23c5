/*
 * Sets each cached board value back to -1, so that the next cached getter reads its source again.
 */
#include "blv_board_testing.h"

#include "blv_board_state.h"

void blv_board_testing_reboot() {
    blv_board_internal::g_boot_select = -1;
    blv_board_internal::g_modem_select = -1;
    blv_board_internal::g_fota_cookie = -1;
    blv_board_internal::g_standalone = -1;
    blv_board_internal::g_can = -1;
    blv_board_internal::g_ble = -1;
    blv_board_internal::g_version = -1;
}
