// The client application's state shared by its files.
#pragma once

#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "zvrt.h"

namespace lwm2m_client {

// The client's run-time flags and OS objects (one set, lwm2m_client_globals,
// in lwm2m_client.cpp).
struct Globals {
    zvrt_mutex mutex;
    zvrt_signal signal;
    zvrt_signal lwm2m_start_gate;   // bit 1 releases the client thread
    bool os_ready = false;          // mutex and signal sets made
    bool modules_bound = false;     // the application interface's module calls bound
    zvrt_thread thread = nullptr;
    volatile lwm2m_client_phase phase = LWM2M_PHASE_GATED;
    uint8_t exit_requested = 0;
    uint8_t restart_requested = 0;
    uint8_t reboot_requested = 0;
    uint8_t factory_reset_requested = 0;
    uint8_t started = 0;
    uint8_t initialised = 0;
    uint8_t psm_client_registered = 0;
    uint8_t app_interface_ready = 0;
    uint16_t app_default_value = 100;
    uint32_t sleep_timeout = 60;
    uint32_t last_activity = 0;
    lwm2m_object_t *objects[LWM2M_CLIENT_OBJECT_COUNT] = {};
};

Globals &globals();
// The index of a constructor of the object set that fails as if out of
// memory, or -1 (tests: nothing else can make the ninth allocation fail).
extern int failing_constructor;
// Makes the client's mutex and signal sets once.
void os_objects_up();

// Holds the client mutex (when made) for a scope: the step, the request
// task and value updates from other threads change the same objects.
class ClientLock {
public:
    ClientLock();
    ~ClientLock();
    ClientLock(const ClientLock &) = delete;
    ClientLock &operator=(const ClientLock &) = delete;

private:
    zvrt_mutex *m_;
};

}  // namespace lwm2m_client
