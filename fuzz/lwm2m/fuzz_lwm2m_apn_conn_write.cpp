// Any bytes as a server's values for an APN connection profile: each value
// is {resource id, type, length, bytes}; they are written to an instance
// and created as another, and everything is read back. Nothing is read or
// written past a field, every text read ends within its field, and nothing
// is kept once the object is cleaned.
#include <cstring>
#include <vector>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_std_objects.h"

using fuzz_lwm2m::check;

namespace {

// Input bytes become a list of at most 16 typed values, which is written over instance 0 and then
// used to create instance 1, with a read after each. Instance 0 is first made from two fixed
// values, so the write has a target whatever the input holds. Heap use is taken before the object
// exists and compared once it is gone.
constexpr uint8_t kTypes[] = {LWM2M_TYPE_STRING, LWM2M_TYPE_OPAQUE, LWM2M_TYPE_INTEGER, LWM2M_TYPE_BOOLEAN,
                              LWM2M_TYPE_OBJECT_LINK, LWM2M_TYPE_FLOAT};

// Strings and opaque values point into the input instead of copying it, so the input must outlive
// the list.
std::vector<lwm2m_data_t> values_of(const uint8_t *data, size_t size) {
    std::vector<lwm2m_data_t> v;
    size_t at = 0;
    while (at + 3 <= size && v.size() < 16) {
        lwm2m_data_t d{};
        d.id = uint16_t(data[at] % 28);
        // sizeof serves as the element count because each entry is one byte: type byte 8 gives 8 %
        // 6 = 2, an integer.
        d.type = kTypes[data[at + 1] % sizeof kTypes];
        size_t n = data[at + 2];
        at += 3;
        // A length of 200 with 5 bytes left becomes 5, so the cursor never passes the end.
        if (n > size - at) n = size - at;
        switch (d.type) {
            case LWM2M_TYPE_STRING:
            case LWM2M_TYPE_OPAQUE:
                d.value.buffer.length = uint32_t(n);
                d.value.buffer.data = const_cast<uint8_t *>(data + at);
                break;
            case LWM2M_TYPE_INTEGER:
            case LWM2M_TYPE_BOOLEAN:
            case LWM2M_TYPE_OBJECT_LINK: {
                // Starting from zero defines the upper bytes when fewer than eight are given;
                // beyond eight, the rest are skipped.
                int64_t x = 0;
                memcpy(&x, data + at, n < sizeof x ? n : sizeof x);
                if (d.type == LWM2M_TYPE_INTEGER) d.value.integer = x;
                if (d.type == LWM2M_TYPE_BOOLEAN) d.value.boolean = uint8_t(x & 1);
                if (d.type == LWM2M_TYPE_OBJECT_LINK) d.value.objlink = uint32_t(x);
                break;
            }
            // A float takes its length as its value, 0 to 255.
            default: d.value.real = double(n); break;
        }
        at += n;
        v.push_back(d);
    }
    return v;
}

void read_back(lwm2m_object_t *o, uint16_t id) {
    int count = 0;
    lwm2m_data_t *d = nullptr;
    // CoAP codes hold the class above five detail bits, so 69 = 2 * 32 + 5 is 2.05 Content.
    if (o->read_op(id, &count, &d, o) == 69)
        for (int k = 0; k < count; k++)
            if (d[k].type == LWM2M_TYPE_STRING) check(d[k].value.buffer.length <= 255);
    lwm2m_data_free(count, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    lwm2m_object_t *o = get_object_apn_conn();
    check(o != nullptr);
    std::vector<lwm2m_data_t> v = values_of(data, size);
    lwm2m_data_t mandatory[2]{};
    mandatory[0].id = 0;
    mandatory[0].type = LWM2M_TYPE_STRING;
    mandatory[0].value.buffer.length = 1;
    mandatory[0].value.buffer.data = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("p"));
    mandatory[1].id = 4;
    mandatory[1].type = LWM2M_TYPE_INTEGER;
    check(o->create_op(0, 2, mandatory, o) == 65);
    const uint8_t w = o->write_op(0, int(v.size()), v.data(), o);
    // Either 2.04 Changed (68), zero, or an error: 4.00 (128), 4.04 (132), 4.05 (133) or 5.00
    // (160).
    check(w == 68 || w == 0 || w == 128 || w == 132 || w == 133 || w == 160);
    read_back(o, 0);
    const uint8_t c = o->create_op(1, int(v.size()), v.data(), o);
    check(c == 65 || c == 0 || c == 128 || c == 132 || c == 133 || c == 160);
    read_back(o, 1);
    // The instances go first, since the object holds the list that leads to them.
    clean_apn_conn_object(o);
    check(o->instanceList == nullptr);
    lwm2m_free(o);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
