/*
 * BAM DMA driver: the DMA engines in front of the chip's peripherals.
 *
 * A client attaches to a BAM device with bam_init (devices are shared by
 * compatible clients), opens pipes with bam_pipe_init and moves data:
 *  - system mode: the client queues 8-byte descriptors {buffer physical
 *    address, size | flags << 24} on a pipe's descriptor ring
 *    (bam_pipe_transfer, bam_pipe_bulktransfer); the engine moves the bytes
 *    between memory and the peripheral and reports completed descriptors;
 *  - BAM-to-BAM mode: a producer pipe feeds a consumer pipe of another
 *    BAM directly; software only sets the pair up.
 * Completions arrive as events: by interrupt (in interrupt context, or
 * from a deferred routine on targets that ask for it) through the pipe's
 * callback, or by polling (bam_pipe_poll). Command descriptors carry
 * 16-byte command elements that the engine runs on the peripheral's
 * registers (bam_fill_cmd_element).
 *
 * Every call returns BAM_SUCCESS (0) or a non-zero status (BAM_FAILED in
 * general; the others are named per call) and logs each failure to the
 * real-time ULog "BAM" with the function's name. Nothing here is fatal.
 * Addresses handed to the engine are 32-bit physical addresses.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ---------------------------------------------------------- */
typedef uint32_t bam_status_type;
#define BAM_SUCCESS 0u
#define BAM_FAILED 1u
#define BAM_INVALID_CONFIG 2u
#define BAM_INVALID_BUFSIZE 3u        /* bam_core_dump: buffer too small */
#define BAM_NOT_ENABLED 5u            /* bam_pipe_trigger_event_sys */
#define BAM_NOT_EMPTY 6u              /* bam_pipe_trigger_event_sys */
#define BAM_NO_DESCRIPTORS 7u         /* bam_pipe_bulktransfer: too few free */

/* ---- target configuration ("/core/hwengines/bam", "bam_tgt_config") ---
 * One record per BAM of the chip; the table ends with a record whose base
 * is 0. */
#define BAM_TGT_CFG_NO_INIT 0x002u        /* do not initialise the core */
#define BAM_TGT_CFG_SHARABLE 0x004u       /* several clients may share the device */
#define BAM_TGT_CFG_NO_CHECK 0x010u       /* skip the core check and the pipe table */
#define BAM_TGT_CFG_NO_BUS_BITS 0x020u    /* clear control bits 17..18 */
#define BAM_TGT_CFG_FORCE_INIT 0x080u     /* initialise even when the EE is not 0 */
#define BAM_TGT_CFG_NO_INIT_UNCHECKED 0x040u /* no core initialisation; a failed
                                                core check is tolerated */
#define BAM_TGT_CFG_DEFERRED_IRQ 0x100u   /* handle interrupts in a deferred routine */
#define BAM_TGT_CFG_NO_LOCKING 0x200u     /* clients serialise; no driver mutexes */

typedef struct bam_target_config {
    uint32_t bam_pa;        /* physical base */
    uint32_t options;       /* BAM_TGT_CFG_* */
    uint32_t cfg_bits;      /* written to the configuration register */
    uint32_t ee;            /* this processor's execution environment (255: 0) */
    uint32_t sec_config;    /* non-zero: initialise the core whatever the EE */
    uint32_t size;          /* bytes of registers to map */
} bam_target_config;

#define BAM_TARGET_PROPERTY "bam_tgt_config"
#define BAM_TARGET_DEVICE "/core/hwengines/bam"
#define BAM_MAX_TARGETS 255u

/* ---- events ------------------------------------------------------------
 * Named after the pipe or BAM-level status bit that raises them where the
 * hardware gives the bit no meaning here. */
typedef enum bam_event {
    BAM_EVENT_INVALID = 0,
    BAM_EVENT_EOT = 1,              /* a descriptor with end of transfer completed */
    BAM_EVENT_DESC_DONE = 2,        /* a descriptor with the interrupt flag completed */
    BAM_EVENT_PIPE_BIT3 = 3,        /* pipe status 0x8 */
    BAM_EVENT_EMPTY = 4,            /* pipe status 0x4; poll: nothing completed */
    BAM_EVENT_PIPE_BIT1 = 6,        /* pipe status 0x2, or BAM-level 0x10 */
    BAM_EVENT_ERROR = 7,            /* pipe status 0x10, or BAM-level 0x2 / 0x4 */
    BAM_EVENT_PIPE_BIT7 = 8,        /* pipe status 0x80 */
    BAM_EVENT_PIPE_BIT6 = 9,        /* pipe status 0x40 */
    BAM_EVENT_BAM_BIT3 = 10,        /* BAM-level 0x8 */
    BAM_EVENT_CURRENT_DESC = 11,    /* bam_pipe_get_current_descriptor_info */
    BAM_EVENT_PROCESSED = 12,       /* one report per pass (pipe option 0x2000000) */
} bam_event;

/* The record delivered to callbacks and filled by the poll and query
 * calls. */
typedef struct bam_result {
    uint32_t event;                 /* bam_event */
    void *cb_data;                  /* the callback's data */
    union {
        struct {                    /* pipe events */
            uint32_t desc_pa;       /* the descriptor's buffer address */
            uint32_t flags_size;    /* its word 1: flags << 24 | size */
            uint32_t accum_size;    /* bytes of the descriptors reported together */
            void *xfer_user_data;   /* the user data given with the descriptor */
        } xfer;
        struct {                    /* device (BAM-level) events */
            uint32_t mask;          /* the device's interrupt mask */
            uint32_t status;        /* error status register */
            uint32_t address;       /* error address */
            uint32_t data;          /* error data */
        } error;
    } data;
} bam_result;

typedef void (*bam_callback_func)(bam_result result);
typedef struct bam_callback {
    bam_callback_func func;         /* null: no callback */
    void *data;
} bam_callback;

/* ---- devices -------------------------------------------------------- */
typedef struct bam_config {
    uint32_t bam_pa;        /* physical base: must be in the target table */
    uint32_t bam_va;        /* register address; 0: the driver maps the block */
    uint32_t bam_irq;       /* interrupt id; 0: polling only */
    uint32_t bam_irq_mask;  /* BAM-level interrupts this client wants */
    uint32_t sum_thresh;    /* descriptor threshold */
    uint32_t options;       /* compared between sharing clients */
    uint32_t reserved;      /* compared between sharing clients */
} bam_config;

typedef struct bam_client *bam_handle;

typedef struct bam_info {
    uint32_t num_pipes;
    uint32_t bam_header_buffer_size;    /* core dump: 24 */
    uint32_t bam_buffer_size;           /* core dump: 268 per BAM */
    uint32_t bam_pipe_buffer_size;      /* core dump: 120 per pipe */
    uint32_t max_desc_size;             /* 0x7FFF */
} bam_info;

/* ---- pipes ------------------------------------------------------------ */
/* Pipe options: bits 0..7 the pipe's interrupt flags (the status bits that
 * interrupt), and: */
#define BAM_O_DESC_DONE 0x00000001u     /* interrupt descriptors */
#define BAM_O_PIPE_BIT1 0x00000002u
#define BAM_O_EMPTY 0x00000004u
#define BAM_O_PIPE_BIT3 0x00000008u
#define BAM_O_ERROR 0x00000010u
#define BAM_O_EOT 0x00000020u           /* end-of-transfer descriptors */
#define BAM_O_PIPE_CTRL_BIT4 0x00010000u /* copied to pipe control bit 4 */
#define BAM_O_ONE_EVENT 0x02000000u     /* one BAM_EVENT_PROCESSED per pass */
#define BAM_O_OTHER_EE 0x04000000u      /* another EE programs the pipe */

enum { BAM_DIR_CONSUMER = 0, BAM_DIR_PRODUCER = 1 };   /* memory to peripheral / back */
enum { BAM_MODE_BAM2BAM = 0, BAM_MODE_SYSTEM = 1 };

typedef struct bam_pipe_config {
    uint32_t options;
    uint8_t dir;                /* BAM_DIR_* */
    uint8_t mode;               /* BAM_MODE_* */
    void *desc_base_va;         /* descriptor ring; null: mapped from desc_base_pa */
    uint32_t desc_base_pa;
    uint32_t desc_size;         /* multiple of 8, below 0x8000 */
    uint16_t evt_thresh;
    uint32_t lock_group;
    uint32_t peer_base_pa;      /* BAM-to-BAM: the other BAM */
    uint32_t data_base_pa;      /* BAM-to-BAM: the data FIFO */
    uint32_t peer_pipe_num;
    void *data_base_va;
    uint32_t data_size;
} bam_pipe_config;

typedef struct bam_pipe *bam_pipe_handle;

/* Transfer flags: bits 4..11 become descriptor bits 24..31. */
#define BAM_IOVEC_FLAG_IMM 0x010u       /* immediate */
#define BAM_IOVEC_FLAG_CMD 0x080u       /* command elements */
#define BAM_IOVEC_FLAG_NWD 0x100u       /* no-wait: hold the pipe until the peripheral is done */
#define BAM_IOVEC_FLAG_EOT 0x400u       /* end of transfer */
#define BAM_IOVEC_FLAG_INT 0x800u       /* interrupt on completion */
#define BAM_IOVEC_FLAG_NO_SUBMIT 0x008u /* queue only; a later descriptor rings the doorbell */
#define BAM_MAX_DESC_SIZE 0x7FFFu

/* Pipe timer request (bam_pipe_timerctrl). */
enum { BAM_TIMER_OP_CONFIG = 0, BAM_TIMER_OP_RESET = 1, BAM_TIMER_OP_READ = 2 };
typedef struct bam_timer_ctrl {
    uint32_t op;            /* BAM_TIMER_OP_* */
    uint32_t mode;          /* 0 one-shot */
    uint32_t timeout_ms;    /* threshold = timeout * 10 (100 us steps) */
} bam_timer_ctrl;

/* ---- command elements -------------------------------------------------- */
/* 16 bytes: (command << 24) | (address & 0xFFFFFF); data (or, for a read,
 * the physical address that receives the register); mask (write) or read
 * field; 0. */
typedef struct bam_cmd_element {
    uint32_t word0;
    uint32_t data;
    uint32_t mask;
    uint32_t reserved;
} bam_cmd_element;
enum { BAM_CE_CMD_WRITE = 0, BAM_CE_CMD_READ = 1 };

/* ---- core dump --------------------------------------------------------- */
typedef struct bam_dump_config {
    void *dump_buf;             /* receives the dump (physical memory of the chip) */
    uint32_t dump_size;
    uint32_t pipe_mask;         /* pipes to dump */
    uint32_t peer_pipe_mask;    /* of those, BAM-to-BAM pipes whose peer is dumped too */
    void *desc_copy;            /* optional: descriptor FIFOs are copied here */
    uint32_t desc_copy_size;
    void *data_copy;            /* optional: data FIFOs (BAM-to-BAM) */
    uint32_t data_copy_size;
} bam_dump_config;
#define BAM_DUMP_MAGIC 0x00010102u
#define BAM_DUMP_HEADER_SIZE 24u
#define BAM_DUMP_BAM_SIZE 268u      /* 67 words */
#define BAM_DUMP_PIPE_SIZE 120u     /* 30 words */

/* ---- the driver --------------------------------------------------------- */
/* Start-up hook "bam_drv": interrupt controller and clock attached, target
 * table read, "BAM" log and global mutex created. Once; 0 or 1. */
bam_status_type bam_drv_init(void);
bam_status_type bam_drv_deinit(void);

/* A client of the BAM at config->bam_pa; null when the driver is down, the
 * base is not in the target table, the device exists with another
 * configuration ("Client config doesn't match for shared device") or the
 * core check fails. */
bam_handle bam_init(const bam_config *config, const bam_callback *callback);
/* Detaches; the last client frees the device (and disables the core it
 * initialised when disable is set). */
bam_status_type bam_deinit(bam_handle handle, uint8_t disable);
bam_status_type bam_reset(bam_handle handle);
/* The client's BAM-level interrupt mask (enable 0: none). */
bam_status_type bam_setirqmode(bam_handle handle, uint32_t enable, uint32_t mask);
bam_status_type bam_get_info(bam_handle handle, bam_info *info);
/* BAM_INVALID_BUFSIZE when the buffer is too small (then untouched). */
bam_status_type bam_core_dump(bam_handle handle, const bam_dump_config *config);

/* Null for a pipe in use or beyond the pipe count, or a descriptor ring
 * whose address or size is not a multiple of 8 or whose size is 0x8000 or
 * more. */
bam_pipe_handle bam_pipe_init(bam_handle handle, uint32_t pipe_num, const bam_pipe_config *config,
                              const bam_callback *callback);
bam_status_type bam_pipe_deinit(bam_pipe_handle pipe);
bam_status_type bam_pipe_enable(bam_pipe_handle pipe);
bam_status_type bam_pipe_disable(bam_pipe_handle pipe);
/* irq_en 1: interrupt mode with the given status-bit flags; 0: polling. */
bam_status_type bam_pipe_setirqmode(bam_pipe_handle pipe, uint32_t irq_en, uint32_t flags);
/* One descriptor (system mode, enabled pipe). "BAM out of descriptors"
 * when the ring is full; a command descriptor must follow a command or
 * no-wait descriptor and carry neither EOT nor immediate; a no-wait
 * descriptor must also be EOT or command. */
bam_status_type bam_pipe_transfer(bam_pipe_handle pipe, uint32_t buf_pa, uint32_t buf_size,
                                  uint32_t flags, void *user_data);
/* Splits the buffer into descriptors of at most 0x7FFF bytes and rings the
 * doorbell once; BAM_NO_DESCRIPTORS when fewer are free than needed. */
bam_status_type bam_pipe_bulktransfer(bam_pipe_handle pipe, uint32_t buf_pa, uint32_t buf_size,
                                      uint32_t flags, void *user_data);
/* Free descriptor slots of the ring. */
uint32_t bam_pipe_getfreecount(bam_pipe_handle pipe);
/* 1 when nothing is outstanding. */
uint32_t bam_pipe_isempty(bam_pipe_handle pipe);
/* Completions without an interrupt: with a result, one event into it
 * (BAM_EVENT_EMPTY when nothing completed); without, the callback is
 * called for each. */
bam_status_type bam_pipe_poll(bam_pipe_handle pipe, bam_result *result);
bam_status_type bam_pipe_get_current_descriptor_info(bam_pipe_handle pipe, bam_result *result);
bam_status_type bam_pipe_timerctrl(bam_pipe_handle pipe, const bam_timer_ctrl *ctrl, uint32_t *value);
bam_status_type bam_pipe_trigger_event(bam_pipe_handle pipe);
bam_status_type bam_pipe_trigger_zlt_event(bam_pipe_handle pipe);
bam_status_type bam_pipe_trigger_event_sys(bam_pipe_handle pipe);
bam_status_type bam_pipe_is_irq_enabled(bam_pipe_handle pipe, uint32_t *enabled);
/* Waits up to 2 ms for the engine to reach the write offset; 1 on time-out. */
bam_status_type bam_pipe_wait_idle(bam_pipe_handle pipe);
bam_status_type bam_pipe_resubmit(bam_pipe_handle pipe);

/* Fills element index of array: see bam_cmd_element. */
void bam_fill_cmd_element(bam_cmd_element *array, uint32_t index, uint32_t reg_addr,
                          uint32_t command, uint32_t data, uint32_t read_field, uint32_t mask);

/* ---- the debug-trace sink's BAM ------------------------------------------
 * One device (0x06064000, polled) and one BAM-to-BAM producer pipe. */
bam_status_type bam_trace_init(void);
bam_status_type bam_trace_deinit(void);
bam_status_type bam_trace_reset(void);
/* Pipe 0 from the caller's FIFOs, producer, BAM-to-BAM, event threshold 4;
 * an earlier pipe is released first. */
bam_status_type bam_trace_pipe_init(const bam_pipe_config *config);
bam_status_type bam_trace_pipe_enable(void);
bam_status_type bam_trace_pipe_disable(void);

#ifdef __cplusplus
}
#endif
