// The devices manager's records and the mitigation back ends it calls.
#pragma once

#include <stdint.h>

#include "thermal.h"

struct device_client_type;

struct DeviceRecord {
    device_info info;                    // what the device list shows
    const int32_t *op_values;            // high to low, or null
    uint32_t num_op_values;
    int32_t value;                       // the folded value
    device_client_type *clients;
    DeviceRecord *next;
    int (*action)(DeviceRecord *dev);    // called when the value changes
    void (*release)(DeviceRecord *dev);
};

struct device_client_type {
    DeviceRecord *dev;
    int32_t active;
    int32_t request;
    device_client_type *next;
    device_notify_fn notify;
    void *notify_data;
};

// Mitigation back ends: each keeps the last value, so that a request made
// before its resource or its modem connection exists is applied once it
// does. 0 when the vote or message was made, -1 when only recorded.
int vdd_restriction_request(int32_t value);
int mx_min_request(int32_t value);
int cx_min_request(int32_t value);
int cpu_ceiling_request(int32_t value);
int modem_request(int32_t level);
int modem_cx_request(int32_t level);
int modem_proc_request(int32_t level);
int modem_proc_current_request(int32_t level);
int cpr_cold_zvmi_request(int32_t level);

void therm_npa_init(int target);
void therm_npa_release(void);
int tmd_client_init(void);
void tmd_client_release(void);

// The modem rows as recorded, for the report: name, supported, level.
struct TmdRowView {
    const char *client;
    const char *device;
    int supported;
    int level;
};
uint32_t tmd_rows(TmdRowView *out, uint32_t max);

int devices_manager_value(const char *name, int32_t *value, uint32_t *active_clients);
