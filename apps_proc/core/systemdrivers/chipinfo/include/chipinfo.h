/*
 * Chip information: which chip and version is running, and the shared-IMEM
 * block where the boot chain and the crash path leave their cookies.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identity of the running chip (maker identifiers of this part). The family
 * number is the one the chip-dependent choices look for: the thermal
 * engine's target 6, the frequency scaling's family index 6 and the battery
 * service's chip without a charger state. */
#define CHIPINFO_PART_NUMBER 0x0230u
#define CHIPINFO_CHIP_ID 0x00C2u
#define CHIPINFO_FAMILY 99u
#define CHIPINFO_NAME "RDXz7k"
#define CHIPINFO_NAME_LEN 16u
/* Two older families of the same maker that predate the hardware mutex for
 * shared state below their version 2. */
#define CHIPINFO_FAMILY_OLD_A 0x0030u
#define CHIPINFO_FAMILY_OLD_B 0x0031u

#define SHARED_IMEM_BASE_RUNNING 0x08628000u
#define SHARED_IMEM_COOKIE_OFFSET 0x728u
#define SHARED_IMEM_SIZE 4096u

typedef struct dal_chipinfo_interface {
    dal_interface base;
    dal_result (*get_chip_version)(dal_device_handle h, uint32_t *out);
    dal_result (*get_raw_version)(dal_device_handle h, uint32_t *out);
    dal_result (*get_chip_id)(dal_device_handle h, uint32_t *out);
    dal_result (*get_raw_part_number)(dal_device_handle h, uint32_t *out);
    dal_result (*get_chip_name)(dal_device_handle h, char *buffer, uint32_t size);
    dal_result (*get_chip_family)(dal_device_handle h, uint32_t *out);
    dal_result (*get_modem_support)(dal_device_handle h, uint32_t *out);
} dal_chipinfo_interface;

extern const dal_driver_info dal_chipinfo_driver_info;

dal_result chipinfo_get_chip_version(dal_device_handle h, uint32_t *out);
dal_result chipinfo_get_raw_version(dal_device_handle h, uint32_t *out);
dal_result chipinfo_get_chip_id(dal_device_handle h, uint32_t *out);
dal_result chipinfo_get_raw_part_number(dal_device_handle h, uint32_t *out);
/* Copies the name, cut to size - 1 characters and terminated. */
dal_result chipinfo_get_chip_name(dal_device_handle h, char *buffer, uint32_t size);
dal_result chipinfo_get_chip_family(dal_device_handle h, uint32_t *out);
dal_result chipinfo_get_modem_support(dal_device_handle h, uint32_t *out);

/* Host address of the shared-IMEM cookies (block start + 0x728), or null
 * for an unknown chip family; computed once. */
uint8_t *shared_imem_get_base(void);
/* Host address of the shared-IMEM block itself, or null. */
uint8_t *shared_imem_block(void);

#ifdef __cplusplus
}
#endif
