// The location client's private ground: its log.
#pragma once

#include <stdint.h>

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

#define LOC_CLIENT_LOG(fmt, ...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)

extern "C" void loc_client_testing_reset(void);   // loc_client_testing.h

// An indication decoded into a record of its decoded size (sys_free it).
struct LocIndication {
    bool event = false;   // else a response indication
    void *payload = nullptr;
    uint32_t size = 0;
};
// False, logged, for an id in neither table, a message that does not
// decode, or no memory. A null buffer gives a zeroed record.
bool loc_client_decode_ind(uint32_t id, const void *buf, uint32_t len, LocIndication *out);
