// "/sleep/lpr", through which drivers switch low-power modes on and off
// (each client owns one LPR and votes the bit mask of its modes to enable),
// and the two resources whose state decides whether the CPU rail and the
// digital-rail minimum may be dropped: "/core/cpu/vdd" and "/rail/vdd_dig".
#pragma once

#include "npa.h"

namespace sleep_fw {

// Defines "/sleep/lpr" and creates the registry's clients on the idle
// plugin ("SleepRegistryClient", issued 1 at once: no mode is enabled yet).
void lpr_resource_define();
// Defines "/core/cpu/vdd" and "/rail/vdd_dig" (they wait for "/sleep/lpr").
void rail_resources_define();
// Registers the named LPR to the client of "/sleep/lpr": its requests are
// then that LPR's mode mask. An unknown name only warns; a second
// registration is fatal.
void lpr_register(const char *name, npa_client_handle client);
// Back to the start (a new chip).
void lpr_resources_reset();

}  // namespace sleep_fw
