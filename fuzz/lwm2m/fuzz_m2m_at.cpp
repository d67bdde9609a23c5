// Any bytes as what a host gives the "+M2M" commands (URIs, values,
// attribute texts, id-map lines) and as a payload a server writes, whose
// decoded tree goes through the "+M2MREQ" and value-line writers. What is
// accepted is consistent, lines stay within their sizes and nothing leaks.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_lwm2m_common.h"
#include "lwm2m_uri.h"
#include "m2m_at_internal.h"

using fuzz_lwm2m::check;
using namespace m2m_at;

namespace {

void writers(const uint8_t *data, size_t size, bool json) {
    lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 20000, 0, 0, 0};
    lwm2m_data_t *values = nullptr;
    const int n = lwm2m_data_parse(&uri, data, size, json ? LWM2M_CONTENT_JSON : LWM2M_CONTENT_TLV, &values);
    if (n <= 0 || values == nullptr) return;
    std::vector<std::string> lines;
    Uri u;
    u.flags = 3;
    u.obj = 20000;
    if (req_text_values({2, 1, json}, u, values, uint16_t(n), &lines)) {
        for (const auto &l : lines) check(l.size() <= 160);
    }
    // The same values as one instance's resources of a read.
    std::vector<zvapi_Net_LWM2M_Resource_Info_t> res(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        res[size_t(i)] = zvapi_Net_LWM2M_Resource_Info_t{};
        res[size_t(i)].resource_ID = values[i].id;
        res[size_t(i)].value = values[i];
        if (i + 1 < n) res[size_t(i)].next = &res[size_t(i) + 1];
    }
    zvapi_Net_LWM2M_Instance_Info_v2_t in{nullptr, 0, uint16_t(n), res.data()};
    zvapi_Net_LWM2M_Object_Info_v2_t o{nullptr, 20000, 1, &in};
    const std::string all = value_lines("+M2MGET", &o, 100);
    for (size_t at = 0; at < all.size();) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size() - 1;
        // A value that is a container's container is left out, never cut.
        check(nl + 1 - at <= 120);
        at = nl + 1;
    }
    lwm2m_data_free(n, values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t before = fuzz_lwm2m::heap_in_use();
    const uint8_t which = data[0] % 6;
    const uint8_t type = data[1];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    const char *t = text.c_str();   // stops at the first zero, as a parameter does
    switch (which) {
    case 0: {
        Uri u;
        if (parse_uri(t, &u)) {
            check(u.flags == 1 || u.flags == 3 || u.flags == 7 || u.flags == 15);
            Uri back;
            check(parse_uri(uri_text(u).c_str(), &back) && uri_match(u, back, 1));
        }
        break;
    }
    case 1: {
        lwm2m_data_t d{};
        if (parse_value(type % 12, t, &d)) {
            check(d.type == type % 12 || (d.type == 0 && type % 12 == LWM2M_TYPE_STRING));
            std::string shown;
            if (d.type != LWM2M_TYPE_OBJECT_LINK && d.type != 0) check(value_text(d, &shown));
        }
        lwm2m_data_clear(&d);
        break;
    }
    case 2: {
        lwm2m_attributes_t a{};
        uint8_t dim = 0;
        bool has_dim = false;
        if (parse_attributes(t, &a, &dim, &has_dim)) check((a.set_bits & ~0x1Fu) == 0 && a.clear_bits == 0);
        break;
    }
    case 3: {
        std::vector<MapObj> objects;
        if (idmap_parse_text(text.data(), text.size(), &objects) == 0) {
            for (const auto &o : objects) {
                check(o.host > 15 || (o.host == 8 || (o.host >= 12 && o.host <= 14)));
                for (size_t i = 0; i < o.res.size(); ++i)
                    for (size_t k = i + 1; k < o.res.size(); ++k) check(o.res[i].host != o.res[k].host);
            }
        }
        break;
    }
    default: writers(data + 1, size - 1, which == 5); break;
    }
    check(fuzz_lwm2m::heap_in_use() == before);
    return 0;
}
