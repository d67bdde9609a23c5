// The URI of apps.ctl "coap get": coap[s]://ADDRESS[:PORT][/PATH], the
// address a literal (IPv6 in brackets), the port 5683 (coaps 5684) when
// absent, the path at most 255 bytes.
#pragma once

#include <stdint.h>

#include <string>

struct CoapUri {
    bool secure = false;
    std::string host;
    uint16_t port = 0;
    std::string path;
};

bool parse_coap_uri(const std::string &text, CoapUri &u);
