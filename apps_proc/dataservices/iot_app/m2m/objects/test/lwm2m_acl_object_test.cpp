// The Access Control object written, read and deleted as a server's
// requests reach it through the engine's object operations, and its
// records in the file across a restart.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_acl_object.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_objects.h"

namespace {

using namespace lwm2m_object_test;
using Entries = std::map<uint16_t, uint16_t>;

// The flags tell the engine which fields of a lwm2m_uri_t count; with kInstanceUri the resource
// fields are filled with 0 but not addressed.
constexpr uint32_t kInstanceUri = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE;
constexpr uint32_t kResourceUri = kInstanceUri | LWM2M_URI_HAS_RESOURCE;

// The fixture owns the object for the whole test. make() lends it to the context, finish() takes
// it back inside run(), and TearDown() frees it afterwards, so a test that hands the object to the
// context or its cache has to end with finish().
class AclObject : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_object_t *o_ = nullptr;

    // Instance 0 guards /3/0 for owner 101 with entries {0: 1, 102: 3};
    // servers 101 and 102 registered, 101 asking.
    void make() {
        o_ = get_object_acl();
        ASSERT_NE(o_, nullptr);
        c_->object_list = o_;
        c_->state = STATE_READY;
        lwm2m_test::add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        lwm2m_test::add_server_to(&c_->server_list, 102, STATE_REGISTERED);
        // Creation gives the instance a single entry with rights 1. The line after the check turns
        // that entry into the one for server 0 by editing it in place, which changes memory only;
        // the restart test reads {0: 1} back because a later store carries it into the file.
        lwm2m_acl_instance_t *i = acl_create_obj_inst_with_access_right(o_, 0, 3, 0, 101, 1, 1);
        ASSERT_NE(i, nullptr);
        i->entries->short_server_id = 0;
        // Adds 102 as a bootstrap write would.
        c_->state = STATE_BOOTSTRAPPING;
        ASSERT_EQ(write_text(0, 2, "3", LWM2M_WRITE_PARTIAL_UPDATE, 102), LWM2M_OBJ_CHANGED);
        c_->state = STATE_READY;
        // The context keeps its own pointers into the access control instances, so it has to be
        // refreshed after instances are added directly and before a server's request is checked
        // against them.
        acl_refresh_context_cache(c_, o_);
        // Requests are judged as coming from this server. Tests set it to 102 to ask as a
        // registered server that is not the owner.
        c_->active_server_id = 101;
    }
    // The context forgets the object before it closes.
    void finish() {
        // The instances are freed later in TearDown(), so both routes from the context to them,
        // the object list and the cached access control pointers, are cut here.
        c_->object_list = nullptr;
        acl_refresh_context_cache(c_, nullptr);
    }
    void TearDown() override {
        // Instances and their entries go first, while the object that leads to them still exists.
        // The check covers a test that stopped before it had an object.
        if (o_ != nullptr) clean_acl_ctrl_object(o_);
        lwm2m_free(o_);
    }

    uint8_t write_text(uint16_t iid, uint16_t rid, const std::string &text, uint8_t kind, int riid = -1) {
        // A negative riid addresses the whole resource: the flag stays off and the 0 in the last
        // field is not used. With riid 102, write_text(0, 2, "3", ...) goes to /2/0/2/102, where
        // the resource instance id is the server the rights are for.
        lwm2m_uri_t uri{riid >= 0 ? kResourceUri | LWM2M_URI_HAS_RES_INSTANCE : kResourceUri, 2, iid, rid,
                        uint16_t(riid >= 0 ? riid : 0)};
        return uint8_t(object_write(c_, &uri, LWM2M_CONTENT_TEXT, reinterpret_cast<const uint8_t *>(text.data()),
                                    text.size(), kind));
    }
    // /2/iid/2 written with one TLV resource instance {server: rights}.
    uint8_t write_acl(uint16_t iid, uint8_t server, uint8_t rights, uint8_t kind) {
        // Server and rights take one byte each here, which is why the parameters are uint8_t and
        // the ids used stay below 256. The outer length 3 spans the inner header byte, the server
        // and the rights.
        const uint8_t tlv[] = {0x88, 0x02, 0x03, 0x41, server, rights};
        lwm2m_uri_t uri{kResourceUri, 2, iid, 2, 0};
        return uint8_t(object_write(c_, &uri, LWM2M_CONTENT_TLV, tlv, sizeof tlv, kind));
    }
    Entries entries(uint16_t iid) {
        Entries e;
        // A missing instance and one without entries both come out as an empty map, so an empty
        // result alone does not prove that the instance exists.
        auto *i = reinterpret_cast<lwm2m_acl_instance_t *>(LWM2M_LIST_FIND(o_->instanceList, iid));
        for (const lwm2m_acl_entry_t *x = i != nullptr ? i->entries : nullptr; x != nullptr; x = x->next)
            e[x->short_server_id] = x->rights;
        return e;
    }
};

TEST_F(AclObject, ObjectAndInstanceIdsAreWrittenOnlyDuringBootstrapAndTheOwnerOnlyInRange) {
    run([&] {
        make();
        struct Case {
            uint8_t state;
            uint16_t rid;
            const char *value;
            uint8_t code;
        };
        // Each refused value sits next to a rule. 65536 does not fit 16 bits and must be refused
        // rather than wrap to 0. 65535 is refused as owner from a server but taken during
        // bootstrap, and is also taken as object instance id, though not as object id.
        const Case cases[] = {
            {STATE_READY, 0, "5", LWM2M_OBJ_NOT_ALLOWED},
            {STATE_READY, 1, "5", LWM2M_OBJ_NOT_ALLOWED},
            {STATE_READY, 3, "65535", LWM2M_OBJ_BAD_REQUEST},
            {STATE_READY, 3, "65536", LWM2M_OBJ_BAD_REQUEST},
            {STATE_READY, 3, "101", LWM2M_OBJ_CHANGED},
            {STATE_READY, 4, "1", LWM2M_OBJ_NOT_FOUND},
            {STATE_BOOTSTRAPPING, 0, "0", LWM2M_OBJ_BAD_REQUEST},
            {STATE_BOOTSTRAPPING, 0, "65535", LWM2M_OBJ_BAD_REQUEST},
            {STATE_BOOTSTRAPPING, 0, "3", LWM2M_OBJ_CHANGED},
            {STATE_BOOTSTRAPPING, 1, "65535", LWM2M_OBJ_CHANGED},
            {STATE_BOOTSTRAPPING, 3, "65535", LWM2M_OBJ_CHANGED},
        };
        // The rows run in order on one instance and nothing is reset between them, so the last row
        // leaves 65535 as the owner for the check that follows.
        for (const Case &k : cases) {
            c_->state = k.state;
            EXPECT_EQ(write_text(0, k.rid, k.value, LWM2M_WRITE_REPLACE), k.code)
                << "state " << int(k.state) << " /2/0/" << k.rid << " = " << k.value;
        }
        // After registration a server may not write an instance it does
        // not own.
        c_->state = STATE_READY;
        // Server 102 is registered but the owner is now 65535, so even a value in range is
        // refused. 129 is CoAP 4.01: 4 * 32 + 1.
        c_->active_server_id = 102;
        EXPECT_EQ(write_text(0, 3, "102", LWM2M_WRITE_REPLACE), 129);
        finish();
    });
}

TEST_F(AclObject, AclIsReplacedByPutAndMergedByPostAndABadValueChangesNothing) {
    run([&] {
        make();
        EXPECT_EQ(entries(0), (Entries{{0, 1}, {102, 3}}));
        // A replace drops the entries that are not in the payload: both 0 and 102 disappear and
        // only 101 is left.
        EXPECT_EQ(write_acl(0, 101, 15, LWM2M_WRITE_REPLACE), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(entries(0), (Entries{{101, 15}}));
        // The first partial update adds 102 beside 101; the second finds 101 already there and
        // changes its rights from 15 to 1 instead of adding a duplicate.
        EXPECT_EQ(write_acl(0, 102, 7, LWM2M_WRITE_PARTIAL_UPDATE), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(write_acl(0, 101, 1, LWM2M_WRITE_PARTIAL_UPDATE), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(entries(0), (Entries{{101, 1}, {102, 7}}));
        // Rights have to fit 0 to 255. The refused 256 leaves 101 at 1, and 255 is the largest
        // value taken.
        EXPECT_EQ(write_text(0, 2, "256", LWM2M_WRITE_PARTIAL_UPDATE, 101), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(write_text(0, 2, "-1", LWM2M_WRITE_PARTIAL_UPDATE, 103), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(write_text(0, 2, "255", LWM2M_WRITE_PARTIAL_UPDATE, 103), LWM2M_OBJ_CHANGED);
        // Rights of 0 do not remove an entry: server 0 is kept with 0. This is the fourth entry
        // and fills the instance.
        EXPECT_EQ(write_text(0, 2, "0", LWM2M_WRITE_PARTIAL_UPDATE, 0), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(entries(0), (Entries{{0, 0}, {101, 1}, {102, 7}, {103, 255}}));
        // A fifth entry would not fit the record: refused, nothing changes.
        const std::vector<uint8_t> before = file_bytes(LWM2M_ACL_OBJ_FILE);
        // The limit is tried through both the TLV and the text form, then memory and file are
        // compared with their earlier contents, since a refusal must leave both alone.
        EXPECT_EQ(write_acl(0, 104, 1, LWM2M_WRITE_PARTIAL_UPDATE), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(write_text(0, 2, "1", LWM2M_WRITE_PARTIAL_UPDATE, 104), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(entries(0), (Entries{{0, 0}, {101, 1}, {102, 7}, {103, 255}}));
        EXPECT_EQ(file_bytes(LWM2M_ACL_OBJ_FILE), before);
        // Read back as a server: one entry's rights, as text.
        lwm2m_uri_t uri{kResourceUri | LWM2M_URI_HAS_RES_INSTANCE, 2, 0, 2, 103};
        uint16_t format = LWM2M_CONTENT_TEXT;
        // The read allocates the buffer and the caller frees it. The text is compared by length
        // because no terminating zero is assumed.
        uint8_t *buffer = nullptr;
        size_t length = 0;
        EXPECT_EQ(object_read(c_, &uri, &format, &buffer, &length, nullptr, nullptr, nullptr), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), "255");
        lwm2m_free(buffer);
        finish();
    });
}

TEST_F(AclObject, ADeletedInstanceStaysInItsSlotAsDeletedAndDoesNotComeBack) {
    run([&] {
        make();
        // Id 3 leaves slots 1 and 2 unused, so the file has to stretch to four records although
        // only two instances were made.
        ASSERT_NE(acl_create_obj_inst_with_access_right(o_, 3, 4, 0, 101, 1, 15), nullptr);
        acl_refresh_context_cache(c_, o_);
        lwm2m_uri_t uri{kInstanceUri, 2, 3, 0, 0};
        c_->active_server_id = 102;
        EXPECT_EQ(object_delete(c_, &uri), 129);   // not its owner
        c_->active_server_id = 101;
        EXPECT_EQ(object_delete(c_, &uri), LWM2M_OBJ_DELETED);
        // The record is still in the file, yet a second delete finds no instance.
        EXPECT_EQ(object_delete(c_, &uri), LWM2M_OBJ_NOT_FOUND);
        const std::vector<uint8_t> file = file_bytes(LWM2M_ACL_OBJ_FILE);
        ASSERT_EQ(file.size(), 4u * LWM2M_ACL_OBJ_RECORD);
        // A record's place follows from its instance id: 3 * 34 = 102 is where the last record
        // starts.
        const std::vector<uint8_t> record(file.begin() + 102, file.end());
        // Deleting keeps the id 3, the guarded object 4, the owner 101 and the entry with rights
        // 15. Byte 8 is 0, where the misplaced record in the damaged file test holds 1.
        const std::vector<uint8_t> expected{3, 0, 4, 0, 0, 0, 101, 0, 0, 0, 1, 0, 101, 0, 15, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(record, expected);
        // The next start: instance 0 as it was, no instance 3.
        clean_acl_ctrl_object(o_);
        ASSERT_EQ(load_ac_persistent_info(o_), 0);
        EXPECT_EQ(LWM2M_LIST_COUNT(o_->instanceList), 1);
        EXPECT_EQ(entries(0), (Entries{{0, 1}, {102, 3}}));
        finish();
    });
}

TEST_F(AclObject, AnObjectLevelInstanceIsNeverTheFirstInstanceEntryPoint) {
    run([&] {
        o_ = get_object_acl();
        // Instance 0 names 0xFFFF instead of a real instance of object 9, while instance 1 guards
        // /9/0. The cached list starts at 0 but the first-instance pointer has to skip to 1.
        ASSERT_NE(acl_create_obj_inst_with_access_right(o_, 0, 9, 0xFFFF, 0xFFFF, 0, 0), nullptr);
        ASSERT_NE(acl_create_obj_inst_with_access_right(o_, 1, 9, 0, 101, 1, 15), nullptr);
        acl_refresh_context_cache(c_, o_);
        EXPECT_EQ(c_->acl_instance_list->id, 0);
        ASSERT_NE(c_->acl_first_instance, nullptr);
        EXPECT_EQ(c_->acl_first_instance->id, 1);
        lwm2m_list_t *gone = nullptr;
        // The list macro only unlinks the node, so its entries and then the node itself are freed
        // by hand.
        o_->instanceList = LWM2M_LIST_REMOVE(o_->instanceList, 1, &gone);
        lwm2m_free(reinterpret_cast<lwm2m_acl_instance_t *>(gone)->entries);
        lwm2m_free(gone);
        // Until this refresh the cached first-instance pointer still refers to the freed node.
        // Only the object-level instance is left, so the pointer becomes null rather than falling
        // back to it.
        acl_refresh_context_cache(c_, o_);
        EXPECT_EQ(c_->acl_first_instance, nullptr);
        // Not every set bit is counted: all eight bits give 4, and create together with read gives
        // 1.
        EXPECT_EQ(acl_count_access_bits(0xFF), 4);
        EXPECT_EQ(acl_count_access_bits(LWM2M_ACL_CREATE | LWM2M_ACL_READ), 1);
        finish();
    });
}

TEST_F(AclObject, ADamagedFileLoadsNothing) {
    run([&] {
        o_ = get_object_acl();
        // 40 bytes are one record of 34 and 6 more. The length alone must not let the first record
        // through.
        ASSERT_TRUE(put_file(LWM2M_ACL_OBJ_FILE, std::vector<uint8_t>(40, 1)));   // a record and a short tail
        EXPECT_EQ(load_ac_persistent_info(o_), -1);
        EXPECT_EQ(o_->instanceList, nullptr);
        // This file has the right length for one record, but its id 5 does not match slot 0. The
        // load fails and leaves the list empty. The context never saw the object in this test, so
        // finish() is not needed.
        std::vector<uint8_t> misplaced(34, 0);
        misplaced[0] = 5;   // instance 5 in slot 0
        misplaced[8] = 1;
        ASSERT_TRUE(put_file(LWM2M_ACL_OBJ_FILE, misplaced));
        EXPECT_EQ(load_ac_persistent_info(o_), -1);
        EXPECT_EQ(o_->instanceList, nullptr);
    });
}

}  // namespace
