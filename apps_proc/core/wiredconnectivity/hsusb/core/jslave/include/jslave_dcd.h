/*
 * USB device core: the controller driver's side. The controller driver
 * registers with an operation table (53 slots, in this order); the core
 * hands it a table of callbacks for what the bus does.
 */
#pragma once

#include <stdint.h>

#include "jos.h"
#include "jslave_fd.h"
#include "jstart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the controller driver tells the core (slot order). */
typedef struct core_dcd_callbacks {
    /* The set-up argument is the raw eight-byte packet in bus order. The chapter 9 code decodes
       its little-endian 16-bit fields itself, so the controller driver hands the bytes over
       unswapped. */
    int (*handle_ep0)(core_ctx *core, const uint8_t *setup, uint8_t speed);
    void (*disconnect)(core_ctx *core);
    void (*connect)(core_ctx *core, uint8_t speed);   /* none in this core */
    void (*suspend)(core_ctx *core);
    void (*resume)(core_ctx *core);
    void (*reserved5)(void);
    int (*enable)(core_ctx *core);
    void (*disable)(core_ctx *core);
} core_dcd_callbacks;

/* ioctl codes of the controller driver. */
enum {
    CORE_DCD_IOCTL_ENABLE_CORE = 16,
    CORE_DCD_IOCTL_DISABLE_CORE = 17,
    CORE_DCD_IOCTL_NOP = 29,
    CORE_DCD_IOCTL_SET_ISOCH_DELAY = 30,
    /* The argument is a pointer to the six data-stage bytes of SET_SEL, still as the host sent
       them. A non-zero result makes the core stall the control endpoint instead of sending the
       status stage. */
    CORE_DCD_IOCTL_SET_SEL = 31,
};

/* The position of each member is part of the interface: the reserved slots hold their places so
   that the numbered ones after them do not move. Replace a reserved slot in place rather than
   inserting a member. The chapter 9 code tests only set_test_mode for null before calling it; the
   other slots it uses are called directly and have to be filled in. */
typedef struct core_dcd_ops {
    int (*enable)(jdevice_t dev, uint8_t full_speed_only);                         /* 0 */
    void (*disable)(jdevice_t dev);                                                /* 1 */
    int (*wake_the_host)(jdevice_t dev);                                           /* 2 */
    void (*reserved3)(void);
    void (*reserved4)(void);
    void (*reserved5)(void);
    int (*vbus_connect)(jdevice_t dev);                                            /* 6 */
    void (*reserved7)(void);
    int (*cancel_pending_connect)(jdevice_t dev);                                  /* 8 */
    void (*link_state_request_reset)(jdevice_t dev);                               /* 9 */
    void (*reserved10)(void);
    /* The chapter 9 code writes pipe->mps for the current bus speed just before this call, so the
       endpoint can be set up from it. A non-zero result makes the core disable the pipes of the
       same alternate setting that it had enabled before this one. */
    int (*enable_ep)(jdevice_t dev, core_pipe *pipe);                              /* 11 */
    /* On a normal teardown the core calls this for pipes in state CORE_PIPE_ENABLED or
       CORE_PIPE_STALLED. When an enable sequence fails half-way it calls it without looking at the
       state, for the pipes that were enabled successfully. */
    int (*disable_ep)(jdevice_t dev, core_pipe *pipe);                             /* 12 */
    int (*abort_ep)(jdevice_t dev, core_pipe *pipe);                               /* 13 */
    /* A null pipe stands for the control endpoint. That is how the core refuses a control transfer
       after its data stage came in short or was rejected. */
    int (*stall_ep)(jdevice_t dev, core_pipe *pipe, int set);                      /* 14 */
    int (*send_io_request)(jdevice_t dev, core_pipe *pipe, core_request *chain);   /* 15 */
    int (*alloc_pipe)(jdevice_t dev, core_pipe *pipe, uint8_t config, uint8_t iface,
                      uint8_t alt);                                                /* 16 */
    void (*free_pipe)(jdevice_t dev, core_pipe *pipe);                             /* 17 */
    /* The address carries the direction in bit 7 and the number in bits 0 to 3, so 0x81 is
       endpoint 1 IN. GET_STATUS presets the result to 0 and does not look at the return value, so
       an answer has to be written through the pointer. */
    int (*is_stalled)(jdevice_t dev, int *stalled, uint8_t ep_address);            /* 18 */
    /* SET_ADDRESS calls this with wait_status 1 and sends the status stage only after it returned
       0. By the USB standard the host still expects that stage from the old address. */
    int (*set_address_state)(jdevice_t dev, uint16_t address, int wait_status);    /* 19 */
    int (*get_address)(jdevice_t dev, uint8_t *address);                           /* 20 */
    /* Set is 1 for SET_FEATURE and 0 for CLEAR_FEATURE. Features of the device or of an interface
       arrive with endpoint address 0; for an endpoint it is the low byte of wIndex, direction bit
       included. */
    int (*handle_feature)(jdevice_t dev, uint16_t feature, uint8_t ep_address, int set); /* 21 */
    /* SET_CONFIGURATION calls this before the pipes of the old configuration are disabled and
       before those of the new one are enabled. An error ends the request with both left as they
       were. */
    int (*set_config_state)(jdevice_t dev, int configured);                        /* 22 */
    uint16_t (*control_max_packet)(jdevice_t dev);                                 /* 23 */
    void (*process_finished)(jdevice_t dev, core_pipe *pipe);                      /* 24 */
    /* May be null, in which case the TEST_MODE feature is refused. The core calls it from the
       completion of the zero-length status stage, since the host has to see the request
       acknowledged before the bus enters the test mode. */
    int (*set_test_mode)(jdevice_t dev, uint16_t mode);                            /* 25 */
    void (*allow_enumeration)(jdevice_t dev);                                      /* 26 */
    void (*disallow_enumeration)(jdevice_t dev);                                   /* 27 */
    void (*set_core_callbacks)(jdevice_t dev, const core_dcd_callbacks *cbs);      /* 28 */
    int (*ioctl)(jdevice_t dev, uint32_t code, void *arg);                         /* 29 */
    int (*set_bam_pipe_params)(jdevice_t dev, const core_bam_pipe_params *producer,
                               const core_bam_pipe_params *consumer);              /* 30 */
    int (*dbm_ep_init)(jdevice_t dev, uint8_t dbm_ep);                             /* 31 */
    void (*reserved32)(void);
    int (*dbm_ep_reset)(jdevice_t dev, uint8_t dbm_ep);                            /* 33 */
    int (*dbm_init)(jdevice_t dev);                                                /* 34 */
    int (*set_dbm_data_fifo)(jdevice_t dev, uint8_t dbm_ep, uint32_t addr, uint32_t size); /* 35 */
    int (*function_wakeup_request)(jdevice_t dev, uint8_t iface);                  /* 36 */
    void (*u1_u2_accept)(jdevice_t dev, int accept);                               /* 37 */
    int (*iface_of_pipe)(core_pipe *pipe, uint8_t *iface);                         /* 38 */
    int (*setup_event_buf_and_gsi_interrupters)(jdevice_t dev, uint8_t index, uint16_t size); /* 39 */
    int (*reset_event_buffer)(jdevice_t dev, uint8_t index);                       /* 40 */
    int (*gsi_endpoint_config)(jdevice_t dev, core_pipe *pipe, uint8_t interrupter); /* 41 */
    int (*enable_ep_data_struct_only)(jdevice_t dev, core_pipe *pipe);             /* 42 */
    int (*disable_ep_hw_accel)(jdevice_t dev, core_pipe *pipe);                    /* 43 */
    int (*abort_ep_hw_accel)(jdevice_t dev, core_pipe *pipe);                      /* 44 */
    int (*begin_hw_accel_xfer)(jdevice_t dev, core_pipe *pipe, uint32_t trb_phys, uint8_t dbm_ep,
                               int use_gsi_address);                               /* 45 */
    void (*gsi_post_connect_init)(jdevice_t dev, uint8_t channel, uint32_t ring_base,
                                  uint32_t doorbell);                              /* 46 */
    int (*init_ep_trbs_hw_accel)(jdevice_t dev, core_pipe *pipe, jdma_handle *ring, void **virt,
                                 uint32_t *phys, uint8_t buffers);                 /* 47 */
    void (*gsi_general_config)(jdevice_t dev);                                     /* 48 */
    int (*populate_ep_trb_hw_accel)(jdevice_t dev, core_pipe *pipe, uint32_t base, uint32_t length,
                                    uint8_t buffers, void *ring, uint32_t ring_phys,
                                    uint32_t *link_phys, uint8_t index);           /* 49 */
    int (*set_hwo_bit_updatexfer)(jdevice_t dev, core_pipe *pipe, uint8_t count, void *trbs); /* 50 */
    int (*get_ep_num)(jdevice_t dev, core_pipe *pipe, uint8_t *ep);                /* 51 */
    core_request *(*get_ep_cur_req)(core_pipe *pipe);                              /* 52 */
} core_dcd_ops;

/* The controller driver's attach: the first core without a controller
 * driver becomes its core. 0, -1 (registry not initialised), -22, -12. */
int core_register_dcd(jdevice_t dcd, const core_dcd_ops *ops, core_ctx **out);
void core_unregister_dcd(core_ctx *core);

/* Entry points the controller driver calls back into. */
int core_enable(core_ctx *core);
void core_disable(core_ctx *core);
int core_handle_ep0(core_ctx *core, const uint8_t *setup, uint8_t speed);
void core_disconnect(core_ctx *core);
void core_suspend(core_ctx *core);
void core_resume(core_ctx *core);
/* The core's highest speed (every function driver supports it). */
uint8_t core_max_speed(core_ctx *core);
int core_is_suspended(core_ctx *core);
/* The controller index of a core. */
uint8_t core_controller_index(core_ctx *core);
uint32_t core_bus_index(core_ctx *core);
/* Interfaces of the current configuration (for function wake-up). */
uint8_t core_iface_count(core_ctx *core);
/* The four function-suspend and function-wake marks of every interface of
 * the first configuration are cleared (bus reset). */
void core_clear_function_marks(core_ctx *core);
/* Super speed: whether any interface has function remote wake-up enabled,
 * and the marks the function-wake handling reads and writes. */
int core_any_function_remote_wakeup(core_ctx *core);
/* Marks of one interface, driven by the host's requests. SET_FEATURE(FUNCTION_SUSPEND) at super
   speed writes suspended from bit 8 of wIndex and remote_wakeup_enabled from bit 9. GET_STATUS of
   the interface then answers 3 with remote wake-up enabled and 1 without. */
typedef struct core_iface_marks {
    uint8_t suspended;
    uint8_t wake_capable;
    uint8_t remote_wakeup_enabled;
    /* Cleared when the host addresses the interface with a feature request, GET_INTERFACE,
       SET_INTERFACE or, at super speed, GET_STATUS. */
    uint8_t wake_pending;
    /* Cleared when the host takes the function out of suspend; the core stops its function-wake
       task at the same point. */
    uint8_t wake_requested;
} core_iface_marks;
core_iface_marks *core_iface_marks_of(core_ctx *core, uint8_t iface);

#ifdef __cplusplus
}
#endif
