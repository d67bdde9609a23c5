// One generation of the extensible-object demo, written once: the
// applications' state, instance construction and the multiple resources'
// writes, the queued work, the console rows. ext_object_test_app.cpp and
// ext_object_test_app_v2.cpp instantiate it with their generation.
#pragma once

#include <stdio.h>

#include <string>
#include <type_traits>
#include <vector>

#include "ext_object_model.h"
#include "multi_app.h"

namespace ext_object {

// The fixture's view of a generation.
struct TestView {
    // Ids of the application's linked instances in list order, or an empty vector when it has no
    // object. This reads the list without taking the application's lock.
    std::vector<uint16_t> (*instances)(uint32_t app);
    // Points into the live model instead of at a copy, so the pointer dies with the instance. Null
    // when the instance or the resource is missing.
    const lwm2m_data_t *(*resource)(uint32_t app, uint16_t instance, uint16_t id);
    // The multiple resource's values as "id=value" pairs joined by commas. Right after creation
    // this is "1=5" for application 0 and "1=PIR" for application 1; it is empty when the instance
    // has no value entry.
    std::string (*res_insts)(uint32_t app, uint16_t instance);
    // Takes the application's lock itself before it calls the write, as the write expects the lock
    // to be held.
    uint8_t (*write_multiple)(uint32_t app, uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst, int mode);
    void (*with_lock)(uint32_t app, void (*f)(void *), void *arg);
    // Compares the object list, the slots, the instance count and the value entries under the
    // lock; see view() for the rules that must hold.
    bool (*consistent)(uint32_t app);
};
TestView testing_view_gen1();
TestView testing_view_gen2();
void testing_reset_gen1();
void testing_reset_gen2();
const zvcli_command_group *testing_group_gen1();
const zvcli_command_group *testing_group_gen2();
int64_t testing_client_config_mode();
std::string testing_bootstrap_paths();

// What a generation's state holds for one application.
template <typename G>
struct AppState {
    // Zero means not registered. The queued work and the direct rows test this before they call
    // the interface or touch instances, so a failed registration has to put it back to zero.
    zvapi_Net_LWM2M_App_Handle_t app_handle;
    // The gate in queue(): while it is 0, commands other than the start row are dropped. The start
    // row and a successful registration set it, and de-registration clears it.
    uint8_t app_active;
    // A list by type, but app_create_object refuses a second record, so it holds at most one. The
    // object outlives de-registration.
    typename G::Obj *objects;
    // The value store of the multiple resource: resource 9 of the generic
    // sensor object (application 0), resource 6 of the presence sensor
    // object (application 1).
    struct {
        // One entry per instance, keyed by the instance id, with the resource instances hanging
        // from it. The instance's own record for the multiple resource carries no values.
        ext_multi_res_entry<ext_int_res_inst> *generic;
        ext_multi_res_entry<ext_str_res_inst> *presence;
    } res_inst_values;
    uint16_t last_instance_id;
    // Indexed by slot, not by instance id. A slot is marked after the interface has accepted the
    // instance and the instance has been linked, and cleared when the instance is removed.
    uint32_t instance_used[EXT_OBJ_MAX_INSTANCES];
    // Held while the object list, the instances, their values and the slots are changed by queued
    // work, and for the whole of a direct console row. The calls into the LwM2M interface are made
    // outside it.
    zvrt_mutex lock;
    bool lock_ready;
};

// G supplies the record types, object ids, subcodes and interface calls of one generation. The
// members are static, so each instantiation has a single state. Console rows follow one of two
// paths: queue_row packs a Params record for the application's task, which reaches dispatch and
// then G::run_subcode, while direct_row works on the model at once under the lock.
template <typename G>
struct Demo {
    using Obj = typename G::Obj;
    // The demo object: the application's one object record.
    using ext_obj_entry = Obj;
    using Inst = typename G::Inst;
    using Params = typename G::Params;
    using Res = zvapi_Net_LWM2M_Resource_Info_t;

    // ext_obj_demo_state (ext_obj_demo_state_v2 in the second generation).
    struct ext_obj_demo_state {
        // Index 0 is what the console and the messages call application 1, and index 1 is
        // application 2.
        AppState<G> app[kApps];
        zvcli_group_handle cli_group;
        typename G::Config config;  // client_config / bootstrap_list
    };
    // Static storage starts zeroed: handles 0, lists null, slots free and lock_ready false, which
    // is the state lock_of and app_register rely on.
    static inline ext_obj_demo_state st{};

// Both macros expand inside the members, where G and st are in scope, and are undefined again
// after the class so that they do not leak into the including sources.
#define EXT_LOG(...) demo_diag_printf(G::kFile, __LINE__, kLog, __VA_ARGS__)
#define EXT_PRINT(...) zvcli_printf(st.cli_group, __VA_ARGS__)

    // Initialises the mutex at first use instead of at start-up. reset_state clears lock_ready
    // along with the rest, so the next use after a reset sets up a new mutex.
    static zvrt_mutex &lock_of(uint32_t app) {
        AppState<G> &a = st.app[app];
        if (!a.lock_ready) {
            zvrt_mutex_init(&a.lock);
            a.lock_ready = true;
        }
        return a.lock;
    }

    static uint16_t object_id(uint32_t app) { return G::kObject[app]; }
    static uint16_t instance_id_of_slot(uint32_t slot) { return uint16_t(G::kInstanceBase + slot); }
    // The inverse of instance_id_of_slot. An id below the base wraps to a huge number: with a base
    // of 1, id 0 gives 4294967295. Callers therefore compare the result with EXT_OBJ_MAX_INSTANCES
    // before they index with it.
    static uint32_t slot_of(uint16_t id) { return uint32_t(id - G::kInstanceBase); }
    // Resource id of resource n (the table's numbering) of the application's object.
    static uint16_t res_id(uint32_t app, uint16_t n) { return app == 0 ? n : uint16_t(G::kPresenceBase + n); }
    // Walks the application's table, 10 rows for the generic sensor and 7 for the presence sensor.
    // The rows hold the table's own numbers, so each is converted with res_id before the
    // comparison. An unknown id gives null and *found false.
    static const ResSpec *spec_of(uint32_t app, uint16_t id, bool *found) {
        const ResSpec *table = app == 0 ? kGenericRes : kPresenceRes;
        const uint32_t n = app == 0 ? 10 : 7;
        for (uint32_t i = 0; i < n; ++i) {
            if (res_id(app, table[i].n) == id) {
                *found = true;
                return &table[i];
            }
        }
        *found = false;
        return nullptr;
    }
    static uint32_t app_of_object(uint16_t object) {
        // kApps stands for "no such application"; callers must test for it before they index a
        // table or the state.
        return object == G::kObject[0] ? 0 : object == G::kObject[1] ? 1 : kApps;
    }
    static bool ext_res_is_readable(uint16_t object, uint16_t resource) {
        bool found = false;
        const uint32_t app = app_of_object(object);
        const ResSpec *s = app < kApps ? spec_of(app, resource, &found) : nullptr;
        // The first letter decides, so both "R" and "R/W" count as readable. found stays false for
        // a foreign object, which keeps the null s from being read.
        return found && s->ops[0] == 'R';
    }
    static bool ext_res_is_writable(uint16_t object, uint16_t resource) {
        bool found = false;
        const uint32_t app = app_of_object(object);
        const ResSpec *s = app < kApps ? spec_of(app, resource, &found) : nullptr;
        // The whole text has to match, because "R" alone shares its first letter with "R/W".
        return found && strcmp(s->ops, "R/W") == 0;
    }
    static bool ext_res_is_executable(uint16_t object, uint16_t resource) {
        bool found = false;
        const uint32_t app = app_of_object(object);
        const ResSpec *s = app < kApps ? spec_of(app, resource, &found) : nullptr;
        return found && s->ops[0] == 'E';
    }

    // ---- model ----------------------------------------------------------

    static Res *new_res(uint16_t id, uint8_t type) {
        // Zeroed memory gives a null next pointer and a zero value, so build_resources sets just
        // the defaults that differ from zero. The caller owns the record.
        auto *r = static_cast<Res *>(calloc(1, sizeof(Res)));
        if (r == nullptr) return nullptr;
        // Id and type are kept twice, in the record and in its value: list searches and value_line
        // go by the record, while the interface's value type carries its own copy.
        r->resource_ID = id;
        r->type = type;
        r->value.type = type;
        r->value.id = id;
        return r;
    }
    static bool set_default_string(Res *r, const char *text) {
        const size_t n = strlen(text) + 1;  // kept with its terminating zero
        r->value.value.buffer.data = static_cast<uint8_t *>(malloc(n));
        if (r->value.value.buffer.data == nullptr) return false;
        memcpy(r->value.value.buffer.data, text, n);
        // The length counts the terminating zero, so "PIR" is stored with length 4.
        r->value.value.buffer.length = uint32_t(n);
        return true;
    }
    // Each record is linked to the instance before its default is filled in. When an allocation
    // fails part way, the caller can thus release whatever was built with one ext_free_instance
    // call.
    static bool build_resources(uint32_t app, Inst *inst) {
        const ResSpec *table = app == 0 ? kGenericRes : kPresenceRes;
        const uint32_t n = app == 0 ? 10 : 7;
        // Defaults of the generic resources 2 to 5, read with index n - 2: measured minimum 10,
        // measured maximum 40, range 0 to 50. Resource 3, for example, takes entry 1, which is 40.
        static const double kGenericFloat[4] = {10.0, 40.0, 0.0, 50.0};
        Res *tail = nullptr;
        for (uint32_t i = 0; i < n; ++i) {
            const ResSpec &s = table[i];
            uint8_t type = LWM2M_TYPE_INTEGER;
            switch (s.type) {
            case ResType::Integer: type = LWM2M_TYPE_INTEGER; break;
            case ResType::String: type = LWM2M_TYPE_STRING; break;
            case ResType::Float: type = LWM2M_TYPE_FLOAT; break;
            case ResType::Boolean: type = LWM2M_TYPE_BOOLEAN; break;
            case ResType::Opaque: type = LWM2M_TYPE_OPAQUE; break;
            case ResType::Multiple: type = LWM2M_TYPE_MULTIPLE_RESOURCE; break;
            }
            Res *r = new_res(res_id(app, s.n), type);
            if (r == nullptr) return false;
            // Appending at the tail keeps the resources in the table's order.
            if (tail == nullptr) inst->resource_info = r;
            else tail->next = r;
            tail = r;
            // This count is what app_create_instance later reports to the interface, so it has to
            // grow with the list.
            ++inst->no_resources;
            lwm2m_data_t &v = r->value;
            if (app == 0) {
                // Resource 6, the execute, has no value, and resource 9 keeps its values in
                // res_inst_values; both fall to the default case.
                switch (s.n) {
                case 0: v.value.integer = 30; break;
                case 1:
                    if (!set_default_string(r, "Celcius")) return false;
                    break;
                case 2:
                case 3:
                case 4:
                case 5: v.value.real = kGenericFloat[s.n - 2]; break;
                case 7: v.value.boolean = 1; break;
                case 8: v.value.integer = 25; break;
                default: break;
                }
            } else {
                // Here the execute is resource 2 and the multiple resource is 6, so neither gets a
                // default value in its record.
                switch (s.n) {
                case 0: v.value.boolean = 1; break;
                case 1: v.value.integer = 5; break;
                case 3:
                    if (!set_default_string(r, "PIR")) return false;
                    break;
                case 4: v.value.integer = 10; break;
                case 5: v.value.integer = 15; break;
                default: break;
                }
            }
        }
        return true;
    }

    // Releases the instance with its resources but neither unlinks it nor touches its value entry
    // or slot. remove_instance does the full job for a linked instance. Returns -1 for null.
    static int32_t ext_free_instance(Inst *inst) {
        if (inst == nullptr) return -1;
        ext_free_resources(inst->resource_info);
        free(inst);
        return 0;
    }

    // Removes an instance's resource instances with their entry.
    static void drop_values(uint32_t app, uint16_t id) {
        AppState<G> &a = st.app[app];
        if (app == 0) {
            // Starts null and is tested below, so dropping an id that has no entry does nothing
            // beyond a harmless free of null. create_instance relies on that when add_values fails
            // before it links anything.
            ext_multi_res_entry<ext_int_res_inst> *gone = nullptr;
            a.res_inst_values.generic = ext_list_remove(a.res_inst_values.generic, id, &gone);
            if (gone != nullptr) ext_list_free(gone->values);
            free(gone);
        } else {
            ext_multi_res_entry<ext_str_res_inst> *gone = nullptr;
            a.res_inst_values.presence = ext_list_remove(a.res_inst_values.presence, id, &gone);
            if (gone != nullptr) ext_list_free(gone->values);
            free(gone);
        }
    }

    // Gives a new instance its value entry with a first resource instance of id 1: the number 5 or
    // the text "PIR". The entry is linked before that value is set, so after a false result it may
    // already be in the list and the caller must call drop_values.
    static bool add_values(uint32_t app, uint16_t id) {
        AppState<G> &a = st.app[app];
        if (app == 0) {
            // sizeof does not evaluate its operand, so a still empty list with a null head is fine
            // here.
            auto *e = static_cast<ext_multi_res_entry<ext_int_res_inst> *>(calloc(1, sizeof *a.res_inst_values.generic));
            if (e == nullptr) return false;
            e->id = id;
            a.res_inst_values.generic = ext_list_add(a.res_inst_values.generic, e);
            return ext_set_int_res_inst(&e->values, 1, 5) == 1;
        }
        auto *e = static_cast<ext_multi_res_entry<ext_str_res_inst> *>(calloc(1, sizeof *a.res_inst_values.presence));
        if (e == nullptr) return false;
        e->id = id;
        a.res_inst_values.presence = ext_list_add(a.res_inst_values.presence, e);
        return ext_set_str_res_inst(&e->values, 1, "PIR") == 1;
    }

    // The constructors of the applications' objects: a new instance, not
    // linked into the object; caller gets the object id and count 1.
    static Inst *ext_create_generic_instance(Obj *caller) { return create_instance(0, caller); }
    static Inst *ext_create_presence_instance(Obj *caller) { return create_instance(1, caller); }
    static Inst *create_instance_of(uint32_t app, Obj *caller) {
        return app == 0 ? ext_create_generic_instance(caller) : ext_create_presence_instance(caller);
    }
    // Needs the application's lock. On success the count of instances is already raised and the
    // value entry linked, but the instance itself is not linked and its slot is not marked. The
    // caller must do both, or undo the work with drop_values, ext_free_instance and a lowered
    // count, as app_create_instance does.
    static Inst *create_instance(uint32_t app, Obj *caller) {
        AppState<G> &a = st.app[app];
        Obj *obj = ext_list_find(a.objects, object_id(app));
        if (obj == nullptr) {
            EXT_LOG("Object not found.");
            return nullptr;
        }
        // The search for the lowest free slot means ids are used again: with slots 0 and 1 taken
        // and slot 0 then released, the next instance gets slot 0 and its old id.
        uint32_t slot = 0;
        while (slot < EXT_OBJ_MAX_INSTANCES && a.instance_used[slot] != 0) ++slot;
        if (slot == EXT_OBJ_MAX_INSTANCES) {
            EXT_LOG("Maximum instances reached for object.");
            return nullptr;
        }
        const uint16_t id = instance_id_of_slot(slot);
        a.last_instance_id = id;
        auto *inst = static_cast<Inst *>(calloc(1, sizeof(Inst)));
        if (inst == nullptr) {
            EXT_LOG("Memory allocation failure.\n");
            return nullptr;
        }
        // The cast goes to the field's own type, since the width of the id is set by the
        // generation's record.
        inst->instance_ID = static_cast<decltype(inst->instance_ID)>(id);
        if (!build_resources(app, inst)) {
            EXT_LOG("Memory allocation failure.\n");
            // No value entry exists yet at this point, so freeing the partly built instance is
            // enough.
            ext_free_instance(inst);
            return nullptr;
        }
        if (!add_values(app, id)) {
            EXT_LOG("Memory allocation failure.\n");
            // add_values may have linked its entry before it failed; without this, the entry would
            // stay behind under an id that has no instance.
            drop_values(app, id);
            ext_free_instance(inst);
            return nullptr;
        }
        // Raised after the last step that can fail, so the error returns above need not lower it.
        ++obj->no_instances;
        // The caller's record gets the header fields and no instance pointer; app_create_instance
        // fills that in with its own short description.
        if (caller != nullptr) {
            caller->object_ID = obj->object_ID;
            caller->no_instances = 1;
        }
        return inst;
    }

    // Unlinks and frees an instance with its values and slot.
    static void remove_instance(uint32_t app, Obj *obj, uint16_t id) {
        // The values go first and without a condition, so an entry is dropped even when the id has
        // no linked instance. app_deregister and app_delete_instance hold the application's lock
        // around this call.
        drop_values(app, id);
        Inst *gone = nullptr;
        obj->instance_info = ext_list_remove(obj->instance_info, id, &gone);
        // Without a linked instance the count and the slot stay as they are, so a repeated removal
        // cannot lower the count twice.
        if (gone == nullptr) return;
        ext_free_instance(gone);
        EXT_LOG("Instance id %d cleared ", int(id));
        --obj->no_instances;
        // The slot is derived from the id parameter, as the instance has been freed by now. The
        // range check catches ids outside the slots, including those that wrapped below the base.
        const uint32_t slot = slot_of(id);
        if (slot < EXT_OBJ_MAX_INSTANCES) st.app[app].instance_used[slot] = 0;
    }

    // A server's write into the application's multiple resource (the
    // application's lock held): lwm2m_result codes.
    static uint8_t write_multiple(uint32_t app, uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst,
                                  int mode) {
        // A null value is refused here once, so the two writers below can read value->id without a
        // test of their own.
        if (value == nullptr) {
            EXT_LOG("fun [%s] file [%s]  Passed  Argument is NULL\n", __func__, __FILE__);
            return 0xA0;
        }
        return app == 0 ? ext_generic_write_resources(instance, value, res_inst, mode)
                        : ext_presence_write_resources(instance, value, res_inst, mode);
    }

    // Returns 0x44 on success, 0x84 when the instance or resource does not match, 0x80 for a value
    // it cannot take and 0xA0 when storing or copying fails. res_inst picks between one resource
    // instance and, with kWholeResource, the whole set.
    static uint8_t ext_generic_write_resources(uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst, int mode) {
        auto *e = ext_list_find(st.app[0].res_inst_values.generic, instance);
        if (e == nullptr || value->id != 9) return 0x84;
        int64_t n = 0;
        if (res_inst != kWholeResource) {
            // A single resource instance takes 0 to 65535, the range of the stored 16-bit value.
            // The check comes before the cast, which would otherwise wrap 65536 to 0.
            if (ext_data_decode_int(value, &n) != 1 || n < 0 || n > 65535) return 0x80;
            return ext_set_int_res_inst(&e->values, res_inst, uint16_t(n)) == 1 ? 0x44 : 0xA0;
        }
        if (value->type != LWM2M_TYPE_MULTIPLE_RESOURCE) return 0x80;
        // A copy of the present values is taken before the first change, so a write that fails
        // half way can be undone completely.
        ext_int_res_inst *saved = nullptr;
        if (!ext_copy_values(e->values, &saved)) return 0xA0;
        // Mode 3 replaces the set: the old values go before the new ones are stored. In other
        // modes the children are merged into the existing values by id.
        if (mode == 3) {
            ext_list_free(e->values);
            e->values = nullptr;
        }
        uint8_t result = 0x44;
        // A count without an array is refused. A count of zero is accepted here, so in mode 3 it
        // empties the set and succeeds, unlike the presence writer, which refuses an empty set.
        if (value->value.children.count > 0 && value->value.children.array == nullptr) result = 0x80;
        for (uint32_t i = 0; result == 0x44 && i < value->value.children.count; ++i) {
            const lwm2m_data_t &c = value->value.children.array[i];
            // In a whole write each child has to lie in 0 to 255, a narrower range than the single
            // write above accepts. The first child that fails ends the loop through result.
            if (ext_data_decode_int(&c, &n) != 1 || n < 0 || n > 255) result = 0x80;
            else if (ext_set_int_res_inst(&e->values, c.id, uint16_t(n)) != 1) result = 0xA0;
        }
        // Either the copy or the changed list is released, never both. With 1=5 stored, a mode 3
        // write of 1=7 and 2=300 empties the list, stores 1=7, refuses 300 with 0x80 and puts 1=5
        // back.
        if (result == 0x44) {
            ext_list_free(saved);
        } else {
            ext_list_free(e->values);
            e->values = saved;
        }
        return result;
    }

    // out must hold 256 bytes: up to 255 are copied and a zero is added. A value of another type,
    // or one without data, gives an empty string. The added zero also serves buffers that come
    // without a terminator.
    static void text_of(const lwm2m_data_t &d, char *out) {
        size_t n = 0;
        if ((d.type == LWM2M_TYPE_STRING || d.type == LWM2M_TYPE_OPAQUE) && d.value.buffer.data != nullptr)
            n = d.value.buffer.length < 255 ? d.value.buffer.length : 255;
        if (n > 0) memcpy(out, d.value.buffer.data, n);
        out[n] = '\0';
    }

    static uint8_t ext_presence_write_resources(uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst, int mode) {
        auto *e = ext_list_find(st.app[1].res_inst_values.presence, instance);
        // The id is compared after conversion, because the presence sensor's resource ids start at
        // the generation's base instead of at 0.
        if (e == nullptr || value->id != res_id(1, 6)) return 0x84;
        char text[256];
        if (res_inst != kWholeResource) {
            EXT_LOG("Write on  %d Resource Instance ID\n", int(res_inst));
            text_of(*value, text);
            return ext_set_str_res_inst(&e->values, res_inst, text) == 1 ? 0x44 : 0xA0;
        }
        ext_str_res_inst *saved = nullptr;
        if (!ext_copy_values(e->values, &saved)) return 0xA0;
        uint8_t result = 0x44;
        // The shape of the value is checked before mode 3 may clear the list, so a malformed or
        // empty set is refused with 0x80 before anything is changed.
        if (value->type != LWM2M_TYPE_MULTIPLE_RESOURCE || value->value.children.count == 0 ||
            value->value.children.array == nullptr) {
            result = 0x80;
        } else {
            if (mode == 3) {
                ext_list_free(e->values);
                e->values = nullptr;
            }
            for (uint32_t i = 0; result == 0x44 && i < value->value.children.count; ++i) {
                const lwm2m_data_t &c = value->value.children.array[i];
                text_of(c, text);
                if (ext_set_str_res_inst(&e->values, c.id, text) != 1) result = 0xA0;
            }
        }
        // As in the generic writer, success releases the saved copy and failure puts it back in
        // place of the partly written list.
        if (result == 0x44) {
            ext_list_free(saved);
        } else {
            ext_list_free(e->values);
            e->values = saved;
        }
        return result;
    }

    // ---- queued work ------------------------------------------------------

    static const char *app_name(uint32_t app) { return app == 0 ? "Application 1" : "Application 2"; }

    // Guards the index into st.app; the queued functions below call it before they touch the
    // state.
    static bool valid_app(uint32_t app) { return app < kApps; }

    // Returns 0, -1 for an unknown or already registered application, or the interface's own
    // status. Objects and instances are created by separate commands afterwards.
    static int32_t app_register(uint32_t app) {
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle != 0) {
            EXT_LOG("LWM2M_LOG: Extensible object application %d already registered.\n", int(app + 1));
            EXT_PRINT("%s already registered.\n", app_name(app));
            return -1;
        }
        const zvapi_Status_t rc = calls().register_app_cb(&a.app_handle, nullptr, G::kRequestCb[app]);
        if (rc != ZVAPI_OK) {
            // The interface was given the address of the handle. Zeroing it after a failure keeps
            // the later "is it registered" tests right and lets the command be tried again.
            a.app_handle = 0;
            EXT_PRINT("Error in application %d registeration.\n", int(app + 1));
            EXT_LOG("LWM2M_LOG: Error in Extensible object application %d registration.\n", int(app + 1));
            return rc;
        }
        a.app_active = 1;
        EXT_PRINT("Application %d registered successfully.\n", int(app + 1));
        EXT_LOG("LWM2M_LOG: Extensible object application %d registered successfully.\n", int(app + 1));
        return 0;
    }

    static void not_registered_plain(uint32_t app) {
        EXT_LOG("LWM2M_LOG: Extensible object application %d not registered.\n", int(app + 1));
        EXT_PRINT("%s not registered.\n", app_name(app));
    }

    // The interface is asked first, and when it refuses, nothing here has changed, so the command
    // can be repeated. After success the instances, their values and the slots go, but the object
    // record stays: a new registration can create instances again without creating the object.
    static int32_t app_deregister(uint32_t app) {
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            not_registered_plain(app);
            return -1;
        }
        const zvapi_Status_t rc = calls().deregister_app(a.app_handle);
        if (rc != ZVAPI_OK) {
            EXT_PRINT("Error in Application de-registration\n");
            EXT_LOG("LWM2M_LOG: Error in Extensible object application de-registration.\n");
            return rc;
        }
        {
            ModelLock lock(lock_of(app));
            a.app_active = 0;
            a.app_handle = 0;
            if (Obj *obj = ext_list_find(a.objects, object_id(app)); obj != nullptr) {
                // Walks the slots instead of the list, since remove_instance unlinks and frees the
                // node it is given.
                for (uint32_t slot = 0; slot < EXT_OBJ_MAX_INSTANCES; ++slot) {
                    const uint16_t id = instance_id_of_slot(slot);
                    if (a.instance_used[slot] != 0 && ext_list_find(obj->instance_info, id) != nullptr)
                        remove_instance(app, obj, id);
                    // Cleared even when no linked instance was found for the slot, so the whole
                    // range is free afterwards.
                    a.instance_used[slot] = 0;
                }
            }
        }
        EXT_PRINT("Application %d de-registered. successfully\n", int(app + 1));
        EXT_LOG("LWM2M_LOG: Extensible object application de-registered successfully.\n");
        return 0;
    }

    // Needs no registration. Returns 0, -1 without a message when the object exists already, or -3
    // without memory.
    static int32_t app_create_object(uint32_t app) {
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.objects != nullptr) return -1;
        auto *obj = static_cast<ext_obj_entry *>(calloc(1, sizeof(ext_obj_entry)));
        if (obj == nullptr) {
            EXT_LOG("Memory allocation failure. \n");
            EXT_PRINT("Object not created.\n");
            return -3;
        }
        obj->object_ID = object_id(app);
        {
            // The record is filled in before it is linked, so a direct console row that takes the
            // same lock sees either no object or a complete one.
            ModelLock lock(lock_of(app));
            a.objects = ext_list_add(a.objects, obj);
        }
        EXT_LOG("Extensible object %d created. \n", int(object_id(app)));
        EXT_PRINT("Object %d created.\n", int(object_id(app)));
        return 0;
    }

    static void not_registered_inst(uint32_t app) {
        EXT_LOG("%s not registerd Please register application ", app_name(app));
        EXT_PRINT("%s not registerd Please register application \n", app_name(app));
    }

    // Builds the instance, offers it to the interface and links it once accepted. Returns 0; -1
    // when not registered or without an object; -2 when the target names no object id; -7 when the
    // object is unknown; -3 when the instance cannot be built; else the interface's status.
    static int32_t app_create_instance(Params *p) {
        const uint32_t app = p->app_id;
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            not_registered_inst(app);
            return -1;
        }
        if (a.objects == nullptr) {
            EXT_LOG("Object is not valid.");
            EXT_PRINT("Object is not valid. \n");
            return -1;
        }
        if ((p->target.flag & ZVAPI_LWM2M_OBJECT_ID_E) == 0) {
            EXT_LOG("Object id is not valid.");
            EXT_PRINT("Object id is not valid. \n");
            return -2;
        }
        Obj *obj = ext_list_find(a.objects, p->target.objectId);
        if (obj == nullptr) {
            EXT_LOG("Object not found.");
            EXT_PRINT("Object not found. \n");
            return -7;
        }
        // Lives on the stack, with its object id and a count of 1 filled in by create_instance. It
        // and the description below are needed just for the duration of the interface call.
        Obj request{};
        Inst *inst = nullptr;
        {
            // The lock covers the construction and is released before the interface call, so
            // direct rows on this application are not held up while that call runs.
            ModelLock lock(lock_of(app));
            inst = create_instance_of(app, &request);
        }
        if (inst == nullptr) {
            EXT_LOG("Cannot create object instance");
            EXT_PRINT("Cannot create object instance error is %d\n", -1);
            return -3;
        }
        // The interface learns the instance id and its resource count; the
        // values stay in the demo's own instance.
        Res placeholder{};
        Inst described{};
        described.instance_ID = inst->instance_ID;
        described.no_resources = inst->no_resources;
        described.resource_info = &placeholder;
        request.instance_info = &described;
        const zvapi_Status_t rc = G::create_call(a.app_handle, &request);
        // Read now because inst may be freed on the failure path, while the id is still needed for
        // the messages and the slot.
        const uint16_t id = uint16_t(inst->instance_ID);
        if (rc != ZVAPI_OK) {
            {
                ModelLock lock(lock_of(app));
                // Takes back what create_instance left behind: the value entry, the unlinked
                // instance and the raised count. The slot was not marked yet, so there is nothing
                // to clear there.
                drop_values(app, id);
                ext_free_instance(inst);
                --obj->no_instances;
            }
            EXT_LOG("Object instance not created.Error is %d\n", int(rc));
            EXT_PRINT("Object instance not created.Error is %d\n", int(rc));
            return rc;
        }
        EXT_LOG("Object instance created successfully.\n");
        EXT_PRINT("Object instance %d created successfully for object %d\n", int(id), int(obj->object_ID));
        // From here the instance can be found by reads, writes and deletes. Linking it and marking
        // its slot happen under one lock, so no holder of the lock sees one without the other.
        ModelLock lock(lock_of(app));
        obj->instance_info = ext_list_add(obj->instance_info, inst);
        a.instance_used[slot_of(id)] = 1;
        return 0;
    }

    // Checks the target, asks the interface to delete the instance and removes it from the model
    // last. Returns 0, -1 for a missing registration, object or usable instance id, -7 for an
    // unknown object, or the interface's status.
    static int32_t app_delete_instance(Params *p) {
        const uint32_t app = p->app_id;
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            not_registered_inst(app);
            return -1;
        }
        if (a.objects == nullptr) {
            EXT_LOG("Object is not valid.");
            EXT_PRINT("Object is not valid \n");
            return -1;
        }
        const uint32_t flag = p->target.flag;
        if ((flag & ZVAPI_LWM2M_OBJECT_ID_E) == 0) {
            EXT_LOG("Instance id not deleted");
            return -1;
        }
        if ((flag & ZVAPI_LWM2M_INSTANCE_ID_E) == 0) {
            EXT_PRINT("Instance id is required \n");
            EXT_LOG("Instance id is required.\n ");
            return -1;
        }
        // The flags say how deep the target goes. An instance is the smallest thing this command
        // removes, so a target that also names a resource is refused.
        if ((flag & ZVAPI_LWM2M_RESOURCE_ID_E) != 0) {
            EXT_LOG("Deletion on resource level not allowed \n ");
            EXT_PRINT("Deletion on resource level not allowed \n");
            return -1;
        }
        Obj *obj = ext_list_find(a.objects, p->target.objectId);
        if (obj == nullptr) {
            EXT_PRINT("Object id %d not found \n", int(p->target.objectId));
            EXT_LOG("Object id %d not found", int(p->target.objectId));
            return -7;
        }
        const uint16_t id = p->target.instanceId;
        bool present = false;
        {
            // The lock is held for the lookup and let go before the interface call; just the
            // answer is kept, not a pointer to the instance.
            ModelLock lock(lock_of(app));
            present = ext_list_find(obj->instance_info, id) != nullptr;
        }
        if (!present) {
            EXT_PRINT("Instance id %d not valid for object %d \n", int(id), int(obj->object_ID));
            EXT_LOG("Instance id %d not valid", int(id));
            EXT_LOG("Instance id not deleted");
            return -1;
        }
        typename G::IdEntry entry{};
        entry.id_set = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
        entry.object_ID = obj->object_ID;
        entry.instance_ID = static_cast<decltype(entry.instance_ID)>(id);
        typename G::IdReq request{};
        request.no_object_info = 1;
        request.id_info = &entry;
        // When the interface refuses, the function returns with the instance, its values and its
        // slot untouched, so both sides still agree that it exists.
        const zvapi_Status_t rc = G::delete_call(a.app_handle, &request);
        if (rc != ZVAPI_OK) {
            EXT_LOG("Instance id not deleted");
            return rc;
        }
        // Called while the instance is still in the model; remove_instance follows.
        G::observe_delete(app, &p->target);
        {
            ModelLock lock(lock_of(app));
            remove_instance(app, obj, id);
        }
        EXT_PRINT("Instance %d deleted for object %d \n", int(id), int(obj->object_ID));
        return 0;
    }

    // Writes one object link to resource 22 of object 3, instance 0, so it changes the interface's
    // data and not the demo's own model. Tree and instance are on the stack and the link is on the
    // heap, so every return after its allocation has to free it.
    static int32_t app_set_obj_link(Params *p) {
        const uint32_t app = p->app_id;
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        const int target_obj = p->target.objectId, target_inst = p->target.instanceId;
        typename G::Obj tree{};
        typename G::Inst inst{};
        Res *link = new_res(22, LWM2M_TYPE_OBJECT_LINK);
        if (link == nullptr) {
            EXT_PRINT("Failed to allocate memory for resource information\n");
            EXT_LOG("Failed to allocate memory for resource information\n");
            return -3;
        }
        // The object id goes into the upper 16 bits and the instance id into the lower 16: 10->2
        // becomes 0x000A0002, or 655362. app_get_obj_link takes it apart the same way.
        link->value.value.objlink = uint32_t(p->target.objectId) << 16 | p->target.instanceId;
        tree.object_ID = 3;
        tree.no_instances = 1;
        tree.instance_info = &inst;
        inst.instance_ID = 0;
        inst.no_resources = 1;
        inst.resource_info = link;
        if (a.app_handle == 0) {
            EXT_LOG("%s not registered please register application\n", app_name(app));
            EXT_PRINT("%s not registerd please register application\n", app_name(app));
            // The link was allocated before the registration test, so this return has to release
            // it too.
            free(link);
            return -1;
        }
        const zvapi_Status_t rc = G::set_call(a.app_handle, &tree);
        const char *how = rc == ZVAPI_OK ? "successfully set" : "failed to set";
        EXT_PRINT("%s %s the object link[%d->%d] with result[0x%x]\n", app_name(app), how, target_obj, target_inst,
                  unsigned(rc));
        EXT_LOG("%s %s the object link[%d->%d] with result[0x%x]\n", app_name(app), how, target_obj, target_inst,
                unsigned(rc));
        free(link);
        return rc;
    }

    static void lifetime_not_registered(uint32_t app) {
        EXT_LOG("%s not registerd Please register application\n", app_name(app));
        if (app == 0) EXT_PRINT("Application 1 not registerd please register application\n");
        else EXT_PRINT("Application 2 not registered please register application\n");
    }

    // Reads back what app_set_obj_link writes: resource 22 of object 3, instance 0. The result is
    // printed, not returned; the caller gets -1 or the interface's status.
    static int32_t app_get_obj_link(Params *p) {
        const uint32_t app = p->app_id;
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            if (app == 0) {
                EXT_LOG("Application 1 not registerd Please register application\n");
                EXT_PRINT("Application 1 not registerd Please register application\n");
            } else {
                EXT_LOG("Application 2 not registerd Please register application\n");
                EXT_PRINT("Application 2 not registered please register application\n");
            }
            return -1;
        }
        typename G::IdEntry entry{};
        // The set says which of the three ids below count; with all of them present the request
        // names a single resource.
        entry.id_set = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E;
        entry.object_ID = 3;
        entry.instance_ID = 0;
        entry.resource_ID = 22;
        typename G::IdReq request{};
        request.no_object_info = 1;
        request.id_info = &entry;
        typename G::Obj *tree = nullptr;
        const zvapi_Status_t rc = G::get_call(a.app_handle, &request, &tree);
        if (rc != ZVAPI_OK) {
            EXT_PRINT("%s failed to get the object link information with result[0x%x]\n", app_name(app), unsigned(rc));
            EXT_LOG("%s failed to get the object link information with result[0x%x]\n", app_name(app), unsigned(rc));
        } else {
            EXT_PRINT("%s successfully retrieved the object link information with result[0x%x]\n", app_name(app),
                      unsigned(rc));
            EXT_LOG("%s successfully retrieved the object link information with result[0x%x]\n", app_name(app),
                    unsigned(rc));
            // Looks at the first resource of the first instance, which is enough because the
            // request named exactly one. A missing level gives null and prints no link.
            const Res *r = tree != nullptr && tree->instance_info != nullptr ? tree->instance_info->resource_info
                                                                             : nullptr;
            // The resource may come back as a set of links, each printed on a line of its own, or
            // as a single link handled in the branch below.
            if (r != nullptr && r->value.type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
                for (uint32_t i = 0; i < r->value.value.children.count && r->value.value.children.array; ++i) {
                    // Upper half object, lower half instance: 0x000A0002 prints as 10->2.
                    const uint32_t v = r->value.value.children.array[i].value.objlink;
                    EXT_PRINT("%s : Object link[%d->%d]\n", app_name(app), int(v >> 16), int(v & 0xFFFF));
                    EXT_LOG("%s : Object link[%d->%d]\n", app_name(app), int(v >> 16), int(v & 0xFFFF));
                }
            } else if (r != nullptr) {
                const uint32_t v = r->value.value.objlink;
                EXT_PRINT("%s : Object link[%d->%d]\n", app_name(app), int(v >> 16), int(v & 0xFFFF));
            }
        }
        // The tree comes from the interface and goes back through the generation's own release
        // call. The test stands outside the success branch, so a tree handed over with an error is
        // released as well.
        if (tree != nullptr) G::free_call(tree);
        return rc;
    }

    static int32_t app_set_server_lifetime(Params *p) {
        const uint32_t app = p->app_id;
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            lifetime_not_registered(app);
            return -1;
        }
        // Ends the text at the last byte of the array, so the interface and the messages below
        // cannot read past it whatever the record holds.
        p->url[sizeof p->url - 1] = '\0';
        const zvapi_Status_t rc = calls().set_lifetime(a.app_handle, p->url, p->lifetime);
        const char *how = rc == ZVAPI_OK ? "successfully set" : "failed to set";
        EXT_PRINT("%s %s the server lifetime[%d] for URL[%s] with result[0x%x]\n", app_name(app), how,
                  int(p->lifetime), p->url, unsigned(rc));
        EXT_LOG("%s %s the server lifetime[%d] for URL[%s] with result[0x%x]\n", app_name(app), how, int(p->lifetime),
                p->url, unsigned(rc));
        return rc;
    }

    static int32_t app_get_server_lifetime(Params *p) {
        const uint32_t app = p->app_id;
        if (!valid_app(app)) return -1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            lifetime_not_registered(app);
            return -1;
        }
        p->url[sizeof p->url - 1] = '\0';
        // Starts at 0 and is printed on success alone; the failure messages leave the lifetime
        // out.
        uint32_t lifetime = 0;
        const zvapi_Status_t rc = calls().get_lifetime(a.app_handle, p->url, &lifetime);
        if (rc == ZVAPI_OK) {
            EXT_PRINT("%s successfully retrieved the server lifetime[%d] for URL[%s] with result[0x%x]\n",
                      app_name(app), int(lifetime), p->url, unsigned(rc));
            EXT_LOG("%s successfully retrieved the server lifetime[%d] for URL[%s] with result[0x%x]\n",
                    app_name(app), int(lifetime), p->url, unsigned(rc));
        } else {
            EXT_PRINT("%s failed to get the server lifetime for URL[%s] with result[0x%x]\n", app_name(app), p->url,
                      unsigned(rc));
            EXT_LOG("%s failed to get the server lifetime for URL[%s] with result[0x%x]\n", app_name(app), p->url,
                    unsigned(rc));
        }
        return rc;
    }

    // ---- console rows that queue ----------------------------------------

    // Parameter n of a set as integer: its value when the console parsed
    // one, else -1.
    static int32_t int_param(const zvcli_parameter *w, uint32_t count, uint32_t n) {
        // The index is tested before the word is read, so callers may ask for words that were not
        // typed. A typed -1 looks the same to them as a missing value.
        return n < count && w[n].value_valid != 0 ? w[n].value : -1;
    }

    // Owns the parsed command and releases it on every return path of queue_row and direct_row. It
    // cannot be copied, as two owners would free the same words twice.
    struct Split {
        multi_app_split *s;
        explicit Split(multi_app_split *p) : s(p) {}
        ~Split() { ext_free_parsed_params(s); }
        Split(const Split &) = delete;
        Split &operator=(const Split &) = delete;
    };
    // Releases the texts inside the words but not the word array itself.
    static void ext_free_param_set(zvcli_parameter *words, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) free(words[i].text);
    }
    static void ext_free_parsed_params(multi_app_split *s) {
        // A failed parse leaves null in the Split, and its destructor still runs.
        if (s == nullptr) return;
        ext_free_param_set(s->words_a, s->count_a);
        ext_free_param_set(s->words_b, s->count_b);
        free(s);
    }

    // Queues a filled record for its application: 0, 1 without a command
    // buffer.
    static int32_t queue(Params *p, bool initapp) {
        // This function takes over p: it is freed on each path that does not queue it, and goes
        // along with the command otherwise. Callers must not use it afterwards.
        const uint32_t app = p->app_id;
        EXT_LOG("Switching from ZVCLI to application callback context");
        multi_app_command *cmd = multi_app_get_cmd_buffer();
        if (cmd == nullptr) {
            EXT_LOG("Cannot obtain command buffer");
            free(p);
            return 1;
        }
        memset(cmd, 0, sizeof *cmd);
        cmd->cmd_id = G::kCmdId;
        cmd->app_id = app;
        cmd->payload = p;
        // The start row opens the gate before the task has carried out the registration, so
        // commands typed straight after it are queued behind it instead of being dropped.
        if (initapp && G::task_started(app)) st.app[app].app_active = 1;
        // Reports 0 although nothing was queued, so queue_row goes on to the command's second set.
        // Both the record and the command buffer are released here, as no task will see them.
        if (!initapp && st.app[app].app_active == 0) {
            EXT_PRINT("Application %d not registerd ", int(app + 1));
            free(p);
            free(cmd);
            return 0;
        }
        EXT_LOG("Enqueue the command into the command queue. ");
        // The command is queued before the signal is set, so the woken task finds it there. After
        // that, command and record are left to the task.
        if (app == 0) {
            multi_app_enqueue_cmd_t1(cmd);
            multi_app_set_signal_t1();
        } else {
            multi_app_enqueue_cmd_t2(cmd);
            multi_app_set_signal_t2();
        }
        return 0;
    }

    // Each value has a subcode in subcode_of and a least word count in min_params; a new row needs
    // an entry in the first and one in the second unless a single word is enough.
    enum class Row { InitApp, CreateObj, CreateInst, DeleteInst, Deinit, SetLink, GetLink, SetLifetime, GetLifetime };

    // The counts include word 0. DeleteInst, for example, reads the object id from word 1 and the
    // instance id from word 2, so it needs 3. queue_set relies on these limits where it reads w[1]
    // and w[2] directly.
    static uint32_t min_params(Row r) {
        switch (r) {
        case Row::CreateInst: return 2;
        case Row::DeleteInst:
        case Row::SetLink:
        case Row::SetLifetime: return 3;
        case Row::GetLifetime: return 2;
        default: return 1;
        }
    }

    static int32_t subcode_of(Row r) {
        switch (r) {
        case Row::InitApp: return G::kSubRegister;
        case Row::CreateObj: return G::kSubCreateObj;
        case Row::CreateInst: return G::kSubCreateInst;
        case Row::DeleteInst: return G::kSubDeleteInst;
        case Row::Deinit: return G::kSubDeregister;
        case Row::SetLink: return G::kSubSetLink;
        case Row::GetLink: return G::kSubGetLink;
        case Row::SetLifetime: return G::kSubSetLifetime;
        case Row::GetLifetime: return G::kSubGetLifetime;
        }
        // The switch has no default, so a compiler can warn when a new Row value lacks a case;
        // this return covers values outside the enumeration.
        return -1;
    }

    // One set of a queueing row: 0 queued or dropped, 1, 2; *stop when
    // the command ends here.
    static int32_t queue_set(Row row, uint32_t app_plus, uint32_t count, zvcli_parameter *w, bool second,
                             bool *stop) {
        *stop = true;
        if (count < min_params(row)) return 2;
        auto *p = static_cast<Params *>(calloc(1, sizeof(Params)));
        if (p == nullptr) {
            EXT_LOG("Cannot assign memory for extensible object parameter");
            return 1;
        }
        // Application numbers come 1-based from the console. A wrong one is dropped with result 0,
        // and *stop, still true, keeps a second set from running.
        if (app_plus != 1 && app_plus != 2) {
            const bool alt = second && (row == Row::SetLink || row == Row::GetLink || row == Row::SetLifetime ||
                                        row == Row::GetLifetime);
            EXT_LOG(alt ? "Application id not valid." : "Not valid application id.");
            free(p);
            return 0;
        }
        const uint32_t app = app_plus - 1;
        p->app_id = static_cast<decltype(p->app_id)>(app);
        p->subcode = static_cast<decltype(p->subcode)>(subcode_of(row));
        switch (row) {
        case Row::CreateInst:
        case Row::DeleteInst:
            // The console's object number has to be 0, the application's one object; the real
            // object id is filled in below. A missing number reads as -1 and is refused too.
            if (int_param(w, count, 1) != 0) {
                EXT_LOG("Invalid object id provided.");
                free(p);
                return 0;
            }
            p->target.flag = ZVAPI_LWM2M_OBJECT_ID_E;
            p->target.objectId = object_id(app);
            if (row == Row::DeleteInst) {
                const int32_t id = int_param(w, count, 2);
                if (id == -1) {
                    EXT_LOG("Invalid instance id provided.");
                    free(p);
                    return 0;
                }
                p->target.flag |= ZVAPI_LWM2M_INSTANCE_ID_E;
                p->target.instanceId = uint16_t(id);
            }
            break;
        case Row::SetLink:
            p->target.flag = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
            p->target.objectId = uint16_t(int_param(w, count, 1));
            p->target.instanceId = uint16_t(int_param(w, count, 2));
            break;
        case Row::SetLifetime:
            // A lifetime that the console could not read as a number becomes 0. The fallthrough
            // then fills in the URL, which both lifetime rows take from word 1.
            p->lifetime = w[2].value_valid != 0 ? uint32_t(w[2].value) : 0;
            [[fallthrough]];
        case Row::GetLifetime:
            // Keeps up to 254 characters and a terminating zero; a longer URL is cut.
            if (w[1].text != nullptr) snprintf(p->url, 255, "%s", w[1].text);
            break;
        default: break;
        }
        *stop = false;
        // *stop is false by now, so it is this result that decides whether queue_row goes on to
        // the second set.
        return queue(p, row == Row::InitApp);
    }

    // One command line can carry two sets of words, each with its own application number; 0 means
    // that the set is absent. The sets are queued in order, and the second is left out when the
    // first was dropped in queue_set or failed.
    static int32_t queue_row(Row row, uint32_t count, zvcli_parameter *params) {
        Split split(multi_app_parse_app_option(count, params, 1));
        if (split.s == nullptr) {
            EXT_PRINT("Unable to parse given command");
            return 1;
        }
        int32_t result = 0;
        bool stop = false;
        if (split.s->app_a != 0) {
            result = queue_set(row, split.s->app_a, split.s->count_a, split.s->words_a, false, &stop);
            if (stop || result != 0) return result;
        }
        if (split.s->app_b != 0) result = queue_set(row, split.s->app_b, split.s->count_b, split.s->words_b, true, &stop);
        return result;
    }

    // A parameter-less request for one application (start and stop).
    static int32_t ext_queue_app_cmd_v2(uint32_t app, int32_t subcode) {
        if (!valid_app(app)) {
            EXT_LOG("Not valid application id.");
            return 1;
        }
        auto *p = static_cast<Params *>(calloc(1, sizeof(Params)));
        if (p == nullptr) {
            EXT_LOG("Cannot assign memory for AppData");
            return 1;
        }
        p->app_id = static_cast<decltype(p->app_id)>(app);
        p->subcode = static_cast<decltype(p->subcode)>(subcode);
        // Passed as an ordinary command, so it has to get past the app_active gate: for an
        // inactive application nothing is queued and the result is still 0.
        return queue(p, false);
    }

    // ---- console rows that work at once -----------------------------------

    enum class Direct { Read, Write, Execute, ResCreate, ResDelete };

    // Prints by the record's type. Floats lose their fraction, so 40.0 prints as 40 and 2.9 as 2,
    // and integers are cut to their low 32 bits. Opaque and multiple resources print nothing.
    static void value_line(uint16_t id, const Res *r) {
        const lwm2m_data_t &v = r->value;
        switch (r->type) {
        case LWM2M_TYPE_STRING: {
            char text[256];
            text_of(v, text);
            EXT_PRINT("Resource %d : Value %s \n", int(id), text);
            EXT_LOG("Resource %d : Value %s \n", int(id), text);
            return;
        }
        case LWM2M_TYPE_INTEGER:
            EXT_PRINT("Resource %d : Value %d \n", int(id), int(int32_t(v.value.integer)));
            EXT_LOG("Resource %d : Value %d \n", int(id), int(int32_t(v.value.integer)));
            return;
        case LWM2M_TYPE_FLOAT:
            EXT_PRINT("Resource %d : Value %d \n", int(id), int(v.value.real));
            EXT_LOG("Resource %d : Value %d \n", int(id), int(v.value.real));
            return;
        case LWM2M_TYPE_BOOLEAN:
            EXT_PRINT("Resource %d : Value %d \n", int(id), int(v.value.boolean != 0));
            EXT_LOG("Resource %d : Value %d \n", int(id), int(v.value.boolean != 0));
            return;
        default: return;
        }
    }

    // The readable single resources of an instance; false when one is
    // missing.
    static bool read_instance(uint32_t app, const Inst *inst) {
        // Resource 6 is left out because it is an execute, and 9 because its values are not in the
        // record. The presence list leaves out 2 and 6 for the same reasons. The counts below have
        // to match the two arrays.
        static const uint16_t kGeneric[] = {0, 1, 2, 3, 4, 5, 7, 8};
        static const uint16_t kPresence[] = {0, 1, 3, 4, 5};
        const uint16_t *list = app == 0 ? kGeneric : kPresence;
        const uint32_t n = app == 0 ? 8 : 5;
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t id = res_id(app, list[i]);
            const Res *r = ext_list_find(inst->resource_info, id);
            if (r == nullptr) {
                EXT_PRINT("Not a valid resource id.\n");
                return false;
            }
            value_line(id, r);
        }
        return true;
    }

    // Negative ids, int_param's answer for a missing word, find nothing instead of wrapping to a
    // large 16-bit id.
    static Res *find_res(Inst *inst, int32_t id) { return id < 0 ? nullptr : ext_list_find(inst->resource_info, uint16_t(id)); }

    // One set of a direct row (the model lock held); *ok when it succeeded.
    static int32_t direct_set(Direct op, uint32_t app_plus, uint32_t count, zvcli_parameter *w, bool second,
                              bool *ok) {
        *ok = false;
        // Indexed by the Direct value: Read 2, Write 5, Execute 4, ResCreate 4, ResDelete 4. The
        // order of the enumeration and of this table must stay the same.
        static const uint32_t kMin[] = {2, 5, 4, 4, 4};
        uint32_t need = kMin[int(op)];
        // In the second set, creating and deleting resource instances takes at least five words,
        // so the resource instance id has to be present.
        if (second && (op == Direct::ResCreate || op == Direct::ResDelete)) need = 5;
        if (count < need) return 2;
        if (app_plus != 1 && app_plus != 2) {
            EXT_PRINT("Not valid application id");
            return 0;
        }
        const uint32_t app = app_plus - 1;
        AppState<G> &a = st.app[app];
        if (a.app_handle == 0) {
            EXT_PRINT("Application not registered.\n");
            return 1;
        }
        if (a.objects == nullptr) {
            EXT_PRINT("Object not created for application.\n");
            return 1;
        }
        const uint16_t oid = object_id(app);
        Obj *obj = ext_list_find(a.objects, oid);
        if (obj == nullptr) {
            EXT_PRINT(op == Direct::Read || op == Direct::Execute ? "Not a valid object id.\n" : "Object not found.\n");
            return 0;
        }
        // Word 2 is the instance, word 3 the resource, and word 4 the value or the resource
        // instance id. Word 5 is the value of a new resource instance.
        const int32_t iid = int_param(w, count, 2);
        const int32_t rid = int_param(w, count, 3);
        // A read without an instance id covers every instance of the object, and -1 is printed in
        // place of the id. The walk ends at the first instance that lacks one of the listed
        // resources.
        if (op == Direct::Read && (count < 3 || w[2].value_valid == 0)) {
            for (Inst *inst = obj->instance_info; inst != nullptr; inst = inst->next) {
                EXT_PRINT("Read on / %d / %d ", int(oid), -1);
                if (!read_instance(app, inst)) return 0;
            }
            *ok = true;
            return 0;
        }
        Inst *inst = iid < 0 ? nullptr : ext_list_find(obj->instance_info, uint16_t(iid));
        if (inst == nullptr) {
            EXT_PRINT("Not a valid instance id.\n");
            return 0;
        }
        // A read with an instance but no resource prints the instance's readable single resources.
        if (op == Direct::Read && (count < 4 || w[3].value_valid == 0)) {
            EXT_PRINT("Read on / %d / %d ", int(oid), int(iid));
            read_instance(app, inst);
            *ok = true;
            return 0;
        }
        Res *res = find_res(inst, rid);
        if (res == nullptr) {
            EXT_PRINT("Not a valid resource id.\n");
            return 0;
        }
        switch (op) {
        case Direct::Read:
            // Being found in the instance is not enough, as the execute resource has a record too;
            // the operation column of the table decides.
            if (!ext_res_is_readable(oid, uint16_t(rid))) {
                EXT_PRINT("Read on resource %d not allowed", int(rid));
                return 0;
            }
            EXT_PRINT("Read on / %d / %d / %d", int(oid), int(iid), int(rid));
            value_line(uint16_t(rid), res);
            break;
        case Direct::Write:
            if (w[4].text == nullptr || w[4].text[0] == '\0') {
                EXT_PRINT("Not valid value.\n");
                return 1;
            }
            if (!ext_res_is_writable(oid, uint16_t(rid))) {
                EXT_PRINT("Write on resource %d not allowed", int(rid));
                return 0;
            }
            EXT_PRINT("Write on / %d / %d / %d", int(oid), int(iid), int(rid));
            // The values of a multiple resource are kept in res_inst_values, not in this record,
            // so there is nothing to change here. ResCreate and ResDelete work on them.
            if (res->type == LWM2M_TYPE_MULTIPLE_RESOURCE) break;
            // The number is the one the console parsed, so a float resource takes whole values
            // from here and a boolean becomes 1 for any value other than 0.
            if (res->type == LWM2M_TYPE_INTEGER) res->value.value.integer = int64_t(w[4].value);
            else if (res->type == LWM2M_TYPE_FLOAT) res->value.value.real = double(w[4].value);
            else if (res->type == LWM2M_TYPE_BOOLEAN) res->value.value.boolean = w[4].value != 0 ? 1 : 0;
            value_line(uint16_t(rid), res);
            break;
        case Direct::Execute:
            if (!ext_res_is_executable(oid, uint16_t(rid))) {
                EXT_PRINT("Execute on resource %d not allowed", int(rid));
                return 0;
            }
            EXT_PRINT("Execute on / %d / %d / %d", int(oid), int(iid), int(rid));
            // The generic sensor's execute copies the range limits, resources 4 and 5, into the
            // measured minimum and maximum, resources 2 and 3. On a new instance that turns 10 and
            // 40 into 0 and 50.
            if (app == 0) {
                Res *min = find_res(inst, 2), *max = find_res(inst, 3);
                const Res *lo = find_res(inst, 4), *hi = find_res(inst, 5);
                if (min != nullptr && lo != nullptr) min->value.value.real = lo->value.value.real;
                if (max != nullptr && hi != nullptr) max->value.value.real = hi->value.value.real;
            } else if (Res *counter = find_res(inst, res_id(1, 1)); counter != nullptr) {
                // The presence sensor's execute sets its counter, resource 1, back to 0; a new
                // instance starts at 5.
                counter->value.value.integer = 0;
            }
            break;
        case Direct::ResCreate:
        case Direct::ResDelete: {
            const bool create = op == Direct::ResCreate;
            const int32_t riid = int_param(w, count, 4);
            char text[5] = "";
            if (create) {
                // The table of least counts does not cover the sixth word that a creation needs,
                // so its presence is tested here before it is read.
                if (count < 6 || w[5].text == nullptr || w[5].text[0] == '\0') {
                    EXT_PRINT("Not valid value.\n");
                    return 1;
                }
                // The array holds four characters and the terminating zero, so a longer text is
                // cut: "LIGHT" is kept as "LIGH". The generic sensor takes the parsed number
                // instead of this text.
                snprintf(text, sizeof text, "%s", w[5].text);
            }
            // Removing a resource instance counts as a write too, so both operations need "R/W" in
            // the table.
            if (!ext_res_is_writable(oid, uint16_t(rid))) {
                EXT_PRINT(create ? "Creation on resource %d not allowed" : "Deletion on resource %d not allowed",
                          int(rid));
                return 0;
            }
            if (create)
                EXT_PRINT(second ? "Creating on / %d / %d / %d / %d" : "Creating on / %d / %d / %d / %d ", int(oid),
                          int(iid), int(rid), int(riid));
            else
                EXT_PRINT(second ? "Deleting / %d / %d / %d / %d" : "Deleting  / %d / %d / %d / %d ", int(oid),
                          int(iid), int(rid), int(riid));
            int done = 0;
            if (app == 0) {
                // The value entry was made together with the instance, under the same id, which is
                // why the instance id is the key here.
                auto *e = ext_list_find(a.res_inst_values.generic, uint16_t(iid));
                if (e == nullptr) {
                    EXT_PRINT("Instance id is not found");
                    EXT_LOG("Instance id is not found");
                    return 1;
                }
                done = create ? ext_set_int_res_inst(&e->values, uint16_t(riid), uint16_t(w[5].value))
                              : ext_delete_resource_inst_val(&e->values, uint16_t(riid));
            } else {
                auto *e = ext_list_find(a.res_inst_values.presence, uint16_t(iid));
                if (e == nullptr) {
                    EXT_PRINT("Instance id is not found");
                    EXT_LOG("Instance id is not found");
                    return 1;
                }
                done = create ? ext_set_str_res_inst(&e->values, uint16_t(riid), text)
                              : ext_delete_string_resource_inst_val(&e->values, uint16_t(riid));
            }
            // The four list functions above share one convention: 1 is success.
            if (done != 1) {
                EXT_PRINT(create ? "Failed to create resource instance" : "Failed to delete resource instance");
                return 1;
            }
            EXT_PRINT(create ? "Created resource instance successfully." : "Removed resource instance successfully.");
            break;
        }
        }
        *ok = true;
        return 0;
    }

    // Runs the command's sets one after the other on the calling thread, and takes the lock of the
    // application that each set names, not one lock for both.
    static int32_t direct_row(Direct op, uint32_t count, zvcli_parameter *params) {
        Split split(multi_app_parse_app_option(count, params, 1));
        if (split.s == nullptr) {
            EXT_PRINT("Unable to parse given command");
            return 1;
        }
        bool ok = true;
        int32_t result = 0;
        if (split.s->app_a != 0) {
            const uint32_t app = split.s->app_a - 1;
            // An application number out of range has no lock to take. direct_set is called all the
            // same, because it checks the word count and prints the message.
            if (app < kApps) {
                ModelLock lock(lock_of(app));
                result = direct_set(op, split.s->app_a, split.s->count_a, split.s->words_a, false, &ok);
            } else {
                result = direct_set(op, split.s->app_a, split.s->count_a, split.s->words_a, false, &ok);
            }
            // A read ends after the first set. The other operations go on to the second set when
            // the first one succeeded, which ok tells and the result does not: several refusals
            // return 0 as well.
            if (op == Direct::Read || !ok) return result;
        }
        if (split.s->app_b != 0) {
            const uint32_t app = split.s->app_b - 1;
            if (app < kApps) {
                ModelLock lock(lock_of(app));
                result = direct_set(op, split.s->app_b, split.s->count_b, split.s->words_b, true, &ok);
            } else {
                result = direct_set(op, split.s->app_b, split.s->count_b, split.s->words_b, true, &ok);
            }
        }
        return result;
    }

    // Prints fixed tables that describe the two objects; nothing is read from the instances, so it
    // works before registration. Operations and names here are separate text from the tables that
    // the access checks use, and the two have to be kept in step by hand.
    static int32_t ext_print_template() {
        static const char *const kHeader[] = {"Object is multi-instance \n",
                                              "Res_id   Res_name                   Res_instances  Mandatory",
                                              "  Type    Operation Description\n"};
        static const char *const kGeneric[10][2] = {
            {"0        Sensor value               Single         Yes      ",
             "  Integer R         Last or current measured sensor value\n"},
            {"1        Sensor units               Single         No       ",
             "  String  R         Measurement unit definition e.g. Celcius for tempwerature.\n"},
            {"2        Min measured value         Single         No       ",
             "  Float   R         Minimum value measured since power on or reset \n"},
            {"3        Max measured value         Single         No       ",
             "  Float   R         Maximum value measured since power on or reset \n"},
            {"4        Min range value            Single         Yes      ", "  Float   R/W       Minimum threshold value. \n"},
            {"5        Max range value            Single         Yes      ", "  Float   R/W       Maximum threshold value. \n"},
            {"6  Reset min and max mesaured value Single         No       ",
             "  Opaque  E         Reset minimum and maximum measured value. \n"},
            {"7        Sensor state               Single         Yes      ", "  Boolean R/W       Sensor state on/off.. \n"},
            {"8        Mean value                 Single         No       ", "  Integer R         Mean measured value. \n"},
            {"9        Sensor values              Multiple       No       ", "  Integer R/W       Sensor values. \n"},
        };
        // The first column is the resource id; the rest of the first piece
        // follows it.
        static const char *const kPresence[7][2] = {
            {"        Digital Input state         Single         Yes      ",
             "  Boolean R         Current state of presence sensor\n"},
            {"        Digital Input counter       Single         No       ",
             "  Integer R         Cummulative value of active state detected.\n"},
            {"    Digital Input counter reset     Single         No       ", "  Opaque  E        Reset the counter value \n"},
            {"        Sensor type                 Single         No       ", "  String  R         Type of the sensor \n"},
            {"        Busy to clear delay         Single         No       ",
             "  Integer R/W       Delay from detection to clear state. \n"},
            {"        Clear to busy delay         Single         No       ",
             "  Integer R/W       Delay from clear to busy state. \n"},
            {"        Supported sensor types      Multiple       No       ", "  String R/W       Supported sensor types. \n"},
        };
        EXT_PRINT("Object id is %d \n", int(G::kObject[0]));
        for (const char *h : kHeader) EXT_PRINT("%s", h);
        for (const auto &row : kGeneric) {
            EXT_PRINT("%s", row[0]);
            EXT_PRINT("%s", row[1]);
        }
        EXT_PRINT("\n\nObject id is %d \n", int(G::kObject[1]));
        for (const char *h : kHeader) EXT_PRINT("%s", h);
        for (uint32_t i = 0; i < 7; ++i) {
            // The id is computed instead of being part of the text, since it depends on the
            // generation's base. The generic sensor's ids are the same as its table numbers and
            // stand in the text.
            EXT_PRINT("%u%s", unsigned(res_id(1, uint16_t(i))), kPresence[i][0]);
            EXT_PRINT("%s", kPresence[i][1]);
        }
        return 0;
    }

    // ---- the task's dispatcher --------------------------------------------

    static int32_t dispatch(void *payload, uint32_t task_app) {
        // Runs on an application's task with the record that queue() attached to the command. The
        // record is not released here.
        auto *p = static_cast<Params *>(payload);
        if (p == nullptr) return 1;
        // A notify step goes by the task it arrived on instead of the record's app_id, and returns
        // the marker for "no report" in place of a result.
        if (int32_t(p->subcode) == G::kSubNotify) {
            G::notify_step(task_app);
            return MULTI_APP_NO_REPORT;
        }
        return G::run_subcode(p);
    }

    // ---- what the test fixture reads --------------------------------------

    static void reset_state() {
        // Takes no lock, so nothing else may be using the state while it runs. The generation's
        // config is left as it is.
        for (uint32_t app = 0; app < kApps; ++app) {
            AppState<G> &a = st.app[app];
            if (Obj *obj = a.objects; obj != nullptr) {
                while (obj->instance_info != nullptr) remove_instance(app, obj, uint16_t(obj->instance_info->instance_ID));
                // Freed after the loop above has removed its instances, as remove_instance still
                // needs the object for its list and count.
                free(obj);
            }
            while (a.res_inst_values.generic != nullptr) drop_values(0, a.res_inst_values.generic->id);
            while (a.res_inst_values.presence != nullptr) drop_values(1, a.res_inst_values.presence->id);
            // Clears the handle, the slots and lock_ready in one step; lock_of sets the mutex up
            // again at the next use.
            a = AppState<G>{};
        }
        st.cli_group = nullptr;
    }
    static Inst *instance_of(uint32_t app, uint16_t id) {
        Obj *obj = ext_list_find(st.app[app].objects, object_id(app));
        return obj != nullptr ? ext_list_find(obj->instance_info, id) : nullptr;
    }
    static TestView view() {
        // The lambdas below capture nothing, which is what lets them convert to the plain function
        // pointers of TestView.
        TestView v;
        v.instances = [](uint32_t app) {
            std::vector<uint16_t> ids;
            Obj *obj = ext_list_find(st.app[app].objects, object_id(app));
            for (Inst *i = obj != nullptr ? obj->instance_info : nullptr; i != nullptr; i = i->next)
                ids.push_back(uint16_t(i->instance_ID));
            return ids;
        };
        v.resource = [](uint32_t app, uint16_t instance, uint16_t id) -> const lwm2m_data_t * {
            Inst *i = instance_of(app, instance);
            Res *r = i != nullptr ? ext_list_find(i->resource_info, id) : nullptr;
            return r != nullptr ? &r->value : nullptr;
        };
        v.res_insts = [](uint32_t app, uint16_t instance) {
            std::string s;
            if (app == 0) {
                auto *e = ext_list_find(st.app[0].res_inst_values.generic, instance);
                for (auto *r = e != nullptr ? e->values : nullptr; r != nullptr; r = r->next)
                    s += (s.empty() ? "" : ",") + std::to_string(r->id) + "=" + std::to_string(r->value);
            } else {
                auto *e = ext_list_find(st.app[1].res_inst_values.presence, instance);
                for (auto *r = e != nullptr ? e->values : nullptr; r != nullptr; r = r->next)
                    s += (s.empty() ? "" : ",") + std::to_string(r->id) + "=" + r->value;
            }
            return s;
        };
        v.write_multiple = [](uint32_t app, uint16_t instance, const lwm2m_data_t *value, uint16_t res_inst,
                              int mode) {
            ModelLock lock(lock_of(app));
            return write_multiple(app, instance, value, res_inst, mode);
        };
        v.consistent = [](uint32_t app) {
            ModelLock lock(lock_of(app));
            AppState<G> &a = st.app[app];
            Obj *obj = a.objects;
            // Without an object there may be no value entries left over either.
            if (obj == nullptr) return a.res_inst_values.generic == nullptr && a.res_inst_values.presence == nullptr;
            if (obj->next != nullptr || obj->object_ID != object_id(app)) return false;
            uint32_t n = 0, used = 0;
            // Starting at -1 lets id 0 pass as the first instance. Each id must be greater than
            // the one before, so the check refuses duplicates as well as a wrong order.
            int32_t last = -1;
            for (Inst *i = obj->instance_info; i != nullptr; i = i->next, ++n) {
                const uint32_t slot = slot_of(uint16_t(i->instance_ID));
                if (int32_t(i->instance_ID) <= last || slot >= EXT_OBJ_MAX_INSTANCES || a.instance_used[slot] == 0)
                    return false;
                last = int32_t(i->instance_ID);
                const bool has = app == 0 ? ext_list_find(a.res_inst_values.generic, uint16_t(i->instance_ID)) != nullptr
                                          : ext_list_find(a.res_inst_values.presence, uint16_t(i->instance_ID)) != nullptr;
                // Every instance needs its value entry. Together with the equal counts below, this
                // also rules out entries without an instance.
                if (!has) return false;
            }
            for (uint32_t slot = 0; slot < EXT_OBJ_MAX_INSTANCES; ++slot) used += a.instance_used[slot] != 0;
            const uint32_t entries = app == 0 ? ext_list_length(a.res_inst_values.generic) : ext_list_length(a.res_inst_values.presence);
            // Four counts have to agree: linked instances, the object's own count, marked slots
            // and value entries. With instances in slots 0 and 2, each of them is 2.
            return n == obj->no_instances && n == used && n == entries;
        };
        // Runs f with the application's lock held, so a caller can do several steps, or hold up
        // the other users of the lock, for as long as f takes.
        v.with_lock = [](uint32_t app, void (*f)(void *), void *arg) {
            ModelLock lock(lock_of(app));
            f(arg);
        };
        return v;
    }

#undef EXT_LOG
#undef EXT_PRINT
};

}  // namespace ext_object
