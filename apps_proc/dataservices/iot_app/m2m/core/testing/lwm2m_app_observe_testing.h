// What tests see of the observe notices the client's objects hand to the
// application interface (whether or not an application observes them).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace lwm2m_app_observe_test {

// One notification, with copies of its first resource info.
struct Notice {
    uint8_t kind;
    uint16_t object_id;
    uint16_t instance_id;
    uint16_t resource_id;
    bool has_info;
    uint16_t info_resource_id;
    uint8_t type;
    int64_t integer;
    uint8_t boolean;
    std::vector<uint8_t> bytes;
    uint8_t more;
    uint32_t num;
    uint16_t size;
    uint32_t offset;
};

// Every notification since the last forget().
std::vector<Notice> &notices();
// Runs on each notification (on the caller's thread) when set.
std::function<void(const Notice &)> &on_notice();
void forget();

}  // namespace lwm2m_app_observe_test
