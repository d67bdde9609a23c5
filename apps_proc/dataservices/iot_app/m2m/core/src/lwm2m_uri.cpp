// LwM2M URIs: request paths, text paths and their printed form.
#include <cstring>

#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_uri.h"
#include "lwm2m_uri_internal.h"
#include "lwm2m_utils.h"

namespace {

// The whole unsigned 16-bit range, so any value that passes this bound can be cast to uint16_t
// without loss.
constexpr int32_t kMaxId = 65535;
constexpr int32_t kMaxRequestId = 65534;   // 65535 means "none" on the wire side

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The lengths are compared first, which keeps memcmp inside the segment and refuses partial
// matches: neither "r" nor "rdx" equals "rd".
bool seg_is(const coap_multi_option *s, const char *text) {
    const size_t n = std::strlen(text);
    return s->len == n && std::memcmp(s->value, text, n) == 0;
}

// A request segment as an id 0..65534, or -1.
int32_t request_id(const coap_multi_option *s) {
    // prv_parseNumber returns 0 when there is nothing to read, so without this test an empty
    // segment would pass as id 0.
    if (s->len == 0) return -1;
    const int32_t v = uri_getNumber(s->value, s->len);
    return v < 0 || v > kMaxRequestId ? -1 : v;
}

}  // namespace

// With *position already at length the result is 0, not -1, so callers must rule out missing text
// themselves. On failure *position keeps its old value.
int32_t prv_parseNumber(const uint8_t *text, size_t length, size_t *position) {
    size_t i = *position;
    if (i < length && text[i] == '/') return -1;
    int32_t value = 0;
    for (; i < length && text[i] != '/'; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        // Past the largest id the segment is invalid, however long it goes
        // on: accumulating further would wrap.
        value = value * 10 + (text[i] - '0');
        // Checked after every digit: 65535 passes, while 65536 is refused at its last digit.
        if (value > kMaxId) return -1;
    }
    *position = i;
    return value;
}

extern "C" {

int32_t uri_getNumber(const uint8_t *bytes, size_t length) {
    if (bytes == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return -1;
    }
    size_t pos = 0;
    return prv_parseNumber(bytes, length, &pos);
}

// Walks the segment list once, setting a flag for each level found; "3", "0", "1" sets the object,
// instance and resource flags. The result comes from lwm2m_calloc, so unset levels read 0, and the
// caller must release it. Null means a malformed path or no memory.
lwm2m_uri_t *uri_decode(const char *alt_path, const coap_multi_option *path) {
    auto *uri = static_cast<lwm2m_uri_t *>(lwm2m_calloc(1, sizeof(lwm2m_uri_t)));
    if (uri == nullptr) return nullptr;
    const coap_multi_option *s = path;
    int32_t v;

    // The reserved names are tried before the alternate path, so "rd" and "bs" are recognised
    // without its prefix.
    if (s != nullptr && seg_is(s, "rd")) {
        uri->flag |= LWM2M_URI_KIND_REGISTRATION;
        s = s->next;
        if (s == nullptr) return uri;
    } else if (s != nullptr && seg_is(s, "bs")) {
        uri->flag |= LWM2M_URI_KIND_BOOTSTRAP;
        if (s->next != nullptr) goto error;
        return uri;
    }

    if ((uri->flag & LWM2M_URI_KIND_REGISTRATION) == 0) {
        if (alt_path != nullptr) {
            // The segment names the whole alternate path: "lw" is not "/lwm2m".
            const char *name = alt_path[0] == '/' ? alt_path + 1 : alt_path;
            // A path outside the alternate path is turned away without the error log that the
            // other malformed paths get.
            if (s == nullptr || !seg_is(s, name)) {
                lwm2m_free(uri);
                return nullptr;
            }
            s = s->next;
        }
        if (s == nullptr || s->len == 0) {
            uri->flag |= LWM2M_URI_KIND_ROOT;
            return uri;
        }
    }

    // Object.
    if ((v = request_id(s)) < 0) goto error;
    uri->objectId = uint16_t(v);
    uri->flag |= LWM2M_URI_HAS_OBJECT;
    s = s->next;
    // For a registration the single id after "rd" is kept in objectId, and no further segment is
    // allowed.
    if (uri->flag & LWM2M_URI_KIND_REGISTRATION) {
        if (s != nullptr) goto error;
        return uri;
    }

    // Object instance; an empty segment is skipped.
    if (s == nullptr) return uri;
    if (s->len != 0) {
        if ((v = request_id(s)) < 0) goto error;
        uri->instanceId = uint16_t(v);
        uri->flag |= LWM2M_URI_HAS_INSTANCE;
    }
    s = s->next;

    // Resource, only below an instance.
    if (s == nullptr) return uri;
    if (s->len != 0) {
        // An instance skipped as empty left its flag clear, so "3", "", "1" fails here while "3",
        // "" still means object 3.
        if ((uri->flag & LWM2M_URI_HAS_INSTANCE) == 0) goto error;
        if ((v = request_id(s)) < 0) goto error;
        uri->resourceId = uint16_t(v);
        uri->flag |= LWM2M_URI_HAS_RESOURCE;
    }
    s = s->next;

    // Resource instance; an empty segment only at the end.
    if (s == nullptr) return uri;
    if (s->len == 0) {
        if (s->next != nullptr) goto error;
        return uri;
    }
    if ((uri->flag & LWM2M_URI_HAS_RESOURCE) == 0) goto error;
    if ((v = request_id(s)) < 0) goto error;
    uri->resourceInstanceId = uint16_t(v);
    uri->flag |= LWM2M_URI_HAS_RES_INSTANCE;
    // A fifth segment falls through into the error path below.
    if (s->next == nullptr) return uri;

error:
    LWM2M_LOG_ERROR("Exiting on error");
    lwm2m_free(uri);
    return nullptr;
}

// Returns the number of characters consumed, leading blanks included, or 0 on failure: "/3/0/1"
// gives 6. The ids and flags are filled in level by level, so after a failure *uri may hold the
// levels read before it.
size_t lwm2m_stringToUri(const char *text, size_t length, lwm2m_uri_t *uri) {
    if (text == nullptr || length == 0 || uri == nullptr) return 0;
    std::memset(uri, 0, sizeof *uri);
    const auto *t = reinterpret_cast<const uint8_t *>(text);
    size_t pos = 0;
    while (pos < length && is_space(text[pos])) pos++;
    // Refuses a lone "/" and also guards the read of text[pos] when the text was all blanks.
    if (pos + 1 >= length || text[pos] != '/') return 0;
    pos++;

    // Each level: its presence bit, its largest id and where it goes.
    struct Level {
        uint32_t bit;
        int32_t max;
        uint16_t *id;
    };
    // In path order, since the loop below takes one number per row. Only the instance row excludes
    // 65535.
    const Level levels[] = {
        {LWM2M_URI_HAS_OBJECT, kMaxId, &uri->objectId},
        {LWM2M_URI_HAS_INSTANCE, kMaxRequestId, &uri->instanceId},
        {LWM2M_URI_HAS_RESOURCE, kMaxId, &uri->resourceId},
        {LWM2M_URI_HAS_RES_INSTANCE, kMaxId, &uri->resourceInstanceId},
    };
    for (size_t l = 0; l < 4; l++) {
        const int32_t v = prv_parseNumber(t, length, &pos);
        if (v < 0 || v > levels[l].max) return 0;
        *levels[l].id = uint16_t(v);
        uri->flag |= levels[l].bit;
        // Leaves before the separator is skipped, so "/1/2/3/4/" still has its last "/" unread and
        // is refused below.
        if (l == 3) break;
        if (pos < length) pos++;   // the "/" that ended the number
        // A trailing "/" is accepted at the upper levels: "/3/" ends here just as "/3" does.
        if (pos == length) return pos;
    }
    // Nothing may follow the resource instance.
    return pos == length ? pos : 0;
}

// Prints down to the resource and closes with "/": object 3, instance 0 gives "/3/0/", returns 5
// and sets the depth to 2. There is no terminator. A null uri, or one without an object, prints
// "/". *depth is written only on success.
int uri_toString(const lwm2m_uri_t *uri, uint8_t *buffer, size_t length, uint8_t *depth) {
    if (buffer == nullptr || length < 1) return -1;
    buffer[0] = '/';
    size_t n = 1;
    uint8_t d = LWM2M_URI_DEPTH_NONE;
    if (uri != nullptr && (uri->flag & LWM2M_URI_HAS_OBJECT)) {
        const uint32_t bits[] = {LWM2M_URI_HAS_OBJECT, LWM2M_URI_HAS_INSTANCE, LWM2M_URI_HAS_RESOURCE};
        const uint16_t ids[] = {uri->objectId, uri->instanceId, uri->resourceId};
        for (size_t l = 0; l < 3 && (uri->flag & bits[l]); l++) {
            if (l > 0) {
                if (n >= length) return -1;
                buffer[n++] = '/';
            }
            const size_t w = utils_intToText(ids[l], buffer + n, length - n);
            n += w;
            // Keeps room for the closing "/" with a byte to spare: "/3/" is 3 bytes long but needs
            // a buffer of 4.
            if (w == 0 || n >= length - 1) return -1;
            d = uint8_t(l + 1);
        }
        buffer[n++] = '/';
    }
    if (depth != nullptr) *depth = d;
    return int(n);
}

}  // extern "C"
