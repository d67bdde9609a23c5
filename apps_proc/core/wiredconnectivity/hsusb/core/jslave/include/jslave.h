/*
 * USB device core: the entry points the stack start and the OS bus layer
 * use. The device core's own issue completes this interface (function
 * drivers, transfer requests, the controller driver's registration).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct core_device_info;
struct core_config_param;

/* Device parameters of a controller (copied by core_init). */
typedef struct core_device_params {
    uint32_t core_type;          /* 1 the USB 3 core; 0: not enabled at start */
    uint32_t full_speed_only;
    const struct core_device_info *device_info;
    uint8_t config_count;
    const struct core_config_param *configs;
    void (*handlers[9])(void);   /* string, vendor and reserved-type handlers, observer */
    uint8_t fd_numbering;        /* function drivers number their own interfaces */
} core_device_params;

/* Controller kinds of the stack start arguments. */
enum {
    JSLAVE_CONTROLLER_HOST = 1,
    JSLAVE_CONTROLLER_USB3_DEVICE = 2,
    JSLAVE_CONTROLLER_DEVICE_3 = 3,
    JSLAVE_CONTROLLER_DEVICE_4 = 4,
};

typedef struct jslave_controller {
    uint8_t index;               /* controller index */
    uint8_t kind;
    const core_device_params *params;
} jslave_controller;

/* Core contexts for every entry whose kind is not host-only: 0, -22 for a
 * duplicated controller index, -12 without memory. */
int core_init(const jslave_controller *controllers, uint8_t count);
void core_uninit(void);
/* Enables or disables the core of a controller index: 0 or an error. */
int jslave_enable(uint8_t core_index);
void jslave_disable(uint8_t core_index);

void core_allow_enumeration(uint8_t controller_index);
void core_disallow_enumeration(uint8_t controller_index);
/* Starts a remote wake-up: 0 or an error (-22, -95). */
int jslave_wakeup_host(uint8_t controller_index);

/* The device state a core reports; JSLAVE_DEVICE_SUSPENDED while the bus is
 * suspended. */
#define JSLAVE_DEVICE_SUSPENDED 3u
uint8_t jslave_device_state(uint8_t core_index);
/* Runs the core's handling of a bus resume. */
void jslave_resume(uint8_t core_index);

#ifdef __cplusplus
}
#endif
