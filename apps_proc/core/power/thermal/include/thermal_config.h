/*
 * The thermal engine's configuration: built-in sections overlaid by the
 * text file "/nv/item_files/thermal-engine/thermal-engine.conf". Times are
 * milliseconds, temperatures thousandths of a degree Celsius.
 */
#pragma once

#include <stdint.h>

#include "thermal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define THERM_CONFIG_PATH "/nv/item_files/thermal-engine/thermal-engine.conf"
#define THERM_CONFIG_BUFFER 2048u
#define THERM_MAX_THRESHOLDS 8u
#define THERM_MAX_ACTIONS 8u
#define THERM_MIN_SAMPLING 250
#define THERM_DEFAULT_SAMPLING 5000

enum { ALGO_IDX_UNSET = -1, MONITOR_ALGO_TYPE = 0, PID_ALGO_TYPE = 1, SS_ALGO_TYPE = 2 };

typedef struct therm_action {
    char device[THERM_NAME_LEN + 1];
    int32_t info;
    uint32_t device_idx;
} therm_action;

typedef struct therm_threshold {
    int32_t lvl_trig;
    int32_t lvl_clr;
    therm_action actions[THERM_MAX_ACTIONS];
    uint32_t num_actions;
} therm_threshold;

typedef struct tm_setting {
    int32_t sampling_period_ms;
    uint32_t num_thresholds;
    int32_t descending_thresh;
    therm_threshold t[THERM_MAX_THRESHOLDS];
    uint32_t _n_thresholds;
    uint32_t _n_to_clear;
    uint32_t _n_actions;
    uint32_t _n_action_info;
} tm_setting;

typedef struct pid_setting {
    char device[THERM_NAME_LEN + 1];
    int32_t sampling_period_ms;
    int32_t i_samples;
    int32_t set_point;
    int32_t set_point_clr;
    int32_t units_per_C;
    float p_const;
    float i_const;
    float d_const;
    float err_weight;
} pid_setting;

typedef struct ss_setting {
    char device[THERM_NAME_LEN + 1];
    int32_t sampling_period_ms;
    int32_t set_point;
    int32_t set_point_clr;
    int32_t time_constant;
} ss_setting;

typedef struct setting_info {
    char desc[THERM_NAME_LEN + 1];
    int32_t algo_type;
    int32_t disable;
    int32_t from_file;
    struct setting_info *next;
    char sensor[THERM_NAME_LEN + 1];
    tm_setting tm;
    pid_setting pid;
    ss_setting ss;
} setting_info;

typedef struct thermal_setting_t {
    int32_t sample_period_ms;
    setting_info *list;
} thermal_setting_t;

void init_settings(thermal_setting_t *settings);
void free_settings(thermal_setting_t *settings);
/* Puts the setting at the head of the list. */
void add_setting(thermal_setting_t *settings, setting_info *info);
/* The built-in sections of the chip's thermal target: 0, or -1 when the
 * target has none. */
int thermal_monitor_init_data(thermal_setting_t *settings, int target);
/* Reads the file (null: the default path) against the managers' sensor and
 * device lists: 0; -5 no file; -14 lists unavailable or the parse failed. */
int load_config(thermal_setting_t *settings, const char *path);
/* Parses a NUL-terminated text of at most len bytes against the given
 * names, then post-processes the monitor sections: 0 or -14. */
int parse_config_text(thermal_setting_t *settings, const char *text, uint32_t len,
                      const char *const *sensors, uint32_t num_sensors, const char *const *devices,
                      uint32_t num_devices);
/* The debug flag the file's "debug" line sets. */
int thermal_config_debug(void);

/* Starts the monitor over the enabled monitor sections: 0, or -1 when no
 * section could be set up. */
int thermal_monitor(thermal_setting_t *settings);
/* Stops the monitor thread and releases its clients. */
void thermal_monitor_stop(void);

#ifdef __cplusplus
}
#endif
