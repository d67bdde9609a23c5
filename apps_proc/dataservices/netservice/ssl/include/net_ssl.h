/* The TLS interface as the IP stack's start-up calls it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The stack's notice to TLS that a socket's state changed. */
typedef void (*ssl_stack_notify_fn)(void *socket, int event);

/* Creates the TLS interface's tables; 0 or negative. */
int ssl_stack_init(void);
/* The stack's callback that TLS calls when its records need the stack. */
void ssl_stack_notify_set(ssl_stack_notify_fn fn);

#ifdef __cplusplus
}
#endif
