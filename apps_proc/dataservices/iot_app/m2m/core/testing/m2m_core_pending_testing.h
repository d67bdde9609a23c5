// What tests give the engine's stand-ins for owners not built yet.
#pragma once

#include "lwm2m_link.h"

namespace m2m_core_pending_test {

// The observation stand-in answers these attributes for exactly this URI
// (any context) until forget_attributes.
void set_observed_attributes(const lwm2m_uri_t &uri, const lwm2m_attributes_t &attributes);
void forget_attributes();

}  // namespace m2m_core_pending_test
