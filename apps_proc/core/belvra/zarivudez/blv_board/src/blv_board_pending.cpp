// PENDING: the device-information items of the board are not built yet; the handle is never opened
// and start-up prints the failure it would print after its tries. The
// device-information part of the board replaces this file.
#include "blv_board.h"
#include "blv_print.h"

extern "C" {

int init_device_info2(void) {
    blv_printf("init_device_info2 : zvapi_Device_Info_Init2 returned error %d\r\n", -1);
    return -1;
}

}  // extern "C"
