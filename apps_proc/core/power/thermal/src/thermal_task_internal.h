// The task's start and stop apart from its thread, and forgetting every
// state of the engine when a test makes a new chip.
#pragma once

extern "C" {
int thermal_start(void);
void thermal_stop(void);
void thermal_task_terminate(void);
void thermal_testing_forget_all(void);
void therm_log_forget(void);
void devices_manager_forget(void);
void sensors_manager_forget(void);
void thermal_monitor_forget(void);
void therm_mitigation_forget(void);
}
