/*
 * The USB regulator and VBUS manager (platform).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while VBUS is present (the cable is in). */
int hsu_vregmgr_is_vbus_high(void);

#ifdef __cplusplus
}
#endif
