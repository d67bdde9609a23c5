// Write-Attributes queries and link-format Discover answers.
#include <cstring>

#include "lwm2m_app.h"
#include "lwm2m_link.h"
#include "lwm2m_log.h"
#include "lwm2m_observe.h"
#include "lwm2m_text_buffer.h"
#include "lwm2m_utils.h"

namespace {

// The objects whose attributes observation keeps; an application keeps
// those of the others.
bool is_standard_object(uint16_t id) {
    // Ids 0 to 7, 9 to 11, 15 and 3353 go to observation's store. 8 or 12, for instance, goes to
    // the application's lookup in prv_findAttributes.
    return id <= 7 || (id >= 9 && id <= 11) || id == 15 || id == 3353;
}

// A prefix test only: value_at is the offset just past the name, and the caller must still check
// that the query ends there or goes on with "=". On a mismatch value_at keeps its old value.
bool starts(const coap_multi_option &q, const char *name, size_t &value_at) {
    const size_t n = std::strlen(name);
    if (q.len < n || std::memcmp(q.value, name, n) != 0) return false;
    value_at = n;
    return true;
}

// A period: decimal digits within 32 bits.
bool read_period(const uint8_t *p, size_t n, uint32_t &out) {
    // The parse is 64 bits wide so that a number above 32 bits is seen and refused instead of
    // wrapping: 4294967295 passes, 4294967296 does not. The sign is tested on the text because
    // "-0" would parse to an acceptable 0. out is written only on success.
    int64_t v = 0;
    if (n == 0 || p[0] == '-' || !utils_textToInt64(p, n, &v) || v > int64_t(UINT32_MAX)) return false;
    out = uint32_t(v);
    return true;
}

// The answer under construction: links are appended while they fit;
// writing stops one short of the buffer, as the answer's limit says.
using LinkWriter = lwm2m_text::TextBuffer<LWM2M_LINK_MAX_OUTPUT, LWM2M_LINK_MAX_OUTPUT - 1>;

// The attributes of uri (or the fallback), as ";pmin=..;pmax=.." after the
// link. false when they do not fit.
bool put_attributes(LinkWriter &w, lwm2m_context_t *context, const lwm2m_uri_t &uri,
                    const lwm2m_attributes_t *fallback) {
    // uri's own attributes come first in the array, so each period is taken from there if set and
    // from the fallback otherwise. With pmin=10 of its own and a fallback of pmin=5 and pmax=60,
    // the link gets ";pmin=10;pmax=60".
    const lwm2m_attributes_t *own = prv_findAttributes(context, &uri);
    const lwm2m_attributes_t *from_own_or_fallback[2] = {own, fallback};
    struct Period {
        uint8_t bit;
        const char *text;
        uint32_t lwm2m_attributes_t::*field;
    };
    const Period periods[] = {{LWM2M_ATTR_FLAG_MIN_PERIOD, ";pmin=", &lwm2m_attributes_t::min_period},
                              {LWM2M_ATTR_FLAG_MAX_PERIOD, ";pmax=", &lwm2m_attributes_t::max_period}};
    for (const Period &p : periods) {
        for (const lwm2m_attributes_t *a : from_own_or_fallback) {
            if (a == nullptr || !(a->set_bits & p.bit)) continue;
            if (!w.put(p.text) || !w.put_int(a->*p.field)) return false;
            // Stops at the first source that has the period, so it is written once at most.
            break;
        }
    }
    // From here on only own is read. Thresholds are not inherited, even if the fallback has their
    // bits set.
    if (own == nullptr) return true;
    struct Threshold {
        uint8_t bit;
        const char *text;
        double lwm2m_attributes_t::*field;
    };
    const Threshold thresholds[] = {{LWM2M_ATTR_FLAG_GREATER_THAN, ";gt=", &lwm2m_attributes_t::greater_than},
                                    {LWM2M_ATTR_FLAG_LESS_THAN, ";lt=", &lwm2m_attributes_t::less_than},
                                    {LWM2M_ATTR_FLAG_STEP, ";st=", &lwm2m_attributes_t::step}};
    for (const Threshold &t : thresholds)
        if ((own->set_bits & t.bit) && !(w.put(t.text) && w.put_float(own->*t.field))) return false;
    return true;
}

// "<" + the printed parent (with its trailing "/") + id + ">".
bool put_link(LinkWriter &w, const uint8_t *parent, size_t parent_len, uint16_t id) {
    uint8_t t[8];
    const size_t n = utils_intToText(id, t, sizeof t);
    // Checked before anything is written, so an overlong path leaves no half link in the writer.
    if (parent_len + n > LWM2M_LINK_MAX_URI) return false;
    return w.put("<") && w.put(parent, parent_len) && w.put(t, n) && w.put(">");
}

// Adds the next missing level below parent: an instance id if parent has none, otherwise a
// resource id. Parent /3 with id 0 gives /3/0, and parent /3/0 with id 1 gives /3/0/1.
lwm2m_uri_t child_uri(const lwm2m_uri_t &parent, uint16_t id) {
    lwm2m_uri_t u = parent;
    if (!(u.flag & LWM2M_URI_HAS_INSTANCE)) {
        u.flag |= LWM2M_URI_HAS_INSTANCE;
        u.instanceId = id;
    } else {
        u.flag |= LWM2M_URI_HAS_RESOURCE;
        u.resourceId = id;
    }
    return u;
}

// One record's link (an instance with its resources); false when it does
// not fit. Inside an instance listing resources carry neither dimension
// nor attributes.
bool put_record(LinkWriter &w, lwm2m_context_t *context, const lwm2m_data_t &d, const lwm2m_attributes_t *fallback,
                const lwm2m_uri_t &parent, const uint8_t *parent_text, size_t parent_len, bool in_listing) {
    if (!put_link(w, parent_text, parent_len, d.id)) return false;
    if (d.type == LWM2M_TYPE_OBJECT_INSTANCE) {
        // The instance's link ends here without attributes. Its resources follow as links of their
        // own, so instance 0 of object 3 with resource 1 gives "</3/0>,</3/0/1>,".
        if (!w.put(",")) return false;
        const lwm2m_uri_t inst = child_uri(parent, d.id);
        uint8_t text[LWM2M_LINK_MAX_URI + 1];
        // The children need the instance's path as their parent text, printed once here and shared
        // by all of them.
        const int n = uri_toString(&inst, text, sizeof text, nullptr);
        if (n < 0) return false;
        for (uint32_t i = 0; i < d.value.children.count; i++)
            if (!put_record(w, context, d.value.children.array[i], nullptr, inst, text, size_t(n), true)) return false;
        return true;
    }
    // Must come before the dimension and the attributes, which a listing leaves out. The comma is
    // still needed to part this link from the next.
    if (in_listing) return w.put(",");
    if (d.type == LWM2M_TYPE_MULTIPLE_RESOURCE && !(w.put(";dim=") && w.put_int(d.value.children.count)))
        return false;
    return put_attributes(w, context, child_uri(parent, d.id), fallback) && w.put(",");
}

// The writer's text without its final "," in a new buffer.
int finish(const LinkWriter &w, uint8_t **buffer) {
    // Every link is written with a comma after it, so just the last one has to go. Returns the
    // length, 0 with no buffer when nothing was written, or -1 when allocation fails. On success
    // the new buffer passes to the caller.
    size_t n = w.length();
    if (n > 0 && w.data()[n - 1] == ',') n--;
    if (n == 0) return 0;
    auto *out = static_cast<uint8_t *>(lwm2m_malloc(n));
    if (out == nullptr) return -1;
    std::memcpy(out, w.data(), n);
    *buffer = out;
    return int(n);
}

// "</object>" or "</object/instance>" with its own attributes.
bool put_head(LinkWriter &w, lwm2m_context_t *context, const lwm2m_uri_t &uri) {
    uint8_t text[LWM2M_LINK_MAX_URI + 1];
    // A result of 1 or less is an error or a bare "/", which would leave no path between the
    // brackets.
    const int n = uri_toString(&uri, text, sizeof text, nullptr);
    // The printed URI ends in "/", which the link leaves out.
    return n > 1 && w.put("<") && w.put(text, size_t(n) - 1) && w.put(">") &&
           put_attributes(w, context, uri, nullptr) && w.put(",");
}

}  // namespace

extern "C" {

// Walks the query options and sorts each into set_bits (name=value) or clear_bits (name alone):
// "pmin=10" and "gt" set the pmin bit with min_period 10 and clear the gt bit. An empty query
// succeeds with neither. On -1 the attributes may be partly filled and must not be used.
int prv_readAttributes(const coap_multi_option *query, lwm2m_attributes_t *attributes) {
    if (attributes == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return -1;
    }
    *attributes = lwm2m_attributes_t{};
    struct Name {
        const char *name;
        uint8_t bit;
    };
    static constexpr Name kNames[] = {{"pmin", LWM2M_ATTR_FLAG_MIN_PERIOD},  {"pmax", LWM2M_ATTR_FLAG_MAX_PERIOD},
                                      {"gt", LWM2M_ATTR_FLAG_GREATER_THAN}, {"lt", LWM2M_ATTR_FLAG_LESS_THAN},
                                      {"st", LWM2M_ATTR_FLAG_STEP}};
    for (const coap_multi_option *q = query; q != nullptr; q = q->next) {
        const Name *which = nullptr;
        size_t at = 0;
        // The name must be followed by the end of the option or by "=", so "pminx=1" matches
        // nothing and fails the whole query. On a match, at is the length of the name.
        for (const Name &n : kNames)
            if (starts(*q, n.name, at) && (q->len == at || q->value[at] == '=')) which = &n;
        if (which == nullptr) return -1;
        // Each attribute once, whether set or cleared.
        if ((attributes->set_bits | attributes->clear_bits) & which->bit) return -1;
        if (q->len == at) {
            attributes->clear_bits |= which->bit;
            continue;
        }
        // Skips the "=" as well. A name with "=" but no value is refused, since clearing is asked
        // for by the bare name.
        const uint8_t *v = q->value + at + 1;
        const size_t vn = q->len - at - 1;
        if (vn == 0) return -1;
        bool ok;
        switch (which->bit) {
        case LWM2M_ATTR_FLAG_MIN_PERIOD:
            ok = read_period(v, vn, attributes->min_period);
            break;
        case LWM2M_ATTR_FLAG_MAX_PERIOD:
            ok = read_period(v, vn, attributes->max_period);
            break;
        case LWM2M_ATTR_FLAG_GREATER_THAN:
            ok = utils_textToFloat64(v, vn, &attributes->greater_than) == 1;
            break;
        case LWM2M_ATTR_FLAG_LESS_THAN:
            ok = utils_textToFloat64(v, vn, &attributes->less_than) == 1;
            break;
        default:
            // A step may not be negative. The test for a leading '-' is needed besides the
            // comparison because "-0" compares equal to 0, and a NaN fails the comparison.
            ok = utils_textToFloat64(v, vn, &attributes->step) == 1 && attributes->step >= 0 && v[0] != '-';
            break;
        }
        if (!ok) return -1;
        // Set only after the value has parsed, so a bit in set_bits means that its field holds a
        // value from the query.
        attributes->set_bits |= which->bit;
    }
    return 0;
}

lwm2m_attributes_t *prv_findAttributes(lwm2m_context_t *context, const lwm2m_uri_t *uri) {
    if (uri == nullptr || !(uri->flag & LWM2M_URI_HAS_OBJECT)) return nullptr;
    // Returns the store's own record or null, not a copy made here, so changes through the pointer
    // reach what the lookup handed out.
    if (is_standard_object(uri->objectId)) return observe_findAttributes(context, uri);
    lwm2m_attributes_t *a = lwm2m_findByUri_extobj_attr(uri);
    if (a == nullptr) LWM2M_LOG_INFO("prv_findAttributes:NotFound");
    return a;
}

// For an object or instance URI the answer is the head link and then the records. For a resource
// URI there is no head, and the records are printed with inherited periods. Returns the length, 0
// for an empty answer, or -1 on bad arguments, failed allocation or a link that does not fit.
// *buffer stays null unless the length is positive.
int lwm2m_discover_serialize(lwm2m_context_t *context, const lwm2m_uri_t *uri, int count,
                             const lwm2m_data_t *records, uint8_t **buffer) {
    if (buffer == nullptr) return -1;
    *buffer = nullptr;
    if (uri == nullptr || !(uri->flag & LWM2M_URI_HAS_OBJECT) || count < 0 || (count > 0 && records == nullptr))
        return -1;
    LinkWriter w;
    // The URI the records hang below. For a resource it is cut back to its instance, because the
    // record adds the resource id itself.
    lwm2m_uri_t at = *uri;
    lwm2m_attributes_t merged{};
    const lwm2m_attributes_t *fallback = nullptr;
    if (uri->flag & LWM2M_URI_HAS_RESOURCE) {
        // A resource falls back on its instance's pmin and pmax, then its
        // object's; its thresholds are only its own.
        at.flag &= ~(LWM2M_URI_HAS_RESOURCE | LWM2M_URI_HAS_RES_INSTANCE);
        at.resourceId = 0;
        at.resourceInstanceId = 0;
        lwm2m_uri_t obj = at;
        obj.flag &= ~LWM2M_URI_HAS_INSTANCE;
        obj.instanceId = 0;
        const lwm2m_attributes_t *ia = prv_findAttributes(context, &at);
        const lwm2m_attributes_t *oa = prv_findAttributes(context, &obj);
        if (ia != nullptr && oa != nullptr) {
            // A period set in neither source still gets the object's field, but its bit stays
            // clear, so put_attributes ignores it. Instance pmin=10 with object pmin=5 and pmax=60
            // merges to 10 and 60.
            merged.set_bits = ia->set_bits | oa->set_bits;
            merged.min_period = (ia->set_bits & LWM2M_ATTR_FLAG_MIN_PERIOD) ? ia->min_period : oa->min_period;
            merged.max_period = (ia->set_bits & LWM2M_ATTR_FLAG_MAX_PERIOD) ? ia->max_period : oa->max_period;
            fallback = &merged;
        } else {
            // At most one of the two exists here, so nothing needs merging, and fallback may
            // remain null.
            fallback = ia != nullptr ? ia : oa;
        }
    } else if (!put_head(w, context, *uri)) {
        return -1;
    }
    uint8_t text[LWM2M_LINK_MAX_URI + 1];
    const int n = uri_toString(&at, text, sizeof text, nullptr);
    if (n < 0) return -1;
    // Without an instance in the URI the records are listed at object level, where resources are
    // bare links. With one, each resource shows its dimension and attributes.
    const bool in_listing = !(at.flag & LWM2M_URI_HAS_INSTANCE);
    for (int i = 0; i < count; i++)
        if (!put_record(w, context, records[i], fallback, at, text, size_t(n), in_listing)) return -1;
    return finish(w, buffer);
}

int lwm2m_object_discover_serialize(lwm2m_context_t *context, const lwm2m_uri_t *uri, uint8_t **buffer) {
    if (buffer == nullptr) return -1;
    *buffer = nullptr;
    if (uri == nullptr || !(uri->flag & LWM2M_URI_HAS_OBJECT)) return -1;
    // Keeps the object id alone, so a URI with an instance or resource still yields just the
    // object's link and attributes.
    lwm2m_uri_t obj{LWM2M_URI_HAS_OBJECT, uri->objectId, 0, 0, 0};
    LinkWriter w;
    if (!put_head(w, context, obj)) return -1;
    return finish(w, buffer);
}

}  // extern "C"
