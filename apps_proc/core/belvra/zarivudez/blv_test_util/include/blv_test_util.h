/*
 * The device tests' rows for peripherals, the network and messaging, as the
 * "blv_utility" group lists them: GPIO and raw I2C access, the accelerometer
 * self test, debug-log switches, ping, interfaces, the power-debug switches, deep-sleep
 * synchronisation, the UARTs, eDRX settings and a test SMS. Handlers follow the group's convention: 0 done, 1 failed,
 * 2 print the row's usage.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The accelerometer's self test (I2C 0x19, data ready on GPIO 26): 0 pass,
 * -1 fail; its lines are printed only with print set. */
int acc3d_selftest_main(int print);

int32_t blv_util_acc3d_selftest(uint32_t count, zvcli_parameter *params);
int32_t blv_util_dbglog(uint32_t count, zvcli_parameter *params);
int32_t blv_util_ping(uint32_t count, zvcli_parameter *params);
int32_t blv_util_ifconfig(uint32_t count, zvcli_parameter *params);
int32_t blv_util_modem_edrx_set(uint32_t count, zvcli_parameter *params);
int32_t blv_util_sms_send_msg(uint32_t count, zvcli_parameter *params);
int32_t blv_util_gpio(uint32_t count, zvcli_parameter *params);
int32_t blv_util_i2c(uint32_t count, zvcli_parameter *params);
int32_t blv_util_i2c_power(uint32_t count, zvcli_parameter *params);
int32_t blv_util_uart2_power(uint32_t count, zvcli_parameter *params);
int32_t blv_util_deepsleep_sync(uint32_t count, zvcli_parameter *params);
/* The provision UART's rate: set and remembered (115200 at start), and
 * used by "uart_receive_file" when it is given none. */
int32_t blv_util_uart_baudrate(uint32_t count, zvcli_parameter *params);
int32_t blv_util_uart_receive_file(uint32_t count, zvcli_parameter *params);
int32_t blv_util_uart2_send(uint32_t count, zvcli_parameter *params);
int32_t blv_util_uart_sleep(uint32_t count, zvcli_parameter *params);
int32_t blv_util_atcmd_cb(uint32_t count, zvcli_parameter *params);

#ifdef __cplusplus
}
#endif
