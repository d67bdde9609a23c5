// Any bytes as a value a server writes: read as text and as opaque bytes by
// every value decoder, parsed as a text or opaque payload, and what decodes
// written back and read again to the same value. Nothing is read past the
// input and every buffer is freed (the heap is back to its count).
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_data.h"
#include "lwm2m_uri.h"
#include "lwm2m_utils.h"

using fuzz_lwm2m::check;

namespace {

lwm2m_data_t record(uint8_t type, uint8_t *bytes, size_t size) {
    lwm2m_data_t d{};
    d.type = type;
    d.value.buffer.length = uint32_t(size);
    d.value.buffer.data = size > 0 ? bytes : nullptr;
    return d;
}

// What a record decodes to, written in text form, reads back the same.
void decode_and_round_trip(const lwm2m_data_t &d) {
    const lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 3, 0, 1, 0};
    int64_t i = 0;
    if (lwm2m_data_decode_int(&d, &i)) {
        uint8_t t[32];
        const size_t n = utils_intToText(i, t, sizeof t);
        int64_t back = 0;
        check(n > 0 && utils_textToInt64(t, n, &back) == 1 && back == i);
        uint8_t be[8];
        const size_t m = utils_int64ToOpaque(i, be);
        check(utils_opaqueToInt(be, m, &back) == m && back == i);
    }
    double f = 0;
    if (lwm2m_data_decode_float(&d, &f)) {
        uint8_t t[64];
        const size_t n = utils_floatToText(f, t, sizeof t);
        double back = 0;
        if (n > 0) check(utils_textToFloat64(t, n, &back) == 1 && std::isfinite(back));
    }
    uint8_t b = 0;
    if (lwm2m_data_decode_bool(&d, &b)) check(b <= 1);
    uint32_t link = 0;
    if (lwm2m_data_decode_objlink(&d, &link)) {
        lwm2m_data_t l{};
        lwm2m_data_encode_objlink(link, &l);
        lwm2m_media_type format = LWM2M_CONTENT_TEXT;
        uint8_t *text = nullptr;
        const int n = lwm2m_data_serialize(&uri, 1, &l, &format, &text);
        check(n > 0 && text != nullptr);
        lwm2m_data_t s = record(LWM2M_TYPE_STRING, text, size_t(n));
        uint32_t back = 0;
        check(lwm2m_data_decode_objlink(&s, &back) == 1 && back == link);
        lwm2m_free(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    // The bytes in a block of exactly their size, so a read past them is
    // caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    std::memcpy(copy.get(), data, size);
    for (uint8_t type : {uint8_t(LWM2M_TYPE_STRING), uint8_t(LWM2M_TYPE_OPAQUE)})
        decode_and_round_trip(record(type, copy.get(), size));

    const lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 3, 0, 1, 0};
    for (lwm2m_media_type format : {LWM2M_CONTENT_TEXT, LWM2M_CONTENT_OPAQUE}) {
        lwm2m_data_t *records = nullptr;
        const int n = lwm2m_data_parse(&uri, copy.get(), size, format, &records);
        check(n == 1 && records != nullptr && records->value.buffer.length == size);
        // Written back as text: a string as it came, opaque bytes as base64.
        lwm2m_media_type out_format = LWM2M_CONTENT_TEXT;
        uint8_t *out = nullptr;
        const int len = lwm2m_data_serialize(&uri, 1, records, &out_format, &out);
        const size_t expect = format == LWM2M_CONTENT_TEXT ? size : utils_base64EncodedLength(size);
        check(size_t(len) == expect && (len == 0) == (out == nullptr));
        if (format == LWM2M_CONTENT_TEXT && len > 0) check(std::memcmp(out, copy.get(), size) == 0);
        lwm2m_free(out);
        lwm2m_data_free(n, records);
    }
    (void)utils_stringToBinding(copy.get(), size);
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
