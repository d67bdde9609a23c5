// The Server object against the engine's server records and its file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_engine_fixture.h"
#include "efs.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_client_app.h"
#include "lwm2m_connection.h"
#include "lwm2m_objects.h"
#include "lwm2m_server_object.h"

namespace {

using namespace lwm2m_object_test;

// The two calls differ only in the third field. With 0 in it, a lone write of resource 0 is
// answered NOT_ALLOWED, and among other values it is skipped. With 1 the tests create the
// instances and have their values for resource 0 checked.
const lwm2m_obj_call_t kServer{LWM2M_OBJ_ALL_INSTANCES, 3, 0, 1};
const lwm2m_obj_call_t kBootstrap{LWM2M_OBJ_ALL_INSTANCES, 3, 1, 1};

// Puts four bytes together with the lowest first, so 2C 01 00 00 gives 300. Indexing is unchecked,
// so at + 3 must lie inside b.
uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

class ServerObject : public lwm2m_test::EngineInVirtualTime {
protected:
    // Null until make() runs. The fixture owns it, so a test that links it into the context must
    // unlink it before TearDown frees it.
    lwm2m_object_t *o_ = nullptr;

    // Instances 1 (server 101, version 1.0) and 2 (server 102, 1.1), both
    // with lifetime 300 and binding "U"; engine records as asked.
    void make(bool engine_records = true) {
        o_ = get_object_server();
        ASSERT_NE(o_, nullptr);
        c_->state = STATE_READY;
        for (uint16_t i : {1, 2}) {
            // Server ids come out as 101 and 102. The buffer behind "U" belongs to v and goes at
            // the end of each pass.
            Values v{int_value(0, 100 + i), int_value(1, 300), bool_value(6, false), text_value(7, "U")};
            ASSERT_EQ(prv_server_create(i, int(v.size()), v.data(), o_, &kBootstrap), LWM2M_OBJ_CREATED);
            if (!engine_records) continue;
            lwm2m_server_t *s = lwm2m_test::add_server_to(&c_->server_list, 100 + i, STATE_REGISTERED);
            // The version decides which answers WritesFollowTheServersVersion expects for resource
            // 10.
            s->version = i == 1 ? 1.0f : 1.1f;
            // Equal to the instance's own lifetime, so a later write of 300 counts as no change.
            s->lifetime = 300;
            s->binding = 1;
        }
        *lwm2m_server_pending() = {};
        // Events and signals are cleared last, so that a test counts only what its own requests
        // cause.
        m2m_core_pending_test::client_events().clear();
        lwm2m_client_pending_test::record().signals = 0;
    }
    // The object in the context and the data calls of its servers as they
    // were made (no APN link, this radio), so that the Registration Update
    // Trigger finds their profiles unchanged. Undone by forget_calls().
    void made_calls() {
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, o_));
        for (uint16_t id : {101, 102}) {
            auto *r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
            r->short_server_id = id;
            r->ip_family = 2;
            r->transport_family = 2;
            r->apn_link = LWM2M_APN_LINK_NONE;
            r->service_type = uint8_t(lwm2m_radio_service_type());
            c_->carrier_apn_cfg_list =
                reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(c_->carrier_apn_cfg_list, r));
        }
    }
    // The call records are freed, but the object is only unlinked, because o_ stays with the
    // fixture until TearDown.
    void forget_calls() {
        lwm2m_carrier_apn_free(&c_->carrier_apn_cfg_list);
        c_->object_list = nullptr;
    }
    void TearDown() override {
        // The instances go first, while the object that holds their list still exists.
        if (o_ != nullptr) clean_server_object(o_);
        lwm2m_free(o_);
    }
    uint8_t write(uint16_t iid, Values &v, const lwm2m_obj_call_t &call = kServer) {
        return prv_server_write(iid, int(v.size()), v.data(), o_, &call);
    }
    // Asks for a single resource by setting its id and a count of 1. The result is -1 when the
    // read is not answered with CONTENT, which is how a test sees that a resource cannot be read.
    int64_t read_int(uint16_t iid, uint16_t rid) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        const lwm2m_obj_call_t call = kServer;
        int64_t v = -1;
        if (prv_server_read(iid, &count, &d, o_, &call) == LWM2M_OBJ_CONTENT) {
            uint32_t link = 0;
            // An object link is widened from 32 unsigned bits, so 0xFFFFFFFF comes back as
            // 4294967295 and cannot be mistaken for the -1 of a failed read.
            if (d->type == LWM2M_TYPE_OBJECT_LINK && lwm2m_data_decode_objlink(d, &link) == 1) {
                v = link;
            } else {
                lwm2m_data_decode_int(d, &v);
            }
        }
        lwm2m_data_free(1, d);
        return v;
    }
};

// Writes three lifetimes to instance 2, which starts at 300. Zero is refused and 300 changes
// nothing, and neither leaves a trace. Only 120 sets both pending bits, queues one event and wakes
// the client thread.
TEST_F(ServerObject, LifetimeWritesHandRegistrationAnUpdateOnlyWhenTheyChangeIt) {
    run([&] {
        make();
        struct Case {
            int64_t lifetime;
            uint8_t answer;
            uint8_t bits;
            size_t events;
            uint32_t signals;
        } cases[] = {
            {0, LWM2M_OBJ_BAD_REQUEST, 0, 0, 0},
            {300, LWM2M_OBJ_CHANGED, 0, 0, 0},
            {120, LWM2M_OBJ_CHANGED, LWM2M_SERVER_PENDING_LIFETIME | LWM2M_SERVER_PENDING_UPDATE, 1,
             LWM2M_CLIENT_SIG_WAKEUP},
        };
        // Pending work, events and signals are reset on each pass, otherwise the expected counts
        // would mix the cases.
        for (const Case &c : cases) {
            *lwm2m_server_pending() = {};
            m2m_core_pending_test::client_events().clear();
            lwm2m_client_pending_test::record().signals = 0;
            Values v{int_value(1, c.lifetime)};
            EXPECT_EQ(write(2, v), c.answer) << c.lifetime;
            EXPECT_EQ(lwm2m_server_pending()->bits, c.bits) << c.lifetime;
            EXPECT_EQ(m2m_core_pending_test::client_events().size(), c.events) << c.lifetime;
            if (c.events > 0) {
                EXPECT_EQ(m2m_core_pending_test::client_events()[0], LWM2M_CLIENT_EVENT_LIFETIME_UPDATED);
            }
            EXPECT_EQ(lwm2m_client_pending_test::record().signals, c.signals) << c.lifetime;
        }
        // The last case's pending work is still there, and it names the server by its short id,
        // 102, not by instance 2.
        EXPECT_EQ(lwm2m_server_pending()->short_server_id, 102);
        // The engine's record already has the new lifetime after the write alone, without a call
        // to object_UpdateServerList.
        EXPECT_EQ(reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c_->server_list, 102))->lifetime, 120u);
        EXPECT_EQ(read_int(2, 1), 120);
        // Records at instance id x 100, the lifetime at offset 8.
        const std::vector<uint8_t> b = file_bytes(LWM2M_SERVER_OBJ_FILE);
        // The highest instance id is 2, so the file ends at (2 + 1) x 100 = 300 bytes, and the
        // unused id 0 still takes up the first 100.
        ASSERT_EQ(b.size(), 300u);
        EXPECT_EQ(le32(b, 100 + 8), 300u);
        EXPECT_EQ(le32(b, 200 + 8), 120u);
        EXPECT_EQ(b[200 + 29], 1);
        // The short server id takes two bytes, low byte first, at 200 + 26 = 226.
        EXPECT_EQ(b[200 + 26] | b[200 + 27] << 8, 102);
    });
}

// The rows run in order on the same two instances, and the reads after the loop depend on what
// they stored. A resource the server may not write is an error when it comes alone, but is skipped
// when other values come with it: resource 10 alone gives NOT_FOUND on instance 1, while together
// with resource 2 the answer is CHANGED.
TEST_F(ServerObject, WritesFollowTheServersVersion) {
    run([&] {
        make();
        struct Case {
            uint16_t instance;
            std::vector<lwm2m_data_t> values;
            const lwm2m_obj_call_t *call;
            uint8_t answer;
        } cases[] = {
            {2, {text_value(7, "UQ")}, &kServer, LWM2M_OBJ_BAD_REQUEST},
            {1, {text_value(7, "UN")}, &kServer, LWM2M_OBJ_BAD_REQUEST},
            {1, {text_value(7, "U")}, &kServer, LWM2M_OBJ_CHANGED},
            {2, {text_value(7, "U")}, &kServer, LWM2M_OBJ_CHANGED},
            {1, {text_value(7, "")}, &kServer, LWM2M_OBJ_BAD_REQUEST},
            {1, {link_value(10, 0xFFFFFFFF)}, &kServer, LWM2M_OBJ_NOT_FOUND},
            {1, {int_value(2, 5), link_value(10, 0xFFFFFFFF)}, &kServer, LWM2M_OBJ_CHANGED},
            {2, {link_value(10, 0)}, &kServer, LWM2M_OBJ_BAD_REQUEST},
            {2, {link_value(10, 11u << 16 | 3)}, &kServer, LWM2M_OBJ_BAD_REQUEST},
            {1, {int_value(0, 0)}, &kBootstrap, LWM2M_OBJ_BAD_REQUEST},
            {1, {int_value(0, 65535)}, &kBootstrap, LWM2M_OBJ_BAD_REQUEST},
            {1, {int_value(0, 5)}, &kServer, LWM2M_OBJ_NOT_ALLOWED},
            {1, {int_value(4, 1)}, &kServer, LWM2M_OBJ_NOT_ALLOWED},
            {1, {int_value(99, 1)}, &kServer, LWM2M_OBJ_NOT_FOUND},
            {1, {int_value(0, 5), int_value(3, 77), int_value(99, 1)}, &kServer, LWM2M_OBJ_CHANGED},
            {3, {int_value(3, 1)}, &kServer, LWM2M_OBJ_NOT_FOUND},
        };
        int n = 0;
        for (auto &c : cases) {
            Values v;
            // The copy is shallow: v shares the text buffers with the case's records and frees
            // them when it goes. The plain vectors in the table free nothing, so each row can be
            // used only once.
            for (auto &d : c.values) v.push_back(d);
            EXPECT_EQ(prv_server_write(c.instance, int(v.size()), v.data(), o_, c.call), c.answer) << "case " << n;
            n++;
        }
        EXPECT_EQ(read_int(1, 0), 101);   // the server's own write of 0 among others was skipped
        // Stored although the values on either side of it in the same request, resources 0 and 99,
        // were skipped.
        EXPECT_EQ(read_int(1, 3), 77);
        EXPECT_EQ(read_int(1, 2), 5);
        EXPECT_EQ(read_int(1, 10), -1);   // not readable for a 1.0 server
        // A failed value leaves the instance as it was.
        Values mixed{int_value(2, 9), int_value(1, 0)};
        // The valid 9 comes before the refused lifetime 0, so reading 5 afterwards shows that
        // nothing is stored until the whole request has passed.
        EXPECT_EQ(write(1, mixed), LWM2M_OBJ_BAD_REQUEST);
        EXPECT_EQ(read_int(1, 2), 5);
    });
}

// With no engine record, link 0 is accepted, while the server with a 1.1 record has it refused. It
// is kept as 0xFFFFFFFF both in the instance and in the file.
TEST_F(ServerObject, WithoutAnEngineRecordANullApnLinkIsKeptAsNone) {
    run([&] {
        make(false);
        Values v{link_value(10, 0)};
        EXPECT_EQ(write(1, v), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(read_int(1, 10), int64_t(0xFFFFFFFF));
        const std::vector<uint8_t> b = file_bytes(LWM2M_SERVER_OBJ_FILE);
        // Instance 1 starts at byte 100 and its link lies at offset 32, so the four bytes begin at
        // 132.
        EXPECT_EQ(le32(b, 100 + 32), 0xFFFFFFFFu);
        // Executes need the engine's record.
        EXPECT_EQ(prv_server_execute(1, 8, nullptr, 0, o_), LWM2M_OBJ_INTERNAL_ERROR);
    });
}

TEST_F(ServerObject, RegistrationUpdateTriggerAndDisable) {
    run([&] {
        make();
        auto *s1 = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c_->server_list, 101));
        // Server 101 is put in the middle of registering while 102 stays registered. The first row
        // expects the trigger on 101 to be refused with nothing pending.
        s1->status = STATE_REG_PENDING;
        made_calls();
        // These arguments have no terminating zero, so their length must be passed along with
        // them.
        const uint8_t uq[] = {'U', 'Q'}, q[] = {'Q'}, x[] = {'x'};
        struct Case {
            uint16_t instance, resource;
            const uint8_t *arg;
            int length;
            uint8_t answer, bits;
        } cases[] = {
            {1, 8, nullptr, 0, LWM2M_OBJ_BAD_REQUEST, 0},
            {2, 8, uq, 2, LWM2M_OBJ_BAD_REQUEST, 0},
            {2, 8, x, 1, LWM2M_OBJ_BAD_REQUEST, 0},
            {2, 8, q, 1, LWM2M_OBJ_CHANGED, LWM2M_SERVER_PENDING_UPDATE},
            {2, 1, nullptr, 0, LWM2M_OBJ_NOT_ALLOWED, 0},
            {2, 9, nullptr, 0, LWM2M_OBJ_NOT_FOUND, 0},
            {2, 4, nullptr, 0, LWM2M_OBJ_CHANGED, LWM2M_SERVER_PENDING_DISABLE},
            {7, 8, nullptr, 0, LWM2M_OBJ_NOT_FOUND, 0},
        };
        // Resource 8 on instance 2 takes "Q" but refuses "UQ" and "x". Resource 4 leaves the
        // disable bit instead of the update bit, and every refused execute must leave no bits at
        // all.
        for (const Case &c : cases) {
            *lwm2m_server_pending() = {};
            EXPECT_EQ(prv_server_execute(c.instance, c.resource, c.arg, c.length, o_), c.answer) << c.resource;
            EXPECT_EQ(lwm2m_server_pending()->bits, c.bits);
        }
        // Must come before TearDown, which would otherwise free an object the context still points
        // to.
        forget_calls();
    });
}

// The engine refreshes the record of the server a request changed: the
// Server object's values and the pending work move into it, and the client
// thread wakes for that work.
TEST_F(ServerObject, TheChangedServersRecordTakesItsValuesAndPendingWork) {
    run([&] {
        make();
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, o_));
        auto *s1 = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c_->server_list, 101));
        auto *s2 = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c_->server_list, 102));
        s2->status = STATE_REGISTERED;
        // Only the lifetime, going from 300 to 120, leaves pending bits. Resources 5 and 6 change
        // too but add none.
        Values v{int_value(1, 120), int_value(5, 86400), bool_value(6, true)};
        ASSERT_EQ(write(2, v), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(lwm2m_server_pending()->bits, LWM2M_SERVER_PENDING_LIFETIME | LWM2M_SERVER_PENDING_UPDATE);
        // What the record lost comes back from the object.
        s2->disableTimeout = 7;
        // The record now holds 7 and 0 where the object has 86400 and true, so the refresh has to
        // bring both back.
        s2->notificationStoring = 0;
        lwm2m_client_pending_test::record().signals = 0;
        EXPECT_EQ(object_UpdateServerList(c_, 102), 0);
        EXPECT_EQ(s2->updateFlags, LWM2M_SERVER_PENDING_LIFETIME | LWM2M_SERVER_PENDING_UPDATE);
        EXPECT_EQ(s2->lifetime, 120u);
        EXPECT_EQ(s2->disableTimeout, 86400u);
        EXPECT_EQ(s2->notificationStoring, 1);
        // Server 101 has a record too, but the pending id was 102, so its flags stay empty.
        EXPECT_EQ(s1->updateFlags, 0);
        EXPECT_EQ(lwm2m_server_pending()->bits, 0);
        EXPECT_EQ(lwm2m_server_pending()->short_server_id, 0);
        EXPECT_EQ(lwm2m_client_pending_test::record().signals,
                  LWM2M_CLIENT_SIG_WAKEUP | LWM2M_CLIENT_SIG_OBSERVE_CHANGE);

        // The Registration Update Trigger asks a plain Update while the
        // server's call is as it was made; without its call's record the
        // call and the connection are made again first.
        c_->object_list = nullptr;
        // The object list was emptied just before because made_calls() links o_ again, and the
        // same object must not be in the list twice.
        made_calls();
        s2->updateFlags = 0;
        ASSERT_EQ(prv_server_execute(2, 8, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(object_UpdateServerList(c_, 102), 0);
        EXPECT_EQ(s2->updateFlags, LWM2M_SERVER_PENDING_UPDATE);
        // Only the call records go and the object stays linked, so the same execute now ends in
        // the APN bit instead of the update bit.
        lwm2m_carrier_apn_free(&c_->carrier_apn_cfg_list);
        s2->updateFlags = 0;
        ASSERT_EQ(prv_server_execute(2, 8, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(object_UpdateServerList(c_, 102), 0);
        EXPECT_EQ(s2->updateFlags, LWM2M_SERVER_PENDING_APN);

        // No record: refused, the pending work stays; a pending id no
        // instance has leaves the record as it was.
        struct Case {
            uint16_t record, pending;
            int answer;
            uint8_t flags_after;
        } cases[] = {{555, 102, -1, 0}, {102, 555, 0, 0}};
        // Record 555 does not exist, so the call returns -1. With record 102 and pending id 555 it
        // returns 0 but moves nothing. In both cases the pending bit must survive.
        for (const Case &c : cases) {
            s2->updateFlags = 0;
            *lwm2m_server_pending() = {LWM2M_SERVER_PENDING_UPDATE, c.pending};
            EXPECT_EQ(object_UpdateServerList(c_, c.record), c.answer) << c.record << " " << c.pending;
            EXPECT_EQ(s2->updateFlags, c.flags_after) << c.record << " " << c.pending;
            EXPECT_EQ(lwm2m_server_pending()->bits, LWM2M_SERVER_PENDING_UPDATE) << c.record << " " << c.pending;
        }
        c_->object_list = nullptr;
    });
}

TEST_F(ServerObject, InstancesComeBackFromTheFileAndDeletedOnesDoNot) {
    run([&] {
        // This setting lies outside the object, so it is put back to 0 at the end of the test.
        lwm2m_client_app()->cfg_info.carrier_type = 1;
        make();
        update_hold_off_time_for_server(o_, 102, 30);
        EXPECT_EQ(get_serverobj_hold_off_time(o_, 102), 30u);
        // A server id that no instance has reads as 0, not as an error.
        EXPECT_EQ(get_serverobj_hold_off_time(o_, 555), 0u);
        EXPECT_EQ(prv_server_delete(1, o_), LWM2M_OBJ_DELETED);
        EXPECT_EQ(prv_server_delete(1, o_), LWM2M_OBJ_NOT_FOUND);
        // A second object beside o_ starts without instances, so what it holds after loading can
        // only have come from the file.
        lwm2m_object_t *again = get_object_server();
        ASSERT_EQ(load_server_persistent_info(again), 0);
        ASSERT_NE(again->instanceList, nullptr);
        EXPECT_EQ(again->instanceList->id, 2);
        EXPECT_EQ(again->instanceList->next, nullptr);
        // The hold-off time was set through o_, so finding 30 here shows that the update reached
        // the file.
        EXPECT_EQ(get_serverobj_hold_off_time(again, 102), 30u);
        clean_server_object(again);
        lwm2m_free(again);
        // A file cut inside a record is refused whole.
        ASSERT_TRUE(put_file(LWM2M_SERVER_OBJ_FILE, std::vector<uint8_t>(150, 0)));
        lwm2m_object_t *cut = get_object_server();
        // At 100 bytes a record, 150 bytes hold one whole record and half of another. Even the
        // whole one is not kept.
        EXPECT_EQ(load_server_persistent_info(cut), -1);
        EXPECT_EQ(cut->instanceList, nullptr);
        lwm2m_free(cut);
        lwm2m_client_app()->cfg_info.carrier_type = 0;
    });
}

}  // namespace
