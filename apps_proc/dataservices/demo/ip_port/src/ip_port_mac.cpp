// The hardware address of network interface 0, from the vendor prefix
// setting and the chip's device-unique id.
#include <stdio.h>
#include <string.h>

#include "fw_env.h"
#include "hw_io.h"
#include "ip_port.h"
#include "netbuf.h"

namespace {

// The device-unique id's fuse words (read-only, memory order).
constexpr uint32_t kUniqueIdAddr = 0x000A6140u;
constexpr int kUniqueIdSize = 8;

const uint8_t kDefaultPrefix[3] = {0x02, 0x00, 0x00};

// "xx:xx:xx" of the setting, or the default.
void vendor_prefix(uint8_t out[3]) {
    memcpy(out, kDefaultPrefix, 3);
    char text[16] = "";
    if (fw_getenv("ip_mac_vendor_prefix", text, sizeof text) == nullptr) return;
    unsigned b[3];
    char end = 0;
    if (sscanf(text, "%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &end) != 3) return;
    for (int i = 0; i < 3; ++i) out[i] = uint8_t(b[i]);
}

}  // namespace

extern "C" int ip_port_unique_id_read(uint8_t *buf, int count) {
    if (buf == nullptr || count <= 0 || count > kUniqueIdSize) return 0;
    uint8_t id[kUniqueIdSize];
    for (int w = 0; w < kUniqueIdSize / 4; ++w) {
        const uint32_t word = in_dword(kUniqueIdAddr + uint32_t(w) * 4);
        memcpy(id + w * 4, &word, 4);
    }
    net_memcpy(buf, id, uint32_t(count));
    return count;
}

extern "C" int ip_port_mac_addr_get(int index, uint8_t *mac) {
    if (index != 0 || mac == nullptr) return -1;
    uint8_t prefix[3];
    vendor_prefix(prefix);
    net_memcpy(mac, prefix, 3);
    ip_port_unique_id_read(mac + 3, 3);
    return 0;
}
