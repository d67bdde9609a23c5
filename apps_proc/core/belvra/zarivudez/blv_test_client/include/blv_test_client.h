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

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "zvmi_client.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dss_evt_payload;

#define BLV_TEST_TEXT_MAX 32   /* IMEI, IMSI and ICCID buffers */
#define BLV_TEST_WAN_MAX 46

/* Opens the four clients (device management, network access, SIM, wireless
 * data); at the first failure prints which and releases what was opened. */
int blv_test_zvmi_init(void);
/* One client on any instance of the service: the framework's result (0 for
 * success), -2 without a service object. */
int blv_test_client_open(const zvmi_idl_service_object *svc, zvmi_client_type *client);
void blv_test_zvmi_release(void);
/* 1 online, 0 low power. */
int blv_test_set_online(int online);
int blv_test_is_registered(void);
int blv_test_set_profile_apn(const char *apn);
/* Starts a call on the APN (empty: profile 1's); the WAN address text
 * holds its IPv4 address once it is up. A call that came up stays up. */
int blv_test_start_data_call(const char *apn);
/* The data calls' event callback (user data: the call's slot). */
void blv_test_dss_event_cb(uint32_t handle, void *user_data, int event, struct dss_evt_payload *payload);
/* Reads the LTE signal; the last accepted RSSI is kept. */
int blv_test_read_signal(void);
int32_t blv_test_last_rssi(void);
/* The IPv4 address text of the last call that came up ("" before). */
const char *blv_test_wan_address(void);
/* Out texts of BLV_TEST_TEXT_MAX bytes. */
int blv_test_read_imei(char *imei);
int blv_test_read_imsi(char *imsi);
int blv_test_read_iccid(char *iccid);
/* The SIM files' contents as texts of BLV_TEST_TEXT_MAX bytes: the IMSI
 * file {count of BCD bytes, parity nibble and first digit, two digits a
 * byte} refused beyond 16 characters or past its content; the ICCID's
 * nibbles low first, a high filler nibble left out, at most 31 digits. */
int blv_test_decode_imsi(const uint8_t *content, uint32_t len, char *imsi);
int blv_test_decode_iccid(const uint8_t *content, uint32_t len, char *iccid);

/* The test commands' printing, and formatting into a caller's buffer of
 * size bytes (the length written, cut to the buffer). */
int blv_test_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int blv_test_puts(const char *text);
int blv_test_sprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int blv_test_vsprintf(char *buf, size_t size, const char *fmt, va_list ap);

#ifdef __cplusplus
}
#endif
