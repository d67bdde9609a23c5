// The engine's changes to the client record that the client thread's other
// users share run under the client mutex (once the client made it).
#pragma once

#include "lwm2m_client.h"
#include "zvrt.h"

template <typename F>
void lwm2m_under_client_mutex(F body) {
    lwm2m_client_app_t *app = lwm2m_client_app();
    if (app->mutex != nullptr) zvrt_mutex_lock(app->mutex);
    body();
    if (app->mutex != nullptr) zvrt_mutex_unlock(app->mutex);
}
