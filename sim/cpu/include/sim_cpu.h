/*
 * The processor as the firmware sees it: its own instructions that touch no
 * memory (system-register writes, cache and TLB maintenance, barriers,
 * wait-for-interrupt, the secure monitor call), its physical counter, and
 * the vector table's interrupt entry. Each instruction is recorded (a
 * bounded log that tests read back); system registers keep the last value
 * written.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* System registers the start-up and memory code program. */
enum sim_sysreg {
    SIM_SYSREG_SCTLR = 0,   /* system control */
    SIM_SYSREG_ACTLR,       /* auxiliary control */
    SIM_SYSREG_CPACR,       /* coprocessor access control */
    SIM_SYSREG_FPEXC,       /* floating-point exception */
    SIM_SYSREG_TTBCR,       /* translation table control */
    SIM_SYSREG_TTBR0,
    SIM_SYSREG_TTBR1,
    SIM_SYSREG_DACR,        /* domain access control */
    SIM_SYSREG_CONTEXTIDR,
    SIM_SYSREG_VBAR,        /* vector base */
    SIM_SYSREG_COUNT
};

/* Cache, branch-predictor and TLB maintenance; arg is the address, the
 * set/way word, the ASID or the address ORed with the ASID, as the
 * operation takes it (0 for the whole-structure ones). */
enum sim_cpu_maint {
    SIM_MAINT_ICIALLU = 0,   /* invalidate the whole instruction cache */
    SIM_MAINT_ICIMVAU,       /* invalidate an instruction-cache line */
    SIM_MAINT_BPIALL,        /* invalidate the branch predictor */
    SIM_MAINT_DCIMVAC,       /* invalidate a data-cache line */
    SIM_MAINT_DCISW,         /* invalidate by set/way */
    SIM_MAINT_DCCMVAC,       /* clean a line */
    SIM_MAINT_DCCSW,         /* clean by set/way */
    SIM_MAINT_DCCIMVAC,      /* clean and invalidate a line */
    SIM_MAINT_DCCISW,        /* clean and invalidate by set/way */
    SIM_MAINT_TLBIALL,       /* invalidate the whole unified TLB */
    SIM_MAINT_TLBIMVA,       /* by address and ASID */
    SIM_MAINT_TLBIASID,      /* by ASID */
    SIM_MAINT_TLBIMVAA,      /* by address, all ASIDs */
};

enum sim_cpu_barrier { SIM_BARRIER_DSB = 0, SIM_BARRIER_DMB, SIM_BARRIER_ISB };

enum sim_cpu_record_kind {
    SIM_REC_SYSREG = 1,   /* id = sim_sysreg, value = written value */
    SIM_REC_MAINT,        /* id = sim_cpu_maint, value = arg */
    SIM_REC_BARRIER,      /* id = sim_cpu_barrier */
    SIM_REC_WFI,
    SIM_REC_SMC,          /* value = r0 of the call */
};

typedef struct sim_cpu_record {
    uint32_t kind;
    uint32_t id;
    uint32_t value;
} sim_cpu_record;

/* The log keeps the latest SIM_CPU_LOG_SIZE records. */
#define SIM_CPU_LOG_SIZE 4096u

void sim_cpu_write_sysreg(uint32_t reg, uint32_t value);
/* The last value written (0 before any write, and for unknown registers). */
uint32_t sim_cpu_read_sysreg(uint32_t reg);
void sim_cpu_maintain(uint32_t op, uint32_t arg);
/* By-address maintenance of every line from first to last (both line
 * addresses, a whole number of lines apart): the records a loop of sim_cpu_maintain
 * leaves, taken at once (a buffer of several kilobytes is dozens of lines). */
void sim_cpu_maintain_lines(uint32_t op, uint32_t first, uint32_t last, uint32_t line);
/* A barrier also orders the accesses to memory shared with the other
 * processors (shm_access.h). */
void sim_cpu_barrier(uint32_t kind);
/* Waits until an interrupt is pending (returns at once if one is), even
 * with interrupts masked: it is then taken when the caller unmasks. */
void sim_cpu_wait_for_interrupt(void);

/* A low-power state until an interrupt is pending, as the wait above:
 * 0 waiting for an interrupt, 1 a power collapse that keeps the caches, 2
 * one that does not. Each state counts its entries and the counter's
 * counts spent in it. */
#define SIM_CPU_LOW_POWER_STATES 3u
/* Or'ed into a collapse's state: the power processor was handed this sleep
 * (its sleep set sent); the observer sees it, the totals do not. */
#define SIM_CPU_LOW_POWER_HANDOFF 0x10u
void sim_cpu_low_power(uint32_t state);
typedef struct sim_cpu_low_power_stats {
    uint32_t entries;
    uint64_t counts;
} sim_cpu_low_power_stats;
/* A state's totals (zero for another state); sim_cpu_reset clears them. */
sim_cpu_low_power_stats sim_cpu_low_power_get(uint32_t state);
/* The chip's power controller watches the processor's low-power states:
 * observer(state, 1, counter) as the processor goes down, observer(state,
 * 0, counter) as it comes back. Null: nobody watches. */
typedef void (*sim_cpu_low_power_observer)(uint32_t state, int down, uint64_t counter);
void sim_cpu_set_low_power_observer(sim_cpu_low_power_observer observer);

/* The physical count register: the 64-bit system counter, 19.2 MHz. */
#define SIM_CPU_COUNTER_HZ 19200000u
uint64_t sim_cpu_counter_read(void);
/* The processor spends this many counts in a busy loop: time moves on by
 * as much; an interrupt that falls due on the way is taken then (unless
 * masked), and the scheduler may run another thread meanwhile. */
void sim_cpu_spin(uint64_t counts);

/* The vector table's interrupt entry: run in interrupt context for every
 * interrupt the processor takes. */
void sim_cpu_set_irq_vector(void (*entry)(void));

/* Secure monitor call: regs holds r0..r5 in and r0..r3 out. Without a
 * handler the call answers r0 = 0xFFFFFFFF (unknown function). */
typedef void (*sim_smc_handler)(uint32_t regs[6]);
void sim_cpu_set_smc_handler(sim_smc_handler handler);
void sim_cpu_smc(uint32_t regs[6]);

/* A word load as the processor makes it through its translation: an
 * address inside a memory region reads that word; any other address (the
 * null page among them) takes a data abort, which reports an exception of
 * the calling thread with cause SIM_CPU_DATA_ABORT and the address, and
 * the thread never continues. For code that means to fault. */
#define SIM_CPU_DATA_ABORT 4u
#define SIM_CPU_ABORT_TRANSLATION 0x805u   /* status: translation fault, a read */
uint32_t sim_cpu_load32(uint32_t address);
/* The processor's integer divide instructions: no trap; a divisor of 0
 * gives 0, and the most negative value divided by -1 gives itself. */
int32_t sim_cpu_sdiv(int32_t dividend, int32_t divisor);
uint32_t sim_cpu_udiv(uint32_t dividend, uint32_t divisor);

/* Random bytes from the host (for the secure world's generator). 0 or -1. */
int sim_cpu_random(void *buffer, uint32_t length);

/* The log: records kept (at most SIM_CPU_LOG_SIZE), the index-th oldest of
 * them (0 or -1 out of range), and emptying it. System registers keep their
 * values when the log is cleared; sim_cpu_reset clears both. */
uint32_t sim_cpu_record_count(void);
int sim_cpu_record_get(uint32_t index, sim_cpu_record *out);
void sim_cpu_records_clear(void);
void sim_cpu_reset(void);

#ifdef __cplusplus
}
#endif
