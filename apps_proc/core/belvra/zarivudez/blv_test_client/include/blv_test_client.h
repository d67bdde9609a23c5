/*
 * The device tests' own clients of the modem: device management, network
 * access, SIM and wireless data, opened together around one test command,
 * the operating mode, registration, the APN of profile 1, a data call of
 * their own, and the IMEI, IMSI, ICCID and signal readings.
 *
 *   if (blv_test_zvmi_init()) {
 *       char imsi[32];
 *       if (blv_test_read_imsi(imsi)) ...
 *   }
 *   blv_test_zvmi_release();
 *
 * Every operation returns 1 for success and 0 for failure.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_TEST_TEXT_MAX 32   /* IMEI, IMSI and ICCID buffers */
#define BLV_TEST_WAN_MAX 46

int blv_test_zvmi_init(void);
void blv_test_zvmi_release(void);
/* 1 online, 0 low power. */
int blv_test_set_online(int online);
int blv_test_is_registered(void);
int blv_test_set_profile_apn(const char *apn);
/* Starts a call on the APN (empty: profile 1's); the WAN address text
 * holds its IPv4 address once it is up. */
int blv_test_start_data_call(const char *apn);
/* Reads the LTE signal; the last accepted RSSI is kept. */
int blv_test_read_signal(void);
int32_t blv_test_last_rssi(void);
/* The IPv4 address text of the last call that came up ("" before). */
const char *blv_test_wan_address(void);
/* Out texts of BLV_TEST_TEXT_MAX bytes. */
int blv_test_read_imei(char *imei);
int blv_test_read_imsi(char *imsi);
int blv_test_read_iccid(char *iccid);

#ifdef __cplusplus
}
#endif
