// The application interface as a user module uses it: a module of the
// built-in test image (a host program in the module runtime, loaded and
// started by the module manager) registers through the module calls the
// client binds, creates an instance of its own object, gets a server's
// Read on its callback thread with the record in the memory it registered,
// and reads, sets, encodes and decodes values in its own memory. Every
// address it passes is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ipstack_testing.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_test_objects.h"
#include "m2m_core_pending_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "net_utils.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_lwm2m.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using lwm2m_test::TestObject;

constexpr uint32_t kBlock = kScratch;             // the argument block
constexpr uint32_t kHandle = kScratch + 0x40;     // 66308's answer
constexpr uint32_t kObject = kScratch + 0x60;     // an object record
constexpr uint32_t kInstance = kScratch + 0x70;   // its instance
constexpr uint32_t kOut = kScratch + 0x80;        // answers of Get, Encode, Decode
constexpr uint32_t kOut2 = kScratch + 0x84;
constexpr uint32_t kRequest = kScratch + 0xA0;    // an id request
constexpr uint32_t kEntry = kScratch + 0xB0;      // its entry
constexpr uint32_t kValues = kScratch + 0x100;    // values to encode, resources to set
constexpr uint32_t kText = kScratch + 0x200;
constexpr uint32_t kArea = kScratch + 0x400;      // the memory registered under the handle
constexpr uint32_t kAreaSize = 0x800;
constexpr uint32_t kUser = 0x5eed;

// The module's records (32-bit addresses).
struct ModInstance {
    uint32_t next;
    uint16_t instance_id, resource_count;
    uint32_t resources;
};
struct ModObject {
    uint32_t next;
    uint16_t object_id, instance_count;
    uint32_t instances;
};
struct ModIdEntry {
    uint32_t next;
    uint8_t id_set, pad;
    uint16_t object_id, instance_id, resource_id, pad2;
};
struct ModIdRequest {
    uint16_t count, pad;
    uint32_t entries;
};
struct ModData {
    uint8_t type, pad;
    uint16_t id;
    uint32_t pad2;
    union {
        struct {
            uint32_t length, data;
        } buffer;
        int64_t integer;
        uint32_t objlink;
        struct {
            uint32_t count, array;
        } children;
    } value;
};
struct ModResource {
    uint32_t next;
    uint16_t resource_id;
    uint8_t type, pad;
    uint32_t pad2;
    ModData value;
};
struct ModRequest {
    uint8_t msg_type, obj_mask;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
    uint8_t token_len;
    uint8_t token[10];
    uint8_t event, pad;
    uint16_t content_type, pad2;
    uint32_t msg_id, payload_len, payload;
};
struct ModUri {
    uint8_t flag, pad;
    uint16_t object_id, instance_id, resource_id, resource_instance_id;
};
static_assert(sizeof(ModRequest) == 40 && sizeof(ModResource) == 32 && sizeof(ModData) == 16);

modmgr_test::CallbackLog<ModRequest> g_seen;
using Seen = modmgr_test::CallbackLog<ModRequest>::Entry;

modmgr_test::Commands g_module;
uint32_t start(const uint32_t *, uint32_t) { g_module.serve(); }
// The payloads of the requests the module took, in order.
std::mutex g_payloads_mu;
std::vector<std::vector<uint8_t>> g_payloads;
// The module's request callback: reads the record and its payload from its
// own memory.
uint32_t on_request(const uint32_t *args, uint32_t) {
    const uint32_t rc = g_seen.take(args);
    ModRequest r{};
    module_read(args[1], &r, sizeof r);
    // Observed values come here too: only a payload inside the registered
    // memory is read.
    std::vector<uint8_t> payload;
    if (r.payload >= kArea && r.payload_len <= kAreaSize && r.payload <= kArea + kAreaSize - r.payload_len) {
        payload.resize(r.payload_len);
        if (!payload.empty()) module_read(r.payload, payload.data(), uint32_t(payload.size()));
    }
    std::lock_guard<std::mutex> lock(g_payloads_mu);
    g_payloads.push_back(std::move(payload));
    return rc;
}
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_request},
};
const sim_module_program kProgram = {"lwm2mapp", kFunctions, 4};

int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    return g_module.call(kBlock, id, w0, w1, std::move(more));
}
template <typename T> T read_from(uint32_t va) { return g_module.read<T>(va); }
template <typename T> void write_to(uint32_t va, const T &v) {
    g_module.run([&] { module_write(va, &v, sizeof v); });
}
void write_bytes(uint32_t va, const void *p, uint32_t n) {
    g_module.run([&] { module_write(va, p, n); });
}
std::vector<uint8_t> read_bytes(uint32_t va, uint32_t n) {
    std::vector<uint8_t> b(n);
    g_module.run([&] { module_read(va, b.data(), n); });
    return b;
}

// The engine's context with the interface open, the module calls bound as
// the client binds them at its start, and the module running.
class AppModule : public ::testing::Test {
protected:
    void run(const std::function<void()> &body) {
        ipstack_test::run([&] {
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            m2m_core_pending_test::open_app_interface();
            ASSERT_EQ(lwm2m_app_module_bind(), 0);
            EXPECT_EQ(lwm2m_app_module_bind(), -1) << "bound once";
            modmgr_test::watch_exceptions();
            modmgr_test::start_manager();
            g_module.reset();
            g_seen.clear();
            {
                std::lock_guard<std::mutex> lock(g_payloads_mu);
                g_payloads.clear();
            }
            modmgr_test::with_module(&kProgram, "lwm2mapp", MY_MODULE_UDOM, body);
            m2m_core_pending_test::reset_engine();
            c_->object_list = nullptr;
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
        });
    }
    void add_object(lwm2m_object_t *o) { c_->object_list = (lwm2m_object_t *)LWM2M_LIST_ADD(c_->object_list, o); }

    // Registered through 66308 with its memory recorded under the handle.
    zvapi_Net_LWM2M_App_Handle_t registered() {
        EXPECT_EQ(as_module(66308, kHandle, kUser, {kOnCallback}), 0);
        const auto h = read_from<uint32_t>(kHandle);
        const net_shm_region region = {h, nullptr, 2, kAreaSize, kArea};
        EXPECT_EQ(net_shm_region_add(net_shm_list_get(), &region), 0);
        return h;
    }
    void object_record(uint16_t object, uint16_t instance, uint32_t resources = 0, uint16_t count = 0) {
        write_to(kInstance, ModInstance{0, instance, count, resources});
        write_to(kObject, ModObject{0, object, 1, kInstance});
    }
    void id_request(uint16_t object, uint16_t instance, uint16_t resource, uint8_t set) {
        write_to(kEntry, ModIdEntry{0, set, 0, object, instance, resource, 0});
        write_to(kRequest, ModIdRequest{1, 0, kEntry});
    }

    int user_ = 1;
    lwm2m_context_t *c_ = nullptr;
};

TEST_F(AppModule, AModuleOwnsAnObjectAndGetsItsRequestsInItsOwnMemory) {
    run([&] {
        EXPECT_EQ(as_module(66308, ZVRT_MEM_DATA_BASE, kUser, {kOnCallback}), -1) << "the handle in kernel memory";
        const auto h = registered();
        ASSERT_NE(h, 0u);
        ASSERT_EQ(lwm2m_app::state().apps.size(), 1u);

        object_record(1001, 0);
        EXPECT_EQ(as_module(66340, h, kObject), 0);
        EXPECT_TRUE(lwm2m_app::owns(*lwm2m_app::find_app(h), 1001, 0));
        EXPECT_EQ(as_module(66340, h, kObject), ZVAPI_ERR_EXISTS);
        EXPECT_EQ(as_module(66340, h, ZVRT_MEM_DATA_BASE), -1) << "the record in kernel memory";

        // A server's Read of the instance reaches the module's callback
        // thread, the record in the memory registered under its handle.
        zvapi_Net_LWM2M_Server_Request_t read{};
        read.msg_type = ZVAPI_LWM2M_READ_REQ;
        read.obj_mask = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E;
        read.object_ID = 1001;
        read.resource_ID = 1;
        const uint8_t token[] = {0xAB, 0xCD};
        lwm2m_app::set_token(read, token, 2, 101);
        read.msg_id = 0x1234;
        EXPECT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        ASSERT_TRUE(g_seen.any_within(60000));
        {
            const Seen s = g_seen.entries()[0];
            EXPECT_EQ(s.handle, h);
            EXPECT_EQ(s.user, kUser);
            EXPECT_GE(s.record, kArea);
            EXPECT_LT(s.record, kArea + kAreaSize);
            EXPECT_EQ(s.value.msg_type, ZVAPI_LWM2M_READ_REQ);
            EXPECT_EQ(s.value.object_id, 1001);
            EXPECT_EQ(s.value.resource_id, 1);
            EXPECT_EQ(s.value.msg_id, 0x1234u);
            ASSERT_EQ(s.value.token_len, 4);
            EXPECT_EQ(std::vector<uint8_t>(s.value.token, s.value.token + 4),
                      (std::vector<uint8_t>{0xAB, 0xCD, 101, 0}));
        }

        // The standard objects are refused, deprecated and unused numbers too.
        object_record(5, 0);
        EXPECT_EQ(as_module(66312, h, kObject), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66340, h, kObject), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66317, h, 0), ZVAPI_ERR_DEPRECATED);
        EXPECT_EQ(as_module(66318, h, 0), ZVAPI_ERR_DEPRECATED);
        for (uint32_t id : {66326u, 66344u, 66347u}) EXPECT_EQ(as_module(id, h, 0), -1) << id;

        // Deregistered: its memory record goes first.
        EXPECT_EQ(as_module(66309, h, 0), 0);
        EXPECT_EQ(net_shm_region_find(h, 2), nullptr);
        EXPECT_TRUE(lwm2m_app::state().apps.empty());
    });
}

// A device object: 0 "maker", 1 "model", 2 a serial number.
uint8_t device_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *) {
    if (iid != 0) return 132;
    if (*count == 0) {
        *data = lwm2m_data_new(3);
        for (int k = 0; k < 3; ++k) (*data)[k].id = uint16_t(k);
        *count = 3;
    }
    static const char *const kTexts[] = {"maker", "model", "serial"};
    for (int k = 0; k < *count; ++k)
        if ((*data)[k].id < 3) lwm2m_data_encode_string(kTexts[(*data)[k].id], &(*data)[k]);
    return 69;
}

TEST_F(AppModule, ValuesObservationsAndPayloadsAreCheckedAndLandInTheModulesMemory) {
    run([&] {
        lwm2m_object_t device{};
        device.objID = 3;
        device.read_op = device_read;
        add_object(&device);
        const auto h = registered();

        // Get (second generation): the tree in the module's memory.
        id_request(3, 0, 1, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E);
        EXPECT_EQ(as_module(66342, h, kRequest, {ZVRT_MEM_DATA_BASE}), -1) << "the answer's place in kernel memory";
        EXPECT_EQ(as_module(66342, h, ZVRT_MEM_DATA_BASE, {kOut}), -1) << "the request in kernel memory";
        EXPECT_EQ(as_module(66342, h, 0, {kOut}), ZVAPI_ERR_INVALID_PARAM);
        write_to<uint32_t>(kOut, 0);
        ASSERT_EQ(as_module(66342, h, kRequest, {kOut}), 0);
        const auto tree = read_from<uint32_t>(kOut);
        ASSERT_GE(tree, kArea);
        ASSERT_LT(tree, kArea + kAreaSize);
        const auto obj = read_from<ModObject>(tree);
        EXPECT_EQ(obj.object_id, 3);
        ASSERT_EQ(obj.instance_count, 1);
        const auto inst = read_from<ModInstance>(obj.instances);
        ASSERT_EQ(inst.resource_count, 1);
        const auto res = read_from<ModResource>(inst.resources);
        EXPECT_EQ(res.resource_id, 1);
        EXPECT_EQ(res.type, LWM2M_TYPE_STRING);
        ASSERT_EQ(res.value.value.buffer.length, 5u);
        const auto model = read_bytes(res.value.value.buffer.data, 5);
        EXPECT_EQ(std::string(model.begin(), model.end()), "model");

        // The first generation: 8-bit ids and counts.
        struct {
            uint32_t next;
            uint8_t id_set, pad;
            uint16_t object_id;
            uint8_t instance_id, resource_id;
            uint16_t pad2;
        } entry_v1{0, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E, 0, 3, 0, 0, 0};
        const uint32_t request_v1[2] = {1, kEntry};   // count (8 bits), entries
        write_to(kEntry, entry_v1);
        write_bytes(kRequest, request_v1, sizeof request_v1);
        EXPECT_EQ(as_module(66310, h, kOnCallback, {kRequest}), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66311, h, kRequest), ZVAPI_ERR_NOT_SUPPORTED);
        ASSERT_EQ(as_module(66314, h, kRequest, {kOut}), 0);
        struct {
            uint32_t next;
            uint16_t object_id;
            uint8_t instance_count, pad;
            uint32_t instances;
        } obj_v1{};
        obj_v1 = read_from<decltype(obj_v1)>(read_from<uint32_t>(kOut));
        EXPECT_EQ(obj_v1.object_id, 3);
        ASSERT_EQ(obj_v1.instance_count, 1);
        const auto inst_v1 = read_bytes(obj_v1.instances, 12);   // next, id, count, pad, resources
        EXPECT_EQ(inst_v1[4], 0);
        EXPECT_EQ(inst_v1[5], 1);
        object_record(4, 0, 0, 0);
        EXPECT_EQ(as_module(66315, h, kObject), ZVAPI_ERR_NOT_SUPPORTED);
        // observed and cancelled in the first generation's list
        entry_v1.object_id = 15;
        entry_v1.id_set = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
        write_to(kEntry, entry_v1);
        EXPECT_EQ(as_module(66310, h, kOnCallback, {kRequest}), 0);
        EXPECT_EQ(lwm2m_app::find_app(h)->observe_list.size(), 1u);
        EXPECT_EQ(as_module(66311, h, kRequest), 0);
        EXPECT_TRUE(lwm2m_app::find_app(h)->observe_list.empty());

        // Set: object 3 only its resources 0, 1 and 22, nothing of object 4.
        const char kMaker[] = "other maker";
        write_bytes(kText, kMaker, sizeof kMaker - 1);
        ModResource serial{};
        serial.resource_id = 2;
        serial.type = LWM2M_TYPE_STRING;
        serial.value.type = LWM2M_TYPE_STRING;
        serial.value.value.buffer = {sizeof kMaker - 1, kText};
        write_to(kValues, serial);
        object_record(3, 0, kValues, 1);
        EXPECT_EQ(as_module(66343, h, kObject), ZVAPI_ERR_NOT_SUPPORTED);
        object_record(4, 0, kValues, 1);
        EXPECT_EQ(as_module(66343, h, kObject), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66343, h, 0), ZVAPI_ERR_INVALID_PARAM);
        serial.value.value.buffer.data = ZVRT_MEM_DATA_BASE;   // the value in kernel memory
        serial.resource_id = 0;
        write_to(kValues, serial);
        object_record(3, 0, kValues, 1);
        EXPECT_EQ(as_module(66343, h, kObject), -1);

        // Observations: objects 9 and 15 only.
        id_request(3, 0, 9, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E);
        EXPECT_EQ(as_module(66338, h, kOnCallback, {kRequest}), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66339, h, kRequest), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66338, h, kOnCallback, {0}), ZVAPI_ERR_INVALID_PARAM);
        EXPECT_EQ(as_module(66338, h, kOnCallback, {ZVRT_MEM_DATA_BASE}), -1);
        id_request(9, 0, 0, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E);
        EXPECT_EQ(as_module(66338, h, kOnCallback, {kRequest}), 0);
        EXPECT_EQ(lwm2m_app::find_app(h)->observe_list_v2.size(), 1u);
        // A change of the observed instance reaches the module's callback
        // thread as (handle, values in its memory).
        g_seen.clear();
        zvapi_Net_LWM2M_Resource_Info_t name{};
        name.resource_ID = 0;
        name.type = LWM2M_TYPE_STRING;
        lwm2m_data_encode_string("pkg", &name.value);
        zvapi_Net_LWM2M_Instance_Info_v2_t nine_inst{nullptr, 0, 1, &name};
        zvapi_Net_LWM2M_Object_Info_v2_t nine{nullptr, 9, 1, &nine_inst};
        EXPECT_EQ(lwm2m_notify_app_observe(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 9, 0, 0, &nine), 1);
        lwm2m_data_clear(&name.value);
        ASSERT_TRUE(g_seen.any_within(60000));
        const Seen observed = g_seen.entries()[0];
        EXPECT_EQ(observed.handle, h);
        ASSERT_GE(observed.record, kArea);
        const auto seen_obj = read_from<ModObject>(observed.record);
        EXPECT_EQ(seen_obj.object_id, 9);
        ASSERT_EQ(seen_obj.instance_count, 1);
        const auto seen_inst = read_from<ModInstance>(seen_obj.instances);
        ASSERT_EQ(seen_inst.resource_count, 1);
        const auto seen_res = read_from<ModResource>(seen_inst.resources);
        ASSERT_EQ(seen_res.value.value.buffer.length, 3u);
        const auto pkg = read_bytes(seen_res.value.value.buffer.data, 3);
        EXPECT_EQ(std::string(pkg.begin(), pkg.end()), "pkg");
        EXPECT_EQ(as_module(66339, h, kRequest), 0);
        EXPECT_TRUE(lwm2m_app::find_app(h)->observe_list_v2.empty());

        // Encode one integer as JSON into the module's memory, then decode it.
        ModData value{};
        value.type = LWM2M_TYPE_INTEGER;
        value.id = 1;
        value.value.integer = 42;
        write_to(kValues, value);
        write_to(kText, ModUri{ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E, 0,
                               1001, 0, 1, 0});
        EXPECT_EQ(as_module(66324, h, kText, {kValues, 1, 0, ZVAPI_LWM2M_FORMAT_JSON, kOut, ZVRT_MEM_DATA_BASE}), -1);
        EXPECT_EQ(as_module(66324, h, kText, {kValues, 1, 0, 60, kOut, kOut2}), ZVAPI_ERR_NOT_SUPPORTED);
        ASSERT_EQ(as_module(66324, h, kText, {kValues, 1, 0, ZVAPI_LWM2M_FORMAT_JSON, kOut, kOut2}), 0);
        const auto enc = read_from<uint32_t>(kOut);
        const auto enc_len = read_from<uint32_t>(kOut2);
        ASSERT_GE(enc, kArea);
        ASSERT_GT(enc_len, 0u);
        const auto json = read_bytes(enc, enc_len);
        EXPECT_NE(std::string(json.begin(), json.end()).find("42"), std::string::npos);
        EXPECT_EQ(as_module(66325, h, kText, {enc, enc_len, ZVAPI_LWM2M_FORMAT_LINK, kOut, kOut2}),
                  ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(as_module(66325, h, kText, {ZVRT_MEM_DATA_BASE, 4, ZVAPI_LWM2M_FORMAT_JSON, kOut, kOut2}), -1);
        ASSERT_EQ(as_module(66325, h, kText, {enc, enc_len, ZVAPI_LWM2M_FORMAT_JSON, kOut, kOut2}), 0);
        ASSERT_EQ(read_from<uint16_t>(kOut2), 1);
        const auto decoded = read_from<ModData>(read_from<uint32_t>(kOut));
        EXPECT_EQ(decoded.id, 1);
        EXPECT_EQ(decoded.value.integer, 42);

        // Messages: the record and its payload must be the module's.
        EXPECT_EQ(as_module(66316, h, ZVRT_MEM_DATA_BASE), -1);
        EXPECT_EQ(as_module(66316, h, 0), ZVAPI_ERR_INVALID_PARAM);
        // The client's configuration: the record must be the module's.
        EXPECT_EQ(as_module(66320, h, 0), ZVAPI_ERR_INVALID_PARAM);
        EXPECT_EQ(as_module(66320, h, ZVRT_MEM_DATA_BASE), -1);

        // Server lifetimes: the URL is the module's text.
        EXPECT_EQ(as_module(66323, h, 0, {kOut}), ZVAPI_ERR_INVALID_PARAM);
        EXPECT_EQ(as_module(66323, h, ZVRT_MEM_DATA_BASE, {kOut}), -1);
        EXPECT_EQ(as_module(66322, h, ZVRT_MEM_DATA_BASE, {60}), -1);
    });
}

// Bootstrap information from a module, in its own memory: {type, object
// count, objects}, objects and instances {id, count, list}, and values.
struct ModConfigList {
    uint16_t id, count;
    uint32_t list;
};
struct ModConfigRequest {
    int32_t type;
    uint16_t object_count, pad;
    uint32_t objects;
};

ModData text_value(uint16_t id, uint32_t va, uint32_t len) {
    ModData d{};
    d.type = LWM2M_TYPE_STRING;
    d.id = id;
    d.value.buffer = {len, va};
    return d;
}
ModData int_value(uint16_t id, uint8_t type, int64_t v) {
    ModData d{};
    d.type = type;
    d.id = id;
    d.value.integer = v;
    return d;
}

// A module hands a client that starts by application its Security and
// Server accounts; the client takes them and knows the server. A record,
// list or text that is not the module's answers -1 with nothing taken.
TEST_F(AppModule, BootstrapInformationFromAModuleProvisionsTheClient) {
    run([&] {
        lwm2m_object_t **objects = lwm2m_client_pending_test::objects();
        ASSERT_EQ(process_lwm2m_cfg(), 0);
        lwm2m_client_app()->cfg_info.startup_mode = 1;
        lwm2m_object_t *holder = nullptr;
        ASSERT_EQ(prv_initialise_objects(&holder, objects), 1);
        ASSERT_EQ(lwm2m_configure(c_, nullptr, LWM2M_CLIENT_OBJECT_COUNT, objects), 0);
        ASSERT_EQ(objects[0]->instanceList, nullptr);
        const zvapi_Net_LWM2M_App_Handle_t h = registered();

        constexpr uint32_t kUri = kText, kBinding = kText + 0x20;
        constexpr uint32_t kInstances = kText + 0x40, kObjects = kText + 0x60, kReq = kText + 0x80;
        constexpr uint32_t kCfg = kText + 0x90;
        const char uri[] = "coap://10.0.2.2:5683";
        write_bytes(kUri, uri, sizeof uri - 1);
        write_bytes(kBinding, "U", 1);
        const ModData security[] = {text_value(0, kUri, sizeof uri - 1), int_value(1, LWM2M_TYPE_BOOLEAN, 0),
                                    int_value(2, LWM2M_TYPE_INTEGER, 3), int_value(10, LWM2M_TYPE_INTEGER, 101)};
        const ModData server[] = {int_value(0, LWM2M_TYPE_INTEGER, 101), int_value(1, LWM2M_TYPE_INTEGER, 60),
                                  int_value(6, LWM2M_TYPE_BOOLEAN, 0), text_value(7, kBinding, 1)};
        write_bytes(kValues, security, sizeof security);
        write_bytes(kValues + sizeof security, server, sizeof server);
        const ModConfigList instances[] = {{1, 4, kValues}, {0, 4, uint32_t(kValues + sizeof security)}};
        write_bytes(kInstances, instances, sizeof instances);
        const ModConfigList objs[] = {{0, 1, kInstances}, {1, 1, kInstances + 8}};
        write_bytes(kObjects, objs, sizeof objs);
        write_to(kReq, ModConfigRequest{3, 2, 0, kObjects});
        const uint32_t config[2] = {3, kReq};
        write_bytes(kCfg, config, sizeof config);

        // Addresses that are not the module's, at every level.
        struct Bad {
            uint32_t at;
            std::vector<uint8_t> bytes;
        };
        const auto word = [](uint32_t v) {
            std::vector<uint8_t> b(4);
            std::memcpy(b.data(), &v, 4);
            return b;
        };
        const Bad bad[] = {
            {kCfg + 4, word(ZVRT_MEM_DATA_BASE)},                     // the request
            {kReq + 8, word(ZVRT_MEM_DATA_BASE)},                     // its objects
            {kObjects + 4, word(ZVRT_MEM_DATA_BASE)},                 // an object's instances
            {kInstances + 12, word(ZVRT_MEM_DATA_BASE)},              // an instance's values
            {kValues + 12, word(ZVRT_MEM_DATA_BASE)},                 // a value's text
            {kReq + 4, {0xFF, 0xFF}},                                 // too many objects
        };
        for (const Bad &b : bad) {
            const std::vector<uint8_t> before = read_bytes(b.at, uint32_t(b.bytes.size()));
            write_bytes(b.at, b.bytes.data(), uint32_t(b.bytes.size()));
            EXPECT_EQ(as_module(66320, h, kCfg), -1) << std::hex << b.at;
            write_bytes(b.at, before.data(), uint32_t(before.size()));
        }
        EXPECT_EQ(objects[0]->instanceList, nullptr);

        EXPECT_EQ(as_module(66320, h, kCfg), 0);
        ASSERT_NE(objects[0]->instanceList, nullptr);
        EXPECT_EQ(objects[0]->instanceList->id, 1);
        ASSERT_NE(objects[1]->instanceList, nullptr);
        EXPECT_EQ(lwm2m_server_count(c_), 1);
        // Accounts already there: the client refuses another set.
        EXPECT_EQ(as_module(66320, h, kCfg), -12);

        EXPECT_EQ(as_module(66309, h, 0), 0);
        c_->object_list = nullptr;
        prv_destroy_objects(objects);
        lwm2m_cfg_release(&lwm2m_client_app()->cfg_info);
    });
}

// Requests flooding a module whose callback thread stands still: each is
// laid out in its memory and handed on in order once the one before was
// taken, none written over unread; what does not fit is refused, not
// lost. After the thread goes on, every record and payload arrives
// byte-exact, and the memory comes round for the next flood. Observed
// values go the same way.
TEST_F(AppModule, AFloodOfRequestsReachesAStalledModuleInOrderAndByteExact) {
    run([&] {
        const auto h = registered();
        object_record(1001, 0);
        ASSERT_EQ(as_module(66340, h, kObject), 0);
        zvrt_callback_stats before{};
        zvrt_callback_stats_get(&before);
        // A record and its 24-byte payload take 64 bytes of the 2 KiB.
        constexpr uint32_t kPerFlood = kAreaSize / 64;
        uint32_t sent = 0;
        std::vector<std::vector<uint8_t>> want;
        const auto flood = [&](uint32_t n) {
            g_seen.pause();
            for (uint32_t k = 0; k < n; ++k, ++sent) {
                std::vector<uint8_t> payload(24);
                for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(sent * 31 + i * 7);
                zvapi_Net_LWM2M_Server_Request_t write{};
                write.msg_type = ZVAPI_LWM2M_WRITE_REPLACE_REQ;
                write.obj_mask = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E;
                write.object_ID = 1001;
                write.resource_ID = uint16_t(sent);
                write.msg_id = 0x1000 + sent;
                write.payload = payload.data();
                write.payload_len = uint32_t(payload.size());
                ASSERT_EQ(lwm2m_client_application_notification(&write), ZVAPI_OK) << sent;
                want.push_back(payload);
            }
        };
        const auto drained = [&] {
            g_seen.resume();
            for (int i = 0; i < 60000 && g_seen.entries().size() < want.size(); ++i) tx_thread_sleep(1);
            const auto seen = g_seen.entries();
            ASSERT_EQ(seen.size(), want.size());
            std::lock_guard<std::mutex> lock(g_payloads_mu);
            ASSERT_EQ(g_payloads.size(), want.size());
            for (size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(seen[k].value.resource_id, k) << k;
                EXPECT_EQ(seen[k].value.msg_id, 0x1000 + k) << k;
                EXPECT_EQ(g_payloads[k], want[k]) << k;
            }
        };

        flood(kPerFlood);
        // Full: the next is refused while the module has not taken the rest.
        zvapi_Net_LWM2M_Server_Request_t more{};
        more.msg_type = ZVAPI_LWM2M_READ_REQ;
        more.obj_mask = ZVAPI_LWM2M_OBJECT_ID_E;
        more.object_ID = 1001;
        EXPECT_EQ(lwm2m_client_application_notification(&more), ZVAPI_ERR_NO_MEMORY);
        drained();
        // The memory came round: a second flood arrives whole too.
        flood(kPerFlood);
        drained();

        // Observed values of object 9 flooding the stalled thread: each
        // arrives, in order, with its own text.
        id_request(9, 0, 0, ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E);
        ASSERT_EQ(as_module(66338, h, kOnCallback, {kRequest}), 0);
        g_seen.clear();
        g_seen.pause();
        std::vector<std::string> texts;
        for (int k = 0; k < 12; ++k) {
            texts.push_back("pkg-" + std::to_string(1000 + k));
            zvapi_Net_LWM2M_Resource_Info_t name{};
            name.type = LWM2M_TYPE_STRING;
            lwm2m_data_encode_string(texts.back().c_str(), &name.value);
            zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 1, &name};
            zvapi_Net_LWM2M_Object_Info_v2_t nine{nullptr, 9, 1, &inst};
            lwm2m_notify_app_observe(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 9, 0, 0, &nine);
            lwm2m_data_clear(&name.value);
        }
        g_seen.resume();
        for (int i = 0; i < 60000 && g_seen.entries().size() < texts.size(); ++i) tx_thread_sleep(1);
        const auto seen = g_seen.entries();
        ASSERT_EQ(seen.size(), texts.size());
        for (size_t k = 0; k < texts.size(); ++k) {
            const auto obj = read_from<ModObject>(seen[k].record);
            ASSERT_EQ(obj.instance_count, 1) << k;
            const auto res = read_from<ModResource>(read_from<ModInstance>(obj.instances).resources);
            const auto text = read_bytes(res.value.value.buffer.data, res.value.value.buffer.length);
            EXPECT_EQ(std::string(text.begin(), text.end()), texts[k]) << k;
        }
        EXPECT_EQ(as_module(66339, h, kRequest), 0);

        zvrt_callback_stats after{};
        zvrt_callback_stats_get(&after);
        EXPECT_EQ(after.failures, before.failures);
        EXPECT_EQ(as_module(66309, h, 0), 0);
    });
}

}  // namespace
