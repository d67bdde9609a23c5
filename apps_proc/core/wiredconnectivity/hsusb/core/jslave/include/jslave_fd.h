/*
 * USB device core: the function drivers' side.
 *
 * A function driver registers with its operation table and a descriptor
 * record: interfaces with alternate settings and pipes. The core numbers the
 * interfaces, has the controller driver assign each pipe an endpoint, builds
 * the descriptors the host reads, and moves transfer requests (core_request)
 * between the driver and the controller driver.
 *
 * Everything here runs under the stack's giant lock (callers hold it: the
 * job thread "HS_USB_0", the adaptation layers' tasks).
 */
#pragma once

#include <stdint.h>

#include "jos.h"
#include "jslave.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- codes ------------------------------------------------------------------ */
#define CORE_SPEED_LOW 0u
#define CORE_SPEED_FULL 1u
#define CORE_SPEED_HIGH 2u
#define CORE_SPEED_SUPER 3u
#define CORE_SPEED_UNKNOWN 4u

#define CORE_XFER_CONTROL 0u
#define CORE_XFER_ISOC 1u
#define CORE_XFER_BULK 2u
#define CORE_XFER_INTERRUPT 3u

/* Results beyond the OS layer's (hsu_os_abstract.h). */
#define CORE_EBUSY (-16)
#define CORE_ENOENDPOINT (-30)     /* no free endpoint carries the pipe */
#define CORE_ESUSPENDED (-200)     /* the bus is suspended */

/* ---- transfer requests --------------------------------------------------------- */
#define CORE_REQ_SHORT_REPLY 0x1u     /* reply shorter than asked: a zero-length packet ends it */
#define CORE_REQ_OUT 0x2u             /* read (host to device); clear: write */
#define CORE_REQ_OWN_BUFFER 0x4u      /* the buffer belongs to the request */
#define CORE_REQ_EMPTY_REPLY_OK 0x8u
#define CORE_REQ_NOTIFY_DONE 0x10u    /* write: interrupt once the host took it, also on bulk IN */

#define CORE_REQ_READY 0u
#define CORE_REQ_QUEUED 1u
#define CORE_REQ_CANCELLED 2u
#define CORE_REQ_PENDING_HW 3u
#define CORE_REQ_COMPLETED 5u

typedef struct core_request core_request;
typedef void (*core_request_cb)(core_request *req);

struct core_request {
    uint32_t flags;
    void *buffer;
    uint32_t buffer_phys;
    uint32_t buffer_size;
    jdma_handle dma;
    core_request_cb complete;
    void *context;
    uint8_t status;
    uint32_t transfer_size;       /* asked */
    uint32_t bytes_transferred;
    uint8_t zlp_added;
    core_request *next;           /* in the pipe's queue */
    core_request *next_chain;     /* the chain handed over as one transfer */
    uint32_t timeout_ms;          /* 0: none */
    uint32_t completed_count;     /* requests completed with this one (chain head) */
    uint8_t ends_transfer;        /* 1 by default; 0 lets a read go on into the next */
    uint8_t func_index;
    uint8_t hw_accel;             /* infinite (hardware-driven) transfer */
    uint8_t hw_accel_done;
    uint32_t filler;              /* bytes added to make a read whole max packets */
    uint8_t uses_core_buffer;     /* the core's control buffer: not freed with it */
};

/* ---- descriptor records ------------------------------------------------------------ */
#define CORE_PIPE_DIR_OUT 0x01u       /* pipe flags bit 0; bits 1..2 sync, 3..4 usage */

#define CORE_PIPE_ENABLED 1u
#define CORE_PIPE_DISABLED 2u
#define CORE_PIPE_STALLED 3u
#define CORE_PIPE_ABORTING 4u

typedef struct core_extra_desc {
    uint32_t length;
    const uint8_t *data;
} core_extra_desc;

typedef struct core_pipe {
    uint16_t mps_super;
    uint16_t mps_high;
    uint16_t mps_full;
    uint8_t type;                 /* CORE_XFER_* */
    uint8_t flags;
    uint8_t address;              /* set by the controller driver; bit 7 IN */
    uint8_t interval;
    uint8_t ss_max_burst;
    uint8_t ss_attributes;
    uint16_t bytes_per_interval;
    core_extra_desc extra;
    uint8_t interval_override;    /* high and super speed; 0: none */
    void *dcd_ep;                 /* the controller driver's endpoint */
    uint16_t mps;                 /* in use */
    uint8_t state;                /* CORE_PIPE_* */
    struct {
        core_request *head;
        core_request **tail;      /* the last next-link */
    } queue;
    uint16_t hw_accel_rsc;
} core_pipe;

typedef struct core_alt_setting {
    uint8_t pipe_count;
    core_pipe *pipes;
    const uint8_t *extra;
    uint16_t extra_length;
} core_alt_setting;

/* A class or vendor request to an interface: 0 handled, -95 not mine. */
typedef int (*core_iface_request_fn)(void *fd_ctx, const uint8_t setup[8]);

#define CORE_IFACE_NUMBER_AUTO 255u

typedef struct core_interface {
    core_iface_request_fn request;
    core_alt_setting *alts;
    uint8_t alt_count;
    uint8_t cur_alt;
    const uint8_t *class_desc;     /* after the interface descriptor of alternate 0 */
    uint32_t class_desc_length;
    uint8_t number;                /* CORE_IFACE_NUMBER_AUTO: numbered by the core */
    uint8_t if_class;
    uint8_t if_subclass;
    uint8_t if_protocol;
    uint8_t string_slot;
} core_interface;

typedef struct core_fd_desc {
    uint8_t max_speed;
    uint8_t cur_speed;            /* written by the core before each enable */
    uint8_t iface_count;
    core_interface *ifaces;
    const uint8_t *iad;           /* 8-byte interface association, or null */
} core_fd_desc;

typedef struct core_fd_ops {
    core_fd_desc *(*get_desc)(void *ctx);
    int (*enable)(void *ctx);
    void (*disable)(void *ctx);
    void (*suspend)(void *ctx);
    void (*resume)(void *ctx);
    void (*uninit)(void *ctx);
} core_fd_ops;

/* ---- registration ------------------------------------------------------------------- */
/* 0; -1 at the wrong state; -12; -22 without descriptors; the controller
 * driver's error when a pipe gets no endpoint (-30). */
int core_register_fd(core_ctx *core, const core_fd_ops *ops, void *ctx);
/* Interfaces registered so far in the configuration being built (fatal
 * outside a configuration build). */
uint8_t core_get_available_iface(core_ctx *core);

/* ---- requests -------------------------------------------------------------------------- */
/* Without a buffer handle a DMA buffer of size bytes is allocated and owned
 * by the request; with one, the request uses that buffer. Null on failure. */
core_request *core_request_alloc_ex(uint32_t size, jdma_handle buffer, uint16_t alignment);
core_request *core_request_alloc(uint32_t size, jdma_handle buffer);
/* A request on the core's 8,192-byte control buffer; null when larger. */
#define CORE_EP0_BUFFER_SIZE 8192u
core_request *core_request_alloc_for_ep0(uint32_t size, core_ctx *core);
/* Frees every request of the chain and the buffers they own. */
void core_request_free(core_request *chain);

/* pipe null: the control endpoint. 0, or -1 (wrong state, aborting pipe),
 * -200 (suspended), -16 (a request not ready), -22 (no buffer). */
int core_send_data(core_ctx *core, core_pipe *pipe, core_request *chain);
int core_read_data(core_ctx *core, core_pipe *pipe, core_request *chain);
int core_stall_pipe(core_ctx *core, core_pipe *pipe, int set);
int core_abort_pipe(core_ctx *core, core_pipe *pipe);
/* Collects finished IN transfers of a pipe now. */
void core_process_finished_in(core_ctx *core, core_pipe *pipe);
void core_function_request_remote_wakeup_all_iface(uint8_t core_index);

/* ---- control endpoint ------------------------------------------------------------------- */
/* The number of the set-up packet being served; a reply carries it. */
uint32_t core_ep0_seq(core_ctx *core);
/* Sends a reply of reply_length bytes (from the core's control request
 * buffer, core_ep0_buffer) to a set-up packet with wLength, or its status
 * stage. 0; -22, -11; a reply to a replaced set-up packet is dropped (0). */
int post_command_reply(core_ctx *core, uint32_t reply_length, uint16_t wLength, uint32_t seq);
/* Reads an OUT data stage into the core's control request. */
int get_command_data(core_ctx *core, uint32_t length, core_request_cb complete, uint32_t seq);
uint8_t *core_ep0_buffer(core_ctx *core);
/* When set, every set-up packet goes to it instead of the standard dispatcher. */
typedef int (*core_ep0_override_fn)(core_ctx *core, const uint8_t setup[8]);
void core_set_ep0_override(uint8_t core_index, core_ep0_override_fn handler);

/* ---- strings ------------------------------------------------------------------------------- */
#define CORE_STRING_PRODUCT 0u
#define CORE_STRING_MANUFACTURER 1u
#define CORE_STRING_SERIAL 2u
#define CORE_STRING_CONFIG 3u
#define CORE_STRING_OTHER 4u
#define CORE_STRING_SLOTS 32u
/* The string's index (1..32), or 0 when every slot is taken. */
uint8_t core_add_string_descriptor(core_ctx *core, const char *string, uint8_t kind);
void core_release_string_descriptor(core_ctx *core, uint8_t index);
void core_change_string_descriptor(core_ctx *core, uint8_t index, const char *string);
const char *core_get_string_descriptor(core_ctx *core, uint8_t index);
void core_set_ms_os_vendor_code(core_ctx *core, uint8_t code);
void core_clear_ms_os_vendor_code(core_ctx *core);

/* ---- data-buffer manager (BAM pipes) ---------------------------------------------------- */
typedef struct core_bam_pipe_params {
    uint8_t dbm_ep;               /* 0..3 */
    core_pipe *pipe;              /* the endpoint it feeds or drains */
    uint32_t data_fifo_addr;
    uint32_t data_fifo_size;
    uint32_t desc_fifo_addr;
    uint32_t desc_fifo_size;
} core_bam_pipe_params;
int core_dbm_init(core_ctx *core);
int core_dbm_ep_init(core_ctx *core, uint8_t dbm_ep);
int core_dbm_ep_reset(core_ctx *core, uint8_t dbm_ep);
int core_set_bam_pipe_params_for_dbm(core_ctx *core, const core_bam_pipe_params *producer,
                                     const core_bam_pipe_params *consumer);

#ifdef __cplusplus
}
#endif
