// Any bytes as a Write-Attributes query (segments split at "&", each a block
// of its own). What is accepted is a consistent record: each attribute set
// or cleared at most once, periods within 32 bits, a step not negative.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_link.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<coap_multi_option> segs;
    size_t start = 0;
    for (size_t i = 0; i <= size && segs.size() < 16; i++) {
        if (i < size && data[i] != '&') continue;
        const size_t n = std::min<size_t>(i - start, 255);
        blocks.emplace_back(new uint8_t[n > 0 ? n : 1]);
        std::memcpy(blocks.back().get(), data + start, n);
        coap_multi_option o{};
        o.len = uint8_t(n);
        o.value = blocks.back().get();
        segs.push_back(o);
        start = i + 1;
    }
    for (size_t i = 0; i + 1 < segs.size(); i++) segs[i].next = &segs[i + 1];
    lwm2m_attributes_t a{};
    const int rc = prv_readAttributes(size == 0 ? nullptr : segs.data(), &a);
    check(rc == 0 || rc == -1);
    if (rc == 0) {
        check((a.set_bits & a.clear_bits) == 0);
        check(((a.set_bits | a.clear_bits) & ~0x1Fu) == 0);
        check(!(a.set_bits & LWM2M_ATTR_FLAG_STEP) || (a.step >= 0 && std::isfinite(a.step)));
        check(!(a.set_bits & LWM2M_ATTR_FLAG_GREATER_THAN) || std::isfinite(a.greater_than));
        check(!(a.set_bits & LWM2M_ATTR_FLAG_LESS_THAN) || std::isfinite(a.less_than));
        check((a.set_bits & LWM2M_ATTR_FLAG_MIN_PERIOD) || a.min_period == 0);
        check((a.set_bits & LWM2M_ATTR_FLAG_MAX_PERIOD) || a.max_period == 0);
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
