// What tests can ask the stand-in key-value streams.
#pragma once

#include <stdint.h>

#include "kvp.h"

/* The room a stream was created with. */
uint32_t kvp_pending_capacity(const kvp_t *kvp);
