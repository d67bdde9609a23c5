// The client's object set, what applications ask of it, and value updates
// from other threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_object_common.h"
#include "lwm2m_security_object.h"
#include "lwm2m_std_objects.h"
#include "zvrt.h"

namespace {

namespace client = lwm2m_client_pending_test;

// Exercises the client's object set, the requests applications make of it and value updates, by
// direct calls on the fixture's context rather than through a life of the client's thread. A set
// is made from the configuration and bootstrap.ini, hung into the context, questioned and then
// taken down again, so that each case can build several sets in turn. Files written by one set
// stay for the next, which is how a second life is played. Signals are read from a recorded word
// of bits, which shows what a request would have told the thread.
const std::string kIni =
    R"({"bn":"/0/1/","e":[{"n":"0","sv":"coap://10.0.2.2:5683"},{"n":"1","bv":false},{"n":"2","v":3},{"n":"10","v":101}]})"
    R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":60},{"n":"7","sv":"U"}]})";

class ClientObjects : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_object_t **objects() { return lwm2m_client::globals().objects; }

    // The object set of a life in the context.
    void make_set(uint8_t startup_mode) {
        ASSERT_EQ(process_lwm2m_cfg(), 0);
        // Set after the configuration has been processed and before the objects are made, so that
        // the argument decides the mode and not what the processing left in cfg_info.
        lwm2m_client_app()->cfg_info.startup_mode = startup_mode;
        lwm2m_object_t *holder = nullptr;
        // Success is 1 here and failure 0, the reverse of the calls before and after it.
        ASSERT_EQ(prv_initialise_objects(&holder, objects()), 1);
        ASSERT_EQ(lwm2m_configure(c_, nullptr, LWM2M_CLIENT_OBJECT_COUNT, objects()), 0);
    }
    // Undoes make_set. The context's list is detached first, so that it does not point to
    // destroyed objects, and the configuration that process_lwm2m_cfg filled is released last. A
    // case that makes a second set has to call this in between.
    void drop_set() {
        c_->object_list = nullptr;
        prv_destroy_objects(objects());
        lwm2m_cfg_release(&lwm2m_client_app()->cfg_info);
    }
};

TEST_F(ClientObjects, TheSetIsCreatedInOrderAndProvisionedFromBootstrapIni) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kIni.data(), uint32_t(kIni.size())), 0);
        make_set(0);
        // The index is the place in the set, not the object id: place 3 holds object 11 and place
        // 8 holds object 7. Code that counts constructors, such as failing_constructor, goes by
        // these places.
        const uint16_t ids[] = {0, 1, 2, 11, 3, 4, 5, 6, 7, 9, 10, 15, 3353};
        for (int i = 0; i < LWM2M_CLIENT_OBJECT_COUNT; i++) EXPECT_EQ(objects()[i]->objID, ids[i]) << i;
        // One instance each, from the /0/1/ and /1/0/ records of the ini text.
        EXPECT_EQ(LWM2M_LIST_COUNT(objects()[0]->instanceList), 1);
        EXPECT_EQ(LWM2M_LIST_COUNT(objects()[1]->instanceList), 1);
        drop_set();
        // A second life restores the accounts from their files without
        // bootstrap.ini.
        efs_unlink("/datatx/bootstrap.ini");
        make_set(0);
        EXPECT_EQ(LWM2M_LIST_COUNT(objects()[0]->instanceList), 1);
        EXPECT_EQ(LWM2M_LIST_COUNT(objects()[1]->instanceList), 1);
        drop_set();
    });
}

TEST_F(ClientObjects, AFailedConstructorEndsTheSetAndWhatWasMadeIsReleased) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kIni.data(), uint32_t(kIni.size())), 0);
        ASSERT_EQ(process_lwm2m_cfg(), 0);
        // The ninth, the connectivity statistics object, finds no memory.
        lwm2m_client::failing_constructor = 8;
        // Watches that a failed set does not hand out a holder.
        lwm2m_object_t *holder = nullptr;
        EXPECT_EQ(prv_initialise_objects(&holder, objects()), 0);
        // The setting is global, so it is taken back at once; left at 8 it would break the next
        // set made. The check before it is an EXPECT, which lets the body reach this line even
        // when it fails.
        lwm2m_client::failing_constructor = -1;
        EXPECT_EQ(holder, nullptr);
        // Places 0 to 7 were made before the failure. From place 8 on the slots are null, so
        // construction stopped there and did not skip ahead to the ninth place.
        for (int i = 0; i < 8; i++) EXPECT_NE(objects()[i], nullptr) << i;
        for (int i = 8; i < LWM2M_CLIENT_OBJECT_COUNT; i++) EXPECT_EQ(objects()[i], nullptr) << i;
        // The eight made are released (the leak check at exit sees it).
        prv_destroy_objects(objects());
        // Destroying copes with the null slots of a partial set and leaves the whole array null,
        // ready for another set.
        for (int i = 0; i < LWM2M_CLIENT_OBJECT_COUNT; i++) EXPECT_EQ(objects()[i], nullptr) << i;
        lwm2m_cfg_release(&lwm2m_client_app()->cfg_info);
    });
}

TEST_F(ClientObjects, ApplicationsConfigureOnlyAnEmptyClientStartedByThem) {
    run([&] {
        // The first field picks the request. In the calls below 3 brings a configuration, 4
        // starts, 5 restarts and 7 resets to factory state.
        lwm2m_client_config_req_t start{4, 0, nullptr};
        // Automatic mode refuses.
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kIni.data(), uint32_t(kIni.size())), 0);
        make_set(0);
        lwm2m_client_config_req_t bootstrap{3, 0, nullptr};
        EXPECT_EQ(lwm2m_config_client(&bootstrap), -8);
        // Accounts already there refuse a new configuration.
        lwm2m_client_app()->cfg_info.startup_mode = 1;
        EXPECT_EQ(lwm2m_config_client(&bootstrap), -12);
        drop_set();
        // By application without bootstrap.ini: the start fails.
        efs_pending_reset();
        // The reset has also removed the account files that the first set left behind. Without
        // that this set would restore its accounts and the security object would not be empty.
        make_set(1);
        EXPECT_EQ(objects()[0]->instanceList, nullptr);
        EXPECT_EQ(lwm2m_config_client(&start), -7);
        // A failed start must not wake the thread, which would otherwise go on without an account.
        EXPECT_EQ(client::record().signals & LWM2M_CLIENT_SIG_START, 0u);
        // With it the start takes the accounts and signals the thread.
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kIni.data(), uint32_t(kIni.size())), 0);
        EXPECT_EQ(lwm2m_config_client(&start), 0);
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_START, 0u);
        EXPECT_EQ(lwm2m_server_count(c_), 1);
        // The accounts are in place since the first start, so a second one is refused instead of
        // provisioning them twice.
        EXPECT_EQ(lwm2m_config_client(&start), -15);
        lwm2m_client_config_req_t restart{5, 0, nullptr}, reset{7, 0, nullptr}, other{9, 0, nullptr};
        EXPECT_EQ(lwm2m_config_client(&restart), 0);
        EXPECT_EQ(lwm2m_config_client(&reset), 0);
        // Masked, because the start's bit is still in the record: signals add up until someone
        // clears them.
        EXPECT_EQ(client::record().signals & (LWM2M_CLIENT_SIG_RESTART | LWM2M_CLIENT_SIG_FACTORY_RESET),
                  LWM2M_CLIENT_SIG_RESTART | LWM2M_CLIENT_SIG_FACTORY_RESET);
        // An unknown request gets the same -8 as a request in automatic mode, so the code alone
        // does not tell the two apart.
        EXPECT_EQ(lwm2m_config_client(&other), -8);
        EXPECT_EQ(lwm2m_config_client(nullptr), -13);
        drop_set();
    });
}

TEST_F(ClientObjects, RemovingAnInstanceOfAnObjectWithoutDeleteIsRefused) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kIni.data(), uint32_t(kIni.size())), 0);
        make_set(0);
        EXPECT_EQ(lwm2m_remove_object_instance(3353, 0), -1);
        EXPECT_EQ(lwm2m_remove_object_instance(3, 0), -1);
        EXPECT_EQ(lwm2m_delete_object_instance(3353, 0), -1);
        drop_set();
    });
}

TEST_F(ClientObjects, FactoryResetPurgesTheClientFilesButKeepsBootstrapStatusAndSmsRate) {
    run([&] {
        const char *kept[] = {"/datatx/lwm2m/m2m_bststus", "/datatx/lwm2m/sms_rate", "/datatx/bootstrap.ini"};
        const char *purged[] = {"/datatx/lwm2m/version_pr", "/datatx/lwm2m/security_obj_pr",
                                "/datatx/lwm2m/m2m_regstatus", "/datatx/lwm2m/registed_ext_obj_pr",
                                "/datatx/lwm2m/conn_stats_obj_pr"};
        for (const char *p : kept) ASSERT_EQ(efs_write_file(p, "x", 1), 0);
        for (const char *p : purged) ASSERT_EQ(efs_write_file(p, "x", 1), 0);
        // The accounts' own file goes, but bootstrap.ini stays, so the next life can provision
        // itself again.
        lwm2m_purge_persistence();
        char b;
        for (const char *p : kept) EXPECT_EQ(efs_read_file(p, &b, 1), 0) << p;
        for (const char *p : purged) EXPECT_NE(efs_read_file(p, &b, 1), 0) << p;
    });
}

// A device object stand-in: a new value of resource 10 changes it, an
// equal one is refused.
std::string g_value = "old";
// Takes exactly one string for resource 10. The text is cut by its length, without relying on a
// terminator. Refusing an equal value lets the caller tell a real change from a repeat, and
// observers are marked only for the former.
uint8_t device_write(uint16_t, int count, lwm2m_data_t *data, lwm2m_object_t *) {
    if (count != 1 || data[0].id != 10 || data[0].type != LWM2M_TYPE_STRING) return LWM2M_OBJ_BAD_REQUEST;
    const std::string v(reinterpret_cast<const char *>(data[0].value.buffer.data), data[0].value.buffer.length);
    if (v == g_value) return LWM2M_OBJ_BAD_REQUEST;
    g_value = v;
    return LWM2M_OBJ_CHANGED;
}

TEST_F(ClientObjects, ValueUpdatesReachTheObjectAndItsObservers) {
    run([&] {
        lwm2m_object_t device{};
        device.objID = 3;
        device.write_op = device_write;
        c_->object_list = &device;
        // Zeroed, so the instance id is 0 and the watcher's update flag starts clear. Both blocks
        // come from the library's allocator and stay with the context, whereas the device lives on
        // the stack and is unlinked before the body ends.
        auto *observed = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
        observed->uri.flag = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE;
        observed->uri.objectId = 3;
        observed->uri.resourceId = 10;
        auto *w = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
        w->active = 1;
        observed->watcherList = w;
        c_->observed_list = observed;
        g_value = "old";
        EXPECT_EQ(lwm2m_update_value_by_uri("/3/0/10", "new"), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(g_value, "new");
        EXPECT_EQ(w->update, 1);
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_WAKEUP, 0u);
        // Cleared by hand, so that a mark after the repeated value could only come from that
        // second update.
        w->update = 0;
        EXPECT_EQ(lwm2m_update_value_by_uri("/3/0/10", "new"), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(w->update, 0);
        EXPECT_EQ(lwm2m_update_value_by_uri("/4/0/10", "x"), LWM2M_OBJ_NOT_FOUND);
        // A path without a resource is turned down with -1 before any object is asked, not with a
        // CoAP answer code.
        EXPECT_EQ(lwm2m_update_value_by_uri("/3/0", "x"), -1);
        c_->object_list = nullptr;
    });
}

TEST_F(ClientObjects, DeviceInformationRaisesServiceAndRoamingBits) {
    run([&] {
        struct Case {
            int id;
            const char *value;
            uint32_t bits;
        };
        const Case cases[] = {
            {29, "1", LWM2M_CLIENT_SIG_SERVICE_UP}, {29, "0", 0},
            {30, "1", LWM2M_CLIENT_SIG_IN_ROAMING}, {30, "0", LWM2M_CLIENT_SIG_OUT_OF_ROAMING},
        };
        for (const Case &c : cases) {
            // Cleared for each case because the whole word is compared: losing service ("0" for
            // 29) must raise nothing, while roaming raises a bit in both directions.
            client::record().signals = 0;
            const lwm2m_device_info_ind_t ind{c.id, c.value};
            lwm2m_device_info_callback(&ind);
            EXPECT_EQ(client::record().signals, c.bits) << c.id << " " << c.value;
        }
    });
}

TEST_F(ClientObjects, AValueUpdateDuringAStepWaitsForIt) {
    run([&] {
        lwm2m_client::os_objects_up();
        lwm2m_object_t device{};
        device.objID = 3;
        device.write_op = device_write;
        c_->object_list = &device;
        g_value = "old";
        std::vector<std::string> order;
        zvrt_mutex_lock(lwm2m_client_app()->mutex);   // the step
        struct Updater {
            std::vector<std::string> *order;
            // Notes the value only after the update has returned, so the entry proves that the
            // update got through.
            static void body(void *arg) {
                lwm2m_update_value_by_uri("/3/0/10", "during");
                static_cast<Updater *>(arg)->order->push_back("update " + g_value);
            }
        } u{&order};
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "updater");
        zvrt_thread_attr_set_priority(&attr, 5);   // runs as soon as it can
        zvrt_thread_attr_set_stack_size(&attr, 8192);
        zvrt_thread updater = nullptr;
        ASSERT_EQ(zvrt_thread_create(&updater, &attr, Updater::body, &u), 0);
        // The updater has been created by now, and the value is still "old" because the update is
        // held up by the mutex.
        order.push_back("step " + g_value);
        // Giving up the mutex lets the more urgent updater finish before this thread goes on,
        // which is why the order can be checked without a sleep.
        zvrt_mutex_unlock(lwm2m_client_app()->mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"step old", "update during"}));
        c_->object_list = nullptr;
    });
}

}  // namespace
