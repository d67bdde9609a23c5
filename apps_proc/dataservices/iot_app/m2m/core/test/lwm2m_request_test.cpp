// The packet queue and "lwm2m_cmdq_task" against a scripted server on the
// simulated link, in virtual time: requests arrive through a real CoAP
// session and the engine's callbacks, and the answers are read off the
// wire. The server's CoAP bytes are built and read here from the message
// layout, never by the CoAP code under test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "coap_session.h"
#include "coap_testing.h"
#include "ipstack_testing.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_pktq.h"
#include "m2m_core_pending_testing.h"
#include "memheap.h"
#include "net_peer.h"
#include "netif.h"
#include "zvapi_coap.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_test_link.h"
#include "lwm2m_test_objects.h"

namespace {

using namespace net_peer;
using ipstack_test::Link;
namespace client = lwm2m_client_pending_test;

using namespace lwm2m_test;

// ---- the chip with the task, one server session and its context -------
int g_user;

// Device-like objects 3, 4, 5 and 11 that record which object each read
// or write reached, in order; object 11's writes answer 0 (answered
// later), and a Security object takes the bootstrap server's writes.
std::vector<uint16_t> g_served;
uint8_t (*g_read)(uint16_t, int *, lwm2m_data_t **, lwm2m_object_t *) = nullptr;
uint8_t recorded_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    g_served.push_back(o->objID);
    return g_read(iid, count, data, o);
}
uint8_t later_write(uint16_t, int, lwm2m_data_t *, lwm2m_object_t *o) {
    g_served.push_back(o->objID);
    return 0;
}

struct Objects {
    TestObject security{0, {{1, {{0, T("coap://old")}}}}};
    TestObject device{3, {{0, {{0, T("Maker")}}}}};
    TestObject monitoring{4, {{0, {{0, I(6)}}}}};
    TestObject firmware{5, {{0, {{0, T("")}}}}};
    TestObject apn{11, {{0, {{0, T("apn")}}}}};
    Objects() {
        g_served.clear();
        g_read = device.object.read_op;
        for (TestObject *t : {&device, &monitoring, &firmware}) t->object.read_op = recorded_read;
        apn.object.write_op = later_write;
    }
    void link(lwm2m_context_t *c) {
        for (TestObject *t : {&security, &device, &monitoring, &firmware, &apn})
            c->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c->object_list, &t->object));
    }
};

// First in this program: the queue is not made yet (start-up makes it
// before any producer runs). A producer gets no record, so it keeps what
// it would have queued and answers as for a full memory.
TEST(Lwm2mPacketQueue, BeforeTheQueueIsMadeNoRecordIsHadAndNothingIsQueued) {
    EXPECT_EQ(lwm2m_get_pkt_buffer(), nullptr);
    lwm2m_pktq_put(nullptr);
    EXPECT_EQ(lwm2m_pktq_count(), 0);
    EXPECT_EQ(lwm2m_pktq_get(), nullptr);
}

class Lwm2mRequestTask : public ::testing::Test {
protected:
    template <typename F>
    void with_server(F body) {
        on_link([&](Link &link) {
            link_ = &link;
            taken_ = 0;
            task_.start();
            context_ = lwm2m_init(&g_user);
            lwm2m_client_app()->context = context_;
            session_ = open_session(context_);
            ASSERT_NE(session_, 0u);
            server_ = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
            server_->shortID = 101;
            server_->sessionH = session_;
            server_->status = STATE_REGISTERED;
            context_->server_list = server_;
            objects_.link(context_);
            body();
            context_->object_list = nullptr;
            lwm2m_close(context_);   // closes the server's session too
            lwm2m_client_app()->context = nullptr;
            lwm2m_free(lwm2m_last_dm_request);
            lwm2m_last_dm_request = nullptr;
            task_.stop();
        });
    }

    void from_server(const Bytes &coap) { lwm2m_test::from_server(*link_, coap); }

    std::vector<Reply> replies() { return sent_from(*link_, &taken_); }

    RequestTask task_;
    Link *link_ = nullptr;
    size_t taken_ = 0;
    lwm2m_context_t *context_ = nullptr;
    zvapi_Coap_Session_Hdl_t session_ = 0;
    lwm2m_server_t *server_ = nullptr;
    Objects objects_;
};

TEST_F(Lwm2mRequestTask, ConAndNonGetsAreAnsweredInKindAndUnusableMessagesAreNot) {
    with_server([&] {
        const Bytes token{0xA1, 0xB2, 0xC3};
        from_server(message(CON, 1, 0x1234, token, path({"3", "0"})));
        std::vector<Reply> r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, ACK);
        EXPECT_EQ(r[0].code, 69);
        EXPECT_EQ(r[0].mid, 0x1234);
        EXPECT_EQ(r[0].token, token);
        EXPECT_EQ(lwm2m_current_server_id, 101);
        // The kept copy holds the header and token, no list or payload.
        ASSERT_NE(lwm2m_last_dm_request, nullptr);
        EXPECT_EQ(lwm2m_last_dm_request->msg_id, 0x1234);
        EXPECT_EQ(lwm2m_last_dm_request->token_len, 3);
        EXPECT_EQ(lwm2m_last_dm_request->uri_path, nullptr);
        EXPECT_EQ(lwm2m_last_dm_request->payload, nullptr);
        EXPECT_EQ(lwm2m_last_dm_request->raw, nullptr);

        from_server(message(NON, 1, 0x2000, token, path({"3", "0", "1"})));
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, NON);
        EXPECT_NE(r[0].mid, 0x2000);
        EXPECT_EQ(r[0].token, token);

        // Object 3442 goes to the extensible-object handler, which finds no
        // application owning it.
        from_server(message(CON, 1, 0x2001, {}, path({"3442", "0"})));
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 132);
        EXPECT_EQ(g_served, (std::vector<uint16_t>{3, 3}));

        // A GET in an ACK, code 0 in a NON, an unknown code 7: dropped.
        from_server(message(ACK, 1, 0x3000, {}, path({"3", "0"})));
        from_server(message(NON, 0, 0x3001, {}, {}));
        from_server(message(CON, 7, 0x3002, {}, path({"3", "0"})));
        EXPECT_TRUE(replies().empty());
        EXPECT_EQ(g_served.size(), 2u);

        // A path that is no URI: 4.00.
        from_server(message(CON, 1, 0x3003, {}, path({"3", "x"})));
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 128);

        // Asleep: no answer at all.
        lwm2m_client_app()->sleeping = 1;
        from_server(message(CON, 1, 0x3004, {}, path({"3", "0"})));
        EXPECT_TRUE(replies().empty());
        lwm2m_client_app()->sleeping = 0;
        EXPECT_EQ(lwm2m_pktq_count(), 0);
    });
}

TEST_F(Lwm2mRequestTask, PacketsAreServedInArrivalOrderAlsoOneQueuedDuringTheDrain) {
    with_server([&] {
        // A profile action queued ahead of two requests queues a third
        // request while the task drains.
        client::record().on_profile_action = [&](void *) {
            zvapi_Coap_Packet_t *m = nullptr;
            ASSERT_EQ(zvapi_Coap_Init_Message(session_, &m, COAP_TYPE_NON, 1), 0);
            ASSERT_GE(coap_set_uri_path(m, "5", 1, nullptr), 0);
            ASSERT_EQ(lwm2m_handle_request_cb(session_, m, context_), 0);
        };
        lwm2m_pkt_t *action = lwm2m_get_pkt_buffer();
        action->kind = LWM2M_PKT_PROFILE_ACTION;
        action->session = 0;
        action->message = nullptr;
        action->arg = lwm2m_malloc(4);
        lwm2m_pktq_put(action);
        for (const char *object : {"3", "4"}) {
            zvapi_Coap_Packet_t *m = nullptr;
            ASSERT_EQ(zvapi_Coap_Init_Message(session_, &m, COAP_TYPE_NON, 1), 0);
            ASSERT_GE(coap_set_uri_path(m, object, 1, nullptr), 0);
            ASSERT_EQ(lwm2m_handle_request_cb(session_, m, context_), 0);
        }
        ipstack_test::wait_ms(600);
        EXPECT_EQ(g_served, (std::vector<uint16_t>{3, 4, 5}));
        EXPECT_EQ(replies().size(), 3u);
        EXPECT_EQ(lwm2m_pktq_count(), 0);
    });
}

TEST_F(Lwm2mRequestTask, TheReceiveCallbackRefusesThe52ndWaitingPacket) {
    with_server([&] {
        // Nothing is served while the test thread holds the CPU. The
        // refused message is the callback's to free (the heap check at the
        // end of the chip shows it was).
        const uint32_t heap_before = memheap_used_bytes(sys_memheap());
        int accepted = 0, refused = 0;
        for (int i = 0; i < 52; i++) {
            zvapi_Coap_Packet_t *m = nullptr;
            ASSERT_EQ(zvapi_Coap_Init_Message(session_, &m, COAP_TYPE_NON, 1), 0);
            const int32_t rc = lwm2m_handle_request_cb(session_, m, context_);
            if (rc == 0) {
                accepted++;
            } else {
                EXPECT_EQ(rc, 1);
                refused++;
            }
        }
        EXPECT_EQ(accepted, 51);
        EXPECT_EQ(refused, 1);
        ipstack_test::wait_ms(600);
        EXPECT_EQ(lwm2m_pktq_count(), 0);
        EXPECT_EQ(replies().size(), 51u);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), heap_before);
    });
}

TEST_F(Lwm2mRequestTask, SocketFailureEventDeregistersThatServerOnly) {
    with_server([&] {
        // Without a session owner or without data nothing is queued.
        lwm2m_handle_event_cb(session_, 0, LWM2M_COAP_EVENT_SOCKET_FAILED, nullptr);
        lwm2m_handle_event_cb(session_, 0, 0, context_);
        EXPECT_EQ(lwm2m_pktq_count(), 0);
        lwm2m_handle_event_cb(session_, 0, 1, context_);
        ipstack_test::wait_ms(100);
        EXPECT_EQ(server_->status, STATE_REGISTERED);
        lwm2m_handle_event_cb(session_, 0, LWM2M_COAP_EVENT_SOCKET_FAILED, context_);
        ipstack_test::wait_ms(100);
        EXPECT_EQ(server_->status, STATE_DEREGISTERED);
    });
}

TEST_F(Lwm2mRequestTask, Block1OnTheSecurityObjectIsReassembledAndContinuedWith512) {
    with_server([&] {
        // The bootstrap server writes /0/1 in two blocks: a TLV of resource
        // 3 holding 608 bytes, whose header starts the first block.
        context_->server_list = nullptr;
        context_->bootstrap_server_list = server_;
        server_->status = STATE_BS_PENDING;
        Bytes first(512, 0x11), last(100, 0x22);
        first[0] = 0xD0;   // resource, 8-bit id, 16-bit length
        first[1] = 3;
        first[2] = 608 >> 8;
        first[3] = 608 & 0xFF;
        const Bytes tlv_format = uint_value(11542);
        // A second block without its first cannot be put together: the
        // write is refused with 4.08 and nothing of it is written.
        from_server(message(CON, 3, 0x3FFF, {0x03}, {{11, {'0'}}, {11, {'1'}}, {12, tlv_format},
                                                     {27, uint_value(1 << 4 | 5)}}, last));
        std::vector<Reply> refused = replies();
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].code, 136);
        EXPECT_EQ(objects_.security.instances[1].count(3), 0u);
        // Block1 value: number << 4 | more << 3 | szx; szx 6 is 1,024 bytes.
        from_server(message(CON, 3, 0x4000, {0x01},
                            {{11, {'0'}}, {11, {'1'}}, {12, tlv_format}, {27, uint_value(0 << 4 | 8 | 6)}}, first));
        std::vector<Reply> r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 95);
        EXPECT_EQ(r[0].mid, 0x4000);
        ASSERT_EQ(r[0].opts.size(), 1u);
        EXPECT_EQ(r[0].opts[0].number, 27);
        EXPECT_EQ(r[0].opts[0].value, uint_value(0 << 4 | 8 | 5));   // echoed, 512
        EXPECT_EQ(objects_.security.instances[1].count(3), 0u);
        from_server(message(CON, 3, 0x4001, {0x02}, {{11, {'0'}}, {11, {'1'}}, {12, tlv_format},
                                                     {27, uint_value(1 << 4 | 5)}}, last));
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 68);
        Bytes whole(first.begin() + 4, first.end());
        whole.insert(whole.end(), last.begin(), last.end());
        EXPECT_EQ(objects_.security.instances[1][3].text, std::string(whole.begin(), whole.end()));
        // A registered server's write on another object with more set: the
        // handler's 0 (answered later) becomes 2.31.
        context_->bootstrap_server_list = nullptr;
        context_->server_list = server_;
        server_->status = STATE_REGISTERED;
        from_server(message(CON, 3, 0x4002, {}, {{11, {'1', '1'}}, {11, {'0'}}, {12, tlv_format},
                                                  {27, uint_value(0 << 4 | 8 | 2)}},
                            Bytes{0xC1, 0x00, 0x05}));
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 95);
        EXPECT_EQ(g_served, (std::vector<uint16_t>{11}));
    });
}

}  // namespace
