/*
 * The network application interfaces as the IP stack's start-up reaches
 * them: the socket table's size and the module-call handlers of their
 * ranges.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_ZVAPI_SOCKETS_MAX 74
#define NET_ZVAPI_SOCKETS_DEFAULT 20

/* The size read at start-up; 1..74 kept, anything else (0 too) gives 20. */
void zvapi_socket_table_size_set(int32_t size);
uint32_t zvapi_socket_table_size(void);

/* Module-call handlers (the registry's handler shape). */
#define NET_ZVAPI_HANDLER_ARGS                                                              \
    uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,     \
        uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9
int32_t zvapi_modpool_dispatch(NET_ZVAPI_HANDLER_ARGS);   /* 66332, 2 ids */
int32_t zvapi_netsvc_dispatch(NET_ZVAPI_HANDLER_ARGS);    /* 66197, 30 ids */
int32_t zvapi_socket_dispatch(NET_ZVAPI_HANDLER_ARGS);    /* 66167, 30 ids */
int32_t zvapi_dns_dispatch(NET_ZVAPI_HANDLER_ARGS);       /* 66247, 20 ids */
int32_t zvapi_ssl_dispatch(NET_ZVAPI_HANDLER_ARGS);       /* 66227, 20 ids */

#ifdef __cplusplus
}
#endif
