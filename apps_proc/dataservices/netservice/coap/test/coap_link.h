// The CoAP tests' link to the scripted peer: the chip's address on
// "rmnet_data0" in 10.1.2.0/24.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "net_peer.h"
#include "netif.h"

namespace coap_link {

const uint32_t kMe = net_peer::ip4(10, 1, 2, 7), kPeer = net_peer::ip4(10, 1, 2, 9);

inline uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

inline void configure_link() {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(kMe);
    info.gateway.v4 = n32(net_peer::ip4(10, 1, 2, 1));
    info.subnet_mask = n32(0xFFFFFF00);
    ASSERT_EQ(netif_config_addrs("rmnet_data0", &info, 1500), 0);
}

}  // namespace coap_link
