// What tests give the engine's stand-ins for owners not built yet, and what
// those stand-ins were asked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lwm2m_link.h"

typedef struct lwm2m_context_t lwm2m_context_t;

// Runs inside every lwm2m_step once the replies filed before it were
// applied (null: nothing); tests hold a step there.
extern "C" void (*lwm2m_step_hook)(void);

namespace m2m_core_pending_test {

// Objects and instances owned by a test application of the application
// interface (set_app_objects replaces them; empty: no such application).
struct AppObject {
    uint16_t object_id;
    std::vector<uint16_t> instances;
};
std::vector<AppObject> &app_objects();
void set_app_objects(const std::vector<AppObject> &objects);

// The client events told to the applications, in order.
std::vector<uint8_t> &client_events();

// The application object file as the interface loads it: its result, and
// the records into objects.
int load_app_objects(std::vector<AppObject> &objects);

// Opens the application interface as the client does at its start.
void open_app_interface();

// Every record and the attributes back to their start (the application
// interface closed, without applications).
void reset_engine();

}  // namespace m2m_core_pending_test
