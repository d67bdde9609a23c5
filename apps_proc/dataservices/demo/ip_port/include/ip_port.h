/* Hooks of the IP stack's port layer, run by the stack's start-up. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Before anything of the stack is set up: TCP's maximum segment lifetime
 * becomes 4 slow-timer periods. Always 0. */
int ip_port_pre_init(void);
/* Once the stack is up: the DNS client's state (its failure is left to the
 * DNS interface's start). Always 0. */
int ip_port_post_init(void);

#ifdef __cplusplus
}
#endif
