/*
 * Application modules loaded once at start-up from two lists:
 * "/datatx/oem_app_path.ini" (module file names separated by ";", each
 * loaded from "/datatx/<name>") and "/datatx/oem_app_path_nand.ini"
 * (entries "<partition>:<name>" separated by ";", loaded from raw flash).
 * At most 2,048 bytes of a list are read and at most 10 modules are loaded
 * in all; a module that fails a step is skipped and the next entry takes
 * its instance.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up init function "oem_app_load" (group 7). */
void oem_app_load(void);

#define IOTAPP_APP_LIST_EFS "/datatx/oem_app_path.ini"
#define IOTAPP_APP_LIST_NAND "/datatx/oem_app_path_nand.ini"
#define IOTAPP_APP_DIR "/datatx/"
#define IOTAPP_APP_MAX 10u

/* The modules loaded and started so far (tests). */
uint32_t iotapp_dam_app_count(void);

#ifdef __cplusplus
}
#endif
