// What the tethered host and the DNS servers send, as the checks see it:
// DNS replies (compression loops, pointers and counts past the datagram),
// queries to the DNS proxy and DHCP messages. Each input is one message in
// a buffer of exactly its size, so a read past it is caught; nothing is
// kept from it. The target is chosen by FUZZ_DNS_DHCP_PART at build time.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dhcps.h"
#include "dnsc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65535) return 0;
    const std::vector<uint8_t> msg(data, data + size);   // exactly the datagram
#if FUZZ_DNS_DHCP_PART == 0
    dnsc_answer ans;
    const int rc = dnsc_reply_parse(msg.data(), uint32_t(msg.size()), &ans);
    if (rc < 0 || rc > 7) __builtin_trap();
    if (ans.n4 > DNSC_ANSWERS || ans.n6 > DNSC_ANSWERS) __builtin_trap();
    if (strnlen(ans.official, sizeof ans.official) == sizeof ans.official) __builtin_trap();
    if (strnlen(ans.host, sizeof ans.host) == sizeof ans.host) __builtin_trap();
    // an answer without an address or host name is never a success
    if (rc == 0 && ans.n4 == 0 && ans.n6 == 0 && ans.host[0] == 0) __builtin_trap();
#elif FUZZ_DNS_DHCP_PART == 1
    char name[256];
    uint16_t type = 0, id = 0;
    if (dns_proxy_parse_query(msg.data(), uint32_t(msg.size()), name, &type, &id) == 0) {
        if (type != 1 && type != 28) __builtin_trap();
        if (strnlen(name, sizeof name) == sizeof name || name[0] == 0) __builtin_trap();
    }
#else
    dhcp_msg_info info;
    if (dhcp_parse(msg.data(), uint32_t(msg.size()), &info) == 0) {
        if (msg.size() < 241) __builtin_trap();
        if (strnlen(info.host, sizeof info.host) == sizeof info.host) __builtin_trap();
    }
#endif
    return 0;
}
