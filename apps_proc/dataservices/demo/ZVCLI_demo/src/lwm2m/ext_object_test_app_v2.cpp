// The second generation of the extensible-object demo: objects 65533 and
// 65534 through the interface's 16-bit calls, the console group
// "LWM2M_EXT_v2" and its work as command 65, with the client's bootstrap
// information collected from the console and its start and stop.
//
// The operations this generation has under its own names are the template's
// (ext_object_gen.h) instantiated here: ext_create_generic_instance_v2 and
// ext_create_presence_instance_v2 are D::ext_create_generic_instance and
// D::ext_create_presence_instance, ext_generic_write_resources_v2 and
// ext_presence_write_resources_v2 are D::ext_generic_write_resources and
// D::ext_presence_write_resources, ext_print_template_v2 is
// D::ext_print_template.
#include "ext_object_server.h"
#include "ext_object_requests.h"
#include "lwm2m_client_app.h"
#include "blv_shell.h"
#include "lwm2m_demo.h"

namespace ext_object {

namespace {

using BObj = zvapi_Net_LWM2M_Object_Info_v2_t;
using BInst = zvapi_Net_LWM2M_Instance_Info_v2_t;
using BRes = zvapi_Net_LWM2M_Resource_Info_t;

// Capacity of the access control array, which is allocated in full at once. The allocation and
// ext_free_bootstrap_list must both use this number.
constexpr uint32_t kAclChildren = 20;

// Declared ahead so that D can be named before Gen2 is complete. Demo<Gen2> has static state of
// its own, so both generations can be registered side by side.
struct Gen2;
using D = Demo<Gen2>;

// The second generation's handlers are Server<Gen2>'s: ext_object_read_v2,
// ext_object_write_v2, ext_object_write_attr_v2, ext_object_discover_v2,
// ext_object_execute_v2, ext_object_create_v2, ext_object_delete_v2,
// ext_object_delete_all_v2, ext_object_observe_v2, ext_object_cancel_observe_v2,
// ext_object_find_observed_v2, observe_ext_handle_req_v2,
// object_check_readable_v2, object_check_numeric_v2,
// ext_object_handle_client_ind_v2, ext_object_define_notify_timers_v2,
// ext_object_stop_notify_timer_v2, ext_object_notify_timer_cb_v2,
// ext_object_encode_uri_values_v2; the notification step is
// ext_object_notify_timer_handler_v2 below.

struct Gen2 {
    using Obj = zvapi_Net_LWM2M_Object_Info_v2_t;
    using Inst = zvapi_Net_LWM2M_Instance_Info_v2_t;
    using Params = ext_obj_cmd_params_v2;
    using IdEntry = zvapi_Net_LWM2M_Id_Info_v2_t;
    using IdReq = zvapi_Net_LWM2M_Obj_Info_v2_t;
    using Config = BObj *;  // bootstrap_list
    static constexpr uint16_t kObject[2] = {65533, 65534};
    // Both bases lie near the top of uint16_t: an id counted up from 65434 has room for 102 values
    // and one from 65528 for 8 before it wraps to 0.
    static constexpr uint16_t kInstanceBase = 65434;
    static constexpr uint16_t kPresenceBase = 65528;
    static constexpr uint8_t kCmdId = 65;
    static constexpr const char *kFile = "ext_object_test_app_v2";
    // kSubStop must stay the highest, because run_subcode and ext_stop_option_to_subcode also use
    // the two numbers after it; a new subcode would start at 15.
    static constexpr int32_t kSubRegister = 0, kSubDeregister = 1, kSubCreateObj = 2, kSubCreateInst = 3,
                             kSubDeleteInst = 4, kSubNotify = 5, kSubSetLink = 6, kSubGetLink = 7,
                             kSubSetLifetime = 8, kSubGetLifetime = 9, kSubBootstrap = 10, kSubStart = 11,
                             kSubStop = 12;  // 12, 13, 14: configuration types 5, 6, 7
    static constexpr zvapi_Net_LWM2M_App_CB_t kRequestCb[2] = {ext_object_request_cb_v2, ext_object_request_cb_v2};

    // These wrappers give the 16-bit calls the names that Gen1 has for its 8-bit ones, so the
    // templates need not know which generation they serve.
    static zvapi_Status_t create_call(zvapi_Net_LWM2M_App_Handle_t h, Obj *o) {
        return calls().create_instance_v2(h, o);
    }
    static zvapi_Status_t delete_call(zvapi_Net_LWM2M_App_Handle_t h, IdReq *r) {
        return calls().delete_instance_v2(h, r);
    }
    static zvapi_Status_t set_call(zvapi_Net_LWM2M_App_Handle_t h, Obj *o) { return calls().set_v2(h, o); }
    static zvapi_Status_t get_call(zvapi_Net_LWM2M_App_Handle_t h, IdReq *r, Obj **o) {
        return calls().get_v2(h, r, o);
    }
    static void free_call(Obj *o) { calls().free_info_v2(o); }
    // The handle sent here is mapped back to the application index by
    // observe_delete_ext_handle_req_v2 at the end.
    static void observe_delete(uint32_t app, lwm2m_uri_t *target) {
        observe_delete_ext_handle_req_v2(D::st.app[app].app_handle, target);
    }
    static void notify_step(uint32_t app) {
        ext_object_notify_timer_handler_v2(uint16_t(app), request_calls().now());
    }
    static bool task_started(uint32_t app) { return multi_app_task_started(app) != 0; }
    static int32_t run_subcode(Params *p);
};

#define CFG_LOG(...) demo_diag_printf(Gen2::kFile, __LINE__, kLog, __VA_ARGS__)
#define CFG_PRINT(...) zvcli_printf(D::st.cli_group, __VA_ARGS__)

// Decides how the console's value word is read and which member of the value is filled; None means
// that the resource is refused.
enum class BType { None, String, Boolean, Integer, Acl };

// The resources the bootstrap information accepts.
BType bootstrap_type(uint16_t object, uint16_t resource) {
    // Looks at the object and the resource but not at the instance, so /1/0/7 and /1/5/7 are both
    // strings, while /1/0/4 is None and gets refused.
    switch (object) {
    case 0:
        if (resource == 0 || resource == 9) return BType::String;
        if (resource == 1) return BType::Boolean;
        if (resource == 2 || resource == 10 || resource == 11) return BType::Integer;
        return BType::None;
    case 1:
        if (resource <= 3 || resource == 5) return BType::Integer;
        if (resource == 6) return BType::Boolean;
        if (resource == 7) return BType::String;
        return BType::None;
    // Stands for object 2, since config_bootstrap_info_utility has already refused a higher object
    // id.
    default:
        if (resource == 0 || resource == 1 || resource == 3) return BType::Integer;
        // The one resource with several values: the fourth number of its path selects the child
        // that is set.
        if (resource == 2) return BType::Acl;
        return BType::None;
    }
}

}  // namespace

// Frees an array of values (string and opaque buffers, nested containers)
// and clears the pointer.
void ext_free_data_children(lwm2m_data_t **children, uint32_t count) {
    // An array that was never allocated is accepted, so callers need not check first.
    if (children == nullptr || *children == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        lwm2m_data_t &d = (*children)[i];
        // A string or opaque value owns a buffer, and a container owns another array that is
        // released by recursion. The container test is a range, so it relies on the enumerators
        // from LWM2M_TYPE_OBJECT to LWM2M_TYPE_MULTIPLE_RESOURCE staying together.
        if (d.type == LWM2M_TYPE_STRING || d.type == LWM2M_TYPE_OPAQUE) free(d.value.buffer.data);
        else if (d.type <= LWM2M_TYPE_MULTIPLE_RESOURCE && d.type >= LWM2M_TYPE_OBJECT)
            ext_free_data_children(&d.value.children.array, d.value.children.count);
    }
    free(*children);
    *children = nullptr;
}

// Releases objects, their instances and their resources from the inside out, and accepts null. At
// each level the link is saved before the node is freed, because the loop still needs it.
void ext_free_bootstrap_list(BObj *list) {
    while (list != nullptr) {
        BObj *next_obj = list->next;
        for (BInst *inst = list->instance_info; inst != nullptr;) {
            BInst *next_inst = inst->next;
            for (BRes *r = inst->resource_info; r != nullptr;) {
                BRes *next_res = r->next;
                // The resource's own type decides here, not the type inside its value, so the code
                // that fills a resource has to set both.
                if (r->type == LWM2M_TYPE_STRING) free(r->value.value.buffer.data);
                // The access control list keeps its 20 children whatever is in use.
                if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE) ext_free_data_children(&r->value.value.children.array, kAclChildren);
                free(r);
                r = next_res;
            }
            free(inst);
            inst = next_inst;
        }
        free(list);
        list = next_obj;
    }
}

namespace {

// Splits "/a/b/c/d" into at most four numbers; false on a fifth or a
// negative one.
bool split_path(const char *text, uint32_t ids[4], uint32_t *n) {
    *n = 0;
    // A missing text counts as an empty path: no numbers, and a result of true.
    const char *p = text != nullptr ? text : "";
    while (*p != '\0') {
        while (*p == '/') ++p;
        // Slashes at the end add no number, so "/1/0/" gives the same result as "/1/0".
        if (*p == '\0') break;
        const char *end = strchr(p, '/');
        const size_t len = end != nullptr ? size_t(end - p) : strlen(p);
        // Zeroed, and filled with at most 23 characters, so the piece is terminated even when it
        // is cut.
        char piece[24] = "";
        memcpy(piece, p, len < sizeof piece - 1 ? len : sizeof piece - 1);
        const long long v = strtoll(piece, nullptr, 10);  // a piece that is no number reads as 0
        // Checked before the store, which keeps a fifth piece from being written past ids[3].
        if (*n == 4 || v < 0) return false;
        // Reduced to the 16 bits of an id, so 65541 is stored as 5. The path "/2/0/2/1" gives 2,
        // 0, 2, 1 and a count of 4.
        ids[(*n)++] = uint32_t(v % 65536);
        // Advances by the full length of the piece, not by the length of the copy, so a cut piece
        // is not read on as another number.
        p += len;
    }
    return true;
}

// One function for all three list levels: returns the element with this id, or makes one and puts
// it in the list. Null means that memory ran out, and added is then false.
template <typename T>
T *find_or_add(T **head, uint16_t id, bool *added) {
    *added = false;
    if (T *e = ext_list_find(*head, id); e != nullptr) return e;
    // Zeroed memory gives a new object or instance an empty child list and a count of 0, and a new
    // resource a value without a buffer.
    auto *e = static_cast<T *>(calloc(1, sizeof(T)));
    if (e == nullptr) {
        CFG_LOG("utility_malloc failure");
        return nullptr;
    }
    // The id member has a different name in each node type, so the choice is made at compile time;
    // the branches not chosen would not compile for the type at hand.
    if constexpr (std::is_same_v<T, BObj>) e->object_ID = id;
    else if constexpr (std::is_same_v<T, BInst>) e->instance_ID = id;
    else e->resource_ID = id;
    *head = ext_list_add(*head, e);
    *added = true;
    return e;
}

}  // namespace

// One config_bootstrap_info set: 0, 1 error, 2 usage.
int32_t config_bootstrap_info_utility(uint32_t app_plus, uint32_t count, const zvcli_parameter *w) {
    // For 0 this wraps to a huge number, but the next check returns before it is used as an index.
    const uint32_t app = app_plus - 1;
    if (app_plus != 1 && app_plus != 2) {
        CFG_PRINT("Not valid application id");
        return 1;
    }
    // Nothing is collected for an application that has no handle yet, so registration has to come
    // first.
    if (D::st.app[app].app_handle == 0) {
        CFG_PRINT("Application %d not registered.\n", int(app));
        return 1;
    }
    // The count includes w[0]: path and value make 3, and the optional end mark makes 4.
    if (count != 3 && count != 4) {
        CFG_PRINT("parameter count %d not expected.\n", int(count));
        return 2;
    }
    uint32_t ids[4] = {};
    uint32_t n = 0;
    if (!split_path(w[1].text, ids, &n)) {
        CFG_PRINT("wrong URI parameter\n");
        return 1;
    }
    // split_path has already reduced the numbers to 16 bits, so the casts lose nothing. Parts that
    // were not given stay 0: "/1" addresses resource /1/0/0.
    const uint16_t oid = uint16_t(ids[0]), iid = uint16_t(ids[1]), rid = uint16_t(ids[2]), riid = uint16_t(ids[3]);
    if (oid > 2) {
        CFG_PRINT("only 0(security object) or 1(server object) or 2(acl object) are support\n");
        return 2;
    }
    // The checks on path and value all come before the first find_or_add, so a refused command
    // leaves the collected list as it was.
    const BType type = bootstrap_type(oid, rid);
    if (type == BType::None) {
        CFG_PRINT("Don't support resource /%d/%d/%d.\n", int(oid), int(iid), int(rid));
        return 1;
    }
    // A string resource uses the word as typed, so it needs text and not a number; a numeric word
    // such as 123 is stored as characters.
    if (type == BType::String && (w[2].text == nullptr || w[2].text[0] == '\0')) {
        CFG_PRINT("/%d/%d/%d expect string valeu, but not yet get!!!\n", int(oid), int(iid), int(rid));
        return 2;
    }
    // The other types use the number the console parsed from the word.
    if (type != BType::String && w[2].value_valid == 0) {
        CFG_PRINT("/%d/%d/%d should be set as integar.\n", int(oid), int(iid), int(rid));
        return 1;
    }
    CFG_LOG("config_bootstrap_info_utility set_done");
    bool added = false;
    // Passes the address of the head, because adding an object may change it. The list is shared
    // by both applications and grows from one command to the next.
    BObj *obj = find_or_add(&D::st.config, oid, &added);
    if (obj == nullptr) return 1;
    if (added) CFG_PRINT("New object %d Add\n", int(oid));
    BInst *inst = find_or_add(&obj->instance_info, iid, &added);
    if (inst == nullptr) return 1;
    // The counters are raised just for nodes that are really new, so setting the same path again
    // leaves them alone.
    if (added) {
        ++obj->no_instances;
        CFG_PRINT("New instance /%d/%d Add\n", int(oid), int(iid));
    }
    BRes *res = find_or_add(&inst->resource_info, rid, &added);
    if (res == nullptr) return 1;
    if (added) {
        ++inst->no_resources;
        CFG_PRINT("New resource /%d/%d/%d Add\n", int(oid), int(iid), int(rid));
        // Compares the counter with the real list length and reports a difference; it does not
        // correct either of them.
        const uint32_t length = ext_list_length(inst->resource_info);
        if (length != inst->no_resources) CFG_PRINT("count %d != %d \n", int(inst->no_resources), int(length));
    }
    // Refers to the value inside the list, so setting a path a second time overwrites the earlier
    // value instead of adding a second resource.
    lwm2m_data_t &v = res->value;
    v.id = rid;
    switch (type) {
    case BType::Integer:
    case BType::Boolean:
        // Both types are set because they have different readers: the release code looks at the
        // resource's type, while Request copies the value with its own type to the client.
        res->type = v.type = type == BType::Integer ? LWM2M_TYPE_INTEGER : LWM2M_TYPE_BOOLEAN;
        if (type == BType::Integer) v.value.integer = int64_t(w[2].value);
        else v.value.boolean = w[2].value != 0 ? 1 : 0;
        CFG_PRINT("resource /%d/%d/%d:%d  \n", int(oid), int(iid), int(rid), int(w[2].value));
        break;
    case BType::String: {
        // Keeps at most 254 characters; the extra byte is for the terminator, which is not part of
        // the stored length. A text of 300 characters is stored with length 254.
        const size_t len = strnlen(w[2].text, 254);
        auto *copy = static_cast<uint8_t *>(malloc(len + 1));
        if (copy == nullptr) return 1;
        memcpy(copy, w[2].text, len);
        copy[len] = '\0';
        // The old buffer goes after the new copy exists, so a failed allocation keeps the earlier
        // string. It is freed just when the resource already held a string, as a new one has no
        // buffer yet.
        free(res->type == LWM2M_TYPE_STRING ? v.value.buffer.data : nullptr);
        res->type = v.type = LWM2M_TYPE_STRING;
        v.value.buffer.data = copy;
        v.value.buffer.length = uint32_t(len);
        CFG_LOG("resource->value.asBuffer.buffer %x\n", unsigned(uintptr_t(copy)));
        CFG_LOG("resource->value.asBuffer.buffer %s\n", reinterpret_cast<char *>(copy));
        CFG_PRINT("resource /%d/%d/%d:%s\n", int(oid), int(iid), int(rid), reinterpret_cast<char *>(copy));
        break;
    }
    case BType::Acl: {
        // Allocated on the first value for this resource and never resized; the count says how
        // many children are in use.
        if (v.value.children.array == nullptr) {
            v.value.children.array = static_cast<lwm2m_data_t *>(calloc(kAclChildren, sizeof(lwm2m_data_t)));
            if (v.value.children.array == nullptr) {
                CFG_PRINT("memory alloc failure\n");
                return 1;
            }
            v.value.children.count = 0;
        }
        res->type = v.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
        // Looks among the children in use for the path's fourth number, so that setting the same
        // one again changes its value instead of using another slot.
        lwm2m_data_t *child = nullptr;
        for (uint32_t i = 0; i < v.value.children.count; ++i)
            if (v.value.children.array[i].id == riid) child = &v.value.children.array[i];
        // A new id takes the next unused slot. Setting /2/0/2/1 on a fresh resource fills element
        // 0 with id 1 and raises the count from 0 to 1.
        if (child == nullptr && v.value.children.count < kAclChildren) {
            child = &v.value.children.array[v.value.children.count++];
            child->id = riid;
        }
        if (child != nullptr) {
            child->type = LWM2M_TYPE_INTEGER;
            child->value.integer = int64_t(w[2].value);
        }
        break;
    }
    case BType::None: break;
    }
    // An end mark of 1 queues the command that sends everything collected so far. Without it the
    // list just waits for further values.
    if (count == 4 && w[3].value_valid != 0 && w[3].value == 1) D::ext_queue_app_cmd_v2(app, Gen2::kSubBootstrap);
    return 0;
}

namespace {

// The bootstrap list as the client's configuration request (values shared
// with the list, which outlives the call).
struct Request {
    // Starts zeroed, so the destructor has nothing to walk if build fails on its first allocation.
    lwm2m_client_config_req_t req{};
    // Frees the arrays that build made and leaves string buffers and access control children
    // alone, since those belong to the list. It also copes with a half-built request: elements are
    // counted before their arrays are allocated, and an array that failed is null.
    ~Request() {
        for (uint16_t k = 0; k < req.object_count; ++k) {
            for (uint16_t i = 0; i < req.objects[k].instance_count; ++i) free(req.objects[k].instances[i].resources);
            free(req.objects[k].instances);
        }
        free(req.objects);
    }
    // Returns false as soon as an allocation fails and leaves the partial result to the
    // destructor. The list must have at least one object; app_config_bootstrap makes sure of that.
    bool build(const BObj *list) {
        req.type = 3;
        const uint32_t objects = ext_list_length(list);
        // The arrays at each level are sized from the length of the matching list, so the counters
        // that rise during the walk stay within them.
        req.objects = static_cast<lwm2m_config_object_t *>(calloc(objects, sizeof(lwm2m_config_object_t)));
        if (req.objects == nullptr) return false;
        for (const BObj *o = list; o != nullptr; o = o->next) {
            lwm2m_config_object_t &co = req.objects[req.object_count++];
            co.object_id = o->object_ID;
            const uint32_t n = ext_list_length(o->instance_info);
            co.instances = static_cast<lwm2m_config_instance_t *>(calloc(n, sizeof(lwm2m_config_instance_t)));
            if (co.instances == nullptr) return false;
            for (const BInst *in = o->instance_info; in != nullptr; in = in->next) {
                lwm2m_config_instance_t &ci = co.instances[co.instance_count++];
                ci.instance_id = in->instance_ID;
                const uint32_t m = ext_list_length(in->resource_info);
                ci.resources = static_cast<lwm2m_data_t *>(calloc(m, sizeof(lwm2m_data_t)));
                if (ci.resources == nullptr) return false;
                for (const BRes *r = in->resource_info; r != nullptr; r = r->next) {
                    lwm2m_data_t &d = ci.resources[ci.resource_count++];
                    // A shallow copy: buffer and child pointers still point into the list, so the
                    // list has to live until the interface call has returned.
                    d = r->value;
                    d.id = r->resource_ID;
                }
            }
        }
        return true;
    }
};

// Sends the collected list to the client and then drops it, whether or not the call succeeded, so
// after an error the values have to be entered again. Returns -1 for a bad index or when nothing
// was collected, otherwise the status.
int32_t app_config_bootstrap(uint32_t app) {
    if (app >= kApps || D::st.config == nullptr) return -1;
    CFG_PRINT("configure bootstrap data\n");
    // Stays the result if build fails, because the interface is not called then.
    zvapi_Status_t rc = ZVAPI_ERR_NO_MEMORY;
    {
        // Lives in an inner block so that it is gone, with its pointers into the list, before the
        // list is freed.
        Request request;
        if (request.build(D::st.config)) {
            zvapi_Net_LWM2M_Config_Data_t config{3, &request.req};
            rc = calls().config_client(D::st.app[app].app_handle, &config);
        }
    }
    ext_free_bootstrap_list(D::st.config);
    // Lets the next config_bootstrap_info start a new list and keeps the freed one from being used
    // again.
    D::st.config = nullptr;
    if (rc == ZVAPI_OK) {
        CFG_PRINT("Application %d: configure bootstrap info successfully.\n", int(app));
        CFG_LOG("LWM2M_LOG: Application %d: configure bootstrap info successfully.\n", int(app));
    } else {
        CFG_PRINT("Error in application %d configure bootstrap info result %d.\n", int(app), int(rc));
        CFG_LOG("LWM2M_LOG: Error in application %d configure bootstrap info result %d..\n", int(app), int(rc));
    }
    return rc;
}

// Starting is a configuration call too: type 4 without data. Returns -1 for an index out of range,
// otherwise the interface's status.
int32_t app_start_client(uint32_t app) {
    if (app >= kApps) return -1;
    CFG_PRINT("start lwm2m client.\n");
    zvapi_Net_LWM2M_Config_Data_t config{4, nullptr};
    const zvapi_Status_t rc = calls().config_client(D::st.app[app].app_handle, &config);
    if (rc == ZVAPI_OK) {
        CFG_PRINT("Application %d: start lwm2m client successfully.\n", int(app));
        CFG_LOG("LWM2M_LOG: Application %d: start lwm2m client successfully.\n", int(app));
    } else {
        CFG_PRINT("Error in application %d start lwm2m client result %d.\n", int(app), int(rc));
        CFG_LOG("LWM2M_LOG: Error in application %d start lwm2m client result %d..\n", int(app), int(rc));
    }
    return rc;
}

// The type goes to the interface unchanged. Console commands arrive with 5, 6 or 7, worked out in
// run_subcode; a call through the C entry point supplies its own.
int32_t app_stop_client(uint32_t app, int type) {
    if (app >= kApps) return -1;
    zvapi_Net_LWM2M_Config_Data_t config{type, nullptr};
    const zvapi_Status_t rc = calls().config_client(D::st.app[app].app_handle, &config);
    if (rc == ZVAPI_OK) {
        CFG_PRINT("Application %d: stop lwm2m client successfully.\n", int(app));
        CFG_LOG("Application %d: stop lwm2m client successfully.\n", int(app));
    } else {
        CFG_PRINT("Error in application %d stop lwm2m client.\n", int(app));
        CFG_LOG("Error in application %d stop lwm2m client.\n", int(app));
    }
    return rc;
}

// Carries out one queued command. The client operations that Gen1 lacks, bootstrap, start and
// stop, need just the application index.
int32_t Gen2::run_subcode(Params *p) {
    switch (p->subcode) {
    case kSubRegister: return D::app_register(p->app_id);
    case kSubDeregister: return D::app_deregister(p->app_id);
    case kSubCreateObj: return D::app_create_object(p->app_id);
    case kSubCreateInst: return D::app_create_instance(p);
    case kSubDeleteInst: return D::app_delete_instance(p);
    case kSubSetLink: return D::app_set_obj_link(p);
    case kSubGetLink: return D::app_get_obj_link(p);
    case kSubSetLifetime: return D::app_set_server_lifetime(p);
    case kSubGetLifetime: return D::app_get_server_lifetime(p);
    case kSubBootstrap: return app_config_bootstrap(p->app_id);
    case kSubStart: return app_start_client(p->app_id);
    case kSubStop:
    case kSubStop + 1:
    // Turns the three stop subcodes into configuration types by their distance from kSubStop: 12
    // gives 5, 13 gives 6 and 14 gives 7.
    case kSubStop + 2: return app_stop_client(p->app_id, 5 + (p->subcode - kSubStop));
    default: CFG_LOG("Invalid request from application."); return 1;
    }
}

int32_t ext_cli_config_bootstrap_info_v2(uint32_t count, zvcli_parameter *params) {
    D::Split split(multi_app_parse_app_option(count, params, 1));
    if (split.s == nullptr) {
        CFG_PRINT("Unable to parse given command\n");
        return 1;
    }
    // The result for a line in which neither application set is given.
    int32_t result = 1;
    if (split.s->app_a != 0) {
        result = config_bootstrap_info_utility(split.s->app_a, split.s->count_a, split.s->words_a);
        // A failure in the first set ends the command, so the second is not looked at.
        if (result != 0) return result;
    }
    if (split.s->app_b != 0) result = config_bootstrap_info_utility(split.s->app_b, split.s->count_b, split.s->words_b);
    return result;
}

int32_t ext_cli_start_lwm2m_v2(uint32_t count, zvcli_parameter *params) {
    D::Split split(multi_app_parse_app_option(count, params, 1));
    if (split.s == nullptr) {
        CFG_PRINT("Unable to parse given command");
        return 1;
    }
    const uint32_t apps[2] = {split.s->app_a, split.s->app_b};
    const uint32_t counts[2] = {split.s->count_a, split.s->count_b};
    for (int s = 0; s < 2; ++s) {
        // Application numbers count from 1, so 0 marks a set that was not given. The queue call
        // below takes the index from 0.
        if (apps[s] == 0) continue;
        // The start command has no arguments, so a set consists of w[0] alone.
        if (counts[s] != 1) return 2;
        D::ext_queue_app_cmd_v2(apps[s] - 1, Gen2::kSubStart);
    }
    return 0;
}

// The stop option of a set as its subcode; -1 after "wrong parameter" or
// for an option other than 0, 1 and 2.
int32_t ext_stop_option_to_subcode(uint32_t count, const zvcli_parameter *w) {
    // The set is w[0] and the option, and the option has to be a number.
    if (count != 2 || w[1].value_valid == 0) {
        CFG_PRINT("wrong parameter\n");
        return -1;
    }
    // Added to kSubStop and later taken apart again by run_subcode: option 1 becomes subcode 13
    // and then configuration type 6.
    return w[1].value >= 0 && w[1].value <= 2 ? Gen2::kSubStop + w[1].value : -1;
}

// Queues one stop command for each set given. A set is checked just before its own command is
// queued, so an error in the second set returns 2 with the first command already queued.
int32_t ext_cli_stop_lwm2m_v2(uint32_t count, zvcli_parameter *params) {
    D::Split split(multi_app_parse_app_option(count, params, 1));
    if (split.s == nullptr) {
        CFG_PRINT("Unable to parse given command");
        return 1;
    }
    const uint32_t apps[2] = {split.s->app_a, split.s->app_b};
    const uint32_t counts[2] = {split.s->count_a, split.s->count_b};
    const zvcli_parameter *words[2] = {split.s->words_a, split.s->words_b};
    for (int s = 0; s < 2; ++s) {
        if (apps[s] == 0) continue;
        const int32_t subcode = ext_stop_option_to_subcode(counts[s], words[s]);
        if (subcode < 0) return 2;
        D::ext_queue_app_cmd_v2(apps[s] - 1, subcode);
    }
    return 0;
}

// As in the first generation, each wrapper binds one Row value, because a console row holds a
// plain function without extra arguments.
int32_t ext_cli_initapp_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::InitApp, c, p); }
int32_t ext_cli_create_obj_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::CreateObj, c, p); }
int32_t ext_cli_create_obj_inst_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::CreateInst, c, p); }
int32_t ext_cli_delete_obj_inst_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::DeleteInst, c, p); }
int32_t ext_cli_deinitapp_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::Deinit, c, p); }
int32_t ext_cli_set_obj_link_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::SetLink, c, p); }
int32_t ext_cli_get_obj_link_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::GetLink, c, p); }
int32_t ext_cli_set_srv_lifetime_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::SetLifetime, c, p); }
int32_t ext_cli_get_srv_lifetime_v2(uint32_t c, zvcli_parameter *p) { return D::queue_row(D::Row::GetLifetime, c, p); }
// These five bind a Direct value and go through D::direct_row.
int32_t ext_cli_read_v2(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::Read, c, p); }
int32_t ext_cli_write_v2(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::Write, c, p); }
int32_t ext_cli_execute_v2(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::Execute, c, p); }
int32_t ext_cli_res_inst_create_v2(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::ResCreate, c, p); }
int32_t ext_cli_res_inst_delete_v2(uint32_t c, zvcli_parameter *p) { return D::direct_row(D::Direct::ResDelete, c, p); }
int32_t ext_cli_display_template_v2(uint32_t, zvcli_parameter *) { return D::ext_print_template(); }

#include "ext_object_rows.inc"

const zvcli_command_row kRows[] = {
    {ext_cli_initapp_v2, 0, "initapp", kUsageApp, "Register the application. ", nullptr},
    {ext_cli_config_bootstrap_info_v2, 0, "config_bootstrap_info",
     " [-app <app id: 0/1>] <url> <value> [<end-mark>] Provide application id and bootstrap info",
     "Config LwM2M bootstap info(security/server/acl object instance)", nullptr},
    EXT_OBJECT_COMMON_ROWS(ext_cli_, _v2),
    {ext_cli_start_lwm2m_v2, 0, "start_lwm2m", kUsageApp, "Start LwM2M Client ", nullptr},
    {ext_cli_stop_lwm2m_v2, 0, "stop_lwm2m", " [-app <app id: 0/1>] <clean_option>",
     "<clean-option>:0,stop lwm2m; <clean-option>:1,deregister/stop lwm2m; <clean-option>:2,factory reset", nullptr},
};
// Four rows are written out above and 14 come from the common macro; a row added in either place
// needs both this number and the one in kGroup changed.
static_assert(sizeof kRows / sizeof kRows[0] == 18);

const zvcli_command_group kGroup = {"LWM2M_EXT_v2", 18, kRows};

// The handler for command 65, as a plain function that the task layer can store.
int32_t dispatch(void *payload, uint32_t task_app) { return D::dispatch(payload, task_app); }

}  // namespace

}  // namespace ext_object


namespace ext_object {

TestView testing_view_gen2() { return D::view(); }
const zvcli_command_group *testing_group_gen2() { return &kGroup; }
void testing_server_reset_gen2() { Server<Gen2>::reset(); }
ServerView testing_server_gen2() { return Server<Gen2>::view(); }
void testing_reset_gen2() {
    Server<Gen2>::reset();
    D::reset_state();
    ext_free_bootstrap_list(D::st.config);
    // Cleared after the release because find_or_add searches from this pointer on the next
    // command.
    D::st.config = nullptr;
}

// Lists the collected resources in list order, separated by commas, such as "/0/0/0,/0/0/1". An
// object or instance without resources adds nothing, and an empty list gives an empty string.
std::string testing_bootstrap_paths() {
    std::string s;
    for (const BObj *o = D::st.config; o != nullptr; o = o->next)
        for (const BInst *i = o->instance_info; i != nullptr; i = i->next)
            for (const BRes *r = i->resource_info; r != nullptr; r = r->next)
                s += (s.empty() ? "/" : ",/") + std::to_string(o->object_ID) + "/" + std::to_string(i->instance_ID) +
                     "/" + std::to_string(r->resource_ID);
    return s;
}

}  // namespace ext_object

using namespace ext_object;

// Uses another command id and another group name than the first generation, so the two
// registrations do not replace each other. The handlers are set before the rows that queue work
// for them become available.
extern "C" void ext_obj_register_cli_v2(void) {
    multi_app_payload_work_set(Gen2::kCmdId, dispatch);
    multi_app_payload_work_set(Server<Gen2>::kRequestCmd, Server<Gen2>::work);
    D::st.cli_group = blv_shell_register_group(nullptr, &kGroup);
    // The group handle may be null if registration failed, and the greeting is then skipped.
    if (D::st.cli_group != nullptr) zvcli_printf(D::st.cli_group, "LWM2M_EXT_v2 Registered\n");
}

// Entry points for C callers: the index counts from 0 and the work runs at once in the caller's
// context, while the console's queued rows reach the same operations through run_subcode.
extern "C" int32_t ext_object_app_register_v2(uint16_t app_id) { return D::app_register(app_id); }
extern "C" int32_t ext_object_app_deregister_v2(uint16_t app_id) { return D::app_deregister(app_id); }
extern "C" int32_t ext_object_app_create_object_v2(uint16_t app_id) { return D::app_create_object(app_id); }
extern "C" int32_t ext_object_app_create_instance_v2(ext_obj_cmd_params_v2 *p) { return D::app_create_instance(p); }
extern "C" int32_t ext_object_app_delete_instance_v2(ext_obj_cmd_params_v2 *p) { return D::app_delete_instance(p); }
extern "C" int32_t ext_object_app_set_obj_link_v2(ext_obj_cmd_params_v2 *p) { return D::app_set_obj_link(p); }
extern "C" int32_t ext_object_app_get_obj_link_v2(ext_obj_cmd_params_v2 *p) { return D::app_get_obj_link(p); }
extern "C" int32_t ext_object_app_set_server_lifetime_v2(ext_obj_cmd_params_v2 *p) {
    return D::app_set_server_lifetime(p);
}
extern "C" int32_t ext_object_app_get_server_lifetime_v2(ext_obj_cmd_params_v2 *p) {
    return D::app_get_server_lifetime(p);
}
// Uses up the collected list just as the queued command does, so a second call without new values
// returns -1.
extern "C" int32_t ext_object_app_config_bootstrap_v2(uint16_t app_id) { return app_config_bootstrap(app_id); }
extern "C" int32_t ext_object_app_start_client_v2(uint16_t app_id) { return app_start_client(app_id); }
// Expects a configuration type such as 5, not a stop subcode such as 12; the conversion in
// run_subcode is not applied here.
extern "C" int32_t ext_object_app_stop_client_v2(uint16_t app_id, int config_type) {
    return app_stop_client(app_id, config_type);
}

// Serves both applications, as both kRequestCb entries name it; the handle tells Server<Gen2>
// which one is meant.
extern "C" int32_t ext_object_request_cb_v2(zvapi_Net_LWM2M_App_Handle_t handle,
                                         zvapi_Net_LWM2M_Server_Request_t *request, void *user_value) {
    return Server<Gen2>::request_cb(handle, request, user_value);
}

// Reached from Gen2::notify_step with the current time in seconds. The time is a parameter, so a
// caller can step the notifications with a clock of its own.
extern "C" void ext_object_notify_timer_handler_v2(uint16_t app_id, uint32_t now_s) {
    Server<Gen2>::ext_object_notify_timer_handler(app_id, now_s);
}

namespace ext_object {

void observe_delete_ext_handle_req_v2(zvapi_Net_LWM2M_App_Handle_t handle, lwm2m_uri_t *target) {
    const uint32_t app = Server<Gen2>::app_of_handle(handle);
    // Turns away a null target as well as a handle that matches no application, and logs the same
    // message for both.
    if (target == nullptr || app >= kApps) {
        demo_diag_printf(Gen2::kFile, __LINE__, kLog, "fun [%s] file [%s]  Passed  Argument is NULL\n",
                         "observe_delete_ext_handle_req_v2", __FILE__);
        return;
    }
    // From here on the index replaces the handle, and the target is passed by reference because it
    // is known not to be null.
    Server<Gen2>::observe_delete_ext_handle_req(app, *target);
}

}  // namespace ext_object
