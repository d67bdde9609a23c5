// The Software Management and Device Capability Management objects: their
// server requests, the applications' notices and their record files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_app_observe_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_object_common.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"

namespace {

using namespace lwm2m_object_test;
namespace notices = lwm2m_app_observe_test;

// Holds one object under test and drives it through its operation pointers, as the engine would. A
// test builds it with make(), works on it with the helpers, and calls drop() last, inside the
// run() body.
class AppObjects : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_object_t *o_ = nullptr;

    // Notices are recorded outside the object, so those of an earlier test are forgotten before
    // the constructor runs. The function is void because ASSERT_NE returns without a value.
    void make(lwm2m_object_t *(*constructor)()) {
        notices::forget();
        lwm2m_request_call_block1(0, 0, 0, 0);
        o_ = constructor();
        ASSERT_NE(o_, nullptr);
    }
    // The instances go first, because lwm2m_free releases only the object's own block and the list
    // would be lost with it.
    void drop() {
        lwm2m_std_object_clean(o_);
        lwm2m_free(o_);
        o_ = nullptr;
    }
    // The server's way in: one resource, answered with a CoAP code. Compare set(), which goes
    // through set_value_op as the application and can change resources that are refused here, such
    // as 4 of a device capability.
    uint8_t write(uint16_t iid, lwm2m_data_t d) {
        Values v{d};
        return o_->write_op(iid, 1, v.data(), o_);
    }
    bool set(uint16_t iid, lwm2m_data_t d) {
        Values v{d};
        return o_->set_value_op(iid, &v[0], o_) == 1;
    }
    uint8_t create(uint16_t iid, Values &v) { return o_->create_op(iid, int(v.size()), v.data(), o_); }
    // The count and the array are passed by address and freed afterwards with whatever values
    // read_op left in them. A boolean comes back as 0 or 1, and a refused read as -1.
    int64_t read_int(uint16_t iid, uint16_t rid) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        int64_t v = -1;
        if (o_->read_op(iid, &count, &d, o_) == LWM2M_OBJ_CONTENT) {
            if (d->type == LWM2M_TYPE_BOOLEAN) v = d->value.boolean;
            else lwm2m_data_decode_int(d, &v);
        }
        lwm2m_data_free(count, d);
        return v;
    }
    // Searches only the text still pending in the UART, so a test clears that text just before the
    // step whose log line it wants to see.
    static bool logged(const std::string &text) { return std::string(blv_uart_pending_text()).find(text) != std::string::npos; }
    // Keeps the order of the notices and any repeats, so comparing the list also proves that no
    // other notice was sent.
    static std::vector<uint16_t> noticed_resources() {
        std::vector<uint16_t> r;
        for (const auto &n : notices::notices()) r.push_back(n.resource_id);
        return r;
    }
};

// ---- software management ------------------------------------------------

class SoftwareManagement : public AppObjects {
protected:
    // Creates the instance with name, version, state 0 and the two further values, then forgets
    // the notices so that a test sees only those of its own steps.
    void make_package(uint16_t iid) {
        blv_debug_level_set(BLV_LOG_OMADM, 1);   // the tests read the client's log lines
        make(get_object_software_mgnt);
        Values v{text_value(0, "app"), text_value(1, "1.0"), int_value(7, 0), int_value(9, 0), bool_value(12, false)};
        ASSERT_EQ(create(iid, v), LWM2M_OBJ_CREATED);
        notices::forget();
    }
};

TEST_F(SoftwareManagement, PackageWritesFollowTheUpdateState) {
    run([&] {
        make_package(0);
        // Resource 7 is the update state. In state 2 a pushed package is refused, and the log line
        // names that state.
        ASSERT_TRUE(set(0, int_value(7, 2)));
        blv_uart_pending_clear();
        EXPECT_EQ(write(0, bytes_value(2, "pkg")), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_TRUE(logged("Wrong state [2]"));
        // A URI download refuses pushed packages until the application
        // moves the state to 0 or 3.
        ASSERT_TRUE(set(0, int_value(7, 0)));
        EXPECT_EQ(write(0, text_value(3, "coap://h/p")), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(write(0, bytes_value(2, "pkg")), LWM2M_OBJ_BAD_REQUEST);
        // State 1 does not lift the refusal that the URI write caused; setting state 0 again does,
        // and the next push is accepted.
        ASSERT_TRUE(set(0, int_value(7, 1)));
        EXPECT_EQ(write(0, bytes_value(2, "pkg")), LWM2M_OBJ_BAD_REQUEST);
        ASSERT_TRUE(set(0, int_value(7, 0)));
        EXPECT_EQ(write(0, bytes_value(2, "pkg")), LWM2M_OBJ_CHANGED);
        // The accepted package moved the state from 0 to 2 by itself. The notices are therefore
        // the URI (3), the package (2) and the state (7); the refused writes and the set() calls
        // left none.
        EXPECT_EQ(read_int(0, 7), 2);
        EXPECT_EQ(noticed_resources(), (std::vector<uint16_t>{3, 2, 7}));
        EXPECT_EQ(notices::notices()[1].bytes, (std::vector<uint8_t>{'p', 'k', 'g'}));
        drop();
    });
}

TEST_F(SoftwareManagement, ExecutesAreCheckedAgainstTheStateAndHandedOn) {
    run([&] {
        make_package(0);
        // Resource 4 is refused in state 4 and accepted in state 3 below, while 11 is refused in
        // state 3.
        ASSERT_TRUE(set(0, int_value(7, 4)));
        EXPECT_EQ(o_->execute_op(0, 4, nullptr, 0, o_), LWM2M_OBJ_NOT_ALLOWED);
        blv_uart_pending_clear();
        uint8_t one[] = {'1'};
        EXPECT_EQ(o_->execute_op(0, 6, one, 1, o_), LWM2M_OBJ_CHANGED);
        EXPECT_TRUE(logged("PREPARING FOR UPDATE"));
        EXPECT_EQ(o_->execute_op(0, 10, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        ASSERT_TRUE(set(0, int_value(7, 3)));
        EXPECT_EQ(o_->execute_op(0, 4, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(o_->execute_op(0, 11, nullptr, 0, o_), LWM2M_OBJ_NOT_ALLOWED);
        // Resource 7 exists but cannot be executed, hence NOT_ALLOWED; an unknown resource or
        // instance gives NOT_FOUND.
        EXPECT_EQ(o_->execute_op(0, 7, nullptr, 0, o_), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(o_->execute_op(0, 8, nullptr, 0, o_), LWM2M_OBJ_NOT_FOUND);
        EXPECT_EQ(o_->execute_op(5, 4, nullptr, 0, o_), LWM2M_OBJ_NOT_FOUND);
        // Only the three accepted executes reached the application, in the order they were made.
        EXPECT_EQ(noticed_resources(), (std::vector<uint16_t>{6, 10, 4}));
        // The upper bound of resource 9 is inclusive: 200 is taken and 201 refused.
        EXPECT_FALSE(set(0, int_value(9, 201)));
        EXPECT_TRUE(set(0, int_value(9, 200)));
        drop();
    });
}

TEST_F(SoftwareManagement, ADeletedInstancesRecordIsReused) {
    run([&] {
        make_package(1);
        Values v{text_value(0, "two"), text_value(1, "2.0"), int_value(7, 0), int_value(9, 0), bool_value(12, true)};
        ASSERT_EQ(create(2, v), LWM2M_OBJ_CREATED);
        // The file holds one fixed-size record per instance, so two instances make two records.
        EXPECT_EQ(file_bytes(LWM2M_SOFTWARE_MGNT_FILE).size(), 2u * LWM2M_SOFTWARE_MGNT_RECORD);
        ASSERT_EQ(o_->delete_op(1, o_), LWM2M_OBJ_DELETED);
        std::vector<uint8_t> b = file_bytes(LWM2M_SOFTWARE_MGNT_FILE);
        ASSERT_EQ(b.size(), 2u * LWM2M_SOFTWARE_MGNT_RECORD);
        // A delete keeps the file's length and only clears the mark at octet 1282. The next create
        // sets it to 1 again and fills that record instead of adding a third.
        EXPECT_EQ(b[1282], 0);
        ASSERT_EQ(create(1, v), LWM2M_OBJ_CREATED);
        b = file_bytes(LWM2M_SOFTWARE_MGNT_FILE);
        ASSERT_EQ(b.size(), 2u * LWM2M_SOFTWARE_MGNT_RECORD);
        EXPECT_EQ(b[1282], 1);
        // The name starts at octet 2. Finding "two" where instance 1 had "app" shows that the
        // first record was overwritten.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[2])), "two");
        // Restored at the next start.
        lwm2m_object_t *again = get_object_software_mgnt();
        // The constructor's object gets its instances from the file here; 0 means success, and
        // both records come back.
        ASSERT_EQ(load_software_mgnt_persistent_info(again), 0);
        EXPECT_EQ(LWM2M_LIST_COUNT(again->instanceList), 2);
        lwm2m_list_t *list = again->instanceList;
        while (list != nullptr) {   // forgotten without marking the records deleted
            // The link is read before its node is freed.
            lwm2m_list_t *next = list->next;
            lwm2m_free(list);
            list = next;
        }
        lwm2m_free(again);
        drop();
    });
}

// ---- device capability management --------------------------------------

class DeviceCapability : public AppObjects {
protected:
    void make_capability(uint16_t iid, bool enabled = true) {
        make(get_object_device_cap);
        Values v{text_value(0, "GPS"), int_value(1, 3), bool_value(4, enabled)};
        ASSERT_EQ(create(iid, v), LWM2M_OBJ_CREATED);
        notices::forget();
    }
};

TEST_F(DeviceCapability, AServerMayOnlyWriteNotifyEn) {
    run([&] {
        make_capability(0);
        EXPECT_EQ(write(0, bool_value(4, false)), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(write(0, bool_value(9, false)), LWM2M_OBJ_NOT_FOUND);
        EXPECT_EQ(write(7, bool_value(7, true)), LWM2M_OBJ_CHANGED);   // no such instance
        // The write to the missing instance answers CHANGED like a real one, so only the empty
        // list shows that nothing was passed on.
        EXPECT_TRUE(notices::notices().empty());
        EXPECT_EQ(write(0, bool_value(7, true)), LWM2M_OBJ_CHANGED);
        ASSERT_EQ(notices::notices().size(), 1u);
        EXPECT_EQ(notices::notices()[0].resource_id, 7);
        EXPECT_EQ(notices::notices()[0].boolean, 1);
        // The accepted write is already in the file, which is one record long for the one
        // instance.
        const std::vector<uint8_t> b = file_bytes(LWM2M_DEVICE_CAP_FILE);
        ASSERT_EQ(b.size(), size_t(LWM2M_DEVICE_CAP_RECORD));
        EXPECT_EQ(b[388], 1);
        EXPECT_EQ(b[389], 1);
        drop();
    });
}

TEST_F(DeviceCapability, OpEnableOnAnEnabledCapabilityNotifiesAgain) {
    run([&] {
        make_capability(0);
        EXPECT_EQ(o_->execute_op(0, 5, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(o_->execute_op(0, 5, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        // The capability was created enabled, yet each execute of resource 5 sends its own notice.
        EXPECT_EQ(noticed_resources(), (std::vector<uint16_t>{5, 5}));
        EXPECT_EQ(o_->execute_op(0, 6, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        // Executing 6 clears resource 4, the enabled flag, which itself can be read but not
        // executed.
        EXPECT_EQ(read_int(0, 4), 0);
        EXPECT_EQ(o_->execute_op(0, 4, nullptr, 0, o_), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(o_->execute_op(0, 8, nullptr, 0, o_), LWM2M_OBJ_NOT_FOUND);
        drop();
    });
}

TEST_F(DeviceCapability, CreatesNeedTheMandatoryResourcesAndTextsThatFit) {
    run([&] {
        make(get_object_device_cap);
        // Resource 1, the group, is missing, and that alone refuses the create.
        Values no_group{text_value(0, "GPS"), bool_value(4, true)};
        EXPECT_EQ(create(0, no_group), LWM2M_OBJ_BAD_REQUEST);
        Values long_text{text_value(0, std::string(128, 'p')), int_value(1, 1), bool_value(4, true)};
        EXPECT_EQ(create(0, long_text), LWM2M_OBJ_BAD_REQUEST);
        // A refused create must leave no instance behind, so id 0 is still free for the create
        // that fits.
        EXPECT_EQ(o_->instanceList, nullptr);
        // The longest text for resource 0 is 127 characters, and for resource 2 it is 254; one
        // more is refused in both.
        Values fits{text_value(0, std::string(127, 'p')), int_value(1, 1), bool_value(4, true)};
        EXPECT_EQ(create(0, fits), LWM2M_OBJ_CREATED);
        EXPECT_FALSE(set(0, text_value(2, std::string(255, 'd'))));
        EXPECT_TRUE(set(0, text_value(2, std::string(254, 'd'))));
        EXPECT_FALSE(set(0, int_value(1, 16)));
        drop();
    });
}

}  // namespace
