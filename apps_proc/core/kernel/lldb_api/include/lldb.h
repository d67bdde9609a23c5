/*
 * The module debug stub: a host debugger debugs one user module at a time
 * through the remote serial protocol, carried by the remote-serial framing
 * (rspcom.h) under the name "kernel_module". Breakpoints are supervisor
 * call 5 written into the module's code, single steps supervisor call 6 at
 * the next instruction.
 *
 * Its header is the interface component lldb_api: the module manager and
 * the framing call it, the stub itself (part lldb) stands above them.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the agent switch (device configuration "module_debug_stub",
 * "agent_switch", 1 when absent) is on. */
int debug_agent_is_active(void);

/* Start-up init function: 0, or 1 when the switch is off or a step failed. */
int lldb_driver(void);

/* Called by module start when the preamble asks to stop at start: plants
 * the start breakpoint at the start function of the module instance. */
void debug_module_start_break(void *instance);

/* The debug-selection list of the module manager. */
int32_t zvrt_debug_module_is_selected(void *instance);
int32_t zvrt_debug_module_list_update(void *instance, uint32_t add);

#ifdef __cplusplus
}
#endif
