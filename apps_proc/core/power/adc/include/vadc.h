/*
 * The voltage-ADC device of the driver framework ("DALDEVICEID_VADC"): it
 * drives the PMIC's voltage-ADC peripheral over SPMI, converts the codes of
 * its channels to physical values by the board's tables and blends the
 * averaged channels. Clients normally reach it through the ADC device
 * (adc.h) by channel name.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VADC_DEVICE_NAME "DALDEVICEID_VADC"
#define VADC_INTERFACE_VERSION 0x40001u

/* Status of a read. */
enum {
    VADC_RESULT_VALID = 0,
    VADC_RESULT_INVALID = 1,          /* bus failure, time-out, invalid code, not initialised */
    VADC_RESULT_CHANNEL_RANGE = 2,    /* no such channel index */
    VADC_RESULT_STALE = 3,
    VADC_RESULT_TIMEOUT = 4,
};

typedef struct VAdcResultType {
    uint32_t eStatus;
    int32_t nPhysical;
    uint32_t uPercent;        /* 0..65535 of full scale */
    uint32_t uMicrovolts;
    uint32_t uCode;
} VAdcResultType;

/* How a channel's code becomes its physical value. */
enum {
    VADC_SCALE_MILLIVOLTS = 0,
    VADC_SCALE_DIE_TEMP = 1,          /* thousandths of a degree */
    VADC_SCALE_LINEAR_TEMP = 2,
    VADC_SCALE_TABLE_MV = 3,          /* the table looked up with the millivolts */
    VADC_SCALE_THERMISTOR = 4,        /* the table looked up with the resistance */
    VADC_SCALE_RESISTANCE = 5,        /* the resistance itself, in ohms */
};

/* One row of a look-up table: {key, value}. */
typedef struct VAdcMapPointType {
    int32_t x;
    int32_t y;
} VAdcMapPointType;

typedef struct VAdcMapType {
    const VAdcMapPointType *pPoints;
    uint32_t uCount;
} VAdcMapType;

typedef struct VAdcChannelConfigType {
    const char *pszName;
    uint8_t uChannel;          /* the peripheral's input number */
    uint8_t uSettle;           /* settle code */
    uint8_t uAverage;          /* averaging code */
    uint8_t uDecimation;
    uint8_t uClockSel;
    uint32_t uMultiplier;      /* ratio applied to the voltage */
    uint32_t uDivisor;
    uint32_t eScaling;         /* VADC_SCALE_* */
    uint32_t uPullUp;          /* ohms, thermistor and resistance kinds */
    const VAdcMapType *pMap;   /* table kinds */
} VAdcChannelConfigType;

/* A channel read through three ranges: its middle channel first, the low
 * or high one when the middle reading lies beyond limits 2 or 3, blended
 * between limits 1..2 and 3..4. */
typedef struct VAdcAveragedChannelConfigType {
    const char *pszName;
    const char *pszLow;
    const char *pszMed;
    const char *pszHigh;
    int32_t aLimits[4];
} VAdcAveragedChannelConfigType;

typedef struct VAdcGpioChannelMappingType {
    uint32_t uGpio;            /* PMIC GPIO index */
    const uint8_t *pChannels;
    uint32_t uCount;
} VAdcGpioChannelMappingType;

/* The board data, property "VADC_BSP" of the device. */
typedef struct VAdcBspType {
    const VAdcChannelConfigType *paChannels;
    uint32_t uNumChannels;
    const VAdcAveragedChannelConfigType *paAveraged;
    uint32_t uNumAveraged;
    const VAdcGpioChannelMappingType *paGpioMap;
    uint32_t uNumGpioMap;
    uint32_t uFullScaleCode;
    uint32_t uReferenceMicrovolts;
    uint32_t uMaxWaitUs;
    uint32_t uExtraWaitUs;
    uint32_t uSlaveId;
    uint32_t uPeripheralId;
    uint32_t uAccessPriority;
    uint32_t uPmicIndex;
    uint32_t bUsesInterrupts;
} VAdcBspType;

typedef struct dal_vadc_interface {
    dal_interface base;
    dal_result (*get_channel)(dal_device_handle h, const char *name, uint32_t *index);
    dal_result (*get_num_channels)(dal_device_handle h, uint32_t *count);
    dal_result (*read_channel)(dal_device_handle h, uint32_t index, VAdcResultType *result);
} dal_vadc_interface;

extern const dal_driver_info dal_vadc_driver_info;

/* -1 when no channel has the name; the plain channels are numbered first,
 * the averaged ones after them. */
dal_result VAdc_GetChannel(dal_device_handle h, const char *name, uint32_t *index);
/* Plain plus averaged; 0 before Init. */
dal_result VAdc_GetNumChannels(dal_device_handle h, uint32_t *count);
dal_result VAdc_ReadChannel(dal_device_handle h, uint32_t index, VAdcResultType *result);

/* The diagnostic log record of every plain read, log code 0x158C; its
 * payload of 49 bytes, little-endian: u8 version 1, u32 valid (1 for a
 * valid result), u32 channel index, i32 physical, u32 percent, u32
 * microvolts, u32 code, 16 reserved bytes, u32 conversion set-up (bits
 * 7..0 the decimation and clock byte, 15..8 the averaging byte, 23..16 the
 * input number, 31..24 the settle code), u32 0. The log service sits
 * above the drivers: the image gives its allocation and commit at start-up
 * (null: no records). */
#define VADC_LOG_CODE 0x158Cu
#define VADC_LOG_PAYLOAD 49u
typedef void *(*vadc_log_alloc_fn)(uint16_t code, uint32_t length);
typedef void (*vadc_log_commit_fn)(void *record);
void vadc_log_packets_give(vadc_log_alloc_fn alloc, vadc_log_commit_fn commit);

/* The voltage-ADC log: the last 30 events. */
#define VADC_LOG_RECORDS 30u
enum {
    VADC_LOG_READ = 0,
    VADC_LOG_RECALIBRATE = 1,
    VADC_LOG_EOC_IRQ = 2,
    VADC_LOG_EOC = 3,
    VADC_LOG_RESULT = 4,
    VADC_LOG_MESSAGE = 5,
};
typedef struct vadc_log_record {
    uint64_t timestamp;
    uint32_t kind;
    uint32_t data;
} vadc_log_record;
/* The record i places back (0 the newest); false when there is none. */
int vadc_log_entry(uint32_t back, vadc_log_record *out);

/* Conversions the driver has timed out on (reports, tests). */
uint32_t vadc_timeouts(void);

#ifdef __cplusplus
}
#endif
