// The pending value trees of "+M2MSET" and "+M2MSETMSGDATA": values added
// by URI or continued piece by piece, and the object trees the application
// interface takes.
#include <string.h>

#include <map>

#include "m2m_at_internal.h"

namespace m2m_at {

void free_values(std::vector<Pending> &v) {
    for (auto &p : v) lwm2m_data_clear(&p.value);
    v.clear();
}


// The object tree of pending values (nodes of the system heap, freed by
// free_tree; the values are copied).
zvapi_Net_LWM2M_Object_Info_v2_t *build_tree(const std::vector<Pending> &values) {
    // Resources with resource instances become multiple resources.
    std::map<uint16_t, std::map<uint16_t, std::map<uint16_t, std::vector<const Pending *>>>> t;
    std::vector<uint16_t> order;
    for (const auto &p : values) {
        if (t.find(p.uri.obj) == t.end()) order.push_back(p.uri.obj);
        t[p.uri.obj][p.uri.inst][p.uri.res].push_back(&p);
    }
    zvapi_Net_LWM2M_Object_Info_v2_t *head = nullptr, **otail = &head;
    for (uint16_t obj : order) {
        auto *o = static_cast<zvapi_Net_LWM2M_Object_Info_v2_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Object_Info_v2_t)));
        if (o == nullptr) break;
        o->object_ID = obj;
        *otail = o;
        otail = &o->next;
        zvapi_Net_LWM2M_Instance_Info_v2_t **itail = &o->instance_info;
        for (auto &[inst, resources] : t[obj]) {
            auto *in = static_cast<zvapi_Net_LWM2M_Instance_Info_v2_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Instance_Info_v2_t)));
            if (in == nullptr) break;
            in->instance_ID = inst;
            *itail = in;
            itail = &in->next;
            ++o->no_instances;
            zvapi_Net_LWM2M_Resource_Info_t **rtail = &in->resource_info;
            for (auto &[res, list] : resources) {
                auto *r = static_cast<zvapi_Net_LWM2M_Resource_Info_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Resource_Info_t)));
                if (r == nullptr) break;
                r->resource_ID = res;
                *rtail = r;
                rtail = &r->next;
                ++in->no_resources;
                const bool multiple = (list.front()->uri.flags & 8) != 0;
                if (!multiple) {
                    r->type = list.front()->value.type;
                    r->value = list.front()->value;
                    r->value.id = res;
                    continue;
                }
                lwm2m_data_t *elems = lwm2m_data_new(int(list.size()));
                if (elems == nullptr) continue;
                for (size_t k = 0; k < list.size(); ++k) {
                    elems[k] = list[k]->value;
                    elems[k].id = list[k]->uri.rinst;
                }
                r->type = LWM2M_TYPE_MULTIPLE_RESOURCE;
                r->value.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
                r->value.id = res;
                r->value.value.children.count = uint32_t(list.size());
                r->value.value.children.array = elems;
            }
        }
    }
    return head;
}

// Frees the nodes (and the arrays of multiple resources); the values
// themselves stay with their pending list.
void free_tree(zvapi_Net_LWM2M_Object_Info_v2_t *o) {
    while (o != nullptr) {
        auto *on = o->next;
        for (auto *in = o->instance_info; in != nullptr;) {
            auto *inn = in->next;
            for (auto *r = in->resource_info; r != nullptr;) {
                auto *rn = r->next;
                if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE) lwm2m_free(r->value.value.children.array);
                lwm2m_free(r);
                r = rn;
            }
            lwm2m_free(in);
            in = inn;
        }
        lwm2m_free(o);
        o = on;
    }
}

// Adds a value (or a piece) to a pending list: 0, or the layer's error.
int add_value(std::vector<Pending> &list, Piecewise &last, const Uri &uri, uint8_t type, lwm2m_data_t &v,
              int32_t pieces) {
    if (last.remaining > 0) {
        // A continuation: same URI and type, one piece fewer.
        if (!uri_match(last.uri, uri, 1) || last.type != type || pieces != last.remaining - 1) return kErrNotContinued;
        Pending &p = list.back();
        const uint32_t n = p.value.value.buffer.length + v.value.buffer.length;
        auto *buf = static_cast<uint8_t *>(lwm2m_malloc(n > 0 ? n : 1));
        if (buf == nullptr) return kErrNoMemory;
        if (p.value.value.buffer.length > 0) memcpy(buf, p.value.value.buffer.data, p.value.value.buffer.length);
        if (v.value.buffer.length > 0)
            memcpy(buf + p.value.value.buffer.length, v.value.buffer.data, v.value.buffer.length);
        lwm2m_free(p.value.value.buffer.data);
        p.value.value.buffer.data = buf;
        p.value.value.buffer.length = n;
        p.value.type = type;
        lwm2m_data_clear(&v);
    } else {
        for (const auto &p : list) {
            // A resource given twice, or a single and a multiple one.
            const bool same_res = p.uri.obj == uri.obj && p.uri.inst == uri.inst && p.uri.res == uri.res;
            if (same_res && ((p.uri.flags & 8) == 0 || (uri.flags & 8) == 0 || p.uri.rinst == uri.rinst))
                return kErrOutside;
        }
        list.push_back(Pending{uri, v});
        v = lwm2m_data_t{};
    }
    last.uri = uri;
    last.type = type;
    last.remaining = pieces;
    return 0;
}

}  // namespace m2m_at
