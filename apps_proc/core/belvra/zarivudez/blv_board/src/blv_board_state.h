// The start-up caches, shared with the test fixture.
#pragma once

namespace blv_board_internal {

// -1: not read since the start.
extern int g_boot_select;
extern int g_modem_select;
extern int g_fota_cookie;
extern int g_standalone;
extern int g_can;
extern int g_ble;
extern int g_version;

}  // namespace blv_board_internal
