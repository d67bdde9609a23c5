// The CoAP tests' link to the scripted peer: the chip's address on
// "rmnet_data0" in 10.1.2.0/24.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "ipstack_testing.h"
#include "net_peer.h"
#include "netif.h"

namespace coap_link {

const uint32_t kMe = net_peer::ip4(10, 1, 2, 7), kPeer = net_peer::ip4(10, 1, 2, 9);

inline uint32_t n32(uint32_t v) { return __builtin_bswap32(v); }

inline void configure_link() { ASSERT_EQ(ipstack_test::config_ip4("rmnet_data0", kMe, net_peer::ip4(10, 1, 2, 1)), 0); }

}  // namespace coap_link
