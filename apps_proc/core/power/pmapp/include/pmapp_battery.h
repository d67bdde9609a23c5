/*
 * Battery information: the battery-charger chip on I2C instance 2
 * (presence, status bits) and the battery's voltage through the ADC, turned
 * into a level; and the module services that reach them (66647..66652).
 * Results are pm_err codes: 0; 5 chip not reachable; 6 I2C failure; 23 not
 * supported (no charger chip); 115 null output; 134 no battery.
 */
#pragma once

#include <stdint.h>

#include "pm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PMAPP_CHARGER_DEVICE_ID 0x2000022u
#define PMAPP_CHARGER_ADDRESS 0x12u

#define PMAPP_ERR_NOT_REACHABLE 5u
#define PMAPP_ERR_I2C 6u
#define PMAPP_ERR_NOT_SUPPORTED 23u
#define PMAPP_ERR_NULL 115u
#define PMAPP_ERR_NO_BATTERY 134u

/* Battery status. */
enum {
    PMAPP_BATT_OVER_VOLTAGE = 0,
    PMAPP_BATT_LOW_VOLTAGE = 1,
    PMAPP_BATT_MISSING = 2,
    PMAPP_BATT_GOOD = 3,
};

/* Percent 0..100 from the battery voltage (corrected for the charging
 * current on the model-36 PMIC). */
pm_err_flag_type pmapp_zvapi_get_battery_level(uint8_t *percent);
pm_err_flag_type pmapp_zvapi_get_battery_status(uint32_t *status);
pm_err_flag_type pmapp_zvapi_get_charger_state_a(uint32_t *state);
pm_err_flag_type pmapp_zvapi_get_charger_state_b(uint32_t *state);
pm_err_flag_type pmapp_zvapi_get_charger_flag(uint32_t *flag);
pm_err_flag_type pmapp_zvapi_get_charger_state_c(uint32_t *state);

/* The last level read: millivolts and percent (reports). */
void pmapp_battery_last(uint32_t *mv, uint32_t *percent);
/* The charger chip answered at start. */
int pmapp_battery_supported(void);

/* The battery's identification resistor (ohms) and voltage (millivolts)
 * through the ADC. 53 when the ADC is not there, 28 for a missing channel
 * or an invalid result, 133 when the read fails. */
pm_err_flag_type pm_utils_get_battery_id(uint32_t *ohms);
pm_err_flag_type pm_utils_get_vbatt(uint32_t *mv);

/* Module services 66647..66652. */
#define PMAPP_ZVAPI_FIRST_ID 66646u
#define PMAPP_ZVAPI_ID_COUNT 15u
int32_t pmapp_zvapi_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                             uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                             uint32_t a9);

/* Module services 66637..66640 (PMIC settings): not supported, -8 for a
 * record in the module's memory, else -2. */
#define PM_ZVAPI_FIRST_ID 66636u
#define PM_ZVAPI_ID_COUNT 10u
int32_t pm_zvapi_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                          uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

/* Back to before the first call (a test's fresh chip). */
void pmapp_battery_forget(void);

/* The boot loader's PBS information of a PMIC: the row of that PMIC in the
 * "PM_PBS_INFO" record of the driver framework's global context (looked
 * up once): 12 bytes and six words. 23 for an index above 6, a null
 * output, no record, a row past its end or a check word outside
 * 1..0xFFFF. */
typedef struct pm_pbs_info {
    uint8_t bytes[12];
    uint32_t words[6];
} pm_pbs_info;
pm_err_flag_type pm_get_pbs_info(uint32_t pmic_index, pm_pbs_info *out);
/* Forgets the record (a test's fresh chip). */
void pm_pbs_info_forget(void);

#ifdef __cplusplus
}
#endif
