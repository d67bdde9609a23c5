// What the rows of the device tests' groups share: word helpers and the
// handlers, one file per family of rows.
#pragma once

#include <stdint.h>
#include <string.h>

#include "blv_test_cmds.h"
#include "zvcli.h"

namespace blv_test {

inline bool word_is(const zvcli_parameter &p, const char *word) {
    return p.text != nullptr && strcmp(p.text, word) == 0;
}

// The inactive slot for "apps_auto", "modem_auto" and "zvdsp_paging_auto";
// any other name unchanged.
const char *resolve_auto(const char *name);

// File to partition in 1024-byte pieces; mode "w" or "a". 0, or 1 (printed).
int copy_file_to_partition(const char *path, const char *partition, const char *mode);
// Partition (its recorded length) to a new file. 0, or 1 (printed).
int blv_partition_to_file(const char *partition, const char *path);
// Reads length bytes of a partition page by page; 0 when all came back.
int read_partition_check(const char *partition, uint32_t length);

// Storage rows.
int32_t cmd_show_afs(uint32_t count, zvcli_parameter *params);
int32_t cmd_afs_to_partition(uint32_t count, zvcli_parameter *params);
int32_t cmd_partition_to_afs(uint32_t count, zvcli_parameter *params);
int32_t cmd_partition_info(uint32_t count, zvcli_parameter *params);
int32_t cmd_flash_info(uint32_t count, zvcli_parameter *params);
int32_t cmd_partition_erase(uint32_t count, zvcli_parameter *params);
int32_t cmd_partition_record(uint32_t count, zvcli_parameter *params);
int32_t cmd_ftl_read_check(uint32_t count, zvcli_parameter *params);
int32_t cmd_file(uint32_t count, zvcli_parameter *params);

// Environment and configuration rows.
int32_t cmd_reset_default(uint32_t count, zvcli_parameter *params);
int32_t cmd_fw_printenv(uint32_t count, zvcli_parameter *params);
int32_t cmd_fw_setenv(uint32_t count, zvcli_parameter *params);
int32_t cmd_fw_resetenv(uint32_t count, zvcli_parameter *params);
int32_t cmd_test_cms(uint32_t count, zvcli_parameter *params);
int32_t blv_utility_load_dam(uint32_t count, zvcli_parameter *params);
int32_t blv_test_dam(uint32_t count, zvcli_parameter *params);

// System rows.
int32_t cmd_reset_type(uint32_t count, zvcli_parameter *params);
int32_t cmd_wdt(uint32_t count, zvcli_parameter *params);
int32_t cmd_get_time(uint32_t count, zvcli_parameter *params);
int32_t cmd_set_time(uint32_t count, zvcli_parameter *params);
int32_t cmd_malloc_left(uint32_t count, zvcli_parameter *params);
int32_t cmd_imeisv_svn(uint32_t count, zvcli_parameter *params);
int32_t cmd_at_shutdown(uint32_t count, zvcli_parameter *params);
int32_t cmd_fs_lock(uint32_t count, zvcli_parameter *params);
int32_t cmd_msg_queue_dump(uint32_t count, zvcli_parameter *params);

// Firmware rows.
int32_t cmd_upgrade_fw(uint32_t count, zvcli_parameter *params);
int32_t cmd_upgrade_delta_fw(uint32_t count, zvcli_parameter *params);

}  // namespace blv_test
