/*
 * The device-information commands of the Net group ("devinfo"): the work
 * function the demo application tasks run for command 86, and the
 * indication callbacks that "init" and "init2" register.
 */
#pragma once

#include <stdint.h>

#include "zvapi_device_info.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The group the commands and callbacks print on (the Net group's handle). */
void devinfo_demo_print_group_set(zvcli_group_handle handle);

/* (word count, words, application 0/1) -> 0 done, 1 failed, 2 usage; the
 * words' texts are released on every path. */
int32_t devinfo_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* Indication callbacks: first generation, then second, for application 0
 * ("app1") and 1 ("app2"). */
void zvcli_device_info_cb_app1(const zvapi_Device_Info_t *info);
void zvcli_device_info_cb_app2(const zvapi_Device_Info_t *info);
void zvcli_device_info_cb2_app1(zvapi_Device_Info_Hndl_t handle, const zvapi_Device_Info_t *info);
void zvcli_device_info_cb2_app2(zvapi_Device_Info_Hndl_t handle, const zvapi_Device_Info_t *info);

/* The second-generation handle of the application (0 while none is open). */
zvapi_Device_Info_Hndl_t devinfo_demo_handle(uint32_t app_id);

#ifdef __cplusplus
}
#endif
