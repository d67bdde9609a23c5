// Value records read as numbers, booleans and object links, and payloads
// of every content format into records and back.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_json.h"
#include "lwm2m_link.h"
#include "lwm2m_log.h"
#include "lwm2m_tlv.h"
#include "lwm2m_uri.h"
#include "lwm2m_utils.h"

namespace {

// Translates between value records and other forms in both directions. The decode calls read one
// record as an integer, float, boolean or object link, accepting text and opaque bytes beside the
// native type, and return 1 on success and 0 otherwise. lwm2m_data_parse turns a payload into a
// new array of records, and lwm2m_data_serialize turns records into a new buffer; both return a
// count or length that is 0 on failure, and the caller frees what they hand out. The content
// format picks the branch, with TLV, JSON and link payloads passed to their own coders.
bool is_container(const lwm2m_data_t &d) {
    return d.type == LWM2M_TYPE_OBJECT || d.type == LWM2M_TYPE_OBJECT_INSTANCE ||
           d.type == LWM2M_TYPE_MULTIPLE_RESOURCE;
}

// A decimal id of 0..65535, digits only.
bool read_id(const uint8_t *p, size_t n, uint16_t *id) {
    if (n == 0) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + uint32_t(p[i] - '0');
        // Checked after each digit, so v cannot overflow 32 bits however long the input is. For
        // "65536" the last digit makes 65536 and the id is refused. The output is written only on
        // success.
        if (v > 0xFFFF) return false;
    }
    *id = uint16_t(v);
    return true;
}

// A single byte or digit 0 or 1.
int zero_or_one(uint8_t c, uint8_t *value) {
    if (c == 0 || c == '0') {
        *value = 0;
        return 1;
    }
    if (c == 1 || c == '1') {
        *value = 1;
        return 1;
    }
    return 0;
}

// The text form of one record in a new buffer.
int text_form(const lwm2m_data_t &d, uint8_t **buffer) {
    // Returns the length of the text, which has no terminating zero. A result of 0 covers both an
    // empty value and a failure.
    switch (d.type) {
    case LWM2M_TYPE_STRING: {
        if (d.value.buffer.length == 0) return 0;
        auto *copy = static_cast<uint8_t *>(lwm2m_malloc(d.value.buffer.length));
        if (copy == nullptr) return 0;
        std::memcpy(copy, d.value.buffer.data, d.value.buffer.length);
        *buffer = copy;
        return int(d.value.buffer.length);
    }
    case LWM2M_TYPE_OPAQUE: {
        const size_t need = utils_base64EncodedLength(d.value.buffer.length);
        if (need == 0) return 0;
        auto *out = static_cast<uint8_t *>(lwm2m_malloc(need));
        if (out == nullptr) return 0;
        const size_t n = utils_base64Encode(d.value.buffer.data, d.value.buffer.length, out, need);
        // The buffer is handed out only after the encoding worked, so the caller has nothing to
        // free when it failed.
        if (n == 0) {
            lwm2m_free(out);
            return 0;
        }
        *buffer = out;
        return int(n);
    }
    case LWM2M_TYPE_INTEGER:
        return int(utils_int64ToPlainText(d.value.integer, buffer));
    case LWM2M_TYPE_FLOAT:
        return int(utils_float64ToPlainText(d.value.real, buffer));
    case LWM2M_TYPE_BOOLEAN:
        return int(utils_boolToPlainText(d.value.boolean, buffer));
    case LWM2M_TYPE_OBJECT_LINK: {
        // Room for the longest link, "65535:65535", which is 11 characters and the terminator. A
        // link of 0x00030001 gives "3:1", and only those 3 characters are copied.
        char t[12];
        const int n = std::snprintf(t, sizeof t, "%u:%u", unsigned(d.value.objlink >> 16),
                                    unsigned(d.value.objlink & 0xFFFFu));
        auto *out = static_cast<uint8_t *>(lwm2m_malloc(size_t(n)));
        if (out == nullptr) return 0;
        std::memcpy(out, t, size_t(n));
        *buffer = out;
        return n;
    }
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

int lwm2m_data_decode_int(const lwm2m_data_t *d, int64_t *value) {
    if (d == nullptr || value == nullptr) return 0;
    switch (d->type) {
    case LWM2M_TYPE_STRING:
        return utils_textToInt64(d->value.buffer.data, d->value.buffer.length, value);
    case LWM2M_TYPE_OPAQUE:
        // Counts as read only when the converter used all the bytes, so a length it does not take
        // fails. The test for a nonzero length keeps an empty value, where 0 equals 0, from
        // passing as a number.
        return utils_opaqueToInt(d->value.buffer.data, d->value.buffer.length, value) == d->value.buffer.length &&
                       d->value.buffer.length != 0
                   ? 1
                   : 0;
    case LWM2M_TYPE_INTEGER:
        *value = d->value.integer;
        return 1;
    default:
        return 0;
    }
}

int lwm2m_data_decode_float(const lwm2m_data_t *d, double *value) {
    if (d == nullptr || value == nullptr) return 0;
    switch (d->type) {
    case LWM2M_TYPE_STRING:
        return utils_textToFloat64(d->value.buffer.data, d->value.buffer.length, value);
    case LWM2M_TYPE_OPAQUE:
        return utils_opaqueToFloat(d->value.buffer.data, d->value.buffer.length, value) != 0 ? 1 : 0;
    // Integers beyond 2 to the power of 53 may be rounded here, since a double cannot hold all of
    // them.
    case LWM2M_TYPE_INTEGER:
        *value = double(d->value.integer);
        return 1;
    case LWM2M_TYPE_FLOAT:
        *value = d->value.real;
        return 1;
    default:
        return 0;
    }
}

int lwm2m_data_decode_bool(const lwm2m_data_t *d, uint8_t *value) {
    if (d == nullptr || value == nullptr) return 0;
    // These two are meaningful only in the string and opaque cases, since other types keep a
    // different value in the same place.
    const uint8_t *p = d->value.buffer.data;
    const size_t n = d->value.buffer.length;
    switch (d->type) {
    case LWM2M_TYPE_STRING:
        if (n == 1) return zero_or_one(p[0], value);
        // An empty text is the beginning of "true" over its length.
        if (n == 0) {
            *value = 1;
            return 1;
        }
        // The comparison covers only the length given and ignores case, so "TR" reads as true and
        // "fals" as false. A single letter never gets here, because one character was already
        // settled as a digit.
        if (n <= 4 && strncasecmp(reinterpret_cast<const char *>(p), "true", n) == 0) {
            *value = 1;
            return 1;
        }
        if (n <= 5 && strncasecmp(reinterpret_cast<const char *>(p), "false", n) == 0) {
            *value = 0;
            return 1;
        }
        return 0;
    case LWM2M_TYPE_OPAQUE:
        return n == 1 ? zero_or_one(p[0], value) : 0;
    case LWM2M_TYPE_BOOLEAN:
        *value = d->value.boolean;
        return 1;
    default:
        return 0;
    }
}

int lwm2m_data_decode_objlink(const lwm2m_data_t *d, uint32_t *link) {
    if (d == nullptr || link == nullptr) return 0;
    switch (d->type) {
    case LWM2M_TYPE_STRING: {
        const uint8_t *p = d->value.buffer.data;
        const size_t n = d->value.buffer.length;
        // The longest valid text, "65535:65535", has 11 characters.
        if (p == nullptr || n > 11) return 0;
        const auto *colon = static_cast<const uint8_t *>(std::memchr(p, ':', n));
        if (colon == nullptr) return 0;
        uint16_t object_id = 0, instance_id = 0;
        // The colon splits the text into two ids. In "3:1" left is 1 and 3 - 1 - 1 leaves 1
        // character for the instance, which gives 0x00030001. A second colon fails in read_id
        // because it is not a digit.
        const size_t left = size_t(colon - p);
        if (!read_id(p, left, &object_id) || !read_id(colon + 1, n - left - 1, &instance_id)) return 0;
        *link = uint32_t(object_id) << 16 | instance_id;
        return 1;
    }
    case LWM2M_TYPE_OPAQUE: {
        int64_t v = 0;
        const size_t n = d->value.buffer.length;
        if (n == 0 || utils_opaqueToInt(d->value.buffer.data, n, &v) != n) return 0;
        // The bytes are the link's own; shorter forms are not sign-extended.
        if (n < 8) v &= int64_t((uint64_t(1) << (8 * n)) - 1);
        // After the mask only a full eight-byte value can still be negative. Longer forms are
        // accepted as long as the value fits in 32 bits, so the two bytes FF FE give 65534.
        if (v < 0 || v > int64_t(UINT32_MAX)) return 0;
        *link = uint32_t(v);
        return 1;
    }
    case LWM2M_TYPE_OBJECT_LINK:
        *link = d->value.objlink;
        return 1;
    default:
        return 0;
    }
}

int lwm2m_data_parse(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, lwm2m_media_type format,
                     lwm2m_data_t **records) {
    // The output is set to null before anything else can fail, so a caller may free it after a
    // result of 0.
    if (uri == nullptr || records == nullptr) return 0;
    *records = nullptr;
    switch (format) {
    case LWM2M_CONTENT_TEXT:
    case LWM2M_CONTENT_OPAQUE: {
        // Text and opaque payloads carry no ids of their own. The URI has to name the resource,
        // and its id becomes the id of the one record.
        if (!(uri->flag & LWM2M_URI_HAS_RESOURCE)) return 0;
        // A null buffer is accepted with length 0, which makes an empty value.
        if (buffer == nullptr && length > 0) return 0;
        lwm2m_data_t *d = lwm2m_data_new(1);
        if (d == nullptr) return 0;
        d->id = uri->resourceId;
        if (format == LWM2M_CONTENT_TEXT)
            lwm2m_data_encode_counted_string(reinterpret_cast<const char *>(buffer), length, d);
        else
            lwm2m_data_encode_opaque(buffer, length, d);
        // The encoder leaves the type undefined when it could not copy the bytes, so the record is
        // dropped instead of passing for an empty value.
        if (d->type == LWM2M_TYPE_UNDEFINED) {
            lwm2m_data_free(1, d);
            return 0;
        }
        *records = d;
        return 1;
    }
    case LWM2M_CONTENT_TLV: {
        if (buffer == nullptr) return 0;
        const int n = tlv_parse(buffer, length, records);
        return n > 0 ? n : 0;
    }
    case LWM2M_CONTENT_JSON: {
        if (buffer == nullptr) return 0;
        const int n = json_parse(uri, buffer, length, records);
        if (n > 0) return n;
        lwm2m_data_free(n, *records);
        *records = nullptr;
        return 0;
    }
    default:
        return 0;
    }
}

int lwm2m_data_serialize(const lwm2m_uri_t *uri, int count, const lwm2m_data_t *records, lwm2m_media_type *format,
                         uint8_t **buffer) {
    if (uri == nullptr || records == nullptr || format == nullptr || buffer == nullptr) return 0;
    *buffer = nullptr;
    if (*format == LWM2M_CONTENT_TEXT || *format == LWM2M_CONTENT_OPAQUE) {
        // A plain format can hold just one simple value, so anything else is switched to JSON and
        // the caller learns of it through format. The count is tested first, which keeps
        // records[0] from being read in an empty array.
        if (count != 1 || !(uri->flag & LWM2M_URI_HAS_RESOURCE) || is_container(records[0]))
            *format = LWM2M_CONTENT_JSON;
    }
    // The format is left at opaque on this failure. The Observe branch of a GET looks at it to
    // answer "not acceptable" instead of an internal error.
    if (*format == LWM2M_CONTENT_OPAQUE && records[0].type != LWM2M_TYPE_OPAQUE) {
        LWM2M_LOG_ERROR("Opaque format reserved for opaque resources.");
        return 0;
    }
    switch (*format) {
    case LWM2M_CONTENT_TEXT:
        return text_form(records[0], buffer);
    case LWM2M_CONTENT_LINK: {
        const int n = lwm2m_discover_serialize(lwm2m_client_app()->context, uri, count, records, buffer);
        if (n > 0) return n;
        lwm2m_free(*buffer);
        *buffer = nullptr;
        return 0;
    }
    case LWM2M_CONTENT_OPAQUE: {
        const uint32_t n = records[0].value.buffer.length;
        if (n == 0) return 0;
        auto *copy = static_cast<uint8_t *>(lwm2m_malloc(n));
        if (copy == nullptr) return 0;
        std::memcpy(copy, records[0].value.buffer.data, n);
        *buffer = copy;
        return int(n);
    }
    case LWM2M_CONTENT_TLV: {
        // The text itself is not used further. The conversion serves as a check, and a URI that
        // cannot be written as text gives no TLV.
        uint8_t text[LWM2M_LINK_MAX_URI];
        uint8_t depth = 0;
        if (uri_toString(uri, text, sizeof text, &depth) < 0) return 0;
        return tlv_serialize((uri->flag & LWM2M_URI_HAS_RES_INSTANCE) != 0, count, records, buffer);
    }
    case LWM2M_CONTENT_JSON:
        return json_serialize(uri, count, records, buffer);
    default:
        return 0;
    }
}

}  // extern "C"
