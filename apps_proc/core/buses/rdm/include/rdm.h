/*
 * Runtime device mapper: which service owns which serial port.
 *
 * The mapper knows 20 services and 140 devices; a device is a serial port
 * (a serial I/O port id) with a name. Each device has a current and a
 * default service, and each service the devices it is compatible with.
 * Moving a device to a service is one request at a time: the mapper asks
 * the old service to close the device and the new one to open it, each
 * command completed by the service calling rdm_notify; the requester learns
 * the outcome through its callback. The map is kept in "rdm_config.csv" in
 * the file system and reopened at every start.
 *
 * A service registers before start-up group 7 (single-device: an open that
 * takes the port id and a close without arguments; multi-device: both take
 * the port id and the service's data word), declares the devices it can
 * serve (rdm_set_srv_compat), and answers every command it is given with
 * rdm_notify(service, 0 or a failure status), during the command or later,
 * from a thread: the mapper's state is under its mutex, so an answer from
 * an interrupt handler is logged and then stops at the OS layer's fatal
 * error.
 *
 * Out-of-range services and devices given to the public requests are
 * reported through the callback; misuse of the compatibility setters is a
 * fatal error.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- services ------------------------------------------------------- */
typedef int32_t rdm_service_id;
enum {
    RDM_SRVC_NONE = -1,
    RDM_DIAG_SRVC = 0,
    RDM_DATA_SRVC = 1,
    RDM_MMC_SRVC = 2,
    RDM_NMEA_SRVC = 3,
    RDM_RPC_SRVC = 4,
    RDM_DATA_WWAN_SRVC = 5,
    RDM_DATA_MUX_SRVC = 6,
    RDM_CSVT_SRVC = 7,
    RDM_DUN_SRVC = 8,
    RDM_SYSM_SRVC = 9,
    RDM_RMTS_SRVC = 10,
    RDM_KIVA_SRVC = 11,
    RDM_KIVA_EXTENDED_SRVC = 12,
    RDM_STRIDE_SRVC = 13,
    RDM_DIAG_DCI_SRVC = 14,
    RDM_ALT_DIAG_SRVC = 15,
    RDM_ALT_DUN_SRVC = 16,
    RDM_RSP_SRVC = 17,
    RDM_SRVC_MAX = 20,
};

/* ---- devices -------------------------------------------------------- */
/* Ids 10, 102 and 139 have no enumerator name; 138 is "USB DPL". */
typedef int32_t rdm_device_id;
enum {
    RDM_NULL_DEV = 0,
    RDM_UART1_DEV = 1,
    RDM_UART2_DEV = 2,
    RDM_UART3_DEV = 3,
    RDM_USB_RDX_DEV = 4,
    RDM_USB_RDX2_DEV = 5,
    RDM_USB_MMC_DEV = 6,
    RDM_USB_SER1_DEV = 7,
    RDM_LSM_CSD_DEV = 8,
    RDM_USB_SER2_DEV = 9,
    RDM_USB_NET_WWAN_DEV = 11,
    RDM_SMD_DS_DEV = 12,
    RDM_SMD_DATA1_DEV = 13,
    RDM_SMD_DATA2_DEV = 14,
    RDM_SMD_DATA3_DEV = 15,
    RDM_SMD_DATA4_DEV = 16,
    RDM_SMD_DATA11_DEV = 17,
    RDM_APS_SERIAL_VSP_DEV = 18,
    RDM_SMD_NMEA_DEV = 19,
    RDM_MUX_PHYSICAL_DEV = 20,
    RDM_MUX_DEV_1 = 21,       /* .. RDM_MUX_DEV_16 = 36 */
    RDM_USB_NET_WWAN2_DEV = 37,
    RDM_USB_NET_WWAN3_DEV = 38,
    RDM_USB_NET_WWAN4_DEV = 39,
    RDM_SMD_DATA5_DEV = 40,   /* .. RDM_SMD_DATA9_DEV = 44 */
    RDM_SMD_DATA12_DEV = 45,  /* .. RDM_SMD_DATA14_DEV = 47 */
    RDM_SMD_DATA32_DEV = 48,  /* .. RDM_SMD_DATA40_DEV = 56 */
    RDM_A2_RDX_DEV = 57,
    RDM_A2_RMNET_1_DEV = 58,  /* .. RDM_A2_RMNET_3_DEV = 60 */
    RDM_USB_SER3_DEV = 61,
    RDM_SDIO_MUX_A2_RMNET_0_DEV = 62, /* .. _7_ = 69; _8_ = 74, _9_ = 75 */
    RDM_SDIO_MUX_A2_RMNET_TETH_0_DEV = 70,
    RDM_SDIO_MUX_A2_DUN_0_DEV = 71,
    RDM_SDIO_MUX_A2_CSVT_DEV = 72,
    RDM_USB_NET_WWAN5_DEV = 73,
    RDM_SDIO_MUX_A2_CH_0_DEV = 76,      /* .. _CH_7_ = 83 */
    RDM_SDIO_MUX_A2_REV_CH_0_DEV = 84,  /* .. _REV_CH_8_ = 92 */
    RDM_SDIO_MUX_A2_REV_IP_0_DEV = 93,  /* .. _REV_IP_8_ = 101 */
    RDM_USB_SER4_DEV = 103,
    RDM_USB_SER5_DEV = 104,
    RDM_USB_SER6_DEV = 105,
    RDM_USB_ZVDSS_DEV = 106,
    RDM_USB_CSVT_DEV = 107,
    RDM_SMUX_0_DEV = 108,     /* .. RDM_SMUX_15_DEV = 123 */
    RDM_SMD_DATA23_DEV = 124, /* .. RDM_SMD_DATA31_DEV = 132 */
    RDM_ZVBI_DIAG_DEV = 133,
    RDM_USB_SMCT_DEV = 134,
    RDM_USB_DCI_DEV = 135,
    RDM_USB_IPCR_DEV = 136,
    RDM_USB_LWIP_DEV = 137,
    RDM_DEV_MAX = 140,
};
#define RDM_DEVICE_NONE 140          /* "no device" in a completion */
#define RDM_DEVICE_NAME_SIZE 17      /* display name: 16 characters and the NUL */
#define RDM_CONFIG_FILE "rdm_config.csv"
#define RDM_CONFIG_FILE_SIZE 2048

/* ---- requests ------------------------------------------------------- */
/* What a request's callback reports. A service's own failure status from
 * rdm_notify is passed on unchanged. */
typedef int32_t rdm_assign_status;
enum {
    RDM_ASSIGN_DONE = 0,
    RDM_ASSIGN_BUSY = 1,          /* another request or the start-up opens run */
    RDM_ASSIGN_IN_INTERRUPT = 3,  /* refused: called from an interrupt handler */
    RDM_ASSIGN_FAILED = -1,       /* bad service or device, not available or not
                                     compatible, service not registered, or a
                                     command that could not be sent */
};
/* Called once per accepted or refused request, on the thread that refused
 * it or that completed its last command: (status, target service, target
 * device; RDM_DEVICE_NONE when the request only closed). */
typedef void (*rdm_assign_cb)(rdm_assign_status status, rdm_service_id service,
                              rdm_device_id device);

/* Moves the device to the service (device 0: takes the service off the
 * device it holds). The persisting form writes the outcome to the port
 * map; the _tmp form does not (and a later write leaves the devices it
 * moved out of the file, so they start from the table's defaults). 1 when
 * the request completed or was started; 0 when it was refused or its
 * first command could not be given (the callback says which). */
uint32_t rdm_assign_port(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb);
uint32_t rdm_assign_port_tmp(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb);
/* Closes the service on the device it holds (1..139), as the _tmp form
 * would: the port map is not written. 1 started, 0 refused. */
uint32_t rdm_close_device(rdm_service_id service, rdm_device_id device, rdm_assign_cb cb);
/* A service reports the end of the open or close it was given: 0 done,
 * anything else failed. */
void rdm_notify(rdm_service_id service, rdm_assign_status status);

/* ---- registration --------------------------------------------------- */
typedef void (*rdm_open_fn)(uint16_t port_id);
typedef void (*rdm_close_fn)(void);
typedef void (*rdm_open_data_fn)(uint16_t port_id, void *data);
typedef void (*rdm_close_data_fn)(uint16_t port_id, void *data);

/* Every operation record form: the plain pair if either is given
 * (single-device), else the pair with data (multi-device), else the
 * registration is cleared. */
typedef struct rdm_service_ops {
    rdm_open_data_fn open_data;
    rdm_close_data_fn close_data;
    rdm_open_fn open;
    rdm_close_fn close;
} rdm_service_ops;

/* Single-device: each sets its operation. A service above 19 is logged
 * and ignored by every registration call. */
void rdm_register_open_func(rdm_service_id service, rdm_open_fn open);
void rdm_register_close_func(rdm_service_id service, rdm_close_fn close);
/* Multi-device: both operations are required (a missing one is logged and
 * nothing is registered). */
void rdm_register_func_multi_dev(rdm_service_id service, rdm_open_data_fn open,
                                 rdm_close_data_fn close, void *data);
void rdm_register_ops(rdm_service_id service, const rdm_service_ops *ops);
/* The late forms put the service in registration group 1, which the
 * start-up opens leave alone; its requests are refused as busy. */
void rdm_register_open_func_late(rdm_service_id service, rdm_open_fn open);
void rdm_register_close_func_late(rdm_service_id service, rdm_close_fn close);
void rdm_register_func_multi_dev_late(rdm_service_id service, rdm_open_data_fn open,
                                      rdm_close_data_fn close, void *data);
void rdm_register_ops_late(rdm_service_id service, const rdm_service_ops *ops);

/* ---- compatibility -------------------------------------------------- */
/* Service 0..19, device 0..139; anything else is fatal. */
void rdm_set_srv_compat(rdm_service_id service, rdm_device_id device);
void rdm_clear_srv_compat(rdm_service_id service, rdm_device_id device);
/* Replaces the bits of devices 0..31 of a service 11..19 (others are
 * logged and ignored). */
void rdm_set_compat_word(rdm_service_id service, uint32_t devices_0_to_31);
/* Takes device 11 from services 0..10. */
void rdm_clear_wwan_compat(void);

/* ---- queries -------------------------------------------------------- */
/* Current service of device 1..139, or RDM_SRVC_NONE (also for other ids,
 * which are logged). */
rdm_service_id rdm_get_service(rdm_device_id device);
/* Lowest device 1..139 the service holds; 0 for none. */
rdm_device_id rdm_get_device(rdm_service_id service);
/* Bit i set for each device 1..31 the service holds. */
uint32_t rdm_get_multi_dev(rdm_service_id service);

typedef struct rdm_port_entry {
    int32_t device;        /* the device's id when compatible with the service, else -1 */
    uint8_t valid;         /* compatible and available */
    uint8_t in_use;        /* some service holds it */
} rdm_port_entry;
/* One entry per device 0..139. */
void rdm_get_valid_ports(rdm_service_id service, rdm_port_entry list[RDM_DEV_MAX]);
/* The device's display name ("USB CDC"); empty for ids above 139. */
void rdm_get_device_name(rdm_device_id device, char out[RDM_DEVICE_NAME_SIZE]);
/* 1 while a request or the start-up opens are in progress. */
uint32_t rdm_is_busy(void);

/* For listings (the image's control socket): a device as the mapper holds
 * it, and a service's enumerator name. */
typedef struct rdm_device_info {
    const char *enum_name;       /* "RDM_USB_RDX_DEV"; "" when it has none */
    const char *display_name;    /* "USB CDC" */
    uint16_t port_id;            /* serial port; 0 when not available */
    uint8_t available;
    rdm_service_id current;
    rdm_service_id default_service;
} rdm_device_info;
/* 1 with *out filled for devices 0..139, else 0. */
uint32_t rdm_get_device_info(rdm_device_id device, rdm_device_info *out);
/* "RDM_DIAG_SRVC"; "" for a service without a name or out of range. */
const char *rdm_get_service_name(rdm_service_id service);

/* A driver that starts after the mapper fits a device of the table: the
 * device becomes available on the serial port under the display name (at
 * most 16 characters). 1 done; 0 for device 0 or an id above 139, no name
 * or port, or a device already fitted on another port. */
uint32_t rdm_add_device(rdm_device_id device, const char *name, uint16_t port_id);

/* ---- start-up ------------------------------------------------------- */
/* Tables, names, mutex and "RDM Log"; called by the serial I/O layer's
 * start-up in group 0. The mapper stays busy until rdm_opens. */
void rdm_init(void);
/* Group 7: reads the port map (writes it anew from the table when it is
 * missing, of another size or of another format version). */
void rdm_persistence(void);
/* Group 7, after rdm_persistence: drops mappings that cannot stand and
 * opens every mapped device on its registered service. */
void rdm_opens(void);

#ifdef __cplusplus
}
#endif
