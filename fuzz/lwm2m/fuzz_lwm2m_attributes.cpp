// Any bytes as a Write-Attributes query (segments split at "&", each a block
// of its own). What is accepted is a consistent record: each attribute set
// or cleared at most once, periods within 32 bits, a step not negative.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstring>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_link.h"

using fuzz_lwm2m::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    const fuzz_lwm2m::Segments segs(data, size, '&');
    lwm2m_attributes_t a{};
    const int rc = prv_readAttributes(segs.head(), &a);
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
