/*
 * The firmware-update session: "fota_thread" fetches the package list
 * from "fota_upgrade_url" of "/belvra_cfg/fota.conf", downloads what is
 * newer (ranged GETs that continue from a ".chk" progress file), installs
 * it through the full and delta upgrades and reports its states (9 start,
 * 10 end, 11 success, 12 failure) on the device application's loop.
 *
 *   at_SetfotaURL("http://server/fota/Packages");
 *   at_swmcSessionTrigger();   // the session runs 15 s later
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_FOTA_CONF "/belvra_cfg/fota.conf"
#define BLV_FOTA_URL_KEY "fota_upgrade_url"

/* Session states on the loop (message OEM_DM_SESSION_STATE_MSG). */
#define BLV_FOTA_STATE_START 9
#define BLV_FOTA_STATE_END 10
#define BLV_FOTA_STATE_SUCCESS 11
#define BLV_FOTA_STATE_FAILURE 12

/* Download kinds: 0 apps slot, 1 modem slot, 4 paging slot (partitions);
 * 2 "/llos.bin", 3 "/Packages", 5 "/modem_pkg_joint_header",
 * 6 "/delta_apps.bin", 7 "/delta_modem.bin", 8 "/delta_llos.bin". */
#define BLV_FOTA_DL_PACKAGES 3
#define BLV_FOTA_DL_JOINT_HEADER 5

/* 0 running, 1 success, 2 nothing to install, -1 failure. */
extern volatile int32_t blv_fota_result;
/* 1 while the session must wait for the LwM2M server's Update. */
extern volatile int32_t blv_fota_wait_update;

void at_swmcSessionTrigger(void);
void at_SetfotaURL(const char *url);
void blv_fota_report_state(uint8_t state);
/* One whole session on the caller's thread. */
void blv_fota_session(void);

/* The size a HEAD request reports, or -1. */
int32_t blv_fota_content_length(const char *url);
/* Bytes offset .. offset+length-1 of the URL's file into the kind's
 * target; version null: no progress file, always afresh. 1 when stored. */
int blv_fota_download(int kind, uint32_t offset, uint32_t length, const char *url, const char *version);
/* The target of a kind: a partition alias or a file path; "" unknown. */
const char *blv_fota_download_target(int kind);
int blv_fota_download_is_partition(int kind);

#ifdef __cplusplus
}
#endif
