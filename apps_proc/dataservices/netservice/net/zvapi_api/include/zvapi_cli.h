/*
 * Console applications: an application registers a command group with the
 * console shell and gets the commands of that group through one callback.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A command of an application's group as the console shell hands it over
 * (the zvcli_command_request of a module's group). */
typedef struct zvapi_CLI_Command {
    uint32_t row;                /* the row of the group */
    uint32_t count;              /* parameters */
    zvcli_parameter *params;
} zvapi_CLI_Command;

typedef int32_t (*zvapi_CLI_App_CB)(zvcli_group_handle handle, const zvapi_CLI_Command *cmd, void *user);

/* 0 with *handle the group's handle; -2 a missing handle pointer, group or
 * callback; -1 the console shell refused the group; -3 no memory. */
int32_t zvapi_CLI_Register_App(zvcli_group_handle *handle, void *user, const zvcli_command_group *group,
                               zvapi_CLI_App_CB cb);
/* 0; -2 null; -7 not registered. */
int32_t zvapi_CLI_Deregister_App(zvcli_group_handle handle);
/* The application's answer; -2 null arguments; -7 not registered; -1 no
 * callback. The callback runs with the registry's lock held: it must not
 * register or deregister. */
int32_t zvapi_CLI_Dispatch_Command(zvcli_group_handle handle, const zvapi_CLI_Command *cmd);

#ifdef __cplusplus
}
#endif
