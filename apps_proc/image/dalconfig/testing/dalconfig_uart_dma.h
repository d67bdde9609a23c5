/*
 * Test support: the system's device configuration with every UART client in
 * transfer-engine mode (the serial port driver's ports as driver type 2, the
 * application interface's as port type 2) and each controller's pipes named
 * as the transfer layer reads them ("BamRxPipe", "BamTxPipe"). The image
 * ships FIFO mode; a test installs this selection table after dalsys
 * (dal_sys_config_set) and the shipped one back after.
 */
#pragma once

#include "devcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

const dal_db_select *dalconfig_uart_dma_select(void);

#ifdef __cplusplus
}
#endif
