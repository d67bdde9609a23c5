// Objects for the engine's tests whose instances answer reads from
// resource maps, as the Security, Server and Device objects would.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lwm2m_core.h"

namespace lwm2m_test {

// A resource value of a test object: integer, boolean or text.
struct Value {
    enum Kind { kInt, kBool, kText } kind;
    int64_t i = 0;
    std::string text;
};
inline Value I(int64_t v) { return {Value::kInt, v, {}}; }
inline Value B(bool v) { return {Value::kBool, v ? 1 : 0, {}}; }
inline Value T(const char *t) { return {Value::kText, 0, t}; }

using Instance = std::map<uint16_t, Value>;

// An object whose instances answer reads from their resource maps.
struct TestObject {
    lwm2m_object_t object{};
    std::map<uint16_t, Instance> instances;
    std::vector<lwm2m_list_t> nodes;

    TestObject(uint16_t id, std::map<uint16_t, Instance> i) : instances(std::move(i)) {
        object.objID = id;
        nodes.resize(instances.size());
        size_t n = 0;
        for (auto &[iid, _] : instances) {
            nodes[n].id = iid;
            nodes[n].next = n + 1 < nodes.size() ? &nodes[n + 1] : nullptr;
            n++;
        }
        object.instanceList = nodes.empty() ? nullptr : &nodes[0];
        object.userData = this;
        object.read_op = [](uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) -> uint8_t {
            auto *self = static_cast<TestObject *>(o->userData);
            auto it = self->instances.find(iid);
            if (it == self->instances.end()) return 132;
            for (int k = 0; k < *count; k++) {
                lwm2m_data_t &d = (*data)[k];
                auto r = it->second.find(d.id);
                if (r == it->second.end()) continue;
                if (r->second.kind == Value::kInt) lwm2m_data_encode_int(r->second.i, &d);
                else if (r->second.kind == Value::kBool) lwm2m_data_encode_bool(int(r->second.i), &d);
                else lwm2m_data_encode_string(r->second.text.c_str(), &d);
            }
            return 69;
        };
    }
};

}  // namespace lwm2m_test
