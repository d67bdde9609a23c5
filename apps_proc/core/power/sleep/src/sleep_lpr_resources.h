// "/sleep/lpr", through which drivers switch low-power modes on and off
// (each client owns one LPR and votes the bit mask of its modes to enable),
// and the two resources whose state decides whether the CPU rail and the
// digital-rail minimum may be dropped: "/core/cpu/vdd" and "/rail/vdd_dig".
#pragma once

#include "npa.h"

namespace sleep_fw {

struct SynthLpr;

// Queries of "/sleep/lpr": the registry (a reference), and the registration
// of an LPR to a client (the reference names both).
constexpr unsigned int kLprQueryRegistry = 4096, kLprQueryRegister = 4097;

// Defines "/sleep/lpr" and creates the registry's clients on the idle
// plugin ("SleepRegistryClient", issued 1 at once: no mode is enabled yet).
void lpr_resource_define();
// Only the resource, without the registry's clients.
void lpr_node_define();
// Defines "/core/cpu/vdd" and "/rail/vdd_dig" (they wait for "/sleep/lpr").
void rail_resources_define();
// Registers the named LPR to the client of "/sleep/lpr": its requests are
// then that LPR's mode mask. An unknown name only warns; a second
// registration is fatal.
void lpr_register(const char *name, npa_client_handle client);
// The registry through "/sleep/lpr"'s query, null without the resource.
const SynthLpr *lpr_registry();
// Back to the start (a new chip).
void lpr_resources_reset();

}  // namespace sleep_fw
