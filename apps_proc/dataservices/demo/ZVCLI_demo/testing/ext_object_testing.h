// What tests see of the extensible-object demo: its state reset, a
// recording stand-in of the application interface, and views of the model.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ext_object_test_app.h"
#include "lwm2m_data.h"
#include "zvcli.h"

namespace ext_object_testing {

// Both generations' state freed and cleared (a fresh kernel follows; the
// locks are created again on first use); the interface's own calls back.
void reset();

// The interface replaced by a recorder: registrations get handles 1, 2 ...,
// every other call answers `result` (0 by default). Config requests are
// kept as text: "type=3 /0/0/0:s:coap://...|/0/0/2:i:3|..." (s string,
// i integer, b boolean, m multiple with "id=value" children).
void use_recorder();
void set_result(int32_t result);
const std::vector<std::string> &config_requests();
uint32_t create_calls();

// 1 first generation, 2 second.
std::vector<uint16_t> instances(int gen, uint32_t app);
// A resource of an instance; null when absent.
const lwm2m_data_t *resource(int gen, uint32_t app, uint16_t instance, uint16_t resource_id);
// The instance's multiple resource as "id=value" joined by ",".
std::string res_insts(int gen, uint32_t app, uint16_t instance);
// A server's write into the multiple resource (the model lock held).
uint8_t write_multiple(int gen, uint32_t app, uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst,
                       int mode);
// The bootstrap list's objects/instances/resources as "/o/i/r" joined by ",".
std::string bootstrap_paths();
// The ids of a list after adding ids in this order (then removing one).
std::vector<uint16_t> sorted_list(const std::vector<uint16_t> &add, int remove);
// A row of the generation's group by name; null when absent.
const zvcli_command_row *row(int gen, const char *name);
// The security mode of the first generation's client configuration (-1: none).
int64_t client_config_mode();
// The application's object, instances, slots and value store agree.
bool consistent(int gen, uint32_t app);
// An application's observations, watchers and held notifications as
// "o/w/p" (" broken" added when a held one has no watcher any more).
std::string census(int gen, uint32_t app);
// Holds the model lock of an application while f runs.
void with_lock(int gen, uint32_t app, void (*f)(void *), void *arg);

}  // namespace ext_object_testing
