// A small object for the LwM2M fuzz targets: instances of integer
// resources that servers and bootstrap may read, write, create, execute,
// discover and delete.
#pragma once

#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "lwm2m_core.h"

namespace fuzz_lwm2m {

// Backs an lwm2m_object_t with a map from instance id to resource id to integer value. The
// callbacks get back to this map through userData, and instanceList is a chain through nodes that
// relink rebuilds after each put or successful delete. Because userData holds this object's own
// address, it must stay where it was built for as long as o is in use.
struct Object {
    lwm2m_object_t o{};
    std::map<uint16_t, std::map<uint16_t, int64_t>> inst;
    std::vector<lwm2m_list_t> nodes;

    // The assign can move or shorten the storage, so node pointers taken earlier go stale. Sizing
    // comes first, which keeps the next pointers valid; map order makes the ids ascend.
    void relink() {
        nodes.assign(inst.size(), lwm2m_list_t{});
        size_t n = 0;
        for (auto &kv : inst) {
            nodes[n].id = kv.first;
            nodes[n].next = n + 1 < nodes.size() ? &nodes[n + 1] : nullptr;
            n++;
        }
        o.instanceList = nodes.empty() ? nullptr : &nodes[0];
    }
    static Object *of(lwm2m_object_t *o) { return static_cast<Object *>(o->userData); }
    static uint8_t put(uint16_t id, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
        // Indexing adds a missing instance, so one function serves both write and create.
        // Resources not named in data keep their values.
        auto &r = of(o)->inst[id];
        for (int i = 0; i < count; i++) {
            int64_t v = 0;
            // A value that does not decode as an integer is skipped, yet the answer is still 68.
            if (lwm2m_data_decode_int(&data[i], &v) == 1) r[data[i].id] = v;
        }
        of(o)->relink();
        return 68;
    }
    // With *count 0, records for every resource of the instance; 132 for
    // no such instance.
    static uint8_t name_all(uint16_t id, int *count, lwm2m_data_t **data, lwm2m_object_t *obj) {
        auto it = of(obj)->inst.find(id);
        if (it == of(obj)->inst.end()) return 132;
        if (*count != 0 || it->second.empty()) return 69;
        *data = lwm2m_data_new(int(it->second.size()));
        if (*data == nullptr) return 160;
        int k = 0;
        for (auto &r : it->second) (*data)[k++].id = r.first;
        *count = k;
        return 69;
    }
    Object(uint16_t id, std::map<uint16_t, std::map<uint16_t, int64_t>> i) : inst(std::move(i)) {
        o.objID = id;
        o.userData = this;
        o.read_op = [](uint16_t id, int *count, lwm2m_data_t **data, lwm2m_object_t *obj) -> uint8_t {
            const uint8_t rc = name_all(id, count, data, obj);
            if (rc != 69) return rc;
            auto &resources = of(obj)->inst[id];
            // Covers records just named by name_all and those the caller named. An id the instance
            // lacks leaves its record untouched.
            for (int k = 0; k < *count; k++) {
                auto r = resources.find((*data)[k].id);
                if (r != resources.end()) lwm2m_data_encode_int(r->second, &(*data)[k]);
            }
            return 69;
        };
        o.write_op = put;
        o.create_op = put;
        o.execute_op = [](uint16_t, uint16_t, uint8_t *, int length, lwm2m_object_t *) -> uint8_t {
            return length >= 0 ? 68 : 128;
        };
        o.delete_op = [](uint16_t id, lwm2m_object_t *obj) -> uint8_t {
            if (of(obj)->inst.erase(id) == 0) return 132;
            of(obj)->relink();
            return 66;
        };
        o.discover_op = name_all;
        relink();
    }
};

}  // namespace fuzz_lwm2m
