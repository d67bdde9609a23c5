// The state the rows of the Net group share.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "multi_app.h"
#include "net_demo.h"
#include "zvcli.h"

struct net_demo_state_t {
    zvcli_group_handle handle;
    volatile uint32_t net_quit_flag;
    uint8_t cat4_benchtool_flag;
    uint32_t server_port[2];
    uint32_t udp_family[2];
    const char *client_ipv6_text[2];
};

extern net_demo_state_t net_demo_state;

#define NET_PRINTF(...) zvcli_printf(net_demo_state.handle, __VA_ARGS__)

namespace net_demo {

using multi_app::WordsRelease;

// The word's integer value when its integer flag is set.
inline bool int_value(const zvcli_parameter &p, int32_t *out) {
    if (p.value_valid == 0) return false;
    *out = p.value;
    return true;
}

}  // namespace net_demo
