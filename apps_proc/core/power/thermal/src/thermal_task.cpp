// The "thermal" task: starts the managers and the mitigation devices,
// builds the configuration and starts the monitor, then waits for
// termination.
#include "thermal_config.h"
#include "thermal_devices.h"
#include "thermal_task_internal.h"

#include "err.h"
#include "rcinit.h"
#include "zvrt.h"

namespace {

constexpr uint32_t kTerminate = 0x1;
const char *const kStartDevices[] = {"vdd_restriction", "mx_min_request", "cx_min_request"};

struct TaskState {
    zvrt_signal signal;
    thermal_setting_t config;
    bool signal_ready;
};
TaskState g_task;

}  // namespace

extern "C" {

namespace {

device_clnt_handle g_start[3];

// Up to the start-up hand-shake: logs, devices (with the restrictions that
// hold while the engine starts) and the sensors manager.
void start_devices() {
    therm_log_set_level(3);
    devices_manager_init();
    devices_init();
    const int32_t one = 1;
    for (uint32_t i = 0; i < 3; ++i) {
        g_start[i] = devices_manager_reg_clnt(kStartDevices[i]);
        if (g_start[i] == nullptr)
            therm_log_print(0, 2, "%s: Error creating client to %s", "thermal_task", kStartDevices[i]);
        else
            device_clnt_request(g_start[i], &one);
    }
    sensors_manager_init();
}

// After it: the sensors, the configuration and the monitor.
int start_monitor() {
    sensors_init();
    init_settings(&g_task.config);
    if (thermal_monitor_init_data(&g_task.config, therm_get_target()) != 0) return -1;
    load_config(&g_task.config, nullptr);
    thermal_monitor(&g_task.config);
    for (device_clnt_handle &c : g_start) {
        if (c != nullptr) devices_manager_dereg_clnt(c);
        c = nullptr;
    }
    return 0;
}

}  // namespace

int thermal_start(void) {
    start_devices();
    return start_monitor();
}

void thermal_stop(void) {
    thermal_monitor_stop();
    devices_release();
    sensors_manager_release();
    devices_manager_release();
    free_settings(&g_task.config);
}

void thermal_task(uint32_t) {
    if (!g_task.signal_ready) {
        zvrt_signal_init_default(&g_task.signal);
        g_task.signal_ready = true;
    }
    start_devices();
    rcinit_task_handshake();
    // Only target 6 has built-in sections; any other target is a build for
    // another chip.
    if (start_monitor() != 0) ERR_FATAL(0, 0, 0);
    zvrt_signal_wait(&g_task.signal, kTerminate, 0);
    zvrt_signal_clear(&g_task.signal, kTerminate);
    thermal_stop();
}

void thermal_task_terminate(void) {
    if (g_task.signal_ready) zvrt_signal_set(&g_task.signal, kTerminate);
}

}  // extern "C"

extern "C" void thermal_testing_forget_all(void) {
    therm_log_forget();
    devices_manager_forget();
    sensors_manager_forget();
    thermal_monitor_forget();
    therm_mitigation_forget();
    g_task = TaskState{};
}
