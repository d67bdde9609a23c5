// Value records as a JSON answer: the base name, then one entry per value
// with its path below the base.
#include <cstring>

#include "lwm2m_json.h"
#include "lwm2m_json_internal.h"
#include "lwm2m_log.h"
#include "lwm2m_text_buffer.h"
#include "lwm2m_utils.h"

using lwm2m_json::kMaxBase;
using lwm2m_json::kMaxPath;

namespace {

// The answer is built in a fixed buffer of the largest size and copied out.
using Writer = lwm2m_text::TextBuffer<LWM2M_JSON_MAX_OUTPUT>;

// A JSON string's inside: quote, backslash and control characters escaped,
// so no stored text can end the string or add entries.
bool put_escaped(Writer &w, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const uint8_t ch = p[i];
        bool ok;
        if (ch == '"' || ch == '\\') {
            const char esc[2] = {'\\', char(ch)};
            ok = w.put(esc, 2);
        } else if (ch < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            const char esc[6] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 15]};
            ok = w.put(esc, 6);
        } else {
            ok = w.put(&ch, 1);
        }
        if (!ok) return false;
    }
    return true;
}

struct Path {
    char text[kMaxPath + 1];
    size_t len = 0;
    // Appends the id, and "/" when asked; false past the limit.
    bool add(uint16_t id, bool slash, size_t limit = kMaxPath) {
        uint8_t t[8];
        const size_t n = utils_intToText(id, t, sizeof t);
        if (len + n + (slash ? 1 : 0) > limit) return false;
        std::memcpy(text + len, t, n);
        len += n;
        if (slash) text[len++] = '/';
        return true;
    }
};

bool is_container(uint8_t type) {
    return type == LWM2M_TYPE_OBJECT || type == LWM2M_TYPE_OBJECT_INSTANCE || type == LWM2M_TYPE_MULTIPLE_RESOURCE;
}

bool value_part(Writer &w, const lwm2m_data_t &d) {
    switch (d.type) {
    case LWM2M_TYPE_STRING:
        return w.put("\"sv\":\"") && put_escaped(w, d.value.buffer.data, d.value.buffer.length) && w.put("\"");
    case LWM2M_TYPE_OPAQUE:
        return w.put("\"sv\":\"") && w.put_base64(d.value.buffer.data, d.value.buffer.length) && w.put("\"");
    case LWM2M_TYPE_INTEGER:
        return w.put("\"v\":") && w.put_int(d.value.integer);
    case LWM2M_TYPE_FLOAT:
        return w.put("\"v\":") && w.put_float(d.value.real);
    case LWM2M_TYPE_BOOLEAN:
        return w.put(d.value.boolean ? "\"bv\":true" : "\"bv\":false");
    case LWM2M_TYPE_OBJECT_LINK:
        return w.put("\"ov\":\"") && w.put_int(d.value.objlink >> 16) && w.put(":") &&
               w.put_int(d.value.objlink & 0xFFFF) && w.put("\"");
    default:
        return false;
    }
}

// One entry per value below the records, containers adding their id to
// the path; false on a record that cannot be written or no room.
bool entries(Writer &w, const Path &prefix, int count, const lwm2m_data_t *records) {
    for (int i = 0; i < count; i++) {
        const lwm2m_data_t &d = records[i];
        Path p = prefix;
        if (is_container(d.type)) {
            if (!p.add(d.id, true)) return false;
            if (!entries(w, p, int(d.value.children.count), d.value.children.array)) return false;
            continue;
        }
        if (!p.add(d.id, false)) return false;
        if (!(w.put("{\"n\":\"") && w.put(p.text, p.len) && w.put("\",") && value_part(w, d) && w.put("},")))
            return false;
    }
    return true;
}

// Steps into the record with this id when every record is of this type
// (false when none has it); leaves a list of other records as it is.
bool descend(int &count, const lwm2m_data_t *&records, uint8_t type, uint16_t id) {
    bool all = true;
    for (int i = 0; i < count; i++) all = all && records[i].type == type;
    if (!all) return true;   // not at this level: the records stay
    for (int i = 0; i < count; i++) {
        if (records[i].id == id) {
            count = int(records[i].value.children.count);
            records = records[i].value.children.array;
            return true;
        }
    }
    return false;
}

}  // namespace

// Also known as lwm2m_json_serialize.
extern "C" int json_serialize(const lwm2m_uri_t *uri, int count, const lwm2m_data_t *records, uint8_t **buffer) {
    if (buffer == nullptr) return 0;
    *buffer = nullptr;
    if (count <= 0 || records == nullptr) return 0;

    // Objects, instances or neither; never a mix.
    int objects = 0, instances = 0;
    for (int i = 0; i < count; i++) {
        objects += records[i].type == LWM2M_TYPE_OBJECT;
        instances += records[i].type == LWM2M_TYPE_OBJECT_INSTANCE;
    }
    if ((objects != 0 && objects != count) || (instances != 0 && instances != count)) return 0;

    // Follow the records down to the URI's level.
    if (uri != nullptr) {
        if ((uri->flag & LWM2M_URI_HAS_OBJECT) && !descend(count, records, LWM2M_TYPE_OBJECT, uri->objectId)) return 0;
        if ((uri->flag & LWM2M_URI_HAS_INSTANCE) &&
            !descend(count, records, LWM2M_TYPE_OBJECT_INSTANCE, uri->instanceId))
            return 0;
        if ((uri->flag & LWM2M_URI_HAS_RESOURCE) && count == 1 && records[0].type == LWM2M_TYPE_MULTIPLE_RESOURCE &&
            records[0].id == uri->resourceId) {
            count = int(records[0].value.children.count);
            records = records[0].value.children.array;
        }
    }

    Path base;
    uint8_t printed[kMaxPath + 1];
    const int n = uri_toString(uri, printed, sizeof printed, nullptr);
    if (n < 0 || size_t(n) > kMaxBase) return 0;
    std::memcpy(base.text, printed, size_t(n));
    base.len = size_t(n);
    // A lone container adds its id to the base.
    while (count == 1 && is_container(records[0].type)) {
        if (!base.add(records[0].id, true, kMaxBase)) return 0;
        count = int(records[0].value.children.count);
        records = records[0].value.children.array;
    }
    if (count <= 0) return 0;

    Writer w;
    bool ok = base.len > 1 ? w.put("{\"bn\":\"") && w.put(base.text, base.len) && w.put("\",\"e\":[")
                           : w.put("{\"e\":[");
    ok = ok && entries(w, Path{}, count, records);
    // The last entry's comma becomes the closing "]}".
    if (!ok || w.length() == 0 || w.data()[w.length() - 1] != ',' || !w.put("}")) return 0;
    w.data()[w.length() - 2] = ']';
    auto *out = static_cast<uint8_t *>(lwm2m_malloc(w.length()));
    if (out == nullptr) return 0;
    std::memcpy(out, w.data(), w.length());
    *buffer = out;
    return int(w.length());
}
