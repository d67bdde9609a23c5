/*
 * USB device core: the entry points of the stack start, the OS bus layer and
 * the USB start-up, and the records that describe the device to the core.
 *
 * The function drivers' interface is jslave_fd.h; the controller driver's is
 * jslave_dcd.h.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct core_ctx core_ctx;

/* Device information: what the device and string descriptors say. */
typedef struct core_device_info {
    int (*self_powered)(void);   /* null: bit 0 of flags answers */
    uint16_t flags;              /* bit 0 self-powered */
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t release;            /* bcdDevice */
    uint8_t dev_class;
    uint8_t dev_subclass;
    uint8_t dev_protocol;
    const char *product;
    const char *manufacturer;
    const char *serial_number;
    uint16_t bcd_usb;
    const char *config_string;
} core_device_info;

/* Function-driver types of a configuration. */
enum {
    DEVICE_TYPE_ACM = 6,
    DEVICE_TYPE_ECM = 7,
    DEVICE_TYPE_OBEX = 8,
    DEVICE_TYPE_VENDOR = 13,
};

/* The class drivers' inits of ACM, ECM and OBEX entries, each creating one
 * instance on the core (0 or an error). Given before the stack starts; an
 * entry whose driver was not given fails the configuration. */
typedef struct core_class_inits {
    int (*acm)(core_ctx *core);
    int (*ecm)(core_ctx *core);
    int (*obex)(core_ctx *core);
} core_class_inits;
void core_set_class_inits(const core_class_inits *inits);

typedef struct core_fd_entry {
    uint8_t type;
    uint8_t count;                   /* instances */
    int (*init)(core_ctx *core);     /* DEVICE_TYPE_VENDOR only */
} core_fd_entry;

/* Configuration attributes. */
#define CORE_CONFIG_SELF_POWERED 0x01u
#define CORE_CONFIG_REMOTE_WAKEUP 0x02u

typedef struct core_config_param {
    uint32_t fd_count;
    const core_fd_entry *fds;
    const char *config_string;
    uint8_t attributes;
    uint8_t max_power;               /* 2 mA units */
} core_config_param;

/* The device's handlers for what the core does not serve itself. */
typedef const char *(*core_string_fn)(uint8_t index, uint16_t language);
/* Device-recipient vendor (or reserved-type) requests: IN gives up to
 * wLength bytes into buffer and the reply's length; OUT takes the set-up
 * first, then the data stage. 0 accepts. */
typedef int (*core_vendor_in_fn)(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t *buffer,
                                 uint16_t wLength, uint16_t *reply_length);
typedef int (*core_vendor_out_setup_fn)(uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        uint16_t wLength);
typedef int (*core_vendor_out_data_fn)(uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                       const uint8_t *data, uint16_t length);
/* Called after every standard request. */
typedef void (*core_observer_fn)(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                 uint16_t wIndex, uint16_t wLength);

typedef struct core_device_handlers {
    core_string_fn string_cb;
    core_vendor_in_fn vendor_in;
    core_vendor_out_setup_fn vendor_out_setup;
    core_vendor_out_data_fn vendor_out_data;
    core_vendor_in_fn reserved_in;
    core_vendor_out_setup_fn reserved_out_setup;
    core_vendor_out_data_fn reserved_out_data;
    core_observer_fn observer;
} core_device_handlers;

/* Device parameters of a controller (copied by core_init). */
typedef struct core_device_params {
    uint32_t core_type;          /* 1 the USB 3 core; 0: not enabled at start */
    uint32_t full_speed_only;
    const core_device_info *device_info;
    uint8_t config_count;
    const core_config_param *configs;
    core_device_handlers handlers;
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
/* Enables or disables the core of a core index: 0 or an error. */
int jslave_enable(uint8_t core_index);
void jslave_disable(uint8_t core_index);

/* The configuration-notification callback of a controller (1 configured,
 * 0 not), set before the stack starts. */
typedef void (*core_config_notify_fn)(void *arg, int configured);
void core_set_config_notify(uint8_t controller_index, core_config_notify_fn fn, void *arg);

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

/* The core of a core index (null when none). */
core_ctx *core_get_by_index(uint8_t core_index);
/* Current configuration value (0 with a log line when there is no core). */
uint8_t core_get_curr_configuration(uint8_t core_index);
/* Connection speed 0..3, 4 when unknown or when there is no such core. */
uint8_t core_get_speed_by_controller(uint8_t controller_index);
uint8_t core_get_speed(uint8_t core_index);

/* Reconfiguration: the core goes through its registration again with new
 * parameters, then presents the device again. 0, -22, -12; the callback
 * gets the result. */
typedef void (*core_reconfig_cb)(void *arg, int result);
int core_reconfig(uint8_t core_index, const core_device_params *params, core_reconfig_cb cb, void *arg);

#ifdef __cplusplus
}
#endif
