/*
 * Test support: the system's device configuration with SPI instances 1 and 2
 * moving transfers of 64 bytes and more by BAM, instance 2 setting the
 * engine up with command elements on the write pipe. The image ships BAM
 * off; a test
 * installs this selection table after dalsys (dal_sys_config_set) and the
 * shipped one back after.
 */
#pragma once

#include "devcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

const dal_db_select *dalconfig_spi_bam_select(void);

#ifdef __cplusplus
}
#endif
