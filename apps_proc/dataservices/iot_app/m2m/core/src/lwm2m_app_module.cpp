// The application interface's module calls (66307..66326 and
// 66338..66347). Every module pointer is checked with its length against
// the calling module's memory and copied in or out with the user-copy
// calls; anything else answers -1 with nothing read or written (a kernel
// caller has no module memory, so its pointers are refused too). Modules
// may not touch the objects 0 to 7 (nor observe or set more than the
// table allows). A module's request callback becomes a callback object of
// kind 79, its observe callbacks kinds 80 and 83.
//
// What a module gets (server requests, observed values, read values,
// encoded and decoded payloads) is laid out in the memory it registered
// under its handle (application type 2): one record after the other, from
// the start again when the next one does not fit before the end. A module
// takes each record before the memory has come round to it again; the
// memory comes round only once its callbacks took what was handed to them.
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_app.h"
#include "lwm2m_log.h"
#include "net_utils.h"
#include "zvapi_dispatch.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

#define APP_LOG(fmt, ...) LWM2M_LOG_INFO("ZVAPI_LWM2M_LOG : " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint32_t kRequestCallbackKind = 79;
constexpr uint32_t kObserveCallbackKind = 80;
constexpr uint32_t kObserveV2CallbackKind = 83;
constexpr uint8_t kPoolType = 2;
constexpr uint32_t kPayloadMax = 4096;   // a payload or value buffer a module passes
constexpr uint32_t kListMax = 64;        // entries, instances, resources or values of one call
constexpr uint32_t kUrlMax = 255;

bool copy_in(void *dst, uint32_t va, uint32_t len) {
    return len == 0 ||
           (va != 0 && zvrt_user_range_host(va, len) != nullptr && zvrt_copy_from_user(dst, len, va, len) == 0);
}
bool copy_out(uint32_t va, const void *src, uint32_t len) {
    return va != 0 && zvrt_user_range_host(va, len) != nullptr && zvrt_copy_to_user(va, len, src, len) == 0;
}

// The module's layouts: 32-bit addresses where the kernel's hold pointers.
// Objects and instances: {next, id, count of the list, list}.
struct ModInstance {
    uint32_t next;
    uint16_t id;
    uint16_t count;
    uint32_t list;
};
struct ModObject {
    uint32_t next;
    uint16_t id;
    uint16_t count;
    uint32_t list;
};
struct ModInstanceV1 {
    uint32_t next;
    uint8_t id;
    uint8_t count;
    uint16_t pad;
    uint32_t list;
};
struct ModObjectV1 {
    uint32_t next;
    uint16_t id;
    uint8_t count;
    uint8_t pad;
    uint32_t list;
};
struct ModIdEntry {
    uint32_t next;
    uint8_t id_set;
    uint8_t pad;
    uint16_t object_id, instance_id, resource_id;
    uint16_t pad2;
};
struct ModIdRequest {
    uint16_t count;
    uint16_t pad;
    uint32_t entries;
};
struct ModIdEntryV1 {
    uint32_t next;
    uint8_t id_set;
    uint8_t pad;
    uint16_t object_id;
    uint8_t instance_id, resource_id;
    uint16_t pad2;
};
struct ModIdRequestV1 {
    uint8_t count;
    uint8_t pad[3];
    uint32_t entries;
};
// A value: buffers and children are module addresses.
struct ModData {
    uint8_t type;
    uint8_t pad;
    uint16_t id;
    uint32_t pad2;
    union {
        struct {
            uint32_t length;
            uint32_t data;
        } buffer;
        int64_t integer;
        double real;
        uint8_t boolean;
        uint32_t objlink;
        struct {
            uint32_t count;
            uint32_t array;
        } children;
    } value;
};
static_assert(sizeof(ModData) == 16);
struct ModResource {
    uint32_t next;
    uint16_t resource_id;
    uint8_t type;
    uint8_t pad;
    uint32_t pad2;
    ModData value;
};
static_assert(sizeof(ModResource) == 32);
// A server request record as a module reads it.
struct ModRequest {
    uint8_t msg_type, obj_mask;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
    uint8_t token_len;
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX];
    uint8_t event;
    uint8_t pad;
    uint16_t content_type;
    uint16_t pad2;
    uint32_t msg_id;
    uint32_t payload_len;
    uint32_t payload;
};
static_assert(sizeof(ModRequest) == 40);
// A message a module sends.
struct ModMessage {
    uint8_t msg_type, obj_mask;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
    uint8_t status_code, confirmable, token_len;
    uint8_t token[ZVAPI_LWM2M_TOKEN_MAX];
    uint8_t pad;
    uint32_t observe_seq;
    uint16_t msg_id;
    uint16_t content_format;
    uint32_t payload_len;
    uint32_t payload;
};
static_assert(sizeof(ModMessage) == 40);
struct ModUri {
    uint8_t flag;
    uint8_t pad;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
};
struct ModAttributes {
    uint8_t flag;
    uint8_t pad;
    uint16_t object_id, instance_id, resource_id;
    uint8_t set_attr_mask, clr_attr_mask;
    uint16_t pad2;
    uint32_t min_period, max_period;
    uint32_t pad3;
    double greater_than, less_than, step;
    uint32_t next;
    uint32_t pad4;
};
static_assert(sizeof(ModAttributes) == 56);
struct ModConfig {
    int32_t type;
    uint32_t data;
};

// A module application: its callback objects and memory.
struct ModuleApp {
    zvapi_Net_LWM2M_App_Handle_t handle;
    zvrt_callback_trampoline trampoline;
    uint32_t user;
    zvrt_user_space space;
    zvrt_callback_trampoline observe;      // kind 80 or 83, by the generation it observes with
    uint32_t next;                         // where the next record goes in its memory
    uint32_t object;                       // its callback objects' number (one per live module)
    std::deque<uint32_t> waiting;          // requests laid out, not yet handed to its callback thread
    std::deque<uint32_t> observed;         // observed values laid out, not yet handed
};
std::vector<std::unique_ptr<ModuleApp>> g_modules;

// The smallest callback object number no live module uses: a number used
// again updates its objects.
uint32_t free_object_number() {
    for (uint32_t n = 1;; ++n) {
        bool used = false;
        for (const auto &m : g_modules) used = used || m->object == n;
        if (!used) return n;
    }
}

ModuleApp *module_of(zvapi_Net_LWM2M_App_Handle_t h) {
    for (const auto &m : g_modules)
        if (m->handle == h) return m.get();
    return nullptr;
}

// Room for len bytes in the module's memory (8-byte aligned): its module
// address and host view, or 0 when it has no usable memory of that size.
struct Room {
    uint32_t va;
    uint8_t *host;
};
Room take_room(ModuleApp &m, uint32_t len) {
    const net_shm_region *region = net_shm_region_find(m.handle, kPoolType);
    const uint32_t area = region != nullptr ? region->module_pool : 0;
    const uint32_t size = region != nullptr ? region->value : 0;
    len = (len + 7u) & ~7u;
    if (area == 0 || len == 0 || len > size) return {0, nullptr};
    if (m.next > size - len) {
        // Coming round again: only once the module took every record
        // handed to its callbacks, none is written over unread.
        if (!m.waiting.empty() || !m.observed.empty() || (m.trampoline != nullptr && zvrt_callback_pending(m.trampoline) != 0) ||
            (m.observe != nullptr && zvrt_callback_pending(m.observe) != 0))
            return {0, nullptr};
        m.next = 0;
    }
    auto *host = static_cast<uint8_t *>(zvrt_space_range_host(&m.space, area + m.next, len));
    if (host == nullptr) return {0, nullptr};
    const Room r{area + m.next, host};
    m.next += len;
    return r;
}

// Lays kernel values out as one block of module memory: a sizing pass,
// then the writing pass into the room taken.
class Layout {
public:
    explicit Layout(ModuleApp &m) : m_(m) {}
    // Reserves bytes, 8-byte aligned: the offset in the block.
    uint32_t reserve(uint32_t len) {
        const uint32_t at = size_;
        size_ += (len + 7u) & ~7u;
        return at;
    }
    bool place() {
        room_ = take_room(m_, size_);
        if (room_.host != nullptr) std::memset(room_.host, 0, (size_ + 7u) & ~7u);
        return room_.host != nullptr;
    }
    uint32_t va(uint32_t at) const { return room_.va + at; }
    void put(uint32_t at, const void *src, uint32_t len) {
        if (len > 0) std::memcpy(room_.host + at, src, len);
    }
    void restart() { size_ = 0; }
    uint32_t size() const { return size_; }

private:
    ModuleApp &m_;
    uint32_t size_ = 0;
    Room room_{0, nullptr};
};

// One value and what it points at; writing is false in the sizing pass.
void layout_data(Layout &l, const lwm2m_data_t &d, uint32_t at, bool writing, int depth = 0) {
    ModData md{};
    md.type = d.type;
    md.id = d.id;
    switch (d.type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE: {
        const uint32_t n = d.value.buffer.data != nullptr ? d.value.buffer.length : 0;
        const uint32_t b = l.reserve(n);
        md.value.buffer.length = n;
        if (writing) {
            md.value.buffer.data = n > 0 ? l.va(b) : 0;
            l.put(b, d.value.buffer.data, n);
        }
        break;
    }
    case LWM2M_TYPE_OBJECT:
    case LWM2M_TYPE_OBJECT_INSTANCE:
    case LWM2M_TYPE_MULTIPLE_RESOURCE: {
        const uint32_t n = depth < 3 && d.value.children.array != nullptr ? d.value.children.count : 0;
        const uint32_t b = l.reserve(n * uint32_t(sizeof(ModData)));
        md.value.children.count = n;
        if (writing) md.value.children.array = n > 0 ? l.va(b) : 0;
        for (uint32_t i = 0; i < n; ++i)
            layout_data(l, d.value.children.array[i], b + i * uint32_t(sizeof(ModData)), writing, depth + 1);
        break;
    }
    default: std::memcpy(&md.value, &d.value, sizeof md.value); break;
    }
    if (writing) l.put(at, &md, sizeof md);
}

// Object information (second generation, or narrowed to the first): each
// record of the tree in the block; the root's offset is 0.
void layout_info(Layout &l, const zvapi_Net_LWM2M_Object_Info_v2_t *info, bool v2, bool writing) {
    const uint32_t obj_size = v2 ? sizeof(ModObject) : sizeof(ModObjectV1);
    const uint32_t inst_size = v2 ? sizeof(ModInstance) : sizeof(ModInstanceV1);
    uint32_t prev_obj = UINT32_MAX;
    for (const auto *o = info; o != nullptr; o = o->next) {
        const uint32_t oat = l.reserve(obj_size);
        uint32_t first_inst = 0, prev_inst = UINT32_MAX, instances = 0;
        for (const auto *i = o->instance_info; i != nullptr; i = i->next, ++instances) {
            const uint32_t iat = l.reserve(inst_size);
            if (prev_inst == UINT32_MAX) first_inst = iat;
            uint32_t first_res = 0, prev_res = UINT32_MAX, resources = 0;
            for (const auto *r = i->resource_info; r != nullptr; r = r->next, ++resources) {
                const uint32_t rat = l.reserve(sizeof(ModResource));
                if (prev_res == UINT32_MAX) first_res = rat;
                if (writing) {
                    ModResource mr{};
                    mr.resource_id = r->resource_ID;
                    mr.type = r->type;
                    l.put(rat, &mr, sizeof mr);
                    if (prev_res != UINT32_MAX) {
                        const uint32_t next = l.va(rat);
                        l.put(prev_res, &next, 4);
                    }
                }
                layout_data(l, r->value, rat + uint32_t(offsetof(ModResource, value)), writing);
                prev_res = rat;
            }
            if (writing) {
                const uint32_t res_va = resources > 0 ? l.va(first_res) : 0;
                if (v2) {
                    ModInstance mi{0, i->instance_ID, uint16_t(resources), res_va};
                    l.put(iat, &mi, sizeof mi);
                } else {
                    ModInstanceV1 mi{0, uint8_t(i->instance_ID), uint8_t(resources), 0, res_va};
                    l.put(iat, &mi, sizeof mi);
                }
                if (prev_inst != UINT32_MAX) {
                    const uint32_t next = l.va(iat);
                    l.put(prev_inst, &next, 4);
                }
            }
            prev_inst = iat;
        }
        if (writing) {
            const uint32_t inst_va = instances > 0 ? l.va(first_inst) : 0;
            if (v2) {
                ModObject mo{0, o->object_ID, uint16_t(instances), inst_va};
                l.put(oat, &mo, sizeof mo);
            } else {
                ModObjectV1 mo{0, o->object_ID, uint8_t(instances), 0, inst_va};
                l.put(oat, &mo, sizeof mo);
            }
            if (prev_obj != UINT32_MAX) {
                const uint32_t next = l.va(oat);
                l.put(prev_obj, &next, 4);
            }
        }
        prev_obj = oat;
    }
}

// The tree in the module's memory: its address, or 0.
uint32_t info_to_module(ModuleApp &m, const zvapi_Net_LWM2M_Object_Info_v2_t *info, bool v2) {
    Layout l(m);
    layout_info(l, info, v2, false);
    if (!l.place()) return 0;
    l.restart();
    layout_info(l, info, v2, true);
    return l.va(0);
}

// Values (an array of count records) in the module's memory: its address, or 0.
uint32_t lwm2m_flat_data_copy_to_uspace(ModuleApp &m, const lwm2m_data_t *data, uint16_t count) {
    const auto lay = [&](Layout &l, bool writing) {
        const uint32_t base = l.reserve(uint32_t(count) * sizeof(ModData));
        for (uint16_t i = 0; i < count; ++i) layout_data(l, data[i], base + i * uint32_t(sizeof(ModData)), writing);
    };
    Layout l(m);
    lay(l, false);
    if (!l.place()) return 0;
    l.restart();
    lay(l, true);
    return l.va(0);
}

// A module value copied into a kernel value (buffers and one level of
// children copied too); false when any of it is not the module's.
bool data_from_module(const ModData &md, lwm2m_data_t &d, int depth = 0) {
    d = lwm2m_data_t{};
    d.type = md.type;
    d.id = md.id;
    switch (md.type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE: {
        const uint32_t n = md.value.buffer.length;
        if (n > kPayloadMax) return false;
        if (n == 0) return true;
        auto *b = static_cast<uint8_t *>(lwm2m_malloc(n));
        if (b == nullptr || !copy_in(b, md.value.buffer.data, n)) {
            lwm2m_free(b);
            return false;
        }
        d.value.buffer.length = n;
        d.value.buffer.data = b;
        return true;
    }
    case LWM2M_TYPE_OBJECT:
    case LWM2M_TYPE_OBJECT_INSTANCE:
    case LWM2M_TYPE_MULTIPLE_RESOURCE: {
        const uint32_t n = md.value.children.count;
        if (n > kListMax || depth >= 2) return false;
        if (n == 0) return true;
        std::vector<ModData> kids(n);
        if (!copy_in(kids.data(), md.value.children.array, n * uint32_t(sizeof(ModData)))) return false;
        lwm2m_data_t *array = lwm2m_data_new(int(n));
        if (array == nullptr) return false;
        d.value.children.array = array;
        d.value.children.count = n;
        for (uint32_t i = 0; i < n; ++i)
            if (!data_from_module(kids[i], array[i], depth + 1)) return false;
        return true;
    }
    default: std::memcpy(&d.value, &md.value, sizeof md.value); return true;
    }
}

// A list record of the module, widened.
struct Node {
    uint32_t next;
    uint16_t id;
    uint32_t count;
    uint32_t list;
};
template <typename Rec> bool read_node(uint32_t va, Node &out) {
    Rec r{};
    if (!copy_in(&r, va, sizeof r)) return false;
    out = {r.next, r.id, r.count, r.list};
    return true;
}

// A kernel tree built from a module's object record (one object; its
// instances and their resources), freed with the interface's free.
struct KernelInfo {
    zvapi_Net_LWM2M_Object_Info_v2_t *info = nullptr;
    ~KernelInfo() { zvapi_Net_LWM2M_Free_Object_Info_v2(info); }
};

// -1: not the module's memory or too long a list.
int32_t info_from_module(uint32_t va, bool v2, KernelInfo &out) {
    auto *o = static_cast<zvapi_Net_LWM2M_Object_Info_v2_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Object_Info_v2_t)));
    if (o == nullptr) return ZVAPI_ERR_NO_MEMORY;
    out.info = o;
    Node obj{};
    if (!(v2 ? read_node<ModObject>(va, obj) : read_node<ModObjectV1>(va, obj)) || obj.count > kListMax) return -1;
    o->object_ID = obj.id;
    uint32_t inst_va = obj.list;
    const uint32_t count = obj.count;
    zvapi_Net_LWM2M_Instance_Info_v2_t **itail = &o->instance_info;
    for (uint32_t k = 0; k < count && inst_va != 0; ++k) {
        auto *i = static_cast<zvapi_Net_LWM2M_Instance_Info_v2_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Instance_Info_v2_t)));
        if (i == nullptr) return ZVAPI_ERR_NO_MEMORY;
        *itail = i;
        itail = &i->next;
        ++o->no_instances;
        Node in{};
        if (!(v2 ? read_node<ModInstance>(inst_va, in) : read_node<ModInstanceV1>(inst_va, in)) || in.count > kListMax)
            return -1;
        i->instance_ID = in.id;
        uint32_t res_va = in.list;
        const uint32_t resources = in.count, next = in.next;
        zvapi_Net_LWM2M_Resource_Info_t **rtail = &i->resource_info;
        for (uint32_t n = 0; n < resources && res_va != 0; ++n) {
            ModResource mr{};
            if (!copy_in(&mr, res_va, sizeof mr)) return -1;
            auto *r = static_cast<zvapi_Net_LWM2M_Resource_Info_t *>(lwm2m_calloc(1, sizeof(zvapi_Net_LWM2M_Resource_Info_t)));
            if (r == nullptr) return ZVAPI_ERR_NO_MEMORY;
            *rtail = r;
            rtail = &r->next;
            ++i->no_resources;
            r->resource_ID = mr.resource_id;
            r->type = mr.type;
            if (!data_from_module(mr.value, r->value)) return -1;
            r->value.id = mr.resource_id;
            res_va = mr.next;
        }
        inst_va = next;
    }
    return 0;
}

template <typename Rec> bool read_id_request(uint32_t va, uint32_t &count, uint32_t &entries) {
    Rec r{};
    if (!copy_in(&r, va, sizeof r)) return false;
    count = r.count;
    entries = r.entries;
    return true;
}
// An entry widened, and the module's address of the next.
template <typename Rec> bool read_id_entry(uint32_t va, zvapi_Net_LWM2M_Id_Info_v2_t &e, uint32_t &next) {
    Rec r{};
    if (!copy_in(&r, va, sizeof r)) return false;
    e = {nullptr, r.id_set, r.object_id, r.instance_id, r.resource_id};
    next = r.next;
    return true;
}

// The entries of an observe, cancel, get or delete request, widened; -2
// for a missing record, -1 for one that is not the module's.
int32_t ids_from_module(uint32_t va, bool v2, std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> &out) {
    if (va == 0) return ZVAPI_ERR_INVALID_PARAM;
    uint32_t count = 0, entry = 0;
    if (!(v2 ? read_id_request<ModIdRequest>(va, count, entry) : read_id_request<ModIdRequestV1>(va, count, entry)))
        return -1;
    if (count > kListMax) return -1;
    if (count > 0 && entry == 0) return ZVAPI_ERR_INVALID_PARAM;
    for (uint32_t k = 0; k < count && entry != 0; ++k) {
        zvapi_Net_LWM2M_Id_Info_v2_t e{};
        if (!(v2 ? read_id_entry<ModIdEntry>(entry, e, entry) : read_id_entry<ModIdEntryV1>(entry, e, entry)))
            return -1;
        out.push_back(e);
    }
    for (size_t k = 0; k + 1 < out.size(); ++k) out[k].next = &out[k + 1];
    return 0;
}

// Hands the oldest record of a queue to the module's callback thread once
// the one before it was taken: a callback object keeps the words of one
// call at a time, so a second handed before the first was taken would
// write over it. Called with the interrupt lock held.
void hand_oldest(const ModuleApp &m, zvrt_callback_trampoline t, std::deque<uint32_t> &q, uint32_t user) {
    if (q.empty() || t == nullptr || zvrt_callback_pending(t) != 0) return;
    const uint32_t va = q.front();
    q.pop_front();
    t(m.handle, va, user, 0, 0, 0, 0, 0);
}
void hand_next(ModuleApp &m) {
    hand_oldest(m, m.trampoline, m.waiting, m.user);
    hand_oldest(m, m.observe, m.observed, 0);
}

// A module's callback thread took a record: the next waiting one goes.
void record_taken(uint32_t) {
    zvrt::IntLock lock;
    for (const auto &m : g_modules) hand_next(*m);
}

// The owner's request record, laid out in its memory: the callback gets
// the record's address there, in the order the requests came. Without
// memory for it the request is refused (-3), which the engine answers.
int32_t module_request(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *r, void *user) {
    auto *m = static_cast<ModuleApp *>(user);
    const uint32_t payload = r->payload != nullptr ? r->payload_len : 0;
    const Room room = payload <= kPayloadMax ? take_room(*m, uint32_t(sizeof(ModRequest)) + payload) : Room{0, nullptr};
    if (room.host == nullptr) {
        APP_LOG("User space memory allocation failure for handle[0x%x]", unsigned(handle));
        return ZVAPI_ERR_NO_MEMORY;
    }
    ModRequest mr{};
    mr.msg_type = r->msg_type;
    mr.obj_mask = r->obj_mask;
    mr.object_id = r->object_ID;
    mr.instance_id = r->instance_ID;
    mr.resource_id = r->resource_ID;
    mr.resource_instance_id = r->resource_instance_ID;
    mr.token_len = r->token_len;
    std::memcpy(mr.token, r->token, sizeof mr.token);
    mr.event = r->event;
    mr.content_type = r->content_type;
    mr.msg_id = r->msg_id;
    mr.payload_len = payload;
    mr.payload = payload > 0 ? room.va + uint32_t(sizeof mr) : 0;
    std::memcpy(room.host, &mr, sizeof mr);
    if (payload > 0) std::memcpy(room.host + sizeof mr, r->payload, payload);
    zvrt::IntLock lock;
    m->waiting.push_back(room.va);
    hand_next(*m);
    return 0;
}

// Observed values for a module: laid out in its memory, handed to its
// callback thread as (handle, information).
void observed_to_module(zvapi_Net_LWM2M_App_Handle_t handle, const zvapi_Net_LWM2M_Object_Info_v2_t *info, bool v2) {
    ModuleApp *m = module_of(handle);
    if (m == nullptr || m->observe == nullptr) return;
    const uint32_t va = info_to_module(*m, info, v2);
    if (va == 0) {
        APP_LOG("User space memory allocation failure for handle[0x%x]", unsigned(handle));
        return;
    }
    zvrt::IntLock lock;
    m->observed.push_back(va);
    hand_next(*m);
}
int32_t module_observed_v1(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_t *info) {
    // The first generation's record widened again for the layout.
    if (info != nullptr) {
        zvapi_Net_LWM2M_Object_Info_v2_t o{};
        o.object_ID = info->object_ID;
        std::vector<zvapi_Net_LWM2M_Instance_Info_v2_t> inst;
        for (auto *i = info->instance_info; i != nullptr; i = i->next)
            inst.push_back({nullptr, i->instance_ID, i->no_resources, i->resource_info});
        for (size_t k = 0; k + 1 < inst.size(); ++k) inst[k].next = &inst[k + 1];
        o.instance_info = inst.empty() ? nullptr : inst.data();
        observed_to_module(handle, &o, false);
    }
    return 0;
}
void module_observed_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *status) {
    if (info != nullptr) observed_to_module(handle, info, true);
    if (status != nullptr) *status = 0;
}

int32_t register_module(uint32_t handle_va, uint32_t user, uint32_t cb) {
    zvrt_user_space space{};
    if (zvrt_caller_user_space(&space) != 1) return -1;
    zvapi_Net_LWM2M_App_Handle_t probe = 0;
    if (!copy_in(&probe, handle_va, sizeof probe)) return -1;
    // Applications the interface forgot (a factory or client reset) give
    // back their records first.
    {
        lwm2m_app::AppLock lock;
        for (auto it = g_modules.begin(); it != g_modules.end();)
            if (lwm2m_app::find_app((*it)->handle) == nullptr) {
                zvrt::IntLock hold;
                it = g_modules.erase(it);
            } else {
                ++it;
            }
    }
    auto owned = std::make_unique<ModuleApp>(ModuleApp{0, nullptr, user, space, nullptr, 0, free_object_number()});
    ModuleApp *m = owned.get();
    if (cb != 0) {
        const uint32_t taken = zvrt_callback_completion_token(record_taken);
        if (zvrt_zvapi_callback_configure(kRequestCallbackKind, m->object, 0, 0, cb, &m->trampoline, taken) != 0 ||
            m->trampoline == nullptr)
            return -1;
    }
    zvapi_Net_LWM2M_App_Handle_t h = 0;
    const zvapi_Status_t rc =
        cb != 0 ? zvapi_Net_LWM2M_Register_App_Cb(&h, m, module_request) : zvapi_Net_LWM2M_Register_App(&h);
    if (rc != ZVAPI_OK) return rc;
    m->handle = h;
    {
        zvrt::IntLock hold;
        g_modules.push_back(std::move(owned));
    }
    if (!copy_out(handle_va, &h, sizeof h)) {
        zvapi_Net_LWM2M_DeRegister_App(h);
        zvrt::IntLock hold;
        g_modules.pop_back();
        return -1;
    }
    return 0;
}

int32_t deregister_module(zvapi_Net_LWM2M_App_Handle_t h) {
    net_shm_region_del(net_shm_list_get(), h, kPoolType);
    const zvapi_Status_t rc = zvapi_Net_LWM2M_DeRegister_App(h);
    if (rc == ZVAPI_OK)
        for (auto it = g_modules.begin(); it != g_modules.end(); ++it)
            if ((*it)->handle == h) {
                zvrt::IntLock hold;
                g_modules.erase(it);
                break;
            }
    return rc;
}

// An object record of one instance without resources (what modules create
// of their own objects); -1 when it is not all in the module's memory.
int32_t create(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va, bool v2) {
    zvapi_Net_LWM2M_Instance_Info_v2_t inst{};
    zvapi_Net_LWM2M_Object_Info_v2_t info{};
    Node o{}, i{};
    if (!(v2 ? read_node<ModObject>(va, o) : read_node<ModObjectV1>(va, o))) return -1;
    if (o.count > 0 && !(v2 ? read_node<ModInstance>(o.list, i) : read_node<ModInstanceV1>(o.list, i))) return -1;
    info.object_ID = o.id;
    info.no_instances = uint16_t(o.count);
    inst.instance_ID = i.id;
    inst.no_resources = uint16_t(i.count);
    if (info.object_ID <= 7) {
        APP_LOG("Create operation on object[%d] not supported from LWM2M DAM applications", int(info.object_ID));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    if (inst.no_resources > 0) {
        APP_LOG("Create operation with resources not served for LWM2M DAM applications");
        return -1;
    }
    info.instance_info = info.no_instances > 0 ? &inst : nullptr;
    return zvapi_Net_LWM2M_Create_Object_Instance_v2(h, &info);
}

int32_t remove(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va) {
    ModIdRequest r{};
    ModIdEntry e{};
    if (!copy_in(&r, va, sizeof r) || (r.count > 0 && !copy_in(&e, r.entries, sizeof e))) return -1;
    if (e.object_id <= 7) {
        APP_LOG("Delete operation on object[%d] not supported from LWM2M DAM applications", int(e.object_id));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    zvapi_Net_LWM2M_Id_Info_v2_t entry{nullptr, e.id_set, e.object_id, e.instance_id, e.resource_id};
    zvapi_Net_LWM2M_Obj_Info_v2_t req{r.count, r.count > 0 ? &entry : nullptr};
    return zvapi_Net_LWM2M_Delete_Object_Instance_v2(h, &req);
}

// A request's entries narrowed to the first generation.
struct Narrowed {
    std::vector<zvapi_Net_LWM2M_Id_Info_t> entries;
    zvapi_Net_LWM2M_Obj_Info_t request{};
    explicit Narrowed(const std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> &ids) {
        for (const auto &e : ids)
            entries.push_back({nullptr, e.id_set, e.object_ID, uint8_t(e.instance_ID), uint8_t(e.resource_ID)});
        for (size_t k = 0; k + 1 < entries.size(); ++k) entries[k].next = &entries[k + 1];
        request = {uint8_t(entries.size()), entries.empty() ? nullptr : entries.data()};
    }
};

bool observable(uint16_t object_id) { return object_id == 9 || object_id == 15; }

int32_t observe(zvapi_Net_LWM2M_App_Handle_t h, uint32_t cb, uint32_t va, bool v2) {
    std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> ids;
    if (const int32_t rc = ids_from_module(va, v2, ids); rc != 0) return rc;
    for (const auto &e : ids)
        if (!observable(e.object_ID)) {
            APP_LOG("Observe operations on object[%d] not supported from LWM2M DAM applications", int(e.object_ID));
            return ZVAPI_ERR_NOT_SUPPORTED;
        }
    ModuleApp *m = module_of(h);
    if (m == nullptr) return ZVAPI_ERR_NO_ENTRY;
    if (cb != 0) {
        zvrt_callback_trampoline t = nullptr;
        const uint32_t taken = zvrt_callback_completion_token(record_taken);
        if (zvrt_zvapi_callback_configure(v2 ? kObserveV2CallbackKind : kObserveCallbackKind, m->object, 0, 0, cb, &t,
                                          taken) != 0 ||
            t == nullptr)
            return -1;
        zvrt::IntLock lock;
        m->observe = t;
    }
    zvapi_Net_LWM2M_Obj_Info_v2_t req{uint16_t(ids.size()), ids.empty() ? nullptr : ids.data()};
    if (v2) return zvapi_Net_LWM2M_Observe_v2(h, cb != 0 ? module_observed_v2 : nullptr, &req);
    Narrowed n(ids);
    return zvapi_Net_LWM2M_Observe(h, cb != 0 ? module_observed_v1 : nullptr, &n.request);
}

int32_t cancel_observe(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va, bool v2) {
    std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> ids;
    if (const int32_t rc = ids_from_module(va, v2, ids); rc != 0) return rc;
    for (const auto &e : ids)
        if (!observable(e.object_ID)) {
            APP_LOG("Cancel observe operations on object[%d] not supported from LWM2M DAM applications",
                    int(e.object_ID));
            return ZVAPI_ERR_NOT_SUPPORTED;
        }
    zvapi_Net_LWM2M_Obj_Info_v2_t req{uint16_t(ids.size()), ids.empty() ? nullptr : ids.data()};
    if (v2) return zvapi_Net_LWM2M_Cancel_Observe_v2(h, &req);
    Narrowed n(ids);
    return zvapi_Net_LWM2M_Cancel_Observe(h, &n.request);
}

int32_t get(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va, uint32_t out_va, bool v2) {
    std::vector<zvapi_Net_LWM2M_Id_Info_v2_t> ids;
    if (const int32_t rc = ids_from_module(va, v2, ids); rc != 0) return rc;
    uint32_t probe = 0;
    if (!copy_in(&probe, out_va, 4)) return -1;
    ModuleApp *m = module_of(h);
    if (m == nullptr) return ZVAPI_ERR_NO_ENTRY;
    zvapi_Net_LWM2M_Obj_Info_v2_t req{uint16_t(ids.size()), ids.empty() ? nullptr : ids.data()};
    KernelInfo got;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Get_v2(h, &req, &got.info);
    if (rc != ZVAPI_OK) return rc;
    const uint32_t tree = info_to_module(*m, got.info, v2);
    if (tree == 0) {
        APP_LOG("User space memory allocation failure for handle[0x%x]", unsigned(h));
        return ZVAPI_ERR_NO_MEMORY;
    }
    return copy_out(out_va, &tree, 4) ? ZVAPI_OK : -1;
}

// Sets of standard values: object 3 only resources 0, 1 and 22; objects 9,
// 10, 11 and 15; nothing else.
int32_t set(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va, bool v2) {
    if (va == 0) return ZVAPI_ERR_INVALID_PARAM;
    KernelInfo info;
    if (const int32_t rc = info_from_module(va, v2, info); rc != 0) return rc;
    const zvapi_Net_LWM2M_Object_Info_v2_t *o = info.info;
    if (o->instance_info == nullptr) return ZVAPI_ERR_INVALID_PARAM;
    if (o->object_ID == 3) {
        for (const auto *i = o->instance_info; i != nullptr; i = i->next)
            for (const auto *r = i->resource_info; r != nullptr; r = r->next)
                if (r->resource_ID != 0 && r->resource_ID != 1 && r->resource_ID != 22) {
                    APP_LOG("Set operation on object/resource[%d/%d] not supported from LWM2M DAM applications",
                            int(o->object_ID), int(r->resource_ID));
                    return ZVAPI_ERR_NOT_SUPPORTED;
                }
    } else if (o->object_ID != 9 && o->object_ID != 10 && o->object_ID != 11 && o->object_ID != 15) {
        APP_LOG("Set operation on object[%d] not supported from LWM2M DAM applications", int(o->object_ID));
        return ZVAPI_ERR_NOT_SUPPORTED;
    }
    return zvapi_Net_LWM2M_Set_v2(h, info.info);
}

int32_t send_message(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va) {
    if (va == 0) return ZVAPI_ERR_INVALID_PARAM;
    ModMessage mm{};
    if (!copy_in(&mm, va, sizeof mm) || mm.payload_len > kPayloadMax) return -1;
    std::vector<uint8_t> payload(mm.payload_len);
    if (!copy_in(payload.data(), mm.payload, mm.payload_len)) return -1;
    zvapi_Net_LWM2M_App_Message_t msg{};
    msg.msg_type = mm.msg_type;
    msg.obj_mask = mm.obj_mask;
    msg.object_ID = mm.object_id;
    msg.instance_ID = mm.instance_id;
    msg.resource_ID = mm.resource_id;
    msg.resource_instance_ID = mm.resource_instance_id;
    msg.status_code = mm.status_code;
    msg.confirmable = mm.confirmable;
    msg.token_len = mm.token_len;
    std::memcpy(msg.token, mm.token, sizeof msg.token);
    msg.observe_seq = mm.observe_seq;
    msg.content_format = mm.content_format;
    msg.payload_len = mm.payload_len;
    msg.payload = mm.payload_len > 0 ? payload.data() : nullptr;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Send_Message(h, &msg);
    if (rc == ZVAPI_OK && !copy_out(va + uint32_t(offsetof(ModMessage, msg_id)), &msg.msg_id, sizeof msg.msg_id))
        return -1;
    return rc;
}

struct KernelData {
    lwm2m_data_t *values = nullptr;
    uint16_t count = 0;
    ~KernelData() { lwm2m_data_free(count, values); }
};

// Bootstrap information as a module lays it out: {type, object count,
// objects}; an object {id, instance count, instances}; an instance {id,
// value count, values}.
struct ModConfigRequest {
    int32_t type;
    uint16_t object_count;
    uint16_t pad;
    uint32_t objects;
};
struct ModConfigList {
    uint16_t id;
    uint16_t count;
    uint32_t list;
};
constexpr uint32_t kConfigValuesMax = 1024;   // values of all instances together

// The kernel's copy of a module's bootstrap information, freed with it.
struct KernelConfig {
    lwm2m_client_config_req_t request{};
    std::vector<lwm2m_config_object_t> objects;
    std::vector<std::vector<lwm2m_config_instance_t>> instances;
    std::vector<std::unique_ptr<KernelData>> values;
};

// A module list of count records at va; a zero address stays empty for
// the client to refuse. False when it is not the module's.
template <typename Rec> bool list_in(uint32_t va, uint16_t count, std::vector<Rec> &out) {
    out.clear();
    if (va == 0 || count == 0) return true;
    if (count > kListMax) return false;
    out.resize(count);
    return copy_in(out.data(), va, count * uint32_t(sizeof(Rec)));
}

// -1 when any of it is not the module's or it is too large, -3 without memory.
int32_t config_from_module(uint32_t va, KernelConfig &out) {
    ModConfigRequest mr{};
    if (!copy_in(&mr, va, sizeof mr)) return -1;
    std::vector<ModConfigList> objects;
    if (!list_in(mr.objects, mr.object_count, objects)) return -1;
    out.request.type = 3;
    out.objects.resize(objects.size());
    out.instances.resize(objects.size());
    uint32_t total = 0;
    for (size_t k = 0; k < objects.size(); ++k) {
        std::vector<ModConfigList> instances;
        if (!list_in(objects[k].list, objects[k].count, instances)) return -1;
        out.objects[k] = {objects[k].id, objects[k].count, nullptr};
        out.instances[k].resize(instances.size());
        for (size_t n = 0; n < instances.size(); ++n) {
            std::vector<ModData> md;
            total += instances[n].count;
            if (total > kConfigValuesMax || !list_in(instances[n].list, instances[n].count, md)) return -1;
            auto kd = std::make_unique<KernelData>();
            if (!md.empty()) {
                kd->values = lwm2m_data_new(int(md.size()));
                if (kd->values == nullptr) return ZVAPI_ERR_NO_MEMORY;
                kd->count = uint16_t(md.size());
                for (size_t i = 0; i < md.size(); ++i)
                    if (!data_from_module(md[i], kd->values[i])) return -1;
            }
            out.instances[k][n] = {instances[n].id, uint16_t(md.size()), kd->values};
            out.values.push_back(std::move(kd));
        }
        if (!instances.empty()) out.objects[k].instances = out.instances[k].data();
    }
    out.request.object_count = uint16_t(out.objects.size());
    out.request.objects = out.objects.empty() ? nullptr : out.objects.data();
    return 0;
}

// The client's start, restarts and reset, and bootstrap information copied
// in whole from the module.
int32_t config_client(zvapi_Net_LWM2M_App_Handle_t h, uint32_t va) {
    if (va == 0) return ZVAPI_ERR_INVALID_PARAM;
    ModConfig mc{};
    if (!copy_in(&mc, va, sizeof mc)) return -1;
    zvapi_Net_LWM2M_Config_Data_t config{mc.type, nullptr};
    KernelConfig bootstrap;
    if (mc.type == 3 && mc.data != 0) {
        if (const int32_t rc = config_from_module(mc.data, bootstrap); rc != 0) return rc;
        config.data = &bootstrap.request;
    }
    return zvapi_Net_LWM2M_Config_Client(h, &config);
}

// A server's URL text: -2 for none, -1 when it is not the module's.
int32_t url_in(uint32_t va, std::string &url) {
    if (va == 0) return ZVAPI_ERR_INVALID_PARAM;
    url.clear();
    for (uint32_t i = 0; i <= kUrlMax; ++i) {
        char c = 0;
        if (va + i < va || !copy_in(&c, va + i, 1)) return -1;
        if (c == 0) return 0;
        url.push_back(c);
    }
    return -1;
}

int32_t set_lifetime(zvapi_Net_LWM2M_App_Handle_t h, uint32_t url_va, uint32_t lifetime) {
    std::string url;
    if (const int32_t rc = url_in(url_va, url); rc != 0) return rc;
    return zvapi_Net_LWM2M_Set_ServerLifeTime(h, url.c_str(), lifetime);
}

int32_t get_lifetime(zvapi_Net_LWM2M_App_Handle_t h, uint32_t url_va, uint32_t out_va) {
    std::string url;
    if (const int32_t rc = url_in(url_va, url); rc != 0) return rc;
    uint32_t lifetime = 0;
    if (!copy_in(&lifetime, out_va, 4)) return -1;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Get_ServerLifeTime(h, url.c_str(), &lifetime);
    if (rc == ZVAPI_OK && !copy_out(out_va, &lifetime, 4)) return -1;
    return rc;
}

bool uri_in(uint32_t va, zvapi_Net_LWM2M_Uri_t &uri) {
    ModUri mu{};
    if (!copy_in(&mu, va, sizeof mu)) return false;
    uri = {mu.flag, mu.object_id, mu.instance_id, mu.resource_id, mu.resource_instance_id};
    return true;
}

// A flat buffer copied into the module's memory: 0 and its address (0 for
// no bytes), -2 without registered memory, -3 when it has no room.
int32_t lwm2m_common_data_copy_to_uspace(ModuleApp &m, const uint8_t *buf, uint32_t len, uint32_t *va) {
    *va = 0;
    if (len == 0) return 0;
    if (net_shm_region_find(m.handle, kPoolType) == nullptr) {
        APP_LOG("User space pool pointer is invalid for handle[0x%x]", unsigned(m.handle));
        return ZVAPI_ERR_INVALID_PARAM;
    }
    const Room room = take_room(m, len);
    if (room.host == nullptr) {
        APP_LOG("User space memory allocation failure for handle[0x%x]", unsigned(m.handle));
        return ZVAPI_ERR_NO_MEMORY;
    }
    std::memcpy(room.host, buf, len);
    *va = room.va;
    return 0;
}

// Encode_Data(handle, reference, values, count, attributes, format, out, out length).
int32_t encode(zvapi_Net_LWM2M_App_Handle_t h, uint32_t uri_va, uint32_t data_va, uint16_t count, uint32_t attr_va,
               uint16_t format, uint32_t out_va, uint32_t len_va) {
    zvapi_Net_LWM2M_Uri_t uri{};
    if (uri_va == 0 || out_va == 0 || len_va == 0) return ZVAPI_ERR_INVALID_PARAM;
    uint32_t probe[2];
    if (!uri_in(uri_va, uri) || count > kListMax || !copy_in(&probe[0], out_va, 4) || !copy_in(&probe[1], len_va, 4))
        return -1;
    KernelData data;
    if (count > 0) {
        std::vector<ModData> md(count);
        if (!copy_in(md.data(), data_va, count * uint32_t(sizeof(ModData)))) return -1;
        data.values = lwm2m_data_new(count);
        if (data.values == nullptr) return ZVAPI_ERR_NO_MEMORY;
        data.count = count;
        for (uint16_t i = 0; i < count; ++i)
            if (!data_from_module(md[i], data.values[i])) return -1;
    }
    std::vector<zvapi_Net_LWM2M_Attributes_t> attrs;
    for (uint32_t a = attr_va; a != 0; ) {
        ModAttributes ma{};
        if (attrs.size() >= kListMax || !copy_in(&ma, a, sizeof ma)) return -1;
        zvapi_Net_LWM2M_Attributes_t k{};
        k.flag = ma.flag;
        k.object_ID = ma.object_id;
        k.instance_ID = ma.instance_id;
        k.resource_ID = ma.resource_id;
        k.set_attr_mask = ma.set_attr_mask;
        k.clr_attr_mask = ma.clr_attr_mask;
        k.minPeriod = ma.min_period;
        k.maxPeriod = ma.max_period;
        k.greaterThan = ma.greater_than;
        k.lessThan = ma.less_than;
        k.step = ma.step;
        attrs.push_back(k);
        a = ma.next;
    }
    for (size_t k = 0; k + 1 < attrs.size(); ++k) attrs[k].next = &attrs[k + 1];
    ModuleApp *m = module_of(h);
    if (m == nullptr) return ZVAPI_ERR_NO_ENTRY;
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    const zvapi_Status_t rc =
        zvapi_Net_LWM2M_Encode_Data(h, &uri, data.values, count,
                                    attrs.empty() ? nullptr : attrs.data(), format, &out, &out_len);
    if (rc != ZVAPI_OK) return rc;
    uint32_t buffer = 0;
    const int32_t copied = lwm2m_common_data_copy_to_uspace(*m, out, out_len, &buffer);
    lwm2m_free(out);
    if (copied != 0) return copied;
    return copy_out(out_va, &buffer, 4) && copy_out(len_va, &out_len, 4) ? ZVAPI_OK : -1;
}

// Decode_Data(handle, reference, payload, length, format, out, out count).
int32_t decode(zvapi_Net_LWM2M_App_Handle_t h, uint32_t uri_va, uint32_t in_va, uint32_t in_len, uint16_t format,
               uint32_t out_va, uint32_t count_va) {
    zvapi_Net_LWM2M_Uri_t uri{};
    if (uri_va == 0 || in_va == 0 || out_va == 0 || count_va == 0) return ZVAPI_ERR_INVALID_PARAM;
    uint32_t probe = 0;
    uint16_t probe16 = 0;
    if (!uri_in(uri_va, uri) || in_len > kPayloadMax || !copy_in(&probe, out_va, 4) ||
        !copy_in(&probe16, count_va, 2))
        return -1;
    std::vector<uint8_t> in(in_len);
    if (!copy_in(in.data(), in_va, in_len)) return -1;
    ModuleApp *m = module_of(h);
    if (m == nullptr) return ZVAPI_ERR_NO_ENTRY;
    lwm2m_data_t *data = nullptr;
    uint16_t count = 0;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Decode_Data(h, &uri, in.data(), in_len, format, &data, &count);
    if (rc != ZVAPI_OK) return rc;
    const uint32_t array = count > 0 ? lwm2m_flat_data_copy_to_uspace(*m, data, count) : 0;
    lwm2m_data_free(count, data);
    if (count > 0 && array == 0) {
        APP_LOG("User space memory allocation failure for handle[0x%x]", unsigned(h));
        return ZVAPI_ERR_NO_MEMORY;
    }
    return copy_out(out_va, &array, 4) && copy_out(count_va, &count, 2) ? ZVAPI_OK : -1;
}

int32_t default_attributes(zvapi_Net_LWM2M_App_Handle_t h, uint16_t sid, uint32_t pmin_va, uint32_t pmax_va) {
    uint32_t probe[2];
    if (!copy_in(&probe[0], pmin_va, 4) || !copy_in(&probe[1], pmax_va, 4)) return -1;
    uint32_t pmin = 0, pmax = 0;
    const zvapi_Status_t rc = zvapi_Net_LWM2M_Default_Attribute_Info(h, sid, &pmin, &pmax);
    if (rc == ZVAPI_OK && (!copy_out(pmin_va, &pmin, 4) || !copy_out(pmax_va, &pmax, 4))) return -1;
    return rc;
}

int32_t wakeup(zvapi_Net_LWM2M_App_Handle_t h, uint32_t id_va, uint8_t len) {
    uint8_t id[256];
    if (len == 0 || !copy_in(id, id_va, len)) return -1;
    return zvapi_Net_LWM2M_Wakeup(h, id, len);
}

}  // namespace

// Also known as lwm2m_zvapi_dispatch: bound to the 30 service ids of the LwM2M module calls.
extern "C" int32_t zvapi_lwm2m_txm(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                                   uint32_t a3, uint32_t a4, uint32_t a5, uint32_t, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case 66307: return register_module(w0, 0, 0);
    case 66308: return register_module(w0, w1, a0);
    case 66309: return deregister_module(w0);
    case 66310: return observe(w0, w1, a0, false);
    case 66311: return cancel_observe(w0, w1, false);
    case 66312: return create(w0, w1, false);
    case 66340: return create(w0, w1, true);
    case 66313:
    case 66341: return remove(w0, w1);
    case 66314: return get(w0, w1, a0, false);
    case 66315: return set(w0, w1, false);
    case 66316: return send_message(w0, w1);
    case 66317:
        APP_LOG("zvapi_Net_LWM2M_Encode_App_Payload is deprecated from LWM2M DAM applications");
        APP_LOG("Please use zvapi_Net_LWM2M_Encode_Data instead");
        return ZVAPI_ERR_DEPRECATED;
    case 66318:
        APP_LOG("zvapi_Net_LWM2M_Decode_App_Payload is deprecated from LWM2M DAM applications");
        APP_LOG("Please use zvapi_Net_LWM2M_Decode_Data instead");
        return ZVAPI_ERR_DEPRECATED;
    case 66319: return wakeup(w0, w1, uint8_t(a0));
    case 66320: return config_client(w0, w1);
    case 66321: return default_attributes(w0, uint16_t(w1), a0, a1);
    case 66322: return set_lifetime(w0, w1, a0);
    case 66323: return get_lifetime(w0, w1, a0);
    case 66324: return encode(w0, w1, a0, uint16_t(a1), a2, uint16_t(a3), a4, a5);
    case 66325: return decode(w0, w1, a0, a1, uint16_t(a2), a3, a4);
    case 66338: return observe(w0, w1, a0, true);
    case 66339: return cancel_observe(w0, w1, true);
    case 66342: return get(w0, w1, a0, true);
    case 66343: return set(w0, w1, true);
    default: return -1;   // the numbers of the ranges without an operation
    }
}

extern "C" int lwm2m_app_module_bind(void) {
    const int32_t first = zvapi_dispatch_register(66307, 20, zvapi_lwm2m_txm);
    const int32_t second = zvapi_dispatch_register(66338, 10, zvapi_lwm2m_txm);
    return first == 0 && second == 0 ? 0 : -1;
}
