/*
 * AT-forwarding daemon: the one client of the modem's AT-forwarding service.
 * Components register AT command names with it and are called back with
 * the commands the modem forwards; components that act on the service's
 * arrival give it a service-up callback.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the daemon's task each time the AT-forwarding service comes up
 * and the daemon has registered its own names. */
typedef void (*atfwd_service_up_cb)(void);

/* Stores the one service-up callback (null: none). */
void atfwd_set_service_up_cb(atfwd_service_up_cb cb);

#ifdef __cplusplus
}
#endif
