/*
 * How the client (at G-Link's layer) gives the drivers' interface its
 * operations at start-up: until it does, posts send nothing (0) and waits
 * return at once.
 */
#pragma once

#include <stdint.h>

#include "rpm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rpm_client_ops {
    uint32_t (*post_request)(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *kvp);
    void (*barrier)(uint32_t msg_id);
    void (*churn_queue)(uint32_t msg_id);
    uint32_t (*force_sync)(rpm_set_type set);
    int (*is_up)(void);
    uint32_t (*get_request_size)(rpm_set_type set, uint32_t resource_type, uint32_t id);
    void (*reserve_key)(uint32_t resource_type, uint32_t id, uint32_t key, uint32_t size);
    void (*register_service)(uint32_t service, rpm_service_cb handler, void *context);
    int (*is_mq_empty)(void);
} rpm_client_ops;

void rpm_client_install(const rpm_client_ops *ops);

#ifdef __cplusplus
}
#endif
