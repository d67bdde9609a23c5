// An application's object served over a real CoAP session to a scripted
// server on the simulated link, in virtual time: the server's request
// reaches the owner, the owner answers and notifies, and the server's
// acknowledgement, reset and silence come back to the applications.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipstack_testing.h"
#include "lwm2m_app.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_pktq.h"
#include "lwm2m_test_app.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_test_link.h"
#include "m2m_core_pending_testing.h"
#include "zvapi_coap.h"
#include "zvapi_lwm2m.h"

namespace {

using namespace lwm2m_test;
using ipstack_test::Link;

using lwm2m_test::Heard;
using lwm2m_test::hear;

int g_user = 1;

class AppWire : public ::testing::Test {
protected:
    template <typename F>
    void with_server(F body) {
        on_link([&](Link &link) {
            link_ = &link;
            task_.start();
            context_ = lwm2m_init(&g_user);
            lwm2m_client_app()->context = context_;
            lwm2m_client_app()->sleeping = 0;
            session_ = open_session(context_);
            ASSERT_NE(session_, 0u);
            server_ = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
            server_->shortID = 101;
            server_->sessionH = session_;
            server_->status = STATE_REGISTERED;
            context_->server_list = server_;
            m2m_core_pending_test::open_app_interface();
            body();
            m2m_core_pending_test::reset_engine();
            lwm2m_close(context_);
            lwm2m_client_app()->context = nullptr;
            task_.stop();
        });
    }

    std::vector<Reply> replies() { return sent_from(*link_, &taken_); }

    RequestTask task_;
    Link *link_ = nullptr;
    size_t taken_ = 0;
    lwm2m_context_t *context_ = nullptr;
    zvapi_Coap_Session_Hdl_t session_ = 0;
    lwm2m_server_t *server_ = nullptr;
};

TEST_F(AppWire, ARequestReachesTheOwnerWhoseAnswersAndNotificationsComeBack) {
    with_server([&] {
        Heard owner, other;
        zvapi_Net_LWM2M_App_Handle_t a = 0, b = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&a, &owner, hear), ZVAPI_OK);
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&b, &other, hear), ZVAPI_OK);
        lwm2m_app::add_owned(*lwm2m_app::find_app(a), 1001, 0);

        // GET /1001/0/1: an empty ACK now, the owner gets a Read whose
        // token ends in the server's short id.
        from_server(*link_, message(CON, 1, 0x1234, {0xA1, 0xB2}, path({"1001", "0", "1"})));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, ACK);
        EXPECT_EQ(r[0].code, 0);
        EXPECT_EQ(r[0].mid, 0x1234);
        ASSERT_EQ(owner.records.size(), 1u);
        EXPECT_EQ(owner.records[0].msg_type, ZVAPI_LWM2M_READ_REQ);
        EXPECT_EQ(owner.tokens[0], (Bytes{0xA1, 0xB2, 101, 0}));
        EXPECT_TRUE(other.records.empty());
        const zvapi_Net_LWM2M_Server_Request_t read = owner.records[0];

        // The owner answers with TLV it encoded, confirmable.
        lwm2m_data_t value{};
        value.id = 1;
        lwm2m_data_encode_int(300, &value);
        zvapi_Net_LWM2M_Uri_t uri{7, 1001, 0, 1, 0};
        uint8_t *tlv = nullptr;
        uint32_t tlv_len = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Encode_Data(a, &uri, &value, 1, nullptr, ZVAPI_LWM2M_FORMAT_TLV, &tlv, &tlv_len),
                  ZVAPI_OK);
        auto m = answer_to(read, 1);
        m.content_format = ZVAPI_LWM2M_FORMAT_TLV;
        m.payload = tlv;
        m.payload_len = tlv_len;
        ASSERT_EQ(zvapi_Net_LWM2M_Send_Message(a, &m), ZVAPI_OK);
        lwm2m_free(tlv);
        ipstack_test::settle();
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, CON);
        EXPECT_EQ(r[0].code, 69);
        EXPECT_EQ(r[0].token, (Bytes{0xA1, 0xB2}));
        lwm2m_uri_t read_uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 1001, 0, 1, 0};
        lwm2m_data_t *back = nullptr;
        ASSERT_EQ(lwm2m_data_parse(&read_uri, r[0].payload.data(), r[0].payload.size(), LWM2M_CONTENT_TLV, &back), 1);
        int64_t v = 0;
        EXPECT_EQ(lwm2m_data_decode_int(back, &v), 1);
        EXPECT_EQ(v, 300);
        lwm2m_data_free(1, back);

        // Its ACK tells the owner, with that message id.
        owner.records.clear();
        from_server(*link_, message(ACK, 0, r[0].mid, {}, {}));
        ASSERT_EQ(owner.records.size(), 1u);
        EXPECT_EQ(owner.records[0].msg_type, ZVAPI_LWM2M_ACK_MSG);
        EXPECT_EQ(owner.records[0].msg_id, r[0].mid);

        // A notification nobody acknowledges: event 9 after the resends.
        owner.records.clear();
        auto n = answer_to(read, 2);
        n.observe_seq = 5;
        n.content_format = ZVAPI_LWM2M_FORMAT_TEXT;
        uint8_t text[] = "301";
        n.payload = text;
        n.payload_len = 3;
        ASSERT_EQ(zvapi_Net_LWM2M_Send_Message(a, &n), ZVAPI_OK);
        ipstack_test::settle();
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].mid, n.msg_id);
        // Four resends after 2, 4, 8, 16 s and a last wait of 32 s, each
        // stretched by up to the session's random factor of 1.5.
        ipstack_test::wait_ms(61000);
        EXPECT_TRUE(owner.records.empty());
        ipstack_test::wait_ms(94000 - 61000);
        ASSERT_EQ(owner.records.size(), 1u);
        EXPECT_EQ(owner.records[0].msg_type, ZVAPI_LWM2M_INTERNAL_CLIENT_IND);
        EXPECT_EQ(owner.records[0].event, ZVAPI_LWM2M_TX_MSG_FAILED_E);
        EXPECT_TRUE(other.records.empty());
        replies();

        // A RST to the next one reaches every application.
        owner.records.clear();
        ASSERT_EQ(zvapi_Net_LWM2M_Send_Message(a, &n), ZVAPI_OK);
        ipstack_test::settle();
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        from_server(*link_, message(RST, 0, r[0].mid, {}, {}));
        ASSERT_EQ(owner.records.size(), 1u);
        ASSERT_EQ(other.records.size(), 1u);
        EXPECT_EQ(other.records[0].msg_type, ZVAPI_LWM2M_CANCEL_OBSERVE_REQ);

        // Refusals: no ids, a standard object, asleep.
        auto bad = n;
        bad.obj_mask = 0;
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &bad), ZVAPI_ERR_INVALID_PARAM);
        bad = n;
        bad.object_ID = 3;
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &bad), ZVAPI_ERR_NOT_SUPPORTED);
        lwm2m_client_app()->sleeping = 1;
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &n), ZVAPI_ERR_NOT_AWAKE);
        lwm2m_client_app()->sleeping = 0;
    });
}

}  // namespace
