// Input: a server's answer of up to the HTTP client's 10,240-byte body, in
// a block of exactly its size. It decodes true or false; never more than
// 10 cells or 20 regions are stored, nothing past the answer is read, and
// what the request gave (the serving cell) is left as it was.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "wpn_protocol.h"

using namespace vemo_wpnwwan;

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 10240) return 0;
    std::vector<uint8_t> answer(data, data + size);
    WpnServingCellList serving{};
    serving.count = 1;
    serving.cells[0] = {7, 262, 1, 4001, 99};
    const WpnServingCellList before = serving;
    WpnResultRecord r;
    std::memset(&r, 0, sizeof r);
    WpnDecodeOutcome o;
    const bool ok = wpnDecodeResponse(answer.data(), uint32_t(answer.size()), &serving, &r, &o);
    check(r.numCells <= kWpnMaxResultCells);
    check(r.regionCount <= kWpnMaxRegions);
    check(r.cellListCount <= kWpnMaxResultCells);
    check(std::memcmp(&before, &serving, sizeof serving) == 0);
    if (o.blacklistSeconds) check(ok && o.rejected);
    return 0;
}
