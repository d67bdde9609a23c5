/*
 * Start-up of the driver framework with this system's drivers and device
 * configuration.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up init function (group 0, first): creates the framework mutex,
 * installs the configuration database and registers the system driver
 * list. */
void dalsys(void);
/* Removes the system list and destroys the framework mutex; devices still
 * attached are forgotten, so that a later dalsys starts them afresh. */
void dal_sys_deinit(void);

#ifdef __cplusplus
}
#endif
