/*
 * The device tests' console group "regression": scripted end-to-end tests of
 * the device application's operations (sockets and DNS against the test
 * server, the connection manager, location, the watchdog, GPIO and UART
 * loopbacks, the board's micro-controller link, firmware-update triggering,
 * deep sleep, SMS, the hardware features and a power-off during file
 * writes). The device application registers it after "blv_test":
 *
 *   blv_regression_register();   // the live console's blv_console
 *
 * Every row returns 0 pass, 1 fail, or 2 for the shell to print the row's
 * usage; a row prints its progress on the debug output.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The test server the network rows talk to: by address and by name, with
 * UDP port 5566 and TCP port 5577. */
#define BLV_REGRESSION_SERVER_ADDRESS "10.0.2.2"
#define BLV_REGRESSION_SERVER_NAME "regression.test"
#define BLV_REGRESSION_UDP_PORT 5566u
#define BLV_REGRESSION_TCP_PORT 5577u

const zvcli_command_group *blv_regression_group(void);

/* 1 when the kept RMC sentence reports a fix: split at commas into at most
 * 16 fields, it has at least three and the third is "A". */
int blv_regression_rmc_fixed(const char *sentence);

#ifdef __cplusplus
}
#endif
