// The application interface on a test chip (the secure world draws the
// handles): registration, delivery of requests and client events,
// observations, object instances with their files, payloads and server
// settings, against the engine's context with test objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "ipstack_testing.h"
#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_test_app.h"
#include "lwm2m_test_objects.h"
#include "m2m_core_pending_testing.h"
#include "zvapi_lwm2m.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lwm2m_test::I;
using lwm2m_test::T;
using lwm2m_test::TestObject;

// Returns at most the first 256 bytes of a file. A file that cannot be opened gives the single
// byte 0xEE, while an empty file or a failed read gives an empty vector, so tests can tell "no
// file" from "nothing in it". The records compared here are multiples of four bytes and cannot be
// mistaken for that marker.
Bytes file(const char *path) {
    Bytes b(256);
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return {0xEE};   // no file
    const int32_t n = efs_read(fd, b.data(), uint32_t(b.size()));
    efs_close(fd);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

using lwm2m_test::Heard;
using lwm2m_test::hear;

// Builds the indication the client sends to applications about itself. Everything but the type and
// the event stays zero, so no object or instance is named in it.
zvapi_Net_LWM2M_Server_Request_t event(uint8_t ev) {
    zvapi_Net_LWM2M_Server_Request_t r{};
    r.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
    r.event = ev;
    return r;
}

// One instance of an object (second generation), without resources.
struct OneInstance {
    zvapi_Net_LWM2M_Instance_Info_v2_t inst{};
    zvapi_Net_LWM2M_Object_Info_v2_t info{};
    // info points at the member inst, so the pair must stay where it was built: a copy would still
    // point into the original. Tests keep it as a local and pass &info.
    OneInstance(uint16_t oid, uint16_t iid) {
        inst.instance_ID = iid;
        info.object_ID = oid;
        info.no_instances = 1;
        info.instance_info = &inst;
    }
};

// A request of one entry.
struct OneEntry {
    zvapi_Net_LWM2M_Id_Info_v2_t e{};
    zvapi_Net_LWM2M_Obj_Info_v2_t r{};
    // The set mask says which of the three ids count; ids left at 0 are mere filler when their bit
    // is missing. r points at the member e, so this object must not be copied or outlived by a use
    // of r.
    OneEntry(uint8_t set, uint16_t o, uint16_t i = 0, uint16_t res = 0) {
        e = {nullptr, set, o, i, res};
        r = {1, &e};
    }
};

// Fixture that gives a test body a fresh engine context inside the simulated IP stack. c_ is valid
// only while run() executes the body, which is why the tests do all their work in the lambda they
// pass.
class AppInterface : public ::testing::Test {
protected:
    // Resets come first so that no application or client state from an earlier test leaks in; then
    // the context is created and published. A failed ASSERT in the body leaves just the body's
    // lambda, so the teardown after it still runs. failing_random makes the random source fail,
    // for the test of handle creation.
    template <typename F>
    void run(F body, bool failing_random = false) {
        ipstack_test::Options o;
        o.failing_random = failing_random;
        ipstack_test::run(o, [&] {
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            // The zvapi calls take a handle but no context. They find the engine through the
            // client's record, so it must be set before the body and cleared once the context is
            // closed.
            lwm2m_client_app()->context = c_;
            body();
            m2m_core_pending_test::reset_engine();
            c_->object_list = nullptr;   // the test objects are the test's
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
        });
    }

    // The macro returns the head of the list, which may be the new object, so the result has to be
    // stored back. The list links the caller's object itself; it must outlive its stay in the
    // list.
    void add_object(lwm2m_object_t *o) { c_->object_list = (lwm2m_object_t *)LWM2M_LIST_ADD(c_->object_list, o); }

    // Registers an application whose callback, hear, records what it is told in *heard. That
    // object must therefore live as long as the registration. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    zvapi_Net_LWM2M_App_Handle_t registered(Heard *heard) {
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        EXPECT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&h, heard, hear), ZVAPI_OK);
        return h;
    }

    int user_ = 1;
    lwm2m_context_t *c_ = nullptr;
};

TEST_F(AppInterface, RegistryHandlesDeliveryAndObservations) {
    run([&] {
        Heard a_heard, b_heard;
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        // The client has not opened the interface.
        EXPECT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&h, &a_heard, hear), ZVAPI_ERR_NOT_INITIALIZED);
        m2m_core_pending_test::open_app_interface();
        EXPECT_EQ(zvapi_Net_LWM2M_Register_App_Cb(nullptr, &a_heard, hear), ZVAPI_ERR_INVALID_PARAM);
        const auto a = registered(&a_heard), b = registered(&b_heard);
        ASSERT_EQ(lwm2m_app::state().apps.size(), 2u);
        // Ids are given in order of registration starting at 100, and are separate from the
        // handles, which are random and are checked just for being non-zero and different.
        EXPECT_EQ(lwm2m_app::state().apps[0]->id, 100);
        EXPECT_EQ(lwm2m_app::state().apps[1]->id, 101);
        EXPECT_NE(a, 0u);
        EXPECT_NE(b, 0u);
        EXPECT_NE(a, b);
        // An unknown handle made from the known ones: a ^ b ^ 1 equals a only if b is 1, and
        // equals b only if a is 1. With random handles it is as good as certain to match neither.
        EXPECT_EQ(zvapi_Net_LWM2M_DeRegister_App(a ^ b ^ 1), ZVAPI_ERR_NO_ENTRY);

        // Observations: only standard objects, one node per entry.
        auto cb = [](zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *, int32_t *s) { *s = 0; };
        // Object 1001 is not a standard object: the call answers OK, yet nothing is stored. A
        // caller cannot tell from the status that no notification will follow.
        OneEntry ext(ZVAPI_LWM2M_OBJECT_ID_E, 1001);
        EXPECT_EQ(zvapi_Net_LWM2M_Observe_v2(a, cb, &ext.r), ZVAPI_OK);
        EXPECT_TRUE(lwm2m_app::state().apps[0]->observe_list_v2.empty());
        OneEntry res(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E, 3, 0, 9);
        EXPECT_EQ(zvapi_Net_LWM2M_Observe_v2(a, cb, &res.r), ZVAPI_OK);
        // Observing the same node twice is accepted, but the list keeps one entry, so a change is
        // reported once.
        EXPECT_EQ(zvapi_Net_LWM2M_Observe_v2(a, cb, &res.r), ZVAPI_OK);
        EXPECT_EQ(lwm2m_app::state().apps[0]->observe_list_v2.size(), 1u);
        zvapi_Net_LWM2M_Object_Info_v2_t level{};
        level.object_ID = 3;
        // The observed resource 9 gives 1 and its neighbour 10 gives 0. Note the contrast with
        // lwm2m_app_observe_answer, which gives -1 when nobody observes the change.
        EXPECT_EQ(lwm2m_notify_app_observe(res.e.id_set, 3, 0, 9, &level), 1);
        EXPECT_EQ(lwm2m_notify_app_observe(res.e.id_set, 3, 0, 10, &level), 0);

        // An instance of object 9 the first application created: a Delete
        // of it reaches that application, a Read is refused.
        TestObject sw(9, {});
        add_object(&sw.object);
        OneInstance nine(9, 0);
        ASSERT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(a, &nine.info), ZVAPI_OK);
        // The instance id is left at zero, which names 9/0, the instance created just above.
        // Ownership alone decides the receiver: a gets the record and b, registered as well, hears
        // nothing.
        zvapi_Net_LWM2M_Server_Request_t del{};
        del.msg_type = ZVAPI_LWM2M_DELETE_REQ;
        del.obj_mask = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E;
        del.object_ID = 9;
        EXPECT_EQ(lwm2m_client_application_notification(&del), ZVAPI_OK);
        ASSERT_EQ(a_heard.records.size(), 1u);
        EXPECT_EQ(a_heard.records[0].msg_type, ZVAPI_LWM2M_DELETE_REQ);
        zvapi_Net_LWM2M_Server_Request_t read = del;
        read.msg_type = ZVAPI_LWM2M_READ_REQ;
        EXPECT_EQ(lwm2m_client_application_notification(&read), ZVAPI_ERR_INVALID_PARAM);
        EXPECT_TRUE(b_heard.records.empty());

        // Wake-up while awake is not told; sleep, then wake-up, both are.
        a_heard.records.clear();
        // The first wake-up is told, since the client does not count as awake yet: one record. The
        // second changes nothing, so the count stays at one. Sleep and the next wake-up bring it
        // to three, at indexes 1 and 2.
        auto wake = event(ZVAPI_LWM2M_WAKEUP_E), sleep = event(ZVAPI_LWM2M_SLEEP_E);
        EXPECT_EQ(lwm2m_client_application_notification(&wake), ZVAPI_OK);
        EXPECT_EQ(a_heard.records.size(), 1u);
        EXPECT_EQ(lwm2m_client_application_notification(&wake), ZVAPI_OK);
        EXPECT_EQ(a_heard.records.size(), 1u);
        EXPECT_EQ(lwm2m_client_application_notification(&sleep), ZVAPI_OK);
        EXPECT_EQ(lwm2m_client_application_notification(&wake), ZVAPI_OK);
        ASSERT_EQ(a_heard.records.size(), 3u);
        EXPECT_EQ(a_heard.records[1].event, ZVAPI_LWM2M_SLEEP_E);
        EXPECT_EQ(a_heard.records[2].event, ZVAPI_LWM2M_WAKEUP_E);
        auto odd = event(17);
        EXPECT_EQ(lwm2m_client_application_notification(&odd), ZVAPI_ERR_NOT_SUPPORTED);

        // A factory reset tells everyone, then leaves no application and
        // no application file; the client's mutex stays.
        ASSERT_NE(file(LWM2M_APP_OBJ_FILE), Bytes{0xEE});
        // The file is planted so that its removal can be seen; without it the later check would
        // pass even if the reset left such files alone. The length is given as 4 because the
        // content holds zero bytes.
        ASSERT_EQ(efs_put(LWM2M_APP_REBOOTSTRAP_FILE, "\1\0\0\0", 4, EFS_O_CREAT | EFS_O_WRONLY, 0644), 0);
        zvrt_mutex *mutex = lwm2m_client_app()->mutex;
        b_heard.records.clear();
        auto reset = event(ZVAPI_LWM2M_FACTORY_RESET_E);
        EXPECT_EQ(lwm2m_client_application_notification(&reset), ZVAPI_OK);
        ASSERT_EQ(b_heard.records.size(), 1u);
        EXPECT_EQ(b_heard.records[0].event, ZVAPI_LWM2M_FACTORY_RESET_E);
        EXPECT_TRUE(lwm2m_app::state().apps.empty());
        EXPECT_EQ(file(LWM2M_APP_OBJ_FILE), Bytes{0xEE});
        EXPECT_EQ(file(LWM2M_APP_REBOOTSTRAP_FILE), Bytes{0xEE});
        EXPECT_EQ(lwm2m_client_app()->mutex, mutex);
        // The reset also closes the interface. The old handles a and b now get "not initialized"
        // rather than "no entry", and an event with nobody to receive it is answered with a plain
        // error.
        EXPECT_EQ(zvapi_Net_LWM2M_Observe_v2(a, cb, &res.r), ZVAPI_ERR_NOT_INITIALIZED);
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(b, &nine.info), ZVAPI_ERR_NOT_INITIALIZED);
        EXPECT_EQ(zvapi_Net_LWM2M_DeRegister_App(b), ZVAPI_ERR_NOT_INITIALIZED);
        EXPECT_EQ(lwm2m_client_application_notification(&wake), ZVAPI_ERROR);
        // sw is a local of this body and dies when it returns, before run() resets the engine and
        // clears the list itself. Taking it off the list here keeps the engine from following a
        // dead pointer.
        c_->object_list = nullptr;
    });
}

TEST_F(AppInterface, AnObservationOfAnObjectOrInstanceCoversTheResourcesBelowIt) {
    // Each mask adds one level to the one before: object, object and instance, then object,
    // instance and resource. An observation covers a change when it is no deeper than the change
    // and agrees with it on the levels it names.
    constexpr uint8_t kO = ZVAPI_LWM2M_OBJECT_ID_E, kOi = kO | ZVAPI_LWM2M_INSTANCE_ID_E,
                      kOir = kOi | ZVAPI_LWM2M_RESOURCE_ID_E;
    struct Row {
        const char *what;
        uint8_t flags;   // the observation
        uint16_t o, i, r;
        uint8_t change_flags;   // what changed
        uint16_t co, ci, cr;
        bool heard;
    };
    const Row rows[] = {
        {"/15 sees /15/0/7", kO, 15, 0, 0, kOir, 15, 0, 7, true},
        {"/15 sees /15/3/5", kO, 15, 0, 0, kOir, 15, 3, 5, true},
        {"/15/0 sees /15/0/7", kOi, 15, 0, 0, kOir, 15, 0, 7, true},
        {"/15/0/7 sees /15/0/7", kOir, 15, 0, 7, kOir, 15, 0, 7, true},
        {"/15/1 does not see /15/0/7", kOi, 15, 1, 0, kOir, 15, 0, 7, false},
        {"/15/0/6 does not see /15/0/7", kOir, 15, 0, 6, kOir, 15, 0, 7, false},
        {"/9 does not see /15/0/7", kO, 9, 0, 0, kOir, 15, 0, 7, false},
        {"/15/0 sees an instance-wide change of /15/0", kOi, 15, 0, 0, kOi, 15, 0, 0, true},
        {"/15/0/7 does not see an instance-wide change", kOir, 15, 0, 7, kOi, 15, 0, 0, false},
    };
    run([&] {
        m2m_core_pending_test::open_app_interface();
        // The callback must convert to a plain function pointer, so it cannot capture. A static
        // counter can be used without a capture; it is set to zero again for each row.
        static int calls;
        auto cb = [](zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Object_Info_v2_t *info, int32_t *s) {
            ++calls;
            *s = info != nullptr && info->object_ID == 15 ? 0 : -1;
        };
        zvapi_Net_LWM2M_Object_Info_v2_t level{};
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            Heard heard;
            // A new application per row, deregistered at the end of the row, so that an
            // observation from an earlier row cannot answer for this one.
            const auto h = registered(&heard);
            OneEntry sub(row.flags, row.o, row.i, row.r);
            ASSERT_EQ(zvapi_Net_LWM2M_Observe_v2(h, cb, &sub.r), ZVAPI_OK);
            calls = 0;
            level.object_ID = row.co;
            // 1: an observer took it; -1: nobody observes what changed.
            EXPECT_EQ(lwm2m_app_observe_answer(row.change_flags, row.co, row.ci, row.cr, &level), row.heard ? 1 : -1);
            // Checks the callback as well as the status: one call for a covered change and none
            // otherwise, so the result does not rest on the return value alone.
            EXPECT_EQ(calls, row.heard ? 1 : 0);
            // Cancelled, the observation sees nothing more.
            ASSERT_EQ(zvapi_Net_LWM2M_Cancel_Observe_v2(h, &sub.r), ZVAPI_OK);
            EXPECT_EQ(lwm2m_app_observe_answer(row.change_flags, row.co, row.ci, row.cr, &level), -1);
            EXPECT_EQ(zvapi_Net_LWM2M_DeRegister_App(h), ZVAPI_OK);
        }
    });
}

TEST_F(AppInterface, AFailingSecureDrawGivesNoHandle) {
    run(
        [&] {
            m2m_core_pending_test::open_app_interface();
            // 0x55 is a marker. When no random handle can be drawn, the caller's variable must
            // stay as it was and no half-made application may remain in the registry.
            zvapi_Net_LWM2M_App_Handle_t h = 0x55;
            EXPECT_EQ(zvapi_Net_LWM2M_Register_App(&h), ZVAPI_ERROR);
            EXPECT_EQ(h, 0x55u);
            EXPECT_TRUE(lwm2m_app::state().apps.empty());
        },
        true);
}

TEST_F(AppInterface, InstancesTheirOwnersAndTheirFiles) {
    run([&] {
        m2m_core_pending_test::open_app_interface();
        Heard a_heard, b_heard;
        const auto a = registered(&a_heard), b = registered(&b_heard);
        lwm2m_client_app_t *client = lwm2m_client_app();
        client->state = STATE_INITIAL;

        // The order of the rows matters, as each works on what the earlier ones left. 1001/0 must
        // be created before the repeat can give "exists", and a must hold object 1001 before b can
        // be refused it.
        struct Case {
            const char *what;
            zvapi_Net_LWM2M_App_Handle_t who;
            uint16_t object, instance;
            uint16_t instances;
            zvapi_Status_t expected;
        } cases[] = {
            {"the device object", a, 3, 0, 1, ZVAPI_ERR_NOT_SUPPORTED},
            {"two instances at once", a, 1001, 0, 2, ZVAPI_ERR_NOT_SUPPORTED},
            {"no instance", a, 1001, 0, 0, ZVAPI_ERROR},
            {"an unknown handle", a ^ b ^ 1, 1001, 0, 1, ZVAPI_ERR_NO_ENTRY},
            {"an extensible object at start-up", a, 1001, 0, 1, ZVAPI_OK},
            {"the same instance again", a, 1001, 0, 1, ZVAPI_ERR_EXISTS},
            {"another instance", a, 1001, 1, 1, ZVAPI_OK},
            {"another application's object", b, 1001, 2, 1, ZVAPI_ERR_NOT_SUPPORTED},
        };
        // An old run's records are dropped by the first creation of this run.
        ASSERT_EQ(efs_put(LWM2M_APP_OBJ_FILE, "\x10\x27\0\0", 4, EFS_O_CREAT | EFS_O_WRONLY, 0644), 0);
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            OneInstance one(k.object, k.instance);
            one.info.no_instances = k.instances;
            EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(k.who, &one.info), k.expected);
        }
        // A record is four bytes: object id, then instance id, both with the low byte first. E9 03
        // is 0x03E9 = 1001, so the file holds 1001/0 and 1001/1. The refused rows left no record,
        // and the planted one is gone.
        EXPECT_EQ(file(LWM2M_APP_OBJ_FILE), (Bytes{0xE9, 0x03, 0, 0, 0xE9, 0x03, 1, 0}));

        // Object 9 is shared: the second application records its own.
        TestObject sw(9, {});
        add_object(&sw.object);
        OneInstance nine_a(9, 0), nine_b(9, 1);
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(a, &nine_a.info), ZVAPI_OK);
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(b, &nine_b.info), ZVAPI_OK);
        EXPECT_TRUE(lwm2m_app::owns(*lwm2m_app::find_app(b), 9, 1));
        // The file is one list for all applications and carries no owner: 9/0 from a and 9/1 from
        // b simply follow the two records of object 1001. Who owns what is known from the registry
        // in memory.
        EXPECT_EQ(file(LWM2M_APP_OBJ_FILE),
                  (Bytes{0xE9, 0x03, 0, 0, 0xE9, 0x03, 1, 0, 9, 0, 0, 0, 9, 0, 1, 0}));

        // After a bootstrap only listed objects may come; the others ask
        // for a new bootstrap, written once.
        client->bootstrap_started = 1;
        client->state = STATE_READY;
        lwm2m_server_t *s = lwm2m_test::add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        // 1001 already has instances from the table above, whereas 1002 and 1003 appear here for
        // the first time. That difference decides between OK and "not awake" below.
        OneInstance listed(1001, 3), unlisted(1002, 0), also_unlisted(1003, 0);
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(a, &listed.info), ZVAPI_OK);
        EXPECT_EQ(s->updateFlags & 0x18, 0x18);   // an update with objects is due
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(b, &unlisted.info), ZVAPI_ERR_NOT_AWAKE);
        EXPECT_EQ(file(LWM2M_APP_REBOOTSTRAP_FILE), (Bytes{1, 0, 0, 0}));
        // Removing the file makes a second write visible. 1003 is refused like 1002, but the file
        // must not come back, because the request has already been made.
        efs_unlink(LWM2M_APP_REBOOTSTRAP_FILE);
        EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(b, &also_unlisted.info), ZVAPI_ERR_NOT_AWAKE);
        EXPECT_EQ(file(LWM2M_APP_REBOOTSTRAP_FILE), Bytes{0xEE});
        uint32_t request = 0;
        EXPECT_EQ(lwm2m_app_rebootstrap_load(&request), 0);
        EXPECT_EQ(request, 0u);
        // A refused creation must leave no trace in the registry, or b would count as the owner of
        // an instance that was not created.
        EXPECT_FALSE(lwm2m_app::owns(*lwm2m_app::find_app(b), 1002, 0));

        // Deleting: what the application does not own is refused.
        OneEntry mine(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 1001, 1);
        // 9/1 belongs to b. For a it is answered as "no entry", the same as something that does
        // not exist, while the device object is refused as unsupported.
        OneEntry theirs(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 9, 1);
        OneEntry device(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 3, 0);
        EXPECT_EQ(zvapi_Net_LWM2M_Delete_Object_Instance_v2(a, &theirs.r), ZVAPI_ERR_NO_ENTRY);
        EXPECT_EQ(zvapi_Net_LWM2M_Delete_Object_Instance_v2(a, &device.r), ZVAPI_ERR_NOT_SUPPORTED);
        EXPECT_EQ(zvapi_Net_LWM2M_Delete_Object_Instance_v2(a, &mine.r), ZVAPI_OK);
        EXPECT_FALSE(lwm2m_app::owns(*lwm2m_app::find_app(a), 1001, 1));
        c_->object_list = nullptr;
    });
}

// A device object whose resource 22 links to 9/0 and 1001/0.
uint8_t device_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *) {
    // The results are CoAP codes, class times 32 plus detail: 132 is 4.04, not found, and 69 is
    // 2.05, content.
    if (iid != 0) return 132;
    // A count of zero asks for the whole instance, so the array is allocated here and handed to
    // the caller. Otherwise the caller has already named the resources it wants, and just their
    // values are filled in.
    if (*count == 0) {
        *data = lwm2m_data_new(2);
        (*data)[0].id = 0;
        (*data)[1].id = 22;
        *count = 2;
    }
    for (int k = 0; k < *count; ++k) {
        if ((*data)[k].id != 22) {
            lwm2m_data_encode_string("maker", &(*data)[k]);
            continue;
        }
        // Resource 22 has several instances, so its value is an array of links. A link packs the
        // object id into the high 16 bits and the instance id into the low ones: 1001 << 16 is
        // 1001/0. The array goes into the record and is therefore not freed here.
        lwm2m_data_t *links = lwm2m_data_new(2);
        lwm2m_data_encode_objlink(9u << 16 | 0, &links[0]);
        lwm2m_data_encode_objlink(1001u << 16 | 0, &links[1]);
        links[1].id = 1;
        lwm2m_data_encode_instances(links, 2, &(*data)[k]);
    }
    return 69;
}

TEST_F(AppInterface, TheDeviceObjectShowsAnApplicationOnlyItsOwnLinks) {
    run([&] {
        m2m_core_pending_test::open_app_interface();
        Heard a_heard, b_heard;
        const auto a = registered(&a_heard), b = registered(&b_heard);
        lwm2m_object_t device{};
        device.objID = 3;
        device.read_op = device_read;
        add_object(&device);
        // Ownership is entered directly in the registry, without creating an instance. b now owns
        // 1001/0, and nobody owns 9/0, the other link the device object reports.
        lwm2m_app::add_owned(*lwm2m_app::find_app(b), 1001, 0);

        // Reads /3/0 as the given application and collects the links of resource 22. The result of
        // the Get belongs to the caller, so the links are copied out before it is freed.
        auto links_for = [&](zvapi_Net_LWM2M_App_Handle_t who) {
            std::vector<uint32_t> out;
            OneEntry dev(ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E, 3, 0);
            zvapi_Net_LWM2M_Object_Info_v2_t *info = nullptr;
            EXPECT_EQ(zvapi_Net_LWM2M_Get_v2(who, &dev.r, &info), ZVAPI_OK);
            if (info == nullptr) return out;
            for (auto *r = info->instance_info->resource_info; r != nullptr; r = r->next)
                if (r->resource_ID == 22)
                    for (uint32_t i = 0; i < r->value.value.children.count; ++i)
                        out.push_back(r->value.value.children.array[i].value.objlink);
            zvapi_Net_LWM2M_Free_Object_Info_v2(info);
            return out;
        };
        // With no link of its own, a does not get an empty resource but one link with all bits
        // set, that is 65535/65535. b sees 1001/0 and not 9/0, which it does not own.
        EXPECT_EQ(links_for(a), (std::vector<uint32_t>{0xFFFFFFFFu}));
        EXPECT_EQ(links_for(b), (std::vector<uint32_t>{1001u << 16}));

        // Setting /3/0/22 to another application's instance is refused.
        zvapi_Net_LWM2M_Resource_Info_t link{};
        link.resource_ID = 22;
        link.type = LWM2M_TYPE_OBJECT_LINK;
        link.value.value.objlink = 1001u << 16;
        // The parts are chained by pointer: the object holds one instance, which holds the one
        // link resource. All three are locals and stay alive during the call.
        zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 1, &link};
        zvapi_Net_LWM2M_Object_Info_v2_t set{nullptr, 3, 1, &inst};
        EXPECT_EQ(zvapi_Net_LWM2M_Set_v2(a, &set), ZVAPI_ERR_NOT_SUPPORTED);
        c_->object_list = nullptr;
    });
}

TEST_F(AppInterface, PayloadsAndServerSettings) {
    run([&] {
        m2m_core_pending_test::open_app_interface();
        Heard heard;
        const auto a = registered(&heard);

        // Encoding and decoding.
        lwm2m_data_t one{};
        one.id = 1;
        lwm2m_data_encode_int(42, &one);
        zvapi_Net_LWM2M_Uri_t uri{ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E,
                                  1001, 0, 1, 0};
        uint8_t *out = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Encode_Data(a, &uri, &one, 1, nullptr, ZVAPI_LWM2M_FORMAT_JSON, &out, &len),
                  ZVAPI_OK);
        // The length is used because the output is a byte buffer, not promised to end in a zero.
        // The encoder allocates it and the caller releases it with lwm2m_free.
        const std::string json(reinterpret_cast<char *>(out), len);
        EXPECT_NE(json.find("\"v\":42"), std::string::npos) << json;
        lwm2m_free(out);
        EXPECT_EQ(zvapi_Net_LWM2M_Encode_Data(a, &uri, &one, 1, nullptr, 60, &out, &len), ZVAPI_ERR_NOT_SUPPORTED);
        lwm2m_data_t *records = nullptr;
        uint16_t count = 0;
        // The length passed is 2, without the terminating zero. The same two bytes are refused as
        // link format and accepted as text, so the format alone decides.
        uint8_t text[] = "42";
        EXPECT_EQ(zvapi_Net_LWM2M_Decode_Data(a, &uri, text, 2, ZVAPI_LWM2M_FORMAT_LINK, &records, &count),
                  ZVAPI_ERR_NOT_SUPPORTED);
        ASSERT_EQ(zvapi_Net_LWM2M_Decode_Data(a, &uri, text, 2, ZVAPI_LWM2M_FORMAT_TEXT, &records, &count),
                  ZVAPI_OK);
        EXPECT_EQ(count, 1);
        lwm2m_data_free(count, records);

        // Two servers: the lifetime needs a URL that one server's URI
        // begins.
        TestObject security(0, {{0, {{0, T("coap://10.1.2.9:5683")}, {10, I(101)}}},
                                {1, {{0, T("coap://10.1.2.10:5683")}, {10, I(102)}}}},
                            {{10, lwm2m_test::Value::kInt}});
        // The lifetime is found in two steps. The URL leads to a security instance, whose resource
        // 10 gives the short server id; the server instance with that id in resource 0 has the
        // lifetime in resource 1. The second URI with "/x" added thus leads to 102 and to 600.
        TestObject server(1, {{0, {{0, I(101)}, {1, I(300)}}}, {1, {{0, I(102)}, {1, I(600)}}}},
                          {{0, lwm2m_test::Value::kInt}, {1, lwm2m_test::Value::kInt}});
        add_object(&security.object);
        add_object(&server.object);
        lwm2m_test::add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        lwm2m_test::add_server_to(&c_->server_list, 102, STATE_REGISTERED);
        uint32_t lifetime = 0;
        EXPECT_EQ(zvapi_Net_LWM2M_Get_ServerLifeTime(a, nullptr, &lifetime), ZVAPI_ERR_INVALID_PARAM);
        EXPECT_EQ(zvapi_Net_LWM2M_Get_ServerLifeTime(a, "coap://10.1.2.10:5683/x", &lifetime), ZVAPI_OK);
        EXPECT_EQ(lifetime, 600u);
        EXPECT_EQ(zvapi_Net_LWM2M_Get_ServerLifeTime(a, "coap://10.9.9.9", &lifetime), ZVAPI_ERR_NO_ENTRY);

        // The current lifetime writes nothing and tells event 14; another
        // is written.
        heard.records.clear();
        EXPECT_EQ(zvapi_Net_LWM2M_Set_ServerLifeTime(a, "coap://10.1.2.9:5683", 300), ZVAPI_OK);
        ASSERT_EQ(heard.records.size(), 1u);
        EXPECT_EQ(heard.records[0].event, ZVAPI_LWM2M_LIFETIME_UPDATE_E);
        EXPECT_EQ(zvapi_Net_LWM2M_Set_ServerLifeTime(a, "coap://10.1.2.9:5683", 900), ZVAPI_OK);
        EXPECT_EQ(server.instances[0][1].i, 900);
        // The count is still one, from the call that kept 300. The change to 900 is written to the
        // object but brings no event within the call.
        EXPECT_EQ(heard.records.size(), 1u);

        // Wake-up: nothing while awake, an Update to every server asleep.
        uint8_t mid[2] = {1, 2};
        EXPECT_EQ(zvapi_Net_LWM2M_Wakeup(a, nullptr, 2), ZVAPI_ERR_INVALID_PARAM);
        // The flags are cleared first, as the steps before may have left an update pending. Any
        // flag seen afterwards must come from the wake-up call.
        for (lwm2m_server_t *s = c_->server_list; s != nullptr; s = s->next) s->updateFlags = 0;
        lwm2m_client_app()->sleeping = 0;
        EXPECT_EQ(zvapi_Net_LWM2M_Wakeup(a, mid, 2), ZVAPI_OK);
        EXPECT_EQ(c_->server_list->updateFlags, 0);
        lwm2m_client_app()->sleeping = 1;
        EXPECT_EQ(zvapi_Net_LWM2M_Wakeup(a, mid, 2), ZVAPI_OK);
        for (lwm2m_server_t *s = c_->server_list; s != nullptr; s = s->next) EXPECT_NE(s->updateFlags, 0) << s->shortID;
        lwm2m_client_app()->sleeping = 0;

        // Both start at 1 so that the later 0 proves a write. No server has the short id 7; server
        // 101 exists, but its object holds no default period, so the minimum comes back as 0.
        uint32_t pmin = 1, pmax = 1;
        EXPECT_EQ(zvapi_Net_LWM2M_Default_Attribute_Info(a, 7, &pmin, &pmax), ZVAPI_ERR_NO_ENTRY);
        EXPECT_EQ(zvapi_Net_LWM2M_Default_Attribute_Info(a, 101, &pmin, &pmax), ZVAPI_OK);
        EXPECT_EQ(pmin, 0u);
        c_->object_list = nullptr;
    });
}

// The module calls as a caller without module memory makes them: every
// pointer is refused before anything is read or written.
TEST_F(AppInterface, ModuleCallsRefuseWhatIsNotTheModulesAndAnswerTheirTable) {
    run([&] {
        m2m_core_pending_test::open_app_interface();
        uint32_t handle = 0x5A5A5A5A;
        // The address of a local of this test, which lies outside any module's memory. The rows
        // place it in whichever argument carries the pointer: the first, the second or the third.
        const uint32_t kernel = uint32_t(uintptr_t(&handle));
        struct Case {
            uint32_t id, w0, w1, a0;
            int32_t expected;
        } cases[] = {
            {66307, kernel, 0, 0, -1},        // the handle's address is not the module's
            {66308, kernel, 0, 0x1000, -1},
            {66312, 1, kernel, 0, -1},        // the record is not the module's
            {66340, 1, kernel, 0, -1},
            {66313, 1, kernel, 0, -1},
            {66321, 1, 101, kernel, -1},
            {66317, 0, 0, 0, ZVAPI_ERR_DEPRECATED},
            {66318, 0, 0, 0, ZVAPI_ERR_DEPRECATED},
            {66326, 0, 0, 0, -1},             // unused numbers
            {66347, 0, 0, 0, -1},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.id);
            EXPECT_EQ(zvapi_lwm2m_txm(k.id, k.w0, k.w1, k.a0, 0, 0, 0, 0, 0, 0, 0, 0, 0), k.expected);
        }
        // The marker value is intact, so the refused calls did not write through the pointer. The
        // empty registry shows that a refused registration did not create an application either.
        EXPECT_EQ(handle, 0x5A5A5A5Au);   // nothing written
        EXPECT_TRUE(lwm2m_app::state().apps.empty());
    });
}

}  // namespace
