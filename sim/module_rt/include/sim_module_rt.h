/*
 * Module runtime stand-in: module code cannot run on the host, so a user
 * module's code is a host program registered under the module's name, each
 * function at the code address the module's image gives it. A module thread
 * runs the program's function at its entry address.
 *
 * A program touches its memory only through its own translation table (a
 * page its module may not use is a data abort: a module fault) and the
 * kernel only by module_call() through the kernel-call page. The module
 * library's parts that the image names by address (the shell entry that
 * runs the start function, the callback thread's loop) are here too, for
 * programs to list at their addresses.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zv_rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A module function: up to eight argument words in, one word out. */
typedef uint32_t (*sim_module_fn)(const uint32_t *args, uint32_t count);

typedef struct sim_module_function {
    uint32_t address;   /* module (virtual) address in the code area */
    sim_module_fn fn;
} sim_module_function;

typedef struct sim_module_program {
    const char *name;   /* the module's name, as its manager loads it */
    const sim_module_function *functions;
    uint32_t count;
} sim_module_program;

/* Registers (or replaces) the program of a module name; the record is kept,
 * not copied. Also installs the runtime in the kernel stand-in. */
void sim_module_program_register(const sim_module_program *program);

/* ---- the module library ------------------------------------------------ */
/* Shell entry of "Module Start Thread": reads the start function's address
 * from the module preamble at the start of the code area (+28, relocated as
 * the properties at +20 say) and calls it with the application id (args[0]). */
uint32_t sim_module_lib_shell(const uint32_t *args, uint32_t count);

/* The callback thread's loop: waits for a callback request (kernel request
 * 10), calls the module function it names with its eight arguments and
 * answers with the function's result (kernel request 11). Its buffers are
 * the top 128 bytes of the module's data area, where its stack is. */
uint32_t sim_module_lib_callback_loop(const uint32_t *args, uint32_t count);

/* The module library's request numbers (the kernel's own requests). */
#define SIM_MODULE_REQ_SLEEP 1u
#define SIM_MODULE_REQ_CALLBACK_RECEIVE 10u
#define SIM_MODULE_REQ_CALLBACK_RESPOND 11u

/* ---- what a module's code may do (on a module thread only) ---------------- */
/* The module of the calling thread (null on a kernel thread). */
tx_module *sim_module_current(void);
/* Calls the kernel-call page's entry with (id, w0, w1, w2): a data abort when
 * the page is not mapped executable for the module. */
int32_t module_call(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);
/* Loads and stores through the module's table. */
uint32_t module_read32(uint32_t va);
void module_write32(uint32_t va, uint32_t value);
void module_read(uint32_t va, void *dst, uint32_t size);
void module_write(uint32_t va, const void *src, uint32_t size);
/* A module thread's registers as its code keeps them: r0 to r15 and the
 * status register (user mode, ARM state at the thread's start, r0 its input,
 * r15 its entry). The debugger reads them when the thread traps. */
typedef struct sim_module_regs {
    uint32_t r[16];
    uint32_t cpsr;
} sim_module_regs;
/* The calling module thread's register file. */
sim_module_regs *module_regs(void);
/* Names the instruction the program executes at address (r15 becomes the
 * address) and fetches its word through the module's table (prefetch abort
 * when the module may not execute there). A supervisor call 5 or 6 there
 * traps as the processor would, and the thread fetches again once resumed
 * (the debugger puts the instruction back); any other supervisor call
 * faults the module. Answers the word executed. */
uint32_t module_exec(uint32_t address);

/* Calls the program's function at a code address (prefetch abort when the
 * program has none there or the address is outside the code area). */
uint32_t module_call_function(uint32_t va, const uint32_t *args, uint32_t count);

#ifdef __cplusplus
}
#endif
