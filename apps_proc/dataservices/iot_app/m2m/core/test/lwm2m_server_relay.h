// The relay between the simulated link and the LwM2M test server on the
// host's loopback: the device's datagrams to the server's UDP port, the
// server's answers back onto the link as from the scripted server's address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "lwm2m_test_link.h"

namespace lwm2m_test {

// Carries the datagrams waiting either way; the link's sent frames from
// *taken on go to 127.0.0.1:port through the relay socket.
inline void relay_datagrams(ipstack_test::Link &link, size_t *taken, int relay, int port) {
    for (; *taken < link.sent.size(); ++*taken) {
        Bytes body;
        net_peer::Udp u;
        if (!net_peer::parse_ip4_udp(link.sent[*taken].bytes, &u, &body)) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(0x7F000001);
        sendto(relay, body.data(), body.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    uint8_t b[2048];
    ssize_t n;
    while ((n = recv(relay, b, sizeof b, 0)) > 0)
        link.inject(net_peer::udp4_datagram(kPeer, kMe, net_peer::Udp{kServerPort, kLocalPort}, Bytes(b, b + n)),
                    0x0800);
}

}  // namespace lwm2m_test
