// Input: 8 bytes of the stamp sent, 8 of the time of sending (ms), 4 of the
// time until reception, then the reply. A reply counts only when it is
// whole and answers the stamp sent; nothing past its length is read.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "vorn_download.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 20) return 0;
    uint64_t sent, t1;
    uint32_t elapsed;
    std::memcpy(&sent, data, 8);
    std::memcpy(&t1, data + 8, 8);
    std::memcpy(&elapsed, data + 16, 4);
    // The reply in a block of exactly its size.
    const std::vector<uint8_t> reply(data + 20, data + size);
    vemo_vorn::VornSntpResult r;
    const bool ok = vemo_vorn::vornSntpParseReply(reply.empty() ? nullptr : reply.data(), reply.size(), sent,
                                                  t1 % (1ull << 50), elapsed, &r);
    if (ok) check(reply.size() >= 48 && be64(reply.data() + 24) == sent && r.timeMs > 0);
    uint8_t req[vemo_vorn::kSntpPacket];
    vemo_vorn::vornSntpBuildRequest(req, sent);
    check(req[0] == 0x23 && be64(req + 40) == sent);
    return 0;
}
