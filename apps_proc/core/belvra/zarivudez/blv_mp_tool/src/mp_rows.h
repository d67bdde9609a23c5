// The manufacturing-test rows, one handler each (words after the row's
// path; 0 pass, 1 fail), and the band-list checks of the identity rows.
#pragma once

#include <stdint.h>

namespace mp_rows {

int lte_connect(int argc, char **argv);
int lte_wan_ip(int argc, char **argv);
int lte_rssi(int argc, char **argv);
int lte_disconnect(int argc, char **argv);

int gnss_start(int argc, char **argv);
int gnss_num(int argc, char **argv);
int gnss_cn(int argc, char **argv);
int gnss_clean(int argc, char **argv);
int gnss_stop(int argc, char **argv);

int sim_imsi(int argc, char **argv);
int sim_iccid(int argc, char **argv);
int sim_detect(int argc, char **argv);

int imei_read(int argc, char **argv);
int imei_write_lte(int argc, char **argv);
int atcmd_lte(int argc, char **argv);

int led_on(int argc, char **argv);
int led_off(int argc, char **argv);
int accelerometer_test(int argc, char **argv);
int voltage_battery(int argc, char **argv);
int voltage_external(int argc, char **argv);
int temperature_ambient(int argc, char **argv);
int temperature_lte_pa(int argc, char **argv);
int adc_list(int argc, char **argv);
int adc_read(int argc, char **argv);
int gpio_set(int argc, char **argv);
int gpio_get(int argc, char **argv);
int i2c_read(int argc, char **argv);
int i2c_write(int argc, char **argv);
int i2c_shell(int argc, char **argv);
int i2c_send(int argc, char **argv);
int mtd_erase(int argc, char **argv);
int watchdog_enable(int argc, char **argv);

int misc_default(int argc, char **argv);
// The identity records read ("misc read NAME") and written ("misc write
// NAME VALUE") as environment variables of the same name.
#define MP_READ_RECORDS(X) X(mid) X(cid) X(pid) X(hid) X(serial) X(imei) X(krfid) X(rfid) X(pcbid) X(chid)
#define MP_WRITE_RECORDS(X) X(mid) X(cid) X(pid) X(hid) X(serial) X(imei) X(pcbid) X(chid)
#define MP_DECLARE_READ(name) int misc_read_##name(int argc, char **argv);
#define MP_DECLARE_WRITE(name) int misc_write_##name(int argc, char **argv);
MP_READ_RECORDS(MP_DECLARE_READ)
MP_WRITE_RECORDS(MP_DECLARE_WRITE)
int misc_read_fwver(int argc, char **argv);
int misc_read_mp_tool_dn(int argc, char **argv);
int misc_write_allrfid(int argc, char **argv);
int misc_write_rfid(int argc, char **argv);

// A band list of the characters 0-9 B C G M P T W n, each letter but P
// beginning a band within its bounds (at most 11 digits).
bool band_list_valid(const char *text);
// Every band token of rfid held by krfid as a whole token.
bool band_list_supported(const char *rfid, const char *krfid);
// 15 characters: 14 digits and their Luhn check digit.
bool imei_valid(const char *imei);

// Sleeps on the console thread.
void sleep_ms(uint32_t ms);

}  // namespace mp_rows
