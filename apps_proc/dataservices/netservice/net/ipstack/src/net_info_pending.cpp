// PENDING: the route tables' add, delete and list calls and the IPv6
// address query are not built yet; they answer -1 (failure) and write
// nothing. The IP stack's information services replace this file.
#include "net_info.h"

extern "C" int zvapi_Net_IPv4_Route(const char *, int32_t, const uint32_t *, const uint32_t *, const uint32_t *,
                                    zvapi_ip4_route_list *) {
    return -1;
}

extern "C" int zvapi_Net_IPv6_Route(const char *, int32_t, const uint8_t *, const uint32_t *, const uint8_t *,
                                    zvapi_ip6_route_list *) {
    return -1;
}

extern "C" int zvapi_Net_IPv6_Get_Address(const char *, uint8_t *, uint8_t *, uint8_t *, uint8_t *, uint32_t *,
                                          uint32_t *, uint32_t *, uint32_t *) {
    return -1;
}
