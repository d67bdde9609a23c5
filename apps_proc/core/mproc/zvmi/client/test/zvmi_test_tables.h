// The image's interface tables of the modem's test and time services, as
// the client tests use them, and their C structures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_idl.h"

namespace zvmi_tables {

struct echo_req {
    char str[33];               // TLV 1, at most 32 characters
    uint32_t array_len;
    uint16_t array[16];         // TLV 2
    uint8_t value_valid;
    uint32_t value;             // TLV 0x10
};
static_assert(sizeof(echo_req) == 80 && offsetof(echo_req, array) == 40 && offsetof(echo_req, value) == 76);

struct echo_resp {
    zvmi_response_type resp;    // TLV 2
    char str[33];               // TLV 1
    uint32_t array_len;
    uint16_t array[16];         // TLV 3
    uint8_t value_valid;
    uint32_t value;             // TLV 0x10
};
static_assert(sizeof(echo_resp) == 88 && offsetof(echo_resp, array) == 48 && offsetof(echo_resp, value) == 84);

struct u32_msg {
    uint32_t value;             // TLV 1
};

struct fail_req {
    uint16_t error;             // TLV 1
};

struct value_resp {
    zvmi_response_type resp;
    uint32_t value;             // TLV 1, mandatory
};

struct time_offset {            // 0x20 request, 0x27 indication
    uint8_t base;               // TLV 1
    uint64_t offset_ms;         // TLV 2
};
static_assert(sizeof(time_offset) == 16 && offsetof(time_offset, offset_ms) == 8);

struct leap_resp {
    zvmi_response_type resp;
    uint8_t leap_valid;
    uint8_t leap;               // TLV 0x10
};
static_assert(sizeof(leap_resp) == 12 && offsetof(leap_resp, leap) == 9);

extern const zvmi_idl_service_object test_service;
extern const zvmi_idl_service_object time_service;

}  // namespace zvmi_tables
