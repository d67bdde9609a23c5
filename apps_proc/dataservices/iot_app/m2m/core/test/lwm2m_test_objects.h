// Objects for the engine's tests whose instances answer reads from
// resource maps, as the Security, Server and Device objects would.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lwm2m_core.h"
#include "lwm2m_utils.h"

namespace lwm2m_test {

// A resource value of a test object: integer, boolean or text.
struct Value {
    // An integer and a boolean both live in i (a boolean as 0 or 1) while text is filled for kText
    // alone, so kind has to be checked before either is read.
    enum Kind { kInt, kBool, kText } kind;
    int64_t i = 0;
    std::string text;
};
inline Value I(int64_t v) { return {Value::kInt, v, {}}; }
inline Value B(bool v) { return {Value::kBool, v ? 1 : 0, {}}; }
inline Value T(const char *t) { return {Value::kText, 0, t}; }

using Instance = std::map<uint16_t, Value>;

// An object whose instances answer reads from their resource maps, and
// that a server may create, write and delete instances of. Values that come
// untyped (TLV) take the kind given for their resource id (text when none).
struct TestObject {
    lwm2m_object_t object{};
    std::map<uint16_t, Instance> instances;
    std::map<uint16_t, Value::Kind> kinds;
    std::vector<lwm2m_list_t> nodes;

    // Rebuilds the linked list the engine walks from the keys of the instances map, in ascending
    // id order. It has to run after each insertion or removal, or the engine would miss a new
    // instance or still see a deleted one.
    void relink() {
        // The vector gets its full size before any address is taken: growing it inside the loop
        // could move the nodes and leave next pointers dangling.
        nodes.assign(instances.size(), lwm2m_list_t{});
        size_t n = 0;
        for (auto &[iid, _] : instances) {
            nodes[n].id = iid;
            nodes[n].next = n + 1 < nodes.size() ? &nodes[n + 1] : nullptr;
            n++;
        }
        object.instanceList = nodes.empty() ? nullptr : &nodes[0];
    }

    // Turns a received record into a stored value. Opaque bytes carry no type, so kinds decides:
    // with kInt given for the id, the bytes 01 2C become 300, and with no entry they stay text.
    Value value_of(const lwm2m_data_t &d) const {
        auto k = kinds.find(d.id);
        const Value::Kind kind = k != kinds.end() ? k->second : Value::kText;
        int64_t i = 0;
        uint8_t b = 0;
        if (d.type == LWM2M_TYPE_OPAQUE || d.type == LWM2M_TYPE_STRING) {
            const std::string raw(reinterpret_cast<const char *>(d.value.buffer.data), d.value.buffer.length);
            // A record already typed as a string stays text even when kinds names another kind for
            // its id.
            if (kind == Value::kText || d.type == LWM2M_TYPE_STRING) return {Value::kText, 0, raw};
            utils_opaqueToInt(d.value.buffer.data, d.value.buffer.length, &i);
            return {kind, kind == Value::kBool ? int64_t(i != 0) : i, {}};
        }
        // The type is tested as well as the decoder's result, so an integer record of 1 is stored
        // as an integer and not as a boolean.
        if (lwm2m_data_decode_bool(&d, &b) == 1 && d.type == LWM2M_TYPE_BOOLEAN) return B(b != 0);
        lwm2m_data_decode_int(&d, &i);
        return I(i);
    }

    static TestObject *of(lwm2m_object_t *o) { return static_cast<TestObject *>(o->userData); }

    // Serves both write and create. Indexing the map adds the instance when it is missing, and
    // resources absent from data keep their old values, so a write merges and does not replace.
    static uint8_t put(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
        Instance &inst = of(o)->instances[iid];
        for (int k = 0; k < count; k++) inst[data[k].id] = of(o)->value_of(data[k]);
        of(o)->relink();
        return 68;
    }

    TestObject(uint16_t id, std::map<uint16_t, Instance> i, std::map<uint16_t, Value::Kind> k = {})
        : instances(std::move(i)), kinds(std::move(k)) {
        object.objID = id;
        relink();
        // The callbacks get back to the maps through this pointer, and instanceList points into
        // nodes, so the object must stay where it was built: a copy's userData would still lead to
        // the source.
        object.userData = this;
        object.write_op = put;
        // Shares put but drops its 68 and answers 65, so that a caller can tell a creation from a
        // write.
        object.create_op = [](uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) -> uint8_t {
            put(iid, count, data, o);
            return 65;
        };
        object.delete_op = [](uint16_t iid, lwm2m_object_t *o) -> uint8_t {
            if (of(o)->instances.erase(iid) == 0) return 132;
            of(o)->relink();
            return 66;
        };
        // Works in two ways: a count of 0 asks for the whole instance in a new array, any other
        // count asks for the ids already set in the caller's array. Both end in the same loop,
        // which fills values by id.
        object.read_op = [](uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) -> uint8_t {
            auto *self = static_cast<TestObject *>(o->userData);
            auto it = self->instances.find(iid);
            if (it == self->instances.end()) return 132;
            // An instance without resources skips the allocation, so count stays 0, data is left
            // untouched and the answer is still 69.
            if (*count == 0 && !it->second.empty()) {
                // The whole instance: every resource it holds.
                *data = lwm2m_data_new(int(it->second.size()));
                if (*data == nullptr) return 160;
                int k = 0;
                // Just the ids are set here; the loop below finds each one again in the map and
                // encodes its value.
                for (const auto &[rid, _] : it->second) (*data)[k++].id = rid;
                *count = k;
            }
            for (int k = 0; k < *count; k++) {
                lwm2m_data_t &d = (*data)[k];
                auto r = it->second.find(d.id);
                // An id the instance does not hold leaves its record as the caller set it, without
                // failing the read.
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
