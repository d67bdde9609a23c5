/*
 * The temperature-sensor device of the driver framework (device id
 * 0x20000ad): five on-die sensors calibrated from fuses, read in whole
 * degrees Celsius, with an upper and a lower threshold per sensor for each
 * of up to three clients (one client per attach), each called back when
 * its threshold is crossed.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_ID_TSENS 0x20000ADu
#define TSENS_INTERFACE_VERSION 0x30000u
#define TSENS_MAX_SENSORS 5u
#define TSENS_MAX_CLIENTS 3u
#define TSENS_THRESHOLD_OFF 0x7FFFFFFF

/* Results. */
#define TSENS_SUCCESS 0
#define TSENS_ERROR_NOT_CALIBRATED 1
#define TSENS_ERROR_INVALID_PARAMETER 3
#define TSENS_ERROR_UNSUPPORTED 4

enum { TSENS_THRESHOLD_LOWER = 0, TSENS_THRESHOLD_UPPER = 1 };

typedef struct TsensTempRangeType {
    int32_t nMinDegC;
    int32_t nMaxDegC;
} TsensTempRangeType;

/* What a threshold callback gets. */
typedef struct TsensCallbackPayloadType {
    uint32_t eThreshold;   /* TSENS_THRESHOLD_LOWER or _UPPER */
    uint32_t uSensor;
    int32_t nTriggerDegC;
} TsensCallbackPayloadType;

typedef void (*TsensCallbackFn)(void *ctx, const TsensCallbackPayloadType *payload);

/* The board data, property "TSENS_BSP" of the device. */
typedef struct TsensBspType {
    uint32_t uNumSensors;
    uint32_t uSensorEnableMask;
    uint32_t uInterrupt;
    uint32_t uSensorStartupWait;
    uint32_t aDefaultCode30[TSENS_MAX_SENSORS];
    uint32_t aDefaultSlope[TSENS_MAX_SENSORS];   /* 0x8000: one degree per code */
    int32_t nCalPoint1DegC;
    int32_t nCalPoint2DegC;
} TsensBspType;

typedef struct dal_tsens_interface {
    dal_interface base;
    dal_result (*get_temp)(dal_device_handle h, uint32_t sensor, int32_t *deg_c);
    dal_result (*get_temp_range)(dal_device_handle h, uint32_t sensor, TsensTempRangeType *range);
    dal_result (*set_threshold)(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg_c,
                                TsensCallbackFn cb, void *ctx);
    dal_result (*set_enable_thresholds)(dal_device_handle h, uint32_t enable);
    dal_result (*get_num_sensors)(dal_device_handle h, uint32_t *count);
    dal_result (*check_calibration)(dal_device_handle h, uint32_t sensor);
} dal_tsens_interface;

extern const dal_driver_info dal_tsens_driver_info;

dal_result DalTsens_GetTemp(dal_device_handle h, uint32_t sensor, int32_t *deg_c);
dal_result DalTsens_GetTempRange(dal_device_handle h, uint32_t sensor, TsensTempRangeType *range);
/* TSENS_THRESHOLD_OFF as deg_c disarms this client's threshold. */
dal_result DalTsens_SetThreshold(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg_c,
                                 TsensCallbackFn cb, void *ctx);
dal_result DalTsens_SetEnableThresholds(dal_device_handle h, uint32_t enable);
dal_result DalTsens_GetNumSensors(dal_device_handle h, uint32_t *count);
dal_result DalTsens_CheckCalibration(dal_device_handle h, uint32_t sensor);

/* A module's threshold: its event buffer, kept in the slot, receives the
 * event before the callback object is called with (context, buffer). */
typedef void (*TsensModuleCallbackFn)(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                                      uint32_t a7, uint32_t a8);
dal_result tsens_set_module_threshold(dal_device_handle h, uint32_t sensor, uint32_t kind, int32_t deg_c,
                                      TsensModuleCallbackFn trampoline, uint32_t context, void *buffer,
                                      uint32_t buffer_va);

/* The module services 66086..66092. */
#define ZVAPI_TSENS_FIRST_ID 66086u
#define ZVAPI_TSENS_ID_COUNT 50u
int32_t zvapi_tsens_result(int32_t status);
int32_t zvapi_tsens_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                             uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                             uint32_t a9);
void zvapi_tsens_reset(void);

#ifdef __cplusplus
}
#endif
