// Files of fixed-size instance records whose first two bytes hold the
// instance id (little-endian): software management and device capability
// management. Records are rewritten in place or appended, never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_list.h"
#include "lwm2m_object_common.h"

namespace lwm2m_fixed_records {

// Rewrites the record with the same instance id, or appends it: 0, -1
// when the file cannot be opened, -2 when the record was not written.
int store(const char *path, const uint8_t *record, size_t size);

// Calls take for every whole record until the end: 0; -1 when the file
// cannot be opened; -2 for a short record at the end or a read error;
// -3 when take refused one (it answers false).
using Take = bool (*)(void *arg, const uint8_t *record);
int load(const char *path, size_t size, Take take, void *arg);

inline uint16_t id_of(const uint8_t *record) { return uint16_t(record[0] | record[1] << 8); }

// A read of one instance: the ids asked for (or, with *count 0, the
// object's list in new records), each filled by fill(record), which
// answers 69 or the error that ends the read.
template <typename Fill>
uint8_t read_values(int *count, lwm2m_data_t **data, const uint16_t *ids, size_t n, Fill fill) {
    const uint8_t rc = lwm2m_obj_read_list(count, data, ids, n);
    if (rc != LWM2M_OBJ_CONTENT) return rc;
    for (int k = 0; k < *count; k++) {
        const uint8_t r = fill((*data)[k]);
        if (r != LWM2M_OBJ_CONTENT) return r;
    }
    return LWM2M_OBJ_CONTENT;
}

// True when every id is among the records; else logs the first missing.
bool has_mandatory(int count, const lwm2m_data_t *data, std::initializer_list<uint16_t> ids);

// The instances of such an object, each a heap record that starts with
// the list link and the id, stored with Store(instance, in use).
template <typename Instance>
using Store = int (*)(const Instance *instance, bool in_use);

template <typename Instance>
Instance *find(lwm2m_object_t *o, uint16_t id) {
    return o == nullptr ? nullptr : reinterpret_cast<Instance *>(LWM2M_LIST_FIND(o->instanceList, id));
}

// Delete: the record is kept marked deleted. 66, or 132 for no instance.
template <typename Instance>
uint8_t remove(lwm2m_object_t *o, uint16_t id, Store<Instance> store) {
    Instance *i = nullptr;
    o->instanceList = lwm2m_list_remove(o->instanceList, id, reinterpret_cast<lwm2m_list_t **>(&i));
    if (i == nullptr) return 132;
    store(i, false);
    lwm2m_free(i);
    return 66;
}

// Every instance freed, its record marked deleted.
template <typename Instance>
void drop_all(lwm2m_object_t *o, Store<Instance> store) {
    while (o->instanceList != nullptr) {
        auto *i = reinterpret_cast<Instance *>(o->instanceList);
        o->instanceList = o->instanceList->next;
        store(i, false);
        lwm2m_free(i);
    }
}

// A record read at start: one in use becomes an instance unless its id is
// taken already. False without memory.
template <typename Instance>
bool take(lwm2m_object_t *o, const uint8_t *record, bool in_use, void (*unpack)(const uint8_t *, Instance &)) {
    if (!in_use || find<Instance>(o, id_of(record)) != nullptr) return true;
    auto *i = static_cast<Instance *>(lwm2m_calloc(1, sizeof(Instance)));
    if (i == nullptr) return false;
    unpack(record, *i);
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    return true;
}

}  // namespace lwm2m_fixed_records
