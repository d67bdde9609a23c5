/*
 * Console applications: an application, in the image or in a user module,
 * registers a command group with the console command interpreter and gets
 * the commands of that group's own rows through one callback.
 *
 * A registration is named by a 32-bit group handle that the registry gives
 * (never 0); a module's handle is also the key of the memory it records for
 * its commands (module pool list, application type 9).
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The key under which a module records the memory its commands are placed
 * in (module call 66332: group handle, 9, area address, area size). */
#define CLI_APP_SHM_TYPE 9u

/* Module calls: 66403 registers a module's group (word 0: the module
 * address for the handle, word 1: the module value; arguments: the group
 * descriptor's address, the callback function); 66404 unregisters one
 * (word 0: the group handle). */
#define CLI_APP_MODULE_FIRST_ID 66403u
#define CLI_APP_MODULE_ID_COUNT 2u

/* The callback's result is the command's: 0 done, 1 error, 2 print the
 * row's usage (only its low 8 bits count). */
typedef int32_t (*cli_app_cb)(uint32_t handle, const zvcli_command_request *request, void *user);

/* 0 with *handle the group's handle; -2 a missing handle pointer, group or
 * callback; -1 the interpreter refused the group; -3 no memory. */
int32_t cli_app_register(uint32_t *handle, void *user, const zvcli_command_group *group, cli_app_cb cb);
/* 0; -2 for 0; -7 not registered. */
int32_t cli_app_unregister(uint32_t handle);
/* The application's answer; -2 null arguments (or words without their
 * array); -7 not registered. An image application's callback runs with the
 * registry's lock held: it must not register or unregister. For a module's
 * group the request is laid out in the module's memory and the module's
 * callback answers it on its callback thread; -1 when that memory is
 * missing or too small, or the group's callback object is released before
 * the module answered. */
int32_t cli_app_forward(uint32_t handle, const zvcli_command_request *request);

/* The module-call handler of CLI_APP_MODULE_FIRST_ID (the registry's
 * handler shape). */
int32_t cli_app_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                                uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                uint32_t a9);

#ifdef __cplusplus
}
#endif
