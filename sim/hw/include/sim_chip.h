/*
 * The simulated chip around the application processor: memory regions,
 * device models, interrupt lines, inter-processor interrupts and reset.
 */
#pragma once

#include <stdint.h>

#include "hw_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- physical memory ------------------------------------------------- */
/* DDR of this processor: the memory map's pools, image and tables all lie
 * below 0x81EC0000; 32 MB covers them. */
#define SIM_DDR_BASE 0x80000000u
#define SIM_DDR_SIZE 0x02000000u
/* On-chip memory, including the shared IMEM block at 0x08628000. */
#define SIM_IMEM_BASE 0x08600000u
#define SIM_IMEM_SIZE 0x00029000u
#define SIM_SHARED_IMEM_BASE 0x08628000u
/* Crash-dump cookie: a boot loader that collects crash dumps leaves
 * SIM_DUMP_COOKIE_MAGIC ("SYDB") in this word of the shared IMEM block; the
 * firmware answers with the physical address of its root dump table, which
 * the collector follows after a crash. */
#define SIM_DUMP_COOKIE_ADDR (SIM_SHARED_IMEM_BASE + 0x10u)
#define SIM_DUMP_COOKIE_MAGIC 0x42445953u
/* SIM_SMEM_* and SIM_MSGRAM_* are in sim_shm.h. */

/* ---- interrupt controller (GIC version 2) ---------------------------- */
#define SIM_GIC_LINES 288u            /* ids 0..287; the firmware uses 282 */
#define SIM_GICD_BASE 0x0B000000u     /* distributor, 4 KB */
#define SIM_GICC_BASE 0x0B002000u     /* CPU interface, 8 KB */
/* Distributor offsets. Bit arrays hold one bit per id, 32 ids a word;
 * writing 1 acts, 0 leaves the bit alone. */
#define GICD_CTLR 0x000u        /* bit 0 forward group 0, bit 1 group 1 */
#define GICD_TYPER 0x004u       /* bits 4..0: (lines / 32) - 1 */
#define GICD_IIDR 0x008u
#define GICD_IGROUPR 0x080u     /* group of each id (0 or 1) */
#define GICD_ISENABLER 0x100u   /* set enable; reads the enables */
#define GICD_ICENABLER 0x180u   /* clear enable; reads the enables */
#define GICD_ISPENDR 0x200u     /* set pending; reads the pending bits */
#define GICD_ICPENDR 0x280u     /* clear pending; reads the pending bits */
#define GICD_ISACTIVER 0x300u
#define GICD_ICACTIVER 0x380u
#define GICD_IPRIORITYR 0x400u  /* one byte per id; lower is more urgent */
#define GICD_ITARGETSR 0x800u   /* one byte per id; bit 0 = this processor */
#define GICD_ICFGR 0xC00u       /* two bits per id; bit 1 set = edge */
#define GICD_SGIR 0xF00u        /* bits 25..24 filter, 23..16 targets, 3..0 id */
/* CPU interface offsets. */
#define GICC_CTLR 0x00u         /* bit 0 signal group 0, bit 1 group 1 */
#define GICC_PMR 0x04u          /* only priorities below this are signalled */
#define GICC_BPR 0x08u          /* kept; preemption uses the whole priority */
#define GICC_IAR 0x0Cu          /* acknowledge: id in bits 9..0, 1023 none */
#define GICC_EOIR 0x10u         /* end of interrupt: the acknowledged value */
#define GICC_RPR 0x14u          /* running priority, 0xFF when idle */
#define GICC_HPPIR 0x18u        /* highest pending id, 1023 none */
#define GIC_SPURIOUS_ID 1023u

/* ---- timers ---------------------------------------------------------- */
/* Timer frames: counter +0x0/+0x4 (and virtual counter +0x8/+0xC),
 * frequency +0x10, physical compare +0x20 (low) / +0x24 (high), its
 * count-down view +0x28 and control +0x2C; virtual compare +0x30/+0x34,
 * +0x38 and control +0x3C. Control: bit 0 enable, bit 1 mask, bit 2 status
 * (read-only: the counter has reached the compare). The interrupt line is
 * high while enabled, unmasked and reached. */
#define SIM_SYSTIMER_BASE 0x0B025000u  /* the kernel tick's frame */
#define SIM_SYSTIMER_IRQ 42u           /* its physical compare */
#define SIM_TIMETICK_CTL_BASE 0x0B020000u /* frame access control: +0x40 + 4n */
#define SIM_TIMETICK_BASE 0x0B021000u  /* frame 0, the time tick's */
#define SIM_TIMETICK_IRQ 38u           /* its virtual compare */
#define SIM_TIMER_FREQ 19200000u
#define SIM_TIMER_CNTPCT_LO 0x00u
#define SIM_TIMER_CNTPCT_HI 0x04u
#define SIM_TIMER_CNTVCT_LO 0x08u
#define SIM_TIMER_CNTVCT_HI 0x0Cu
#define SIM_TIMER_CNTFRQ 0x10u
#define SIM_TIMER_CNTP_CVAL_LO 0x20u
#define SIM_TIMER_CNTP_CVAL_HI 0x24u
#define SIM_TIMER_CNTP_TVAL 0x28u
#define SIM_TIMER_CNTP_CTL 0x2Cu
#define SIM_TIMER_CNTV_CVAL_LO 0x30u
#define SIM_TIMER_CNTV_CVAL_HI 0x34u
#define SIM_TIMER_CNTV_TVAL 0x38u
#define SIM_TIMER_CNTV_CTL 0x3Cu
#define SIM_TIMER_CTL_ENABLE 0x1u
#define SIM_TIMER_CTL_IMASK 0x2u
#define SIM_TIMER_CTL_ISTATUS 0x4u

/* ---- watchdog -------------------------------------------------------- */
/* Bark and bite times count the 32,768 Hz sleep clock from the last kick.
 * The bark raises SIM_WDOG_BARK_IRQ (an edge); the bite resets the chip
 * with the reason "watchdog bite". A bite time of 1 while enabled bites at
 * once (forced bite). Status bit 1: barked since the last kick. */
#define SIM_WDOG_BASE 0x0B017000u
#define SIM_WDOG_RESET 0x04u
#define SIM_WDOG_ENABLE 0x08u
#define SIM_WDOG_STATUS 0x0Cu
#define SIM_WDOG_BARK_TIME 0x10u
#define SIM_WDOG_BITE_TIME 0x14u
#define SIM_WDOG_BARK_IRQ 19u
#define SIM_WDOG_CLOCK_HZ 32768u

/* ---- download mode ---------------------------------------------------- */
/* The download-mode request register. It belongs to the secure world
 * (sim_tz::kDloadRegister): the firmware reaches it only through secure
 * calls, and a plain bus access to it is a bus error. With the magic 0x10
 * in it, the next watchdog reset stops in the boot loader's download mode:
 * the chip ends with the reason "download mode" and the launcher does not
 * restart it (no download host exists). A chip reset clears the register. */
#define SIM_DLOAD_REQUEST_ADDR 0x0193D100u

/* ---- PS_HOLD --------------------------------------------------------- */
/* Bit 0 is the PS_HOLD output (1 at reset); writing it 0 tells the PMIC,
 * which resets the chip with the reason "PS_HOLD", or powers it off when its
 * PS_HOLD reset type is the shutdown code (below). */
#define SIM_PSHOLD_ADDR 0x004AB000u

/* ---- PMIC --------------------------------------------------------------- */
/* The PMICs' byte registers (register A of slave S), reached through the
 * PMIC arbiter at SIM_PMIC_ARB_BASE: its channels map the PMICs'
 * peripherals (bits 15..8 of A), its interrupt line is SIM_PMIC_ARB_IRQ.
 * Slave 0's power-on block keeps the PS_HOLD reset type in bits 3..0 of
 * register 0x85A: SIM_PMIC_RESET_SHUTDOWN powers off. */
#define SIM_PMIC_ARB_BASE 0x02000000u
#define SIM_PMIC_ARB_SIZE 0x01A00000u
#define SIM_PMIC_ARB_IRQ 222u
#define SIM_PMIC_PS_HOLD_RESET_CTL 0x85Au
#define SIM_PMIC_RESET_SHUTDOWN 4u

/* ---- inter-processor interrupts ------------------------------------- */
/* Writing 1 to bit n of the outgoing register signals line n to modem_sim
 * (it decodes target and kind from the bit). Lines signalled by modem_sim
 * are interrupt-controller ids and arrive as rising edges. */
#define SIM_IPC_OUT_ADDR 0x0B011008u

/* ---- TCSR: hardware mutexes and identification registers ------------- */
/* Hardware mutex n is the register at SIM_TCSR_MUTEX_BASE + n * 0x1000 (n <
 * SIM_TCSR_MUTEX_COUNT, in sim_shm.h). It holds its owner's value in the low
 * byte, 0 when free: writing a non-zero value to a free mutex takes it,
 * writing 0 frees it, any other write leaves it alone. The lock words live
 * in the shared file, so modem_sim contends for the same mutexes. */
#define SIM_TCSR_MUTEX_BASE 0x01905000u
#define SIM_TCSR_MUTEX_STRIDE 0x1000u
/* Shared-memory target information: a 64-bit register pair (low word at
 * +0, high at +4) holding the physical address of a 16-byte record {magic
 * "SIII" 0x49494953, size, physical base, 0} that the boot loader leaves in
 * on-chip memory. The chip writes the record (for SIM_SMEM_BASE and
 * SIM_SMEM_SIZE) when it is built. */
#define SIM_SMEM_TARG_INFO_REG 0x0193D000u
#define SIM_SMEM_TARG_INFO_RECORD (SIM_SHARED_IMEM_BASE + 0xF00u)
#define SIM_SMEM_TARG_INFO_MAGIC 0x49494953u
/* Boot status (read-only): 1 when the boot loader has loaded the modem. */
#define SIM_BOOT_STATUS_REG 0x0193D010u
/* Read-only identification: SoC version (chip 0x2013, version 1.0) and the
 * hardware revision (part number 0x230 in bits 27..12). */
#define SIM_SOC_VERSION_ADDR 0x0194D000u
#define SIM_SOC_VERSION 0x20130100u
#define SIM_HW_REVISION_ADDR 0x01110010u
#define SIM_HW_REVISION 0x102300E1u
/* Fuse word: the chip's 32-bit serial number (read-only). */
#define SIM_CHIP_SERIAL_ADDR 0x000A6134u
#define SIM_CHIP_SERIAL_DEFAULT 0x1a2b3c4du
/* Fuse words: the device-unique id, 8 bytes in memory order (read-only):
 * the serial word, then a second word of the chip's own. */
#define SIM_UNIQUE_ID_ADDR 0x000A6140u
#define SIM_UNIQUE_ID_SIZE 8u
/* Fuse word: the boot configuration; bits 1..5 hold the boot option the
 * part was blown with (read-only). */
#define SIM_BOOT_CONFIG_ADDR 0x000A6070u
#define SIM_BOOT_OPTION_SHIFT 1u
#define SIM_BOOT_OPTION_MASK (0x1Fu << 1)

/* Host-side access to a PMIC register (tests and tools), not through the
 * arbiter. */
uint32_t sim_pmic_reg_read(uint32_t slave, uint32_t address);
void sim_pmic_reg_write(uint32_t slave, uint32_t address, uint32_t value);
/* Register accesses the arbiter has served (benchmarks). */
uint64_t sim_pmic_arb_accesses(void);
/* The arbiter's next command ends with these status bits besides done:
 * 2 failed, 4 dropped, 8 denied (tests). */
void sim_pmic_arb_fail_next(uint32_t bits);

/* USB VBUS detection of the PMIC (slave 0): the status
 * register's bit 0 is the connector's VBUS level; the change register
 * latches bit 0 on every change of it and bits 1 and 2 the edges (a fall, a
 * rise), so that a cable pulled and put back before the status is read is
 * still seen to have fallen; written ones clear their bits, and
 * SIM_PMIC_VBUS_IRQ is high while any is set (and the arbiter's channel of
 * the USB peripheral 0x13 latches interrupt bit 0 on each change). */
#define SIM_PMIC_USB_VBUS_STATUS 0x1308u
#define SIM_PMIC_USB_VBUS_CHANGED 0x1310u
#define SIM_PMIC_VBUS_CHANGED 0x1u
#define SIM_PMIC_VBUS_FELL 0x2u
#define SIM_PMIC_VBUS_ROSE 0x4u
#define SIM_PMIC_VBUS_IRQ 190u
/* Clock controller block resets of the USB core and its PHY: bit 0 of each
 * register holds the block in reset (plain registers in this model). */
#define SIM_GCC_USB_RESET_BASE 0x01841000u
#define SIM_GCC_USB_RESET_SIZE 0x40u

/* ---- BAM DMA engines (the model: sim_bam.h) --------------------------- */
/* One block in front of each peripheral that moves data by DMA. A block's
 * line is 0 where this processor takes no interrupt from it. */
#define SIM_BAM_USB_BASE 0x01B04000u
#define SIM_BAM_USB_SIZE 0x15000u
#define SIM_BAM_USB_IRQ 175u
#define SIM_BAM_SERIAL_BASE 0x07884000u   /* UART and serial engines */
#define SIM_BAM_SERIAL_SIZE 0x2B000u
#define SIM_BAM_SERIAL_IRQ 238u
#define SIM_BAM_NAND_BASE 0x07984000u
#define SIM_BAM_NAND_SIZE 0x1A000u
#define SIM_BAM_NAND_IRQ 161u
#define SIM_BAM_TRACE_BASE 0x06064000u    /* the debug-trace sink, polled */
#define SIM_BAM_TRACE_SIZE 0x15000u
#define SIM_BAM_MUX_BASE 0x04044000u      /* the modem data path */
#define SIM_BAM_MUX_SIZE 0x19000u
#define SIM_BAM_MUX_IRQ 61u
#define SIM_BAM_REMOTE_BASE 0x00704000u   /* execution environment 1, brought
                                             up by its other owner */
#define SIM_BAM_REMOTE_SIZE 0x20000u

/* Host address of the TCSR mutexes' lock words (SIM_TCSR_MUTEX_COUNT u32),
 * for a far side in the same process; null before sim_chip_init. Change
 * them only with atomic operations. */
volatile uint32_t *sim_chip_tcsr_mutex_words(void);

/* ---- the chip -------------------------------------------------------- */
typedef struct sim_chip_config {
    const char *run_dir;   /* reset reason kept here; null: not kept */
    const char *shm_path;  /* file of the shared regions; null: anonymous */
    int irq_fd;            /* socket of the interrupt bus to modem_sim; -1 none */
    int no_dump_collector; /* nonzero: the boot leaves 0 in the dump cookie */
    uint32_t chip_serial;  /* the serial fuse word; 0: SIM_CHIP_SERIAL_DEFAULT */
    uint32_t boot_option;  /* the boot option blown in the fuses, 0..31 */
    /* The NAND image (sim_nand.h), exactly the array's size; null: a fresh
     * image in memory (partition table, factory bad blocks). */
    const char *flash_path;
    /* nonzero: the trace blocks' authentication status says debugging is
     * not allowed */
    int debug_disabled;
} sim_chip_config;

/* Builds the chip: memory regions (zero-filled, except the shared file's
 * contents and what the boot loader leaves: the shared-memory record and the
 * dump cookie), device models in their reset state, the NAND over its image,
 * the interrupt bus. Calling it again (unit tests) rebuilds everything from
 * scratch. config may be null (everything anonymous, no bus). Without
 * shared memory from modem_sim the chip plays the boot loader: it lays the
 * block out and copies the NAND's partition table into item 9. 0, or -1
 * with a message on stderr (an image file of another size included). */
int sim_chip_init(const sim_chip_config *config);

/* Interrupt inputs of the interrupt controller, for device models. A line
 * configured for level is pending while high; one configured for edge
 * latches pending on each rise. */
void sim_irq_raise(uint32_t line);
void sim_irq_lower(uint32_t line);
void sim_irq_set_level(uint32_t line, int high);
/* A rise then a fall: an edge for edge-configured lines. */
void sim_irq_pulse(uint32_t line);
/* How often the processor acknowledged the line since the chip was built
 * (0 for a line the controller does not have). */
uint32_t sim_irq_taken(uint32_t line);

/* Calls post at once while the processor is up; while it is power-collapsed,
 * as it comes back (on the thread that wakes, before the woken threads run),
 * once however often it was asked meanwhile: a post to the kernel that need
 * not wake a sleeping processor waits for its next wake-up. */
void sim_chip_post_when_up(void (*post)(void));

/* The chip's reset (sim_chip_reset) is the bus library's: see hw_io.h. */

#ifdef __cplusplus
}
#endif
