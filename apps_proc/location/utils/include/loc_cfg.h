/*
 * The location configuration: text lines "NAME = value" (decimal), read
 * into tables of rows. Lines beginning with "#", CR or LF are ignored;
 * spaces around the name and the value are trimmed; a line is read into a
 * 160-byte buffer. Each row stores only its own value, at its own width.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LOC_MAX_PARAM_NAME 80
#define LOC_MAX_PARAM_LINE 160
#define LOC_PATH_CONF "/location/location.conf"

typedef struct loc_cfg_row {
    const char *param_name;
    void *param_ptr;
    uint8_t *param_set;   // set to 1 when the file gave the value; may be null
    char param_type;      // only 'n' (numeric) is stored
    uint8_t param_width;  // bytes of the value: 1, 2 or 4
} loc_cfg_row;

// Reads the file's rows into the table (when given), then the logging
// settings; a file that cannot be opened changes nothing.
void loc_read_conf(const char *path, const loc_cfg_row *table, uint32_t count);
// From an open file: clears the set flags and reads lines until every row
// was set or the file ends. 0, or -1 for an invalid descriptor.
int loc_read_conf_r(int fd, const loc_cfg_row *table, uint32_t count);
// The same over text in memory: the number of lines processed, -1 for
// missing arguments.
int loc_update_conf(const char *text, int32_t length, const loc_cfg_row *table, uint32_t count);
// One line: the number of rows set (0 for an ignored line).
int loc_set_config_line(char *line, const loc_cfg_row *table, uint32_t count);
// 0 when the row took the value, else -1.
int loc_set_config_entry(const loc_cfg_row *row, const char *name, int32_t value);

// The logging settings, read from the same file on every loc_read_conf.
extern uint32_t loc_debug_level;   // "DEBUG_LEVEL", built-in 255
extern uint32_t loc_timestamp;     // "TIMESTAMP", built-in 0

// The settings of the location core, with their built-in values until read.
typedef struct loc_core_conf {
    uint32_t location_enabled;
    uint32_t batch_size;
    uint32_t batch_session_timeout;
    uint32_t accuracy;
    uint32_t mode;
    uint32_t intermediate_pos;
    uint32_t singleshot_timeout;
    uint32_t wwan_accuracy_threshold;
    uint8_t nmea_provider;
    uint8_t batch_all_pos;
    uint32_t vorn_int_dl_wait_time;
    uint32_t vorn_int_dl_retry_limit;
    uint32_t no_zpp_before_wwan;
    uint32_t disable_nmea_time_check;
    uint32_t nmea_for_intermediate_pos;
    uint32_t max_efs_log_count;
} loc_core_conf;

extern loc_core_conf gLocCoreConf;
// Built-in values, then whatever the file (LOC_PATH_CONF when null) gives.
void loc_core_conf_read(const char *path);
