/*
 * Trace memory controller ("DALDEVICEID_TMC"): the sink of the debug-trace
 * blocks, an on-chip trace buffer (ETB) that can also feed a router into
 * system memory (ETR). A device of the driver framework, attached by name.
 *
 * Also the placement of the trace memory: the physical range in which the
 * crash-dump save areas of the trace hardware and the router's buffer lie.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TMC_DEVICE_NAME "DALDEVICEID_TMC"

/* Trace memory: created at this physical address in this pool. */
#define TMC_TRACE_MEMORY_PHYS 0x81200000u
#define TMC_TRACE_MEMORY_POOL "FOTA_POOL"

/* Modes (get mode / set mode). */
enum {
    TMC_MODE_ETB = 0,          /* on-chip circular buffer */
    TMC_MODE_ETR_MEMORY = 1,   /* router writing into system memory */
    TMC_MODE_TPIU = 2,         /* trace port pins */
    TMC_MODE_ETR_USB = 3,      /* router feeding the USB block */
    TMC_MODE_ETR_USB_BUFFERED = 4,
    TMC_MODE_SD = 6,
};

/* Parameters (set parameter). */
#define TMC_PARAM_USB_BLOCK_SIZE 2u

/* Flush flag: stop capture once the flush is done. */
#define TMC_FLUSH_STOP 0x2u
/* Bytes of one register snapshot. */
#define TMC_REGISTER_SNAPSHOT_SIZE 4096u

/* The device operations after the framework's nine, in table order. */
typedef struct dal_tmc_interface {
    dal_interface base;
    dal_result (*get_mode)(dal_device_handle h, uint32_t *mode);
    dal_result (*set_mode)(dal_device_handle h, uint32_t mode);
    dal_result (*get_buffer_pointers)(dal_device_handle h, uint32_t *read_ptr, uint32_t *write_ptr);
    dal_result (*set_etr_buffer)(dal_device_handle h, uint32_t phys, uint32_t words);
    dal_result (*enable)(dal_device_handle h);
    dal_result (*disable)(dal_device_handle h);
    dal_result (*read)(dal_device_handle h, uint8_t *buffer, uint32_t size, uint32_t *count);
    dal_result (*flush)(dal_device_handle h, uint32_t flags);
    dal_result (*get_write_pointer)(dal_device_handle h, uint32_t kind, uint32_t *out);
    dal_result (*set_parameter)(dal_device_handle h, uint32_t kind, uint32_t value);
    dal_result (*etb_register_snapshot)(dal_device_handle h, uint8_t *buffer, uint32_t size);
    dal_result (*etr_register_snapshot)(dal_device_handle h, uint8_t *buffer, uint32_t size);
} dal_tmc_interface;

extern const dal_driver_info dal_tmc_driver_info;

/* Calls through a handle; DAL_ERROR for a handle without the device.
 * Set mode stops capture first; mode 5 and modes above 6 are refused.
 * Read is refused while capture is off; it gives the buffer's words (mode
 * 0) or the router's (mode 1) until the end word or the caller's size. */
dal_result tmc_get_mode(dal_device_handle h, uint32_t *mode);
dal_result tmc_set_mode(dal_device_handle h, uint32_t mode);
dal_result tmc_set_etr_buffer(dal_device_handle h, uint32_t phys, uint32_t words);
dal_result tmc_enable(dal_device_handle h);
dal_result tmc_disable(dal_device_handle h);
dal_result tmc_set_parameter(dal_device_handle h, uint32_t kind, uint32_t value);
dal_result tmc_read(dal_device_handle h, uint8_t *buffer, uint32_t size, uint32_t *count);
dal_result tmc_flush(dal_device_handle h, uint32_t flags);
dal_result tmc_etb_register_snapshot(dal_device_handle h, uint8_t *buffer, uint32_t size);
dal_result tmc_etr_register_snapshot(dal_device_handle h, uint8_t *buffer, uint32_t size);

#ifdef __cplusplus
}
#endif
