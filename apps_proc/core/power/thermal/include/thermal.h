/*
 * The thermal engine: the "thermal" task, its logs, the sensors manager
 * (one record and thread per temperature sensor, clients with high and low
 * limits), the devices manager (mitigation devices whose clients' requests
 * are folded into one value) and the monitor that joins them by the
 * configuration. Temperatures are thousandths of a degree Celsius.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THERM_NAME_LEN 32u
#define THERM_READ_INVALID ((int32_t)0x80000000)
#define THERM_OP_VALUE_MAX 0x7FFFFFFF

/* ---- logs ------------------------------------------------------------- */
/* Level 0 errors, 1 actions and configuration, 2 tracing, 3 device state;
 * any other level writes nothing. The record keeps the formatted text. */
void therm_log_print(int level, uint32_t arg_count, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Allocates and enables the logs of levels 0..level. */
void therm_log_set_level(int level);

/* ---- sensors manager -------------------------------------------------- */
enum { THERM_EVENT_LOW = 0, THERM_EVENT_HIGH = 2 };

typedef struct sensor_client_type *sensor_clnt_handle;
typedef void (*sensor_notify_fn)(sensor_clnt_handle clnt, int event, int32_t reading, void *data);

typedef struct threshold_t {
    sensor_notify_fn notify_cb_func;
    void *notify_cb_data;
    int32_t high_valid;
    int32_t high;
    int32_t low_valid;
    int32_t low;
    int32_t polling_interval_valid;
    uint32_t polling_interval;
} threshold_t;

int sensors_manager_init(void);
void sensors_manager_release(void);
int sensors_init(void);
/* names null: *count gets the number of names; else up to *count names of
 * THERM_NAME_LEN characters are copied and *count is the number copied. */
int sensors_manager_get_list(char (*names)[THERM_NAME_LEN], uint32_t *count);
sensor_clnt_handle sensors_manager_reg_clnt(const char *name);
int sensors_manager_dereg_clnt(sensor_clnt_handle clnt);
int32_t sensors_manager_read(sensor_clnt_handle clnt);
int sensors_manager_set_thresh_lvl(sensor_clnt_handle clnt, const threshold_t *req);

/* ---- devices manager -------------------------------------------------- */
enum {
    DEVICE_GENERIC_LVL_TYPE = 0,
    DEVICE_OP_VALUE_TYPE = 1,
    DEVICE_DIRECT_ACTION_TYPE = 2,
    DEVICE_NONE_TYPE = 3,
};

typedef struct device_info {
    char name[THERM_NAME_LEN];
    int32_t num_of_levels;
    int32_t dev_type;
    int32_t min_lvl;   /* operating-value flag */
    int32_t max_dev_op_value_valid;
    int32_t max_dev_op_value;
} device_info;

typedef struct device_client_type *device_clnt_handle;
typedef void (*device_notify_fn)(device_clnt_handle clnt, const int32_t *new_value, void *data);

typedef struct device_clnt_state {
    int32_t active;
    int32_t request;
    int32_t device_value;
} device_clnt_state;

int devices_manager_init(void);
void devices_manager_release(void);
int devices_init(void);
void devices_release(void);
int devices_manager_get_list(device_info *info, uint32_t *count);
int devices_manager_get_info(const char *name, device_info *out);
int devices_manager_get_lvl_list(const char *name, int32_t *values, uint32_t *count);
device_clnt_handle devices_manager_reg_clnt(const char *name);
int devices_manager_dereg_clnt(device_clnt_handle clnt);
int device_clnt_request(device_clnt_handle clnt, const int32_t *value);
void device_clnt_cancel_request(device_clnt_handle clnt);
int devices_manager_get_state_info(device_clnt_handle clnt, device_clnt_state *out);
int devices_manager_reg_notify(device_clnt_handle clnt, device_notify_fn cb, void *data);

/* The modem's answer to the mitigation device-list request (message 0x20 of
 * service 0x18, got bytes) against names[0..n): listed[i] is set to 1 for
 * each name it lists (32 entries at most are read, an id over 32 characters
 * names none); the number newly set. */
uint32_t tmd_match_device_list(const uint8_t *resp, uint32_t got, const char *const *names, uint32_t n,
                               uint8_t *listed);

/* The thermal target from the chip information: 1..6, 0 unknown. */
int therm_get_target(void);

/* ---- the task --------------------------------------------------------- */
void thermal_task(uint32_t arg);
/* Each monitor instance (section, sensor, level, raised levels), each
 * device (value, clients with a request) and the modem's rows, as text;
 * the length written. */
uint32_t thermal_report(char *out, uint32_t size);

#ifdef __cplusplus
}
#endif
