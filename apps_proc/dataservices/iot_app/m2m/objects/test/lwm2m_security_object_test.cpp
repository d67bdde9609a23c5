// The Security object: its writes and reads, its records in the file, and
// the keys that stay in memory until the secure store took them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_engine_fixture.h"
#include "efs.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"

namespace {

namespace client = lwm2m_client_pending_test;
using namespace lwm2m_object_test;

// Searches the raw bytes, so a text is found wherever it lies in a record. The needle's
// terminating zero is not part of the search.
bool contains(const std::vector<uint8_t> &hay, const std::string &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const lwm2m_obj_call_t kServer{LWM2M_OBJ_ALL_INSTANCES, 3, 0, 1};

// Tests drive the object's own create, write, read and delete functions directly, without the
// engine's object operations. What the object hands to the client side, stored keys and purges,
// shows up in client::record().
class SecurityObject : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_object_t *o_ = nullptr;

    void make() {
        o_ = get_object_security();
        ASSERT_NE(o_, nullptr);
    }
    void TearDown() override {
        clean_security_object(o_);
        lwm2m_free(o_);
    }
    // The result is null for an id that is not in the list, so tests use it directly only on
    // instances they have created.
    security_instance_t *instance(uint16_t iid) {
        return reinterpret_cast<security_instance_t *>(LWM2M_LIST_FIND(o_->instanceList, iid));
    }
    // A no-security account of server ssid at the URI.
    void account(uint16_t iid, uint16_t ssid, const char *uri = "coap://127.0.0.1:5683") {
        // A URI, the mode and the server id are enough for an account without keys.
        Values v{text_value(0, uri), int_value(2, LWM2M_SECURITY_MODE_NONE), int_value(10, ssid)};
        ASSERT_EQ(prv_security_create(iid, int(v.size()), v.data(), o_), LWM2M_OBJ_CREATED);
    }
    uint8_t write(uint16_t iid, Values &v) { return prv_security_write(iid, int(v.size()), v.data(), o_, &kServer); }
    uint8_t read(uint16_t iid, uint16_t rid, int64_t *value) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        // A count of 1 with the id filled in asks for that single resource. A count of 0 with a
        // null array, as used further down, asks for the whole instance.
        int count = 1;
        const uint8_t rc = prv_security_read(iid, &count, &d, o_, &kServer);
        *value = -1;
        // The value is decoded whatever the read answered, so a caller has to look at the returned
        // code before trusting the value.
        lwm2m_data_decode_int(d, value);
        lwm2m_data_free(1, d);
        return rc;
    }
};

TEST_F(SecurityObject, WritesAndReadsFollowTheResourceTable) {
    run([&] {
        make();
        account(0, 101);
        // All rows write to instance 0 in order. The mode takes 3 but not 4, the server id must
        // fit 16 bits, and the hold-off may not be negative. Resource 12 is refused alone but
        // ignored beside resource 11, whose 20 is then stored.
        struct Case {
            std::vector<lwm2m_data_t> values;
            uint8_t answer;
        } cases[] = {
            {{int_value(2, 4)}, LWM2M_OBJ_BAD_REQUEST},
            {{int_value(2, 3)}, LWM2M_OBJ_CHANGED},
            {{int_value(12, 1)}, LWM2M_OBJ_NOT_FOUND},
            {{int_value(12, 1), int_value(11, 20)}, LWM2M_OBJ_CHANGED},
            {{int_value(10, 65536)}, LWM2M_OBJ_BAD_REQUEST},
            {{int_value(11, -1)}, LWM2M_OBJ_BAD_REQUEST},
            {{text_value(9, "+15550100")}, LWM2M_OBJ_CHANGED},
            {{int_value(30000, 1)}, LWM2M_OBJ_NOT_FOUND},   // not in carrier mode
            {{text_value(0, "")}, LWM2M_OBJ_INTERNAL_ERROR},
        };
        int n = 0;
        for (auto &c : cases) {
            // The table keeps plain vectors, so each row is copied into the Values that write()
            // takes.
            Values v;
            for (auto &d : c.values) v.push_back(d);
            EXPECT_EQ(write(0, v), c.answer) << "case " << n++;
        }
        int64_t value = 0;
        EXPECT_EQ(read(0, 2, &value), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(value, 3);
        // The row that wrote -1 came after the 20, so reading 20 shows that the refused write
        // changed nothing.
        EXPECT_EQ(read(0, 11, &value), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(value, 20);
        // The SMS number reads 0 while the file keeps it.
        EXPECT_EQ(read(0, 9, &value), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(value, 0);
        EXPECT_TRUE(contains(file_bytes(LWM2M_SECURITY_OBJ_FILE), "+15550100"));
        EXPECT_EQ(read(0, 12, &value), LWM2M_OBJ_NOT_FOUND);
        EXPECT_EQ(read(4, 0, &value), LWM2M_OBJ_NOT_FOUND);
        // The empty URI left none.
        EXPECT_EQ(instance(0)->uri, nullptr);
        // Although the write of the empty URI answered with an error, the previous URI is gone, so
        // the lookup by instance id has nothing to return.
        EXPECT_EQ(get_server_uri(o_, 0), nullptr);
        // The whole instance: resources 0 to 11.
        int count = 0;
        lwm2m_data_t *all = nullptr;
        // The read allocates an array for the twelve resources, and the caller frees it with the
        // count that came back.
        EXPECT_EQ(prv_security_read(0, &count, &all, o_, &kServer), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(count, 12);
        lwm2m_data_free(count, all);
    });
}

TEST_F(SecurityObject, RecordsSitAtTheirInstanceAndComeBack) {
    run([&] {
        make();
        account(0, 100, "coap://bootstrap");
        account(1, 101);
        // Skipping id 2 leaves a gap, which shows that a record's place depends on the instance id
        // and not on the order of creation.
        account(3, 103, "coaps://10.0.0.3:5684");
        std::vector<uint8_t> b = file_bytes(LWM2M_SECURITY_OBJ_FILE);
        ASSERT_EQ(b.size(), 4u * LWM2M_SECURITY_OBJ_RECORD);
        // Record 3 starts at 3 * 386 = 1158.
        const uint8_t *r3 = b.data() + 1158;
        EXPECT_STREQ(reinterpret_cast<const char *>(r3), "M2M_Pr_SObj_V12");
        EXPECT_STREQ(reinterpret_cast<const char *>(r3 + 144), "coaps://10.0.0.3:5684");
        // Ids are stored in two bytes, low byte first: the instance id at 272 and the server id at
        // 274.
        EXPECT_EQ(r3[272] | r3[273] << 8, 3);
        EXPECT_EQ(r3[274] | r3[275] << 8, 103);
        // Byte 285 is 1 for an instance in use. In the gap at slot 2 it is 0, which lets a load
        // pass over it.
        EXPECT_EQ(r3[285], 1);
        EXPECT_EQ(b[2 * LWM2M_SECURITY_OBJ_RECORD + 285], 0);   // slot 2 never written
        EXPECT_EQ(prv_security_delete(1, o_), LWM2M_OBJ_DELETED);
        EXPECT_EQ(prv_security_delete(1, o_), LWM2M_OBJ_NOT_FOUND);

        // A second object reads the same file while the first one is still alive, which gives the
        // view of a restart without ending the test.
        lwm2m_object_t *again = get_object_security();
        ASSERT_EQ(load_security_persistent_info(again), 0);
        std::vector<uint16_t> ids;
        for (lwm2m_list_t *i = again->instanceList; i != nullptr; i = i->next) ids.push_back(i->id);
        // Instance 1 was deleted and slot 2 was never used, so only 0 and 3 come back, each under
        // its old id.
        EXPECT_EQ(ids, (std::vector<uint16_t>{0, 3}));
        // The returned URI is a copy that belongs to the caller.
        char *uri = get_server_uri(again, 3);
        EXPECT_STREQ(uri, "coaps://10.0.0.3:5684");
        lwm2m_free(uri);
        clean_security_object(again);
        lwm2m_free(again);
        EXPECT_EQ(client::record().purges, 0);

        // A record not in use is skipped whatever its tag; one in use with
        // another tag empties the object and purges the client's files.
        b = file_bytes(LWM2M_SECURITY_OBJ_FILE);
        // The count 16 covers the 15 characters of the tag and its terminating zero.
        std::memcpy(b.data() + LWM2M_SECURITY_OBJ_RECORD, "M2M_Pr_SObj_V11", 16);   // instance 1, deleted
        ASSERT_TRUE(put_file(LWM2M_SECURITY_OBJ_FILE, b));
        again = get_object_security();
        EXPECT_EQ(load_security_persistent_info(again), 0);
        EXPECT_EQ(client::record().purges, 0);
        clean_security_object(again);
        std::memcpy(b.data() + 1158, "M2M_Pr_SObj_V11", 16);
        ASSERT_TRUE(put_file(LWM2M_SECURITY_OBJ_FILE, b));
        // Only instance 3 has the other tag, yet the intact instance 0 is dropped with it. The
        // object ends empty, and the purge is counted once.
        EXPECT_EQ(load_security_persistent_info(again), -1);
        EXPECT_EQ(again->instanceList, nullptr);
        EXPECT_EQ(client::record().purges, 1);
        lwm2m_free(again);
    });
}

TEST_F(SecurityObject, KeysStayInMemoryUntilTheStoreTookThem) {
    run([&] {
        make();
        const std::string identity = "device-identity-7", key = "KEYBYTES-0123456789";
        Values psk{text_value(0, "coaps://10.0.0.9:5684"), int_value(2, LWM2M_SECURITY_MODE_PSK), int_value(10, 109),
                   bytes_value(3, identity), bytes_value(5, key)};
        // Provisioned before the client has a context: nothing handed over.
        lwm2m_client_app()->context = nullptr;
        // Creation succeeds without a context. The object keeps identity and key itself, as the
        // next checks show, because nobody has taken them yet.
        ASSERT_EQ(prv_security_create(0, int(psk.size()), psk.data(), o_), LWM2M_OBJ_CREATED);
        lwm2m_client_app()->context = c_;
        EXPECT_TRUE(client::record().security_stores.empty());
        ASSERT_NE(instance(0)->secretKey, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(instance(0)->secretKey), instance(0)->secretKeyLen), key);
        // The store refuses: still held.
        client::record().security_store_result = -1;
        // The 0 here reports on the record, not on the keys: the refused hand-over does not make
        // the store fail. The attempt for server 109 is recorded, both secrets stay in memory and
        // storageState stays 0, so a later hand-over can still deliver them.
        EXPECT_EQ(store_security_persistent_info(instance(0), 1), 0);
        EXPECT_EQ(client::record().security_stores, (std::vector<uint16_t>{109}));
        EXPECT_NE(instance(0)->publicIdentity, nullptr);
        EXPECT_NE(instance(0)->secretKey, nullptr);
        EXPECT_EQ(instance(0)->storageState, 0);
        // It takes them: freed, stored as received from the network.
        client::record().security_store_result = 0;
        // The hand-over can also be called by itself. The secrets are freed only once the store
        // has answered 0, since until then this instance holds the copy to deliver.
        EXPECT_EQ(lwm2m_security_hand_over(instance(0)), 0);
        EXPECT_EQ(instance(0)->publicIdentity, nullptr);
        EXPECT_EQ(instance(0)->secretKey, nullptr);
        EXPECT_EQ(instance(0)->secretKeyLen, 0);
        EXPECT_EQ(instance(0)->storageState, 2);
        // The record is written again so that the file also carries the new storage state, which
        // the check of byte 384 reads.
        EXPECT_EQ(store_security_persistent_info(instance(0), 1), 0);
        const std::vector<uint8_t> b = file_bytes(LWM2M_SECURITY_OBJ_FILE);
        // Neither secret may reach the file at any point, including the earlier stores made while
        // both were still in memory.
        EXPECT_FALSE(contains(b, key));
        EXPECT_FALSE(contains(b, identity));
        EXPECT_EQ(b[384], 2);
        // A no-security account hands nothing over.
        Values none{int_value(2, LWM2M_SECURITY_MODE_NONE), bytes_value(5, key)};
        // Cleared because the attempts for server 109 are still listed; anything found afterwards
        // must come from the account made next.
        client::record().security_stores.clear();
        account(1, 110);
        // A key written to an account in no-security mode is accepted, but it goes neither to the
        // secure store nor into the file.
        EXPECT_EQ(write(1, none), LWM2M_OBJ_CHANGED);
        EXPECT_TRUE(client::record().security_stores.empty());
        EXPECT_FALSE(contains(file_bytes(LWM2M_SECURITY_OBJ_FILE), key));
    });
}

TEST_F(SecurityObject, CarrierEntriesAndTheServersHoldOff) {
    run([&] {
        // Carrier entries exist only in this mode; the resource table test gets "not found" for
        // the same resource without it. The setting is made before the object is created.
        lwm2m_client_app()->cfg_info.carrier_type = 1;
        make();
        account(0, 101);
        lwm2m_data_t *children = lwm2m_data_new(2);
        children[0].id = 0;
        lwm2m_data_encode_int(5, &children[0]);
        children[1].id = 1;
        lwm2m_data_encode_int(7, &children[1]);
        lwm2m_data_t custom{};
        custom.id = LWM2M_OBJ_CUSTOM_RESOURCE;
        // Both entries travel in one value: 0 holds 5 and 1 holds 7. The children have to outlive
        // the write and are freed at the end of the test.
        lwm2m_data_encode_instances(children, 2, &custom);
        EXPECT_EQ(prv_security_write(0, 1, &custom, o_, &kServer), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(get_serverobj_isbootstrapped(o_, 0), 1);
        // An eleventh entry is refused and the entries stay as they were.
        const lwm2m_obj_call_t entry{uint16_t(20), 3, 0, 1};
        // Ids 2 to 9 add eight entries, one per call, to the two already there. That makes ten,
        // the most an instance keeps.
        for (uint16_t riid = 2; riid < 10; riid++) {
            const lwm2m_obj_call_t one{riid, 3, 0, 1};
            lwm2m_data_t v = int_value(LWM2M_OBJ_CUSTOM_RESOURCE, riid);
            EXPECT_EQ(prv_security_write(0, 1, &v, o_, &one), LWM2M_OBJ_CHANGED);
        }
        lwm2m_data_t v = int_value(LWM2M_OBJ_CUSTOM_RESOURCE, 1);
        // The refused entry has the new id 20, so it would have to be added and could not replace
        // an existing one.
        EXPECT_EQ(prv_security_write(0, 1, &v, o_, &entry), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(instance(0)->custom.count, 10);

        // The engine's refresh gives the Server object the hold-off.
        Values hold{int_value(11, 300 + 25)};
        // 325 is accepted here, but the Server object later reports only its low byte: 325 - 256 =
        // 69.
        EXPECT_EQ(write(0, hold), LWM2M_OBJ_CHANGED);
        lwm2m_object_t *server = get_object_server();
        const lwm2m_obj_call_t create{LWM2M_OBJ_ALL_INSTANCES, 0, 1, 1};
        lwm2m_data_t ssid = int_value(0, 101);
        // The server account uses id 101, the same as the security account; the refresh needs this
        // match to pass the hold-off from one object to the other.
        ASSERT_EQ(prv_server_create(0, 1, &ssid, server, &create), LWM2M_OBJ_CREATED);
        update_isRegistered_for_server(server, 101, 1);
        // Both objects have to be in the context's list, because the refresh is given nothing but
        // the context.
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, o_));
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, server));
        lwm2m_update_security_credentials(c_);
        EXPECT_EQ(get_serverobj_hold_off_time(server, 101), uint32_t((300 + 25) & 0xFF));
        // The context lets go of both objects before the Server object is freed here and the
        // Security object in TearDown().
        c_->object_list = nullptr;
        clean_server_object(server);
        lwm2m_free(server);
        lwm2m_data_free(2, children);
        // The client's settings outlive this fixture, so carrier mode is switched off again for
        // tests that expect resource 30000 to be unknown.
        lwm2m_client_app()->cfg_info.carrier_type = 0;
    });
}

}  // namespace
