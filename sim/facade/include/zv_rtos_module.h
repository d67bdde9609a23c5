/*
 * The real-time kernel's module primitives as the firmware sees them: what
 * the kernel knows of a loaded user module, the threads that belong to one,
 * the kernel-call page and the module-fault path.
 */
#pragma once

#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the kernel knows of a loaded user module: the module manager fills
 * it and its threads point at it. Addresses are module (virtual) addresses;
 * ends are inclusive. */
#define TX_MODULE_ID 0x4D4F4455u
typedef struct tx_module {
    uint32_t id;                     /* TX_MODULE_ID while the module is loaded */
    const char *name;
    uint32_t asid;                   /* its address space */
    uint32_t table_base;             /* physical address of its first-level table */
    uint32_t code_start;
    uint32_t code_end;
    uint32_t data_start;
    uint32_t data_end;
    void *owner;                     /* the module manager's instance */
} tx_module;

/* A thread of a module: it runs the module's code at entry (a module
 * address) with input, in the module's address space. Results as
 * tx_thread_create; TX_PTR_ERROR also for a null or unloaded module. */
uint32_t tx_module_thread_create(TX_THREAD *thread, const char *name, tx_module *module,
                                 uint32_t entry, uint32_t input, void *stack_start,
                                 uint32_t stack_size, uint32_t priority,
                                 uint32_t preempt_threshold, uint32_t time_slice,
                                 uint32_t auto_start);
/* The module a thread belongs to (null for a kernel thread), and the
 * calling thread's. */
tx_module *tx_module_of_thread(TX_THREAD *thread);
tx_module *tx_module_of_current(void);

/* The kernel-call page: the module address of its entry (the only place a
 * module's supervisor call 1 is taken from) and the kernel code behind it,
 * which serves one request (id and three request words) for the calling
 * module thread and returns its result. */
typedef int32_t (*tx_module_kernel_call_fn)(uint32_t id, uint32_t word0, uint32_t word1,
                                            uint32_t word2);
void tx_module_kernel_call_set(uint32_t page_address, tx_module_kernel_call_fn entry);

/* A processor exception of a module thread does not reach the exception
 * thread's caller: inside tx_exception_wait the exception thread calls
 * handler with it and waits again (a kernel thread's exception is returned
 * as before). Null: every exception is returned. */
typedef void (*tx_module_fault_fn)(const tx_exception_info *info);
void tx_module_fault_handler_set(tx_module_fault_fn handler);

/* Supervisor calls 5 (breakpoint) and 6 (single-step trap) of a module
 * thread are the debugger's traps: the kernel calls handler on the trapping
 * thread with its registers as the trap saved them (regs[15] the trapping
 * instruction's address), in system mode; when the handler returns the
 * thread executes again from that address. Without a handler, and for any
 * other supervisor call, the module faults (undefined instruction). */
#define TX_MODULE_TRAP_BREAKPOINT 5u
#define TX_MODULE_TRAP_STEP 6u
typedef struct tx_module_trap {
    uint32_t number;
    uint32_t regs[16];
    uint32_t cpsr;
} tx_module_trap;
typedef void (*tx_module_trap_fn)(TX_THREAD *thread, tx_module *module, const tx_module_trap *trap);
void tx_module_trap_handler_set(tx_module_trap_fn handler);

#ifdef __cplusplus
}
#endif
