// The two generations of the application interface as the stub
// applications use them: the record types, the calls and the log line of
// each generation, and the requests both build the same way.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "lwm2m_data.h"
#include "lwm2m_stub_internal.h"
#include "std_obj_utils.h"
#include "zvapi_lwm2m.h"

namespace lwm2m_stub {

using Handle = zvapi_Net_LWM2M_App_Handle_t;
using Resource = zvapi_Net_LWM2M_Resource_Info_t;

// A request could not be built for lack of memory.
constexpr int kNoMemory = -1000;

// First generation: 8-bit instance and resource ids; messages to the
// diagnostic log under the stub's file name.
struct Gen1 {
    using Obj = zvapi_Net_LWM2M_Object_Info_t;
    using Inst = zvapi_Net_LWM2M_Instance_Info_t;
    using Id = zvapi_Net_LWM2M_Id_Info_t;
    using Req = zvapi_Net_LWM2M_Obj_Info_t;
    using IdWidth = uint8_t;
    static constexpr bool kV2 = false;
    static int create(Handle h, Obj *o) { return zvapi_Net_LWM2M_Create_Object_Instance(h, o); }
    static int remove(Handle h, Req *r) { return zvapi_Net_LWM2M_Delete_Object_Instance(h, r); }
    static int get(Handle h, Req *r, Obj **out) { return zvapi_Net_LWM2M_Get(h, r, out); }
    static int set(Handle h, Obj *o) { return zvapi_Net_LWM2M_Set(h, o); }
    static int cancel(Handle h, Req *r) { return zvapi_Net_LWM2M_Cancel_Observe(h, r); }
    static void release(Obj *o) { zvapi_Net_LWM2M_Free_Object_Info(o); }
    static void log(const char *file, Tag tag, const char *function, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
};

// Second generation: 16-bit ids; the OMADM log line.
struct Gen2 {
    using Obj = zvapi_Net_LWM2M_Object_Info_v2_t;
    using Inst = zvapi_Net_LWM2M_Instance_Info_v2_t;
    using Id = zvapi_Net_LWM2M_Id_Info_v2_t;
    using Req = zvapi_Net_LWM2M_Obj_Info_v2_t;
    using IdWidth = uint16_t;
    static constexpr bool kV2 = true;
    static int create(Handle h, Obj *o) { return zvapi_Net_LWM2M_Create_Object_Instance_v2(h, o); }
    static int remove(Handle h, Req *r) { return zvapi_Net_LWM2M_Delete_Object_Instance_v2(h, r); }
    static int get(Handle h, Req *r, Obj **out) { return zvapi_Net_LWM2M_Get_v2(h, r, out); }
    static int set(Handle h, Obj *o) { return zvapi_Net_LWM2M_Set_v2(h, o); }
    static int cancel(Handle h, Req *r) { return zvapi_Net_LWM2M_Cancel_Observe_v2(h, r); }
    static void release(Obj *o) { zvapi_Net_LWM2M_Free_Object_Info_v2(o); }
    static void log(const char *file, Tag tag, const char *function, int line, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
};

// Id entries /object/instance[/resource] of one request, chained in order.
template <class G, int N>
struct IdRequest {
    typename G::Id entries[N] = {};
    typename G::Req request = {};
    IdRequest(uint16_t object, uint16_t instance, const uint16_t *resources, int count) {
        for (int i = 0; i < count && i < N; ++i) {
            auto &e = entries[i];
            e.id_set = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
            e.object_ID = object;
            e.instance_ID = typename G::IdWidth(instance);
            if (resources != nullptr) {
                e.id_set |= ZVAPI_LWM2M_RESOURCE_ID_E;
                e.resource_ID = typename G::IdWidth(resources[i]);
            }
            if (i > 0) entries[i - 1].next = &e;
        }
        request.no_object_info = decltype(request.no_object_info)(count);
        request.id_info = entries;
    }
};

// Chains the resources in order; null when one of them is null (memory
// ran out), after releasing the others.
Resource *chain(Resource *const *resources, int count);

// Creates /object/instance with the resources (taken over): the create's
// result, or kNoMemory when a resource is null.
template <class G>
int create_instance(Handle h, uint16_t object, uint16_t instance, Resource *const *resources, int count) {
    Resource *head = count == 0 ? nullptr : chain(resources, count);
    if (count != 0 && head == nullptr) return kNoMemory;
    typename G::Inst inst{};
    inst.instance_ID = typename G::IdWidth(instance);
    inst.no_resources = decltype(inst.no_resources)(count);
    inst.resource_info = head;
    typename G::Obj obj{};
    obj.object_ID = object;
    obj.no_instances = 1;
    obj.instance_info = &inst;
    const int rc = G::create(h, &obj);
    std_obj_utils_free_resources(head);
    return rc;
}

// Sets one resource of /object/instance (taken over): the set's result,
// or kNoMemory for a null resource.
template <class G>
int set_one(Handle h, uint16_t object, uint16_t instance, Resource *value) {
    if (value == nullptr) return kNoMemory;
    typename G::Inst inst{};
    inst.instance_ID = typename G::IdWidth(instance);
    inst.no_resources = 1;
    inst.resource_info = value;
    typename G::Obj obj{};
    obj.object_ID = object;
    obj.no_instances = 1;
    obj.instance_info = &inst;
    const int rc = G::set(h, &obj);
    std_obj_utils_free_resources(value);
    return rc;
}

// Reads /object/instance[/resource]: the get's result and the answer in
// *answer (released by the caller with G::release).
template <class G>
int get_values(Handle h, uint16_t object, uint16_t instance, const uint16_t *resource, typename G::Obj **answer) {
    IdRequest<G, 1> r(object, instance, resource, 1);
    *answer = nullptr;
    return G::get(h, &r.request, answer);
}

// A get's answer on the console (std_obj_utils_print_data); a first-
// generation answer is shown through a second-generation view of it.
template <class G>
void print_answer(const typename G::Obj *answer) {
    if constexpr (G::kV2) {
        std_obj_utils_print_data(answer);
    } else {
        if (answer == nullptr) return;
        zvapi_Net_LWM2M_Instance_Info_v2_t view[32] = {};
        zvapi_Net_LWM2M_Object_Info_v2_t obj{nullptr, answer->object_ID, answer->no_instances, nullptr};
        int n = 0;
        for (const auto *i = answer->instance_info; i != nullptr && n < 32; i = i->next, ++n) {
            view[n] = {nullptr, i->instance_ID, i->no_resources, i->resource_info};
            if (n > 0) view[n - 1].next = &view[n];
        }
        obj.instance_info = n > 0 ? view : nullptr;
        std_obj_utils_print_data(&obj);
    }
}

// The first resource of the first instance of a record, or null.
template <class Obj>
const Resource *first_resource(const Obj *o) {
    if (o == nullptr || o->instance_info == nullptr) return nullptr;
    return o->instance_info->resource_info;
}

// The value line of a notification's resource.
template <class G>
void log_value(const char *file, Tag tag, const Resource &r, bool joined) {
    switch (r.type) {
        case LWM2M_TYPE_STRING:
        case LWM2M_TYPE_OPAQUE: {
            const uint32_t n = r.value.value.buffer.length;
            char text[257] = {};
            const uint32_t shown = n < sizeof text - 1 ? n : uint32_t(sizeof text - 1);
            if (shown != 0 && r.value.value.buffer.data != nullptr) memcpy(text, r.value.value.buffer.data, shown);
            if (joined) {
                if (n != 0) G::log(file, tag, __func__, __LINE__, "LWM2M_LOG: resource value is length %d\t and %s\n",
                                   int(n), text);
            } else {
                G::log(file, tag, __func__, __LINE__, "LWM2M_LOG: resource value is length %d\t ", int(n));
                if (n != 0) G::log(file, tag, __func__, __LINE__, "LWM2M_LOG: resource value is %s\n", text);
            }
            break;
        }
        case LWM2M_TYPE_INTEGER:
            G::log(file, tag, __func__, __LINE__, "LWM2M_LOG: resource value is %ld\n", long(r.value.value.integer));
            break;
        case LWM2M_TYPE_FLOAT:
            G::log(file, tag, __func__, __LINE__, "LWM2M_LOG: resource value is %f\n", r.value.value.real);
            break;
        case LWM2M_TYPE_BOOLEAN:
            G::log(file, tag, __func__, __LINE__, "LWM2M_LOG: resource value is %d\n", r.value.value.boolean ? 1 : 0);
            break;
        default: break;
    }
}

// An integer, boolean or float value of a resource record.
inline int64_t int_of(const Resource &r) {
    if (r.type == LWM2M_TYPE_BOOLEAN) return r.value.value.boolean ? 1 : 0;
    if (r.type == LWM2M_TYPE_FLOAT) return int64_t(r.value.value.real);
    return r.value.value.integer;
}

// A package file the stubs append pushed packages to.
struct PackageFile {
    const char *path;
    int fd;
};
enum class PackageWrite { Written, OpenFailed, Short };

// Appends a pushed piece to the package file, opening it (created 0644)
// when it is not open. A piece that starts a delivery (offset 0) first
// empties the file, so a second package does not land after the first.
PackageWrite package_write(PackageFile &file, const Resource &piece);

// Each stub file's state back to the start (package files closed).
void forget_fota_state();
void forget_devcap_state();
void forget_swmgnt_state();

}  // namespace lwm2m_stub

#define GLOG(file, ...) G::log(file, ::lwm2m_stub::Tag::Info, __func__, __LINE__, __VA_ARGS__)
