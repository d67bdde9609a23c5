// The extensible-object demo's value functions, shared by both
// generations: value records made, filled and freed on the engine's heap
// (the engine frees what a handler hands it), and texts and opaque bytes
// to numbers.
#include <float.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "demo_utils.h"
#include "ext_object_test_app.h"

namespace {

// Converts engine data records to and from plain C values and manages the heap memory they own.
// The decoders switch on a record's type and hand text or bytes to the parsers, while the encoders
// fill the value union, and all but ext_data_encode_buffer also set the type. Buffers and child
// arrays hang off their record, so one ext_data_free on the outermost array releases the whole
// tree. Parsers and decoders return 0 on failure and then leave *out unwritten.
constexpr const char *kFile = "ext_object_values";
constexpr uint32_t kLog = 4;

#define VALUE_LOG(...) demo_diag_printf(kFile, __LINE__, kLog, __VA_ARGS__)

}  // namespace

// Accepts an optional minus sign and decimal digits only, so "+5", " 5" and a lone "-" are
// refused. The length bounds the scan, so the text needs no terminator.
extern "C" int ext_text_to_int(const uint8_t *text, uint32_t length, int64_t *out) {
    if (text == nullptr || out == nullptr || length == 0) return 0;
    uint32_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) i = 1;
    if (i >= length) return 0;
    uint64_t magnitude = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        // Tested before the multiplication: up to this limit, ten times the magnitude plus a 9
        // still fits in 64 bits, so a long text cannot wrap round to a small number.
        if (magnitude > (UINT64_MAX - 9) / 10) return 0;
        magnitude = magnitude * 10 + uint64_t(text[i] - '0');
    }
    // One limit serves both signs, which keeps the negation from overflowing;
    // "-9223372036854775808" is therefore refused.
    if (magnitude > uint64_t(INT64_MAX)) return 0;
    *out = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return 1;
}

// Gathers the whole digits, then the digits after the point with a falling weight: "-12.5" gives
// 12, adds 5 * 0.1 and takes the sign last. ".5" is accepted, "5." is not, and an exponent letter
// is refused as a non-digit.
extern "C" int ext_text_to_float(const uint8_t *text, uint32_t length, double *out) {
    if (text == nullptr || out == nullptr || length == 0) return 0;
    uint32_t i = 0;
    double sign = 1.0;
    if (text[0] == '-') {
        sign = -1.0;
        i = 1;
    }
    if (i >= length) return 0;
    double value = 0.0;
    for (; i < length && text[i] != '.'; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        if (value > DBL_MAX / 10) return 0;
        value = value * 10 + double(text[i] - '0');
    }
    if (i < length) {  // the point
        if (i + 1 == length) return 0;
        double weight = 0.1;
        for (++i; i < length; ++i) {
            if (text[i] < '0' || text[i] > '9') return 0;
            if (value > DBL_MAX) return 0;
            value += double(text[i] - '0') * weight;
            weight /= 10;
        }
    }
    *out = sign * value;
    return 1;
}

// Opaque and TLV floats are big-endian IEEE 754: the bytes are reversed
// into the host's order (little-endian on every target of the image).
extern "C" void ext_copy_value(void *destination, const void *source, uint32_t length) {
    if (destination == nullptr || source == nullptr) {
        VALUE_LOG("LWM2M_LOG:Passed NULL Arguments\n");
        return;
    }
    auto *to = static_cast<uint8_t *>(destination);
    const auto *from = static_cast<const uint8_t *>(source);
    // The bytes 3F 80 00 00 are stored as 00 00 80 3F, which a little-endian host reads as 1.0f.
    // The two areas must not overlap, or early writes would destroy bytes still to be read.
    for (uint32_t i = 0; i < length; ++i) to[i] = from[length - 1 - i];
}

extern "C" int ext_opaque_to_float(const uint8_t *bytes, uint32_t length, double *out) {
    if (bytes == nullptr || out == nullptr) {
        VALUE_LOG("LWM2M_LOG: Passed  Argument is NULL");
        return 0;
    }
    if (length == 4) {
        float single = 0;
        ext_copy_value(&single, bytes, 4);
        *out = double(single);
        return 4;
    }
    if (length == 8) {
        double value = 0;
        ext_copy_value(&value, bytes, 8);
        *out = value;
        return 8;
    }
    return 0;
}

extern "C" int ext_data_decode_int(const lwm2m_data_t *data, int64_t *out) {
    if (data == nullptr || out == nullptr) {
        VALUE_LOG("Passed  Argument is NULL");
        return 0;
    }
    switch (data->type) {
    case LWM2M_TYPE_STRING:
    // Opaque bytes count as decimal text here, so 31 32 (hex) gives 12; ext_data_decode_float
    // reads them as binary instead.
    case LWM2M_TYPE_OPAQUE: return ext_text_to_int(data->value.buffer.data, data->value.buffer.length, out);
    case LWM2M_TYPE_INTEGER: *out = data->value.integer; return 1;
    default: return 0;
    }
}

extern "C" int ext_data_decode_float(const lwm2m_data_t *data, double *out) {
    if (data == nullptr || out == nullptr) {
        VALUE_LOG(" Passed  Argument is NULL");
        return 0;
    }
    switch (data->type) {
    case LWM2M_TYPE_STRING: return ext_text_to_float(data->value.buffer.data, data->value.buffer.length, out);
    case LWM2M_TYPE_OPAQUE:
        // The parser returns the bytes it used, 4 or 8, or 0 on failure. An empty buffer would
        // match that 0, hence the separate length test.
        return ext_opaque_to_float(data->value.buffer.data, data->value.buffer.length, out) ==
                       int(data->value.buffer.length) &&
                   data->value.buffer.length != 0
                   ? 1
                   : 0;
    case LWM2M_TYPE_INTEGER: *out = double(data->value.integer); return 1;
    case LWM2M_TYPE_FLOAT: *out = data->value.real; return 1;
    default: return 0;
    }
}

extern "C" int ext_data_decode_bool(const lwm2m_data_t *data, uint8_t *out) {
    if (data == nullptr || out == nullptr) {
        VALUE_LOG(" Passed  Argument is NULL");
        return 0;
    }
    switch (data->type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
        if (data->value.buffer.length != 1 || data->value.buffer.data == nullptr) return 0;
        if (data->value.buffer.data[0] == '0') *out = 0;
        else if (data->value.buffer.data[0] == '1') *out = 1;
        else return 0;
        return 1;
    case LWM2M_TYPE_BOOLEAN: *out = data->value.boolean; return 1;
    default: return 0;
    }
}

extern "C" lwm2m_data_t *ext_data_new(int n) {
    if (n < 1) return nullptr;
    auto *array = static_cast<lwm2m_data_t *>(lwm2m_malloc(size_t(n) * sizeof(lwm2m_data_t)));
    // Zeroed so that a record left unfilled holds no stray pointer or count when ext_data_free
    // walks the array.
    if (array != nullptr) memset(array, 0, size_t(n) * sizeof(lwm2m_data_t));
    return array;
}

// Works depth first: each child array is freed by a recursive call, with its own count, before the
// array that refers to it. Every array and buffer must come from the engine's heap and belong to
// one record only, or it would be freed twice.
extern "C" void ext_data_free(int count, lwm2m_data_t *array) {
    if (array == nullptr) return;
    VALUE_LOG("size: %d", count);
    for (int i = 0; i < count; ++i) {
        lwm2m_data_t &d = array[i];
        switch (d.type) {
        case LWM2M_TYPE_OBJECT:
        case LWM2M_TYPE_OBJECT_INSTANCE:
        case LWM2M_TYPE_MULTIPLE_RESOURCE: ext_data_free(int(d.value.children.count), d.value.children.array); break;
        case LWM2M_TYPE_STRING:
        case LWM2M_TYPE_OPAQUE: lwm2m_free(d.value.buffer.data); break;
        default: break;
        }
    }
    lwm2m_free(array);
}

extern "C" void ext_data_encode_string(const char *text, lwm2m_data_t *d) {
    if (d == nullptr) {
        VALUE_LOG("Passed NULL Arguments\n");
        return;
    }
    const size_t n = text != nullptr ? strlen(text) : 0;
    d->type = LWM2M_TYPE_STRING;
    d->value.buffer.length = 0;
    d->value.buffer.data = nullptr;
    if (n == 0) return;
    auto *copy = static_cast<uint8_t *>(lwm2m_malloc(n));
    if (copy == nullptr) {
        // Sets a failed copy apart from an empty or null text, which stays a valid string of
        // length 0.
        d->type = LWM2M_TYPE_UNDEFINED;
        return;
    }
    memcpy(copy, text, n);
    d->value.buffer.data = copy;
    d->value.buffer.length = n;
}

// Copies the bytes but leaves the type alone. The caller has to set a string or opaque type, since
// ext_data_free releases the buffer only for those.
extern "C" int ext_data_encode_buffer(lwm2m_data_t *d, const uint8_t *bytes, uint32_t length) {
    if (d == nullptr || bytes == nullptr || length == 0) {
        VALUE_LOG(" Passed  Argument is NULL");
        return 0;
    }
    auto *copy = static_cast<uint8_t *>(lwm2m_malloc(length));
    if (copy == nullptr) return 0;
    memcpy(copy, bytes, length);
    d->value.buffer.data = copy;
    d->value.buffer.length = length;
    return 1;
}

extern "C" void ext_data_encode_int(int64_t value, lwm2m_data_t *d) {
    if (d == nullptr) {
        VALUE_LOG(" Passed  Argument is NULL");
        return;
    }
    d->type = LWM2M_TYPE_INTEGER;
    d->value.integer = value;
}

extern "C" void ext_data_encode_float(double value, lwm2m_data_t *d) {
    if (d == nullptr) {
        VALUE_LOG("Passed  Argument is NULL");
        return;
    }
    VALUE_LOG("value: %d", int(value));
    d->type = LWM2M_TYPE_FLOAT;
    d->value.real = value;
}

extern "C" void ext_data_encode_bool(bool value, lwm2m_data_t *d) {
    if (d == nullptr) {
        VALUE_LOG(" Passed  Argument is NULL");
        return;
    }
    d->type = LWM2M_TYPE_BOOLEAN;
    d->value.boolean = value;
}

extern "C" void ext_data_include(lwm2m_data_t *children, uint32_t count, lwm2m_data_t *d) {
    if (d == nullptr || children == nullptr) {
        VALUE_LOG(" Passed  Argument is NULL");
        return;
    }
    if (count == 0) return;
    // Only the first child is examined, so the children must be of one kind. Object instances make
    // the parent an object, and the other accepted types make it an object instance. The range
    // test depends on the numeric order of the type constants.
    const uint8_t first = children[0].type;
    if (first < LWM2M_TYPE_OBJECT_INSTANCE || first > LWM2M_TYPE_OBJECT_LINK) return;
    d->type = first == LWM2M_TYPE_OBJECT_INSTANCE ? LWM2M_TYPE_OBJECT : LWM2M_TYPE_OBJECT_INSTANCE;
    d->value.children.count = count;
    // The array is linked, not copied: from here it is freed along with d. After the early returns
    // above it still belongs to the caller.
    d->value.children.array = children;
}

extern "C" void ext_data_encode_instances(lwm2m_data_t *children, uint32_t count, lwm2m_data_t *d) {
    ext_data_include(children, count, d);
    // ext_data_include reports no result, so the linked pointer serves as the sign of success
    // before its choice of type is replaced.
    if (d != nullptr && children != nullptr && d->value.children.array == children) d->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
}
