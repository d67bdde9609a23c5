// PENDING: the board profile is not built yet; this answers for a board whose
// version cannot be told and that has no extra features, and the
// device-information handle is not opened. The board profile replaces this
// file.
#include "blv_board.h"
#include "blv_print.h"

extern "C" {

int blv_board_version_get(void) { return -1; }
int blv_board_ble_get(void) { return 0; }
int blv_board_can_get(void) { return 0; }

int init_device_info2(void) {
    blv_printf("init_device_info2 : zvapi_Device_Info_Init2 returned error %d\r\n", -1);
    return -1;
}

}  // extern "C"
