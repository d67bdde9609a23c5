/*
 * The ADC device of the driver framework (device id 0x2000067): analog
 * readings by channel name, served by the voltage-ADC devices the board
 * lists ("ADC_BSP").
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_DEVICE_ID_ADC 0x2000067u
#define ADC_INTERFACE_VERSION 0x40001u

/* Results of a conversion request (besides the device's own errors). */
#define ADC_ERROR_DEVICE_INDEX 1
#define ADC_ERROR_CHANNEL_INDEX 2
#define ADC_ERROR_NULL 3

/* Status of a result. */
enum {
    ADC_RESULT_INVALID = 0,
    ADC_RESULT_VALID = 1,
    ADC_RESULT_STALE = 2,
    ADC_RESULT_TIMEOUT = 3,
};

typedef struct AdcInputPropertiesType {
    uint32_t nDeviceIdx;
    uint32_t nChannelIdx;
} AdcInputPropertiesType;

typedef struct AdcResultType {
    uint32_t eStatus;
    uint32_t nDeviceIdx;
    uint32_t nChannelIdx;
    int32_t nPhysical;
    uint32_t nPercent;
    uint32_t nMicrovolts;
    uint32_t nCode;
} AdcResultType;

/* The board data, property "ADC_BSP" of the device. */
typedef struct AdcBspType {
    const char *const *paDeviceNames;
    uint32_t uNumDevices;
} AdcBspType;

typedef struct dal_adc_interface {
    dal_interface base;
    dal_result (*get_input_properties)(dal_device_handle h, const char *name, uint32_t length,
                                       AdcInputPropertiesType *props);
    dal_result (*request_conversion)(dal_device_handle h, const AdcInputPropertiesType *props,
                                     AdcResultType *result);
} dal_adc_interface;

extern const dal_driver_info dal_adc_driver_info;

/* An alias in the device's own configuration (a property of that name
 * holding {device, channel}), else the first voltage-ADC device with a
 * channel of that name; -1 when none has it. */
dal_result DalAdc_GetAdcInputProperties(dal_device_handle h, const char *name, uint32_t length,
                                        AdcInputPropertiesType *props);
/* 0 with the result filled (its status says whether it is valid), or
 * ADC_ERROR_* / the device's error. */
dal_result DalAdc_RequestConversion(dal_device_handle h, const AdcInputPropertiesType *props,
                                    AdcResultType *result);

#ifdef __cplusplus
}
#endif
