/*
 * The ADC as user modules reach it (module services 66036..66044):
 * 66036 open (word 0: where the module wants its handle number), 66037
 * close (word 0: the number), 66038 channel properties by name (word 0 the
 * number, word 1 the name, argument 0 its length, argument 1 where the
 * {device, channel} record goes), 66039 read a channel (word 0 the number,
 * word 1 the properties record, argument 0 where the result record goes).
 * Every record passed lies wholly in the calling module's memory, or the
 * call answers -2 and writes nothing. 66040..66044 are not supported (-8).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_ADC_FIRST_ID 66036u
#define ZVAPI_ADC_ID_COUNT 50u
#define ZVAPI_ADC_OPEN 66036u
#define ZVAPI_ADC_CLOSE 66037u
#define ZVAPI_ADC_GET_PROPERTIES 66038u
#define ZVAPI_ADC_READ 66039u

/* An ADC result or driver status as the module sees it. */
int32_t zvapi_adc_result(int32_t status);

int32_t zvapi_adc_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                           uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                           uint32_t a9);
/* Forgets the modules' handles (a test's fresh chip). */
void zvapi_adc_reset(void);

#ifdef __cplusplus
}
#endif
