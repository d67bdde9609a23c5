/*
 * The ADC request log: a ring of the last 30 conversion requests and
 * results, kept in RAM for the crash dump.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ADC_LOG_RECORDS 30u

enum { ADC_LOG_REQUEST = 1, ADC_LOG_RESULT = 3 };

typedef struct adc_log_record {
    uint32_t kind;          /* ADC_LOG_REQUEST or ADC_LOG_RESULT; 0 unused */
    uint64_t timestamp;     /* time-tick count */
    uint32_t channel;
    uint32_t value;
    uint32_t value2;        /* results only */
} adc_log_record;

typedef struct adc_log {
    adc_log_record records[ADC_LOG_RECORDS];
    uint32_t next;          /* the record written next */
} adc_log;

void adc_log_request(uint32_t channel, uint32_t value);
void adc_log_result(uint32_t channel, uint32_t value, uint32_t value2);

/* The log (for the dump tools and tests). */
const adc_log *adc_log_get(void);

#ifdef __cplusplus
}
#endif
