// Any bytes as a TLV payload. What parses serialises, and what that gives
// parses again to the same records and serialises to the same bytes. Nothing
// is read past the input and every record is freed (the heap is back to its
// count).
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_tlv.h"

using fuzz_lwm2m::check;

namespace {

bool same(int n, const lwm2m_data_t *a, const lwm2m_data_t *b) {
    for (int i = 0; i < n; i++) {
        if (a[i].type != b[i].type || a[i].id != b[i].id) return false;
        if (a[i].type == LWM2M_TYPE_OPAQUE) {
            const uint32_t len = a[i].value.buffer.length;
            if (len != b[i].value.buffer.length) return false;
            if (len > 0 && std::memcmp(a[i].value.buffer.data, b[i].value.buffer.data, len) != 0) return false;
        } else if (a[i].value.children.count != b[i].value.children.count ||
                   !same(int(a[i].value.children.count), a[i].value.children.array, b[i].value.children.array)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    std::memcpy(copy.get(), data, size);
    lwm2m_data_t *first = nullptr;
    const int n = tlv_parse(copy.get(), size, &first);
    check(n >= 0 && (n == 0) == (first == nullptr));
    if (n > 0) {
        uint8_t *wire = nullptr;
        const int len = tlv_serialize(0, n, first, &wire);
        check(len > 0 && wire != nullptr);
        lwm2m_data_t *second = nullptr;
        check(tlv_parse(wire, size_t(len), &second) == n);
        check(same(n, first, second));
        uint8_t *again = nullptr;
        check(tlv_serialize(0, n, second, &again) == len);
        check(std::memcmp(wire, again, size_t(len)) == 0);
        lwm2m_free(again);
        lwm2m_free(wire);
        lwm2m_data_free(n, second);
        lwm2m_data_free(n, first);
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
