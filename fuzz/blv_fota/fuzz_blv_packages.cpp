// Arbitrary package lists and joint headers: the first byte chooses. A list
// (lines without CR, values past their fields, keys repeated, sizes that
// wrap) gives its records within the room given, every text NUL-terminated
// within its field; a joint header is taken only with its magic, version,
// check and an entry count that fits both 16 and the bytes given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blv_fota_packages.h"

namespace {

void terminated(const char *field, size_t size) {
    if (memchr(field, '\0', size) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > BLV_FOTA_LIST_MAX + 1) return 0;
    const uint8_t pick = data[0];
    ++data, --size;
    if (pick % 2 == 0) {
        const uint32_t room = pick / 2 % 20;
        std::vector<blv_fota_package> p(room + 1);
        memset(&p[room], 0xA5, sizeof p[room]);
        const uint32_t n = blv_fota_packages_from_text(reinterpret_cast<const char *>(data), uint32_t(size), p.data(), room);
        const uint8_t *guard = reinterpret_cast<const uint8_t *>(&p[room]);
        for (size_t i = 0; i < sizeof p[room]; ++i)
            if (guard[i] != 0xA5) abort();
        for (uint32_t i = 0; i < n && i < room; ++i) {
            terminated(p[i].name, sizeof p[i].name);
            terminated(p[i].url, sizeof p[i].url);
            terminated(p[i].version, sizeof p[i].version);
            terminated(p[i].md5, sizeof p[i].md5);
            terminated(p[i].base_version, sizeof p[i].base_version);
            terminated(p[i].target_version, sizeof p[i].target_version);
            verrevcmp(p[i].version, p[i].target_version);
            verrevcmp(p[i].base_version, p[i].name);
        }
    } else {
        blv_joint_header h;
        if (blv_fota_joint_header_parse(data, uint32_t(size), &h) == 0 &&
            (h.count > BLV_JOINT_MAX_ENTRIES || size < BLV_JOINT_HEADER_MIN + 8u * h.count ||
             memcmp(h.magic, "#BELVRA JOINT#\0", 16) != 0 || h.header_version != 1))
            abort();
    }
    return 0;
}
