// The transport selection for a given radio service type (2 NB-IoT).
#pragma once

#include <cstdint>

uint8_t lwm2m_transport_select_for(int service_type, uint8_t bindings, uint8_t preferred, uint8_t pdn_type,
                                   uint8_t trigger_present, uint8_t trigger);
