// The create window after start and the extensible objects each server
// last accepted, with their persistence file.
#include "lwm2m_ext_obj.h"

#include <vector>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_client_lock.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_registration.h"

namespace {

// The context's ext_objects pointer carries the create window's timer. It is null until
// StartExtObjCreateWindow has defined one and again after lwm2m_ext_obj_window_release, so callers
// read null as "no window was set up".
timer_client *window_of(lwm2m_context_t *c) {
    return c == nullptr ? nullptr : static_cast<timer_client *>(c->ext_objects);
}

// Servers hold these lists under the generic list type. The cast relies on an entry starting with
// the same next and id members as lwm2m_list_t.
lwm2m_ext_obj_entry_t *entries(lwm2m_list_t *l) { return reinterpret_cast<lwm2m_ext_obj_entry_t *>(l); }

// The entry of an object in a list, added (without instances) when
// missing; null when memory ran out.
lwm2m_ext_obj_entry_t *entry_for(lwm2m_list_t **list, uint16_t object_id) {
    auto *e = reinterpret_cast<lwm2m_ext_obj_entry_t *>(LWM2M_LIST_FIND(*list, object_id));
    if (e != nullptr) return e;
    e = static_cast<lwm2m_ext_obj_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_ext_obj_entry_t)));
    if (e == nullptr) return nullptr;
    // The id has to be in place before the add, because the list is keyed by it.
    e->id = object_id;
    *list = LWM2M_LIST_ADD(*list, e);
    return e;
}

// An instance that is already listed counts as success and is not added twice. That keeps the list
// length equal to the number of distinct ids, which extObjRegUpdateCheck compares. -1 means memory
// ran out.
int add_instance(lwm2m_ext_obj_entry_t *e, uint16_t instance_id) {
    if (LWM2M_LIST_FIND(e->instances, instance_id) != nullptr) return 0;
    auto *n = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
    if (n == nullptr) return -1;
    n->id = instance_id;
    e->instances = LWM2M_LIST_ADD(e->instances, n);
    return 0;
}

// Low byte first, whatever the CPU: 0x1234 is stored as 34 12. loadRegisterdExtObj puts the ids
// together in the same order.
void put_u16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// One server's block: whole objects in order while they fit the one-byte
// block length; the rest is left out, so the next window end finds the
// server's set changed and updates it.
void append_block(std::vector<uint8_t> &out, const lwm2m_server_t &s) {
    put_u16(out, s.shortID);
    // The block length is known only after the objects are written, so a zero byte holds its place
    // and is overwritten at the end.
    const size_t length_at = out.size();
    out.push_back(0);
    unsigned block = 0;
    for (lwm2m_ext_obj_entry_t *e = entries(s.registered_ext_objects); e != nullptr; e = e->next) {
        std::vector<uint8_t> ids;
        for (lwm2m_list_t *i = e->instances; i != nullptr && ids.size() < 2u * LWM2M_EXT_OBJ_MAX_INSTANCES; i = i->next)
            put_u16(ids, i->id);
        // A record costs 4 tag bytes, 1 length byte and 2 bytes per instance. With 250 bytes used,
        // an object without instances still fits (255), but one with a single instance would need
        // 257 and ends the block.
        if (block + 5 + ids.size() > 255) {
            LWM2M_LOG_ERROR("registered objects of server %d beyond object %d not kept", s.shortID, e->id);
            break;
        }
        for (int b = 0; b < 4; b++) out.push_back(uint8_t(uint32_t(e->id) >> (8 * b)));
        out.push_back(uint8_t(ids.size()));
        out.insert(out.end(), ids.begin(), ids.end());
        block += unsigned(5 + ids.size());
    }
    out[length_at] = uint8_t(block);
}

// A refused or unwritable file goes, so the next start begins without
// remembered objects.
int drop_file(int fd) {
    // The file is closed before it is unlinked. The result is always -1, so callers can return
    // this call directly as their own failure.
    if (fd >= 0) efs_close(fd);
    efs_unlink(LWM2M_REGISTERED_EXT_OBJ_FILE);
    return -1;
}

// A snapshot of the application's own objects, filled by collect during lwm2m_app_visit_objects
// and compared with one server's list afterwards.
struct AppObjects {
    struct Obj {
        uint16_t id;
        std::vector<uint16_t> instances;
    };
    std::vector<Obj> objects;
};

void collect(void *arg, uint16_t object_id, const uint16_t *instances, uint16_t count) {
    if (lwm2m_is_standard_object(object_id)) return;
    static_cast<AppObjects *>(arg)->objects.push_back({object_id, std::vector<uint16_t>(instances, instances + count)});
}

// A short read counts as a failure just like an error, so a cut-off file is noticed at the first
// missing byte.
bool read_exact(int fd, void *buf, uint32_t n) { return efs_read(fd, buf, n) == int32_t(n); }

}  // namespace

extern "C" {

int lwm2m_is_standard_object(uint16_t id) {
    return id <= 7 || id == 9 || id == 10 || id == 11 || id == 15 || id == 3353;
}

int IsInExtObjCreateWindow(void) {
    timer_client *t = window_of(lwm2m_client_app()->context);
    const int running = t != nullptr && timer_is_active(t) ? 1 : 0;
    LWM2M_LOG_INFO("IsInExtObjCreateWindow, %d", running);
    return running;
}

void StartExtObjCreateWindow(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_LOG_ERROR("%s, NULL input parameter", __func__);
        return;
    }
    const lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    if (cfg.reg_update_on_reconnect == 1) return;
    // One bootstrap server that is not yet bootstrapped is enough to leave the window unstarted.
    for (lwm2m_server_t *s = context->bootstrap_server_list; s != nullptr; s = s->next)
        if (!s->isBootstrapped) {
            LWM2M_LOG_INFO("%s don't start since same timer will run during bootstrap", __func__);
            return;
        }
    auto *t = window_of(context);
    // The timer is allocated once per context and set again by later calls. It is stored in the
    // context only after timer_def succeeded, so a failed attempt leaves the pointer null and the
    // next call tries again.
    if (t == nullptr) {
        t = static_cast<timer_client *>(lwm2m_calloc(1, sizeof(timer_client)));
        if (t == nullptr || timer_def(t, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(extObjCreateWindowTimercb),
                                      0) != 0) {
            LWM2M_LOG_ERROR("%s failure", __func__);
            lwm2m_free(t);
            return;
        }
        context->ext_objects = t;
    }
    timer_set(t, cfg.max_bootstrap_wait_time, 0, T_SEC);
}

// Does nothing when no window is running, so storeRegisteringExtObj can call it for each object it
// records.
void StopExtObjCreateWindow(void) {
    timer_client *t = window_of(lwm2m_client_app()->context);
    if (t == nullptr || !timer_is_active(t)) return;
    LWM2M_LOG_INFO("StopExtObjCreateWindow");
    timer_clr(t, T_SEC);
}

void lwm2m_ext_obj_window_release(lwm2m_context_t *context) {
    timer_client *t = window_of(context);
    if (t == nullptr) return;
    // The timer must be undefined before its memory goes. Clearing the pointer last lets window_of
    // report that there is no window, and a later start allocates a fresh timer.
    timer_undef(t);
    lwm2m_free(t);
    context->ext_objects = nullptr;
}

void extObjCreateWindowTimercb(uintptr_t) {
    lwm2m_under_client_mutex([] {
        // The context is read inside the client mutex, and the server list is walked under the
        // same lock, so both belong to one consistent state.
        lwm2m_context_t *c = lwm2m_client_app()->context;
        if (c == nullptr) {
            LWM2M_LOG_ERROR("%s is called while context is not initilized", __func__);
            return;
        }
        for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next) {
            if (s->status == STATE_REGISTERED)
                extObjRegUpdateCheck(s);
            else
                lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
        }
    });
}

// Compares the application's objects with those the server last accepted and asks for a
// registration update on any difference: a new object, a new instance, or one that has gone.
void extObjRegUpdateCheck(lwm2m_server_t *server) {
    if (server == nullptr) return;
    LWM2M_LOG_INFO("%s in with server id %d", __func__, server->shortID);
    AppObjects apps;
    lwm2m_app_visit_objects(collect, &apps);
    bool all_matched = true;
    unsigned matched = 0;
    for (const AppObjects::Obj &o : apps.objects) {
        auto *e = reinterpret_cast<lwm2m_ext_obj_entry_t *>(LWM2M_LIST_FIND(server->registered_ext_objects, o.id));
        if (e == nullptr) {
            LWM2M_LOG_INFO("%s, new obj find, obj id %d", __func__, o.id);
            all_matched = false;
            continue;
        }
        bool instances_known = true;
        for (uint16_t i : o.instances)
            if (LWM2M_LIST_FIND(e->instances, i) == nullptr) {
                LWM2M_LOG_INFO("%s, new instance find, obj id %d, ins id %d", __func__, o.id, i);
                instances_known = false;
                break;
            }
        if (!instances_known) {
            all_matched = false;
            continue;
        }
        // Each application instance was found in the entry, so a different count means the server
        // still lists one that has gone. For example, the application has 0 and 1 while the entry
        // holds 0, 1 and 2.
        if (o.instances.size() != LWM2M_LIST_COUNT(e->instances)) {
            LWM2M_LOG_INFO("%s, instance count not match for object %d", __func__, o.id);
            all_matched = false;
            continue;
        }
        matched++;
    }
    // Objects that the application dropped are never visited by the loop and show up only here:
    // two matched objects against three registered ones still need an update.
    const unsigned registered = LWM2M_LIST_COUNT(server->registered_ext_objects);
    if (all_matched && matched == registered) {
        LWM2M_LOG_INFO("%s, No need trigger Register Update since No ExtObj chagne", __func__);
        return;
    }
    if (all_matched) LWM2M_LOG_INFO("%s, object count not match", __func__);
    // The old list is forgotten, in memory and in the file, before the update goes out.
    // storeRegisteredExtObj puts a new one in place once the server accepts.
    cleanExtObjInfoList(server);
    LWM2M_LOG_INFO("%s, trigger Register Update", __func__);
    lwm2m_update_registration(lwm2m_client_app()->context, server->shortID, 1);
}

int storeRegisteringExtObj(lwm2m_server_t *server, uint16_t object_id, uint16_t instance_id, int has_instance) {
    // The first object recorded for a registration message ends the create window, even when no
    // server is given.
    StopExtObjCreateWindow();
    if (server == nullptr) return -1;
    lwm2m_ext_obj_entry_t *e = entry_for(&server->registering_ext_objects, object_id);
    if (e == nullptr) return -1;
    // Without an instance the object is still recorded, with an empty instance list. Recording the
    // same pair again changes nothing and returns 0.
    return has_instance ? add_instance(e, instance_id) : 0;
}

void storeRegisteredExtObj(lwm2m_server_t *server, int success) {
    if (server == nullptr) return;
    // After a refusal only the pending list is dropped. The registered list still describes what
    // the server accepted before.
    if (!success) {
        deleteExtObjInfoList(server->registering_ext_objects);
        server->registering_ext_objects = nullptr;
        return;
    }
    if (server->registering_ext_objects == nullptr) {
        LWM2M_LOG_INFO("register update without ExtObjects, no need persist extobj");
        return;
    }
    // Ownership moves from the registering to the registered list. The old list is freed first and
    // the source pointer cleared, so no list has two owners, and the file is written from the
    // final state.
    deleteExtObjInfoList(server->registered_ext_objects);
    server->registered_ext_objects = server->registering_ext_objects;
    server->registering_ext_objects = nullptr;
    persistRegisterdExtObj();
}

void cleanExtObjInfoList(lwm2m_server_t *server) {
    if (server == nullptr) return;
    deleteExtObjInfoList(server->registered_ext_objects);
    server->registered_ext_objects = nullptr;
    persistRegisterdExtObj();
}

// Frees each entry together with its instances. The list comes in by value, so the caller has to
// reset or replace its own pointer afterwards.
void deleteExtObjInfoList(lwm2m_list_t *list) {
    while (list != nullptr) {
        lwm2m_ext_obj_entry_t *e = entries(list);
        // The next pointer must be taken before the entry that holds it is freed.
        list = list->next;
        lwm2m_list_free(e->instances);
        lwm2m_free(e);
    }
}

// Rewrites the whole file for all servers, even when one list changed. A server without objects
// still gets a block, with length 0.
int persistRegisterdExtObj(void) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    if (c == nullptr) return -1;
    std::vector<uint8_t> out;
    for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next) append_block(out, *s);
    const int fd = efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open registered extend obj persistence file");
        return -1;
    }
    // Without servers the file stays empty, which the loader accepts as holding no blocks.
    if (!out.empty() && efs_write(fd, out.data(), uint32_t(out.size())) != int32_t(out.size())) {
        LWM2M_LOG_ERROR("failed to store persistent value of RegsiterdExtObj");
        return drop_file(fd);
    }
    efs_close(fd);
    return 0;
}

int loadRegisterdExtObj(lwm2m_context_t *context) {
    if (context == nullptr) return -1;
    const int fd = efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open RegisterdExtObj persistence file ");
        return -1;
    }
    // The servers get their lists only once the whole file has read, so a
    // refused file leaves no server with a part of it.
    struct Block {
        uint16_t ssid;
        lwm2m_list_t *list;
    };
    std::vector<Block> blocks;
    // Frees the list being built and those of finished blocks, which no server owns yet, then
    // closes and removes the file.
    const auto refuse = [&](lwm2m_list_t *partial) {
        deleteExtObjInfoList(partial);
        for (Block &b : blocks) deleteExtObjInfoList(b.list);
        return drop_file(fd);
    };
    for (;;) {
        uint8_t head[3];
        // The server id is read on its own because zero bytes at this point mean a regular end of
        // file, while a single byte means a cut-off block.
        const int32_t n = efs_read(fd, head, 2);
        if (n == 0) break;
        if (n != 2 || !read_exact(fd, head + 2, 1)) return refuse(nullptr);
        const uint16_t ssid = uint16_t(head[0] | head[1] << 8);
        unsigned left = head[2];
        lwm2m_list_t *built = nullptr;
        while (left > 0) {
            uint32_t tag = 0;
            uint8_t len = 0;
            uint8_t *value = nullptr;
            // A record must lie inside its block and hold whole 16-bit ids.
            if (left < 5 || read_Tlv_from_file(fd, &tag, &len, &value) != 1 || 5u + len > left || (len & 1u) ||
                tag > 0xFFFFu) {
                lwm2m_free(value);
                LWM2M_LOG_ERROR("%s: bad record of server %d", __func__, ssid);
                return refuse(built);
            }
            // Counts the block down record by record. A block of 14 bytes may hold one object with
            // two instances (5 + 4, leaving 5) and one without (5, leaving 0).
            left -= 5u + len;
            lwm2m_ext_obj_entry_t *e = entry_for(&built, uint16_t(tag));
            bool ok = e != nullptr;
            for (unsigned i = 0; ok && i + 1 < len; i += 2) ok = add_instance(e, uint16_t(value[i] | value[i + 1] << 8)) == 0;
            lwm2m_free(value);
            if (!ok) return refuse(built);
        }
        blocks.push_back({ssid, built});
    }
    LWM2M_LOG_INFO("%s reach end of file", __func__);
    efs_close(fd);
    for (Block &b : blocks) {
        auto *s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(context->server_list, b.ssid));
        // Servers must have their registration state before this call, since only registered ones
        // take over their list. All other lists are freed here.
        if (s != nullptr && s->status == STATE_REGISTERED) {
            deleteExtObjInfoList(s->registered_ext_objects);
            s->registered_ext_objects = b.list;
        } else {
            LWM2M_LOG_INFO("server %d is not registered, don't recover registered_extobj_info", b.ssid);
            deleteExtObjInfoList(b.list);
        }
    }
    return 0;
}

int write_Tlv_to_file(int fd, uint32_t tag, uint8_t length, const uint8_t *value) {
    if (fd == -1 || value == nullptr) {
        LWM2M_LOG_ERROR("null args passed");
        return 0;
    }
    const uint8_t head[5] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24), length};
    if (efs_write(fd, head, 5) != 5 || (length > 0 && efs_write(fd, value, length) != int32_t(length))) {
        LWM2M_LOG_ERROR("writing the record of tag %u (length %u) failed", unsigned(tag), unsigned(length));
        return 0;
    }
    return 1;
}

// Returns 1 for a record, 0 at the end of the file or for bad arguments, and -1 for a cut-off
// record or lack of memory. After 1 the caller has to free the value.
int read_Tlv_from_file(int fd, uint32_t *tag, uint8_t *length, uint8_t **value) {
    if (fd == -1 || tag == nullptr || length == nullptr || value == nullptr) {
        LWM2M_LOG_ERROR("null args passed");
        return 0;
    }
    *value = nullptr;
    uint8_t t[4];
    const int32_t n = efs_read(fd, t, 4);
    if (n == 0) return 0;
    if (n != 4 || !read_exact(fd, length, 1)) return -1;
    *tag = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
    // The extra byte makes a record without a value still get a real allocation, so null can only
    // mean that memory ran out.
    auto *v = static_cast<uint8_t *>(lwm2m_calloc(1, size_t(*length) + 1));
    if (v == nullptr) return -1;
    if (*length > 0 && !read_exact(fd, v, *length)) {
        lwm2m_free(v);
        return -1;
    }
    *value = v;
    return 1;
}

}  // extern "C"
