/*
 * Passes a test's platform record number on to the driver's internal use_platform_record.
 */
#include "hsu_conf_sel_testing.h"

#include "hsu_conf_sel_internal.h"

void hsu_conf_sel_testing_use_platform_record(uint32_t record) { hsu_conf_sel::use_platform_record(record); }
