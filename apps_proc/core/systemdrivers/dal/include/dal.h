/*
 * Driver framework: every hardware driver is a device reached through it.
 *
 * A client attaches by device id or name, gets a handle, calls the device's
 * operations through the handle's interface table and detaches. The
 * framework keeps a registry of driver lists, counts references on driver,
 * device and client, runs a device's Init on its first reference and De-init
 * before its last detach, and checks interface versions on request.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devcfg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAL_SUCCESS 0
#define DAL_ERROR (-1)
#define DAL_ERROR_DEVICE_NOT_FOUND (-82)
#define DAL_ERROR_INCOMPATIBLE_VERSION (-83)

#define DAL_HANDLE_MAGIC 0xDA1FDA1Fu
#define DAL_INTERFACE_VERSION_1_0 0x00010000u
#define DAL_REGISTRY_SLOTS 32u

/* Device ids of the drivers built here. */
#define DAL_DEVICE_ID_INTERRUPT_CONTROLLER 0x2000004u
#define DAL_DEVICE_ID_CHIP_INFO 0x200006Fu
#define DAL_DEVICE_ID_HWIO 0x2000070u
#define DAL_DEVICE_ID_IPC_INT 0x2000099u
#define DAL_DEVICE_ID_PLATFORM_INFO 0x2000139u

struct dal_interface;
struct dal_client_ctx;

/* The handle is the address of this record inside the client context; bit 0
 * of the value would mark a remote handle (none exist in this system). */
typedef struct dal_handle_record {
    uint32_t magic;
    const struct dal_interface *iface;
    struct dal_client_ctx *client;
} dal_handle_record;
typedef dal_handle_record *dal_device_handle;

typedef struct dal_device_info {
    uint32_t reserved0;
    uint32_t version;       /* major in bits 31..16, minor in 15..0 */
    uint32_t reserved[8];
} dal_device_info;

/* Slots 1..9 of every device's interface table; a driver's own table begins
 * with this record and continues with its device operations (slot 10 on). */
typedef struct dal_interface {
    dal_result (*attach)(const char *name, dal_device_id id, dal_device_handle *out);
    uint32_t (*detach)(dal_device_handle h);  /* remaining client references */
    dal_result (*init)(dal_device_handle h);
    dal_result (*deinit)(dal_device_handle h);
    dal_result (*open)(dal_device_handle h, uint32_t mode);
    dal_result (*close)(dal_device_handle h);
    dal_result (*info)(dal_device_handle h, dal_device_info *info, uint32_t size);
    dal_result (*power_event)(dal_device_handle h, uint32_t command, uint32_t domain);
    dal_result (*sys_request)(dal_device_handle h, uint32_t request, const void *in,
                              uint32_t in_len, void *out, uint32_t out_len, uint32_t *out_used);
} dal_interface;

typedef struct dal_driver_info {
    dal_result (*attach)(const char *name, dal_device_id id, dal_device_handle *out);
    uint32_t num_ids;
    const dal_device_id *ids;
} dal_driver_info;

typedef struct dal_module_driver_list {
    uint32_t count;
    const dal_driver_info *const *drivers;
} dal_module_driver_list;

struct dal_driver_ctx;

typedef struct dal_device_ctx {
    uint32_t refs;
    dal_device_id id;             /* 0: free */
    uint32_t index;
    struct dal_driver_ctx *driver;
    dal_prop_handle props;
    const char *name;             /* devices attached by name; static storage */
} dal_device_ctx;

/* One per driver. The device contexts are num_devices records of
 * device_ctx_size bytes each, every one beginning with a dal_device_ctx. */
typedef struct dal_driver_ctx {
    dal_result (*driver_init)(struct dal_driver_ctx *drv);
    dal_result (*driver_deinit)(struct dal_driver_ctx *drv);
    uint32_t num_devices;
    uint32_t device_ctx_size;
    uint32_t initialised;
    uint32_t refs;
    void *devices;
} dal_driver_ctx;

typedef struct dal_client_ctx {
    uint32_t refs;
    uint32_t access_mode;
    uint32_t driver_word;
    dal_device_ctx *dev;
    dal_handle_record handle;
} dal_client_ctx;

/* ---- framework set-up (used by dalsys and by tests) ------------------- */
/* Creates the framework mutex unless it exists. */
void dal_fw_init(void);
/* Destroys it, and forgets every device context still attached: after the
 * next start each device's first attach runs Init again. Its handles are
 * not to be used any more. */
void dal_fw_deinit(void);

/* ---- registry --------------------------------------------------------- */
dal_result dal_registry_add(const dal_module_driver_list *list);
dal_result dal_registry_remove(const dal_module_driver_list *list);

/* ---- clients ---------------------------------------------------------- */
dal_result dal_device_attach(dal_device_id id, dal_device_handle *out);
dal_result dal_string_device_attach(const char *name, dal_device_handle *out);
dal_result dal_device_attach_ex(const char *name, dal_device_id id, uint32_t version,
                                dal_device_handle *out);
dal_result dal_string_device_attach_ex(const char *name, uint32_t version,
                                       dal_device_handle *out);
dal_result dal_device_detach(dal_device_handle h);

/* Standard slots called through a handle. */
dal_result dal_device_open(dal_device_handle h, uint32_t mode);
dal_result dal_device_close(dal_device_handle h);
dal_result dal_device_info_get(dal_device_handle h, dal_device_info *info);

/* ---- driver side ------------------------------------------------------ */
dal_result dal_fw_attach_to_device(dal_device_id id, dal_driver_ctx *drv, dal_client_ctx *client);
dal_result dal_fw_attach_to_string_device(const char *name, dal_driver_ctx *drv,
                                          dal_client_ctx *client);
uint32_t dal_fw_add_ref(dal_client_ctx *client);
uint32_t dal_fw_release(dal_client_ctx *client);

/* Attach operation of a driver with one static client context for all
 * clients: binds the device (by name when name is given), fills the handle
 * and takes a reference. */
dal_result dal_fw_attach_static(const char *name, dal_device_id id, dal_driver_ctx *drv,
                                dal_client_ctx *client, const dal_interface *iface,
                                dal_device_handle *out);

/* Standard slot implementations for the drivers of this layer. */
uint32_t dal_std_detach(dal_device_handle h);
/* Fetches the device's property handle (by id, or by name for named
 * devices) into its device context. */
dal_result dal_std_fetch_props(dal_device_handle h);
dal_result dal_std_deinit(dal_device_handle h);
dal_result dal_std_open(dal_device_handle h, uint32_t mode);
dal_result dal_std_close(dal_device_handle h);
dal_result dal_std_info(dal_device_handle h, dal_device_info *info, uint32_t size);
dal_result dal_std_power_event(dal_device_handle h, uint32_t command, uint32_t domain);
dal_result dal_std_sys_request(dal_device_handle h, uint32_t request, const void *in,
                               uint32_t in_len, void *out, uint32_t out_len, uint32_t *out_used);

/* The device context behind a handle. */
static inline dal_device_ctx *dal_handle_device(dal_device_handle h) { return h->client->dev; }

#ifdef __cplusplus
}

/* The device table of a driver's own interface behind a local handle; null
 * for a remote handle (bit 0 set), which this system never creates. */
template <typename Iface>
inline const Iface *dal_local_iface(dal_device_handle h) {
    if (h == nullptr || (reinterpret_cast<uintptr_t>(h) & 1u) != 0) return nullptr;
    return reinterpret_cast<const Iface *>(h->iface);
}
#endif
