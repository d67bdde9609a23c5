// Any bytes as a JSON payload written to a URI the first byte picks. What
// parses serialises within the answer's limits, and that text parses again
// to the same records (floats to within their printed precision). Nothing
// is read past the input and every record is freed.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_json.h"

using fuzz_lwm2m::check;

namespace {

bool close_enough(const lwm2m_data_t &a, const lwm2m_data_t &b) {
    const double x = a.value.real;
    const double y = b.type == LWM2M_TYPE_FLOAT ? b.value.real : double(b.value.integer);
    if (b.type != LWM2M_TYPE_FLOAT && b.type != LWM2M_TYPE_INTEGER) return false;
    return std::fabs(x - y) <= 1e-6 * std::fmax(1.0, std::fabs(x));
}

bool same(int n, const lwm2m_data_t *a, const lwm2m_data_t *b) {
    for (int i = 0; i < n; i++) {
        const lwm2m_data_t &x = a[i], &y = b[i];
        if (x.id != y.id) return false;
        if (x.type == LWM2M_TYPE_FLOAT) {
            if (!close_enough(x, y)) return false;
            continue;
        }
        if (x.type != y.type) return false;
        switch (x.type) {
        case LWM2M_TYPE_STRING:
            if (x.value.buffer.length != y.value.buffer.length ||
                (x.value.buffer.length > 0 &&
                 std::memcmp(x.value.buffer.data, y.value.buffer.data, x.value.buffer.length) != 0))
                return false;
            break;
        case LWM2M_TYPE_INTEGER:
            if (x.value.integer != y.value.integer) return false;
            break;
        case LWM2M_TYPE_BOOLEAN:
            if (x.value.boolean != y.value.boolean) return false;
            break;
        case LWM2M_TYPE_OBJECT_LINK:
            if (x.value.objlink != y.value.objlink) return false;
            break;
        default:
            if (x.value.children.count != y.value.children.count ||
                !same(int(x.value.children.count), x.value.children.array, y.value.children.array))
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    // No URI, an object, or an instance: levels whose answer reads back as
    // what was written.
    lwm2m_uri_t uri{};
    const lwm2m_uri_t *at = nullptr;
    switch (data[0] % 3) {
    case 1:
        uri = {LWM2M_URI_HAS_OBJECT, 3, 0, 0, 0};
        at = &uri;
        break;
    case 2:
        uri = {LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3, 0, 0, 0};
        at = &uri;
        break;
    default:
        break;
    }
    data++;
    size--;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    std::memcpy(copy.get(), data, size);
    lwm2m_data_t *first = nullptr;
    const int n = json_parse(at, copy.get(), size, &first);
    check(n >= -1 && (n > 0) == (first != nullptr));
    if (n > 0) {
        uint8_t *text = nullptr;
        const int len = json_serialize(at, n, first, &text);
        check(len >= 0 && len <= LWM2M_JSON_MAX_OUTPUT && (len > 0) == (text != nullptr));
        if (len > 0) {
            lwm2m_data_t *second = nullptr;
            check(json_parse(at, text, size_t(len), &second) == n);
            check(same(n, first, second));
            lwm2m_data_free(n, second);
            lwm2m_free(text);
        }
        lwm2m_data_free(n, first);
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
